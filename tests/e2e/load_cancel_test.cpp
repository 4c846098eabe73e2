// Cancelling the load of a project over HTTP while the logger holds back its rows: the load
// ends as cancelled, and the project stays the open one, read back once the rows come.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using e2e::command;

using LoadCancel = e2e::System;

TEST_F(LoadCancel, ACancelledLoadEndsAsCancelledAndTheProjectStaysOpen) {
  if (!e2e::built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  // The database poll can neither list nor read the new project, so its load waits. (A pass
  // that finds no stream of the new project listed yet asks nothing, and finds it empty.)
  ctl("fault", {R"({"service": "logger", "command": "get_messages", "mode": "error", "text": "held back"})"});
  ctl("fault", {R"({"service": "logger", "command": "query", "mode": "error", "text": "held back"})"});
  auto created = create_project(site_project_form("Held"), "Held");
  ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();

  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"command_state": true, "current_db_file": true, "project_settings": true})");
  json seen;
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen,
      [](const json& s) {
        return command(s, "command_type") == "load" && command(s, "state") == "running" &&
               s.value("current_db_file", "").ends_with("_Held.wdb");
      },
      60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(command(seen, "command"), "Load");
  const json id = command(seen, "command_id");
  const std::string file = seen["current_db_file"];

  auto stopped = test_http::request(http_port, "POST", "/api/stop_command", {{"Content-Type", "text/plain"}},
                                    json{{"command_id", id}}.dump());
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen,
      [&](const json& s) { return command(s, "command_id") == id && command(s, "state") == "done"; }, 30s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(command(seen, "error"), "Loading cancelled");
  EXPECT_EQ(command(seen, "cancelled"), true);

  // The project stays open: once the rows come, what is logged into it is read back.
  ctl("clear_faults");
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen,
      [](const json& s) { return s.contains("project_settings") && s["project_settings"].value("name", "") == "Held"; },
      60s))
      << seen.dump() << "\n"
      << diagnostics();
  json settings = seen["project_settings"];
  settings["read_time"] = 4;
  ctl("emit", {"ui", "I:Project Settings: {}", json::array({settings.dump()}).dump()});
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen, [](const json& s) { return s["project_settings"].value("read_time", 0) == 4; }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen["current_db_file"], file);
  // A cancellation is the operator's doing, not a failure to record.
  auto errors = test_http::get(http_port, "/api/error_log");
  ASSERT_EQ(errors.status, 200u);
  EXPECT_EQ(errors.body.find("Loading cancelled"), std::string::npos) << errors.body;
  EXPECT_TRUE(panelhost->running());
}

}  // namespace
