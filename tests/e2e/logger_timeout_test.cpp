// The logger stops answering the database poll while a station runs: the poll closes the
// project, and the station ends with a sentence that says why.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class LoggerTimeout : public e2e::WholeSystem {};

TEST_F(LoggerTimeout, TheCommandSaysTheLoggerStoppedAnswering) {
  // One long station, so that it still runs when the poll gives up on the logger.
  std::string form = site_project_form("Quiet");
  form.replace(form.find("read_time=3"), 11, "read_time=120");
  ASSERT_EQ(create_project(form, "Quiet").status, 200u) << diagnostics();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"current_db_file": true, "command_state": true})");
  json seen;
  auto watch = [&](auto done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, done, limit);
  };
  ASSERT_TRUE(watch(e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
  auto started = post_handing_over("start_station", "/api/start_station", "text/plain",
                                   R"({"station_name": "Hill", "repeats": 1})");
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_TRUE(watch(
      [](const json& s) {
        return s["command_state"]["command_type"] == "station" &&
               s["command_state"]["command"].get<std::string>().starts_with("Station 1/");
      },
      60s))
      << seen.dump() << "\n"
      << diagnostics();

  // Only the poll's stream listing goes unanswered; the station's own logger commands go on.
  ctl("fault", {R"({"service": "logger", "command": "get_messages", "mode": "hang", "seconds": 60})"});
  ASSERT_TRUE(watch(
      [](const json& s) {
        return s["command_state"]["command_type"] == "station" && s["command_state"]["state"] == "done";
      },
      90s))
      << seen.dump() << "\n"
      << diagnostics();
  ctl("clear_faults");
  EXPECT_EQ(seen["command_state"]["error"], "The project was closed because the logger stopped answering.");
  EXPECT_TRUE(watch([](const json& s) { return s["current_db_file"] == "<temp>"; }, 30s)) << seen.dump();
  EXPECT_TRUE(panelhost->running());
}

// The poll closes the project while nothing runs: the live state says which project was
// closed because the logger stopped answering, from the moment it shows the project closed,
// after the outage too, until it is loaded again.
TEST_F(LoggerTimeout, TheLiveStateSaysWhichProjectTheOutageClosedUntilItIsLoadedAgain) {
  ASSERT_EQ(create_project(site_project_form("Quiet"), "Quiet").status, 200u) << diagnostics();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"current_db_file": true, "command_state": true, "log_status": true})");
  json seen;
  auto watch = [&](auto done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, done, limit);
  };
  ASSERT_TRUE(watch(e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
  const std::string file = seen["current_db_file"];
  EXPECT_EQ(seen["log_status"]["timed_out_project"], "");

  ctl("fault", {R"({"service": "logger", "command": "get_messages", "mode": "hang", "seconds": 60})"});
  ASSERT_TRUE(watch([](const json& s) { return s["current_db_file"] == "<temp>"; }, 60s)) << seen.dump() << "\n"
                                                                                          << diagnostics();
  // The reason comes with the close, not once the logger's restart behind it is over.
  EXPECT_EQ(seen["log_status"]["timed_out_project"], file) << "at the moment the project shows closed: " << seen.dump();
  ctl("clear_faults");
  ASSERT_TRUE(watch([](const json& s) { return s["log_status"]["logger_running"] == true; }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen["log_status"]["timed_out_project"], file) << seen.dump();
  EXPECT_EQ(seen["current_db_file"], "<temp>");

  const std::string name = file.substr(file.rfind('/') + 1);
  auto loaded =
      post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + name);
  ASSERT_EQ(loaded.status, 200u) << loaded.body;
  ASSERT_TRUE(watch(
      [&](const json& s) { return s["current_db_file"] == file && s["log_status"]["timed_out_project"] == ""; }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
}

}  // namespace
