// The instrument's router and logger gone with SIGKILL while a project records: the live
// state shows the outage while the project is still open, and once the stand-in comes back
// on the same board root its logger takes up the project again and rows reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

json qa_status(const json& seen, const char* check) {
  if (!seen.contains("qa_values") || !seen["qa_values"].contains(check)) return json();
  return seen["qa_values"][check].value("status", json());
}

json logger_running(const json& seen) {
  return seen.contains("log_status") ? seen["log_status"].value("logger_running", json()) : json();
}

using InstrumentOutage = e2e::System;

TEST_F(InstrumentOutage, ShowsAtOnceAndRecordingResumesInTheSameProject) {
  if (!e2e::built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  auto created = create_project(site_project_form("Outage"), "Outage");
  ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();

  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"qa_values": true, "log_status": true, "current_db_file": true, "command_state": true})");
  json seen;
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen,
      [](const json& s) {
        return e2e::load_done(s) && logger_running(s) == true && qa_status(s, "hf_stddev") == "ok" &&
               s.value("current_db_file", "").ends_with("_Outage.wdb");
      },
      90s))
      << seen.dump() << "\n"
      << diagnostics();
  const std::string file = seen["current_db_file"];
  const std::string unit = json::parse(ctl("get_state"))["logger"]["instance"];
  ASSERT_TRUE(file.ends_with("/" + unit)) << file << " " << unit;

  // Router and logger gone at once, as when their process dies.
  ASSERT_EQ(::kill(sim->pid(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  sim->stop();
  // Shown while the project is still open, that is before the logger watchdog gives up on
  // the logger (15 s) and closes it.
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen,
      [](const json& s) {
        return logger_running(s) == false && qa_status(s, "hf_stddev") == "Unknown" &&
               qa_status(s, "amp1") == "Unknown" && qa_status(s, "box1_temp") == "Unknown";
      },
      12s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen["current_db_file"], file);
  RecordProperty(
      "outage_shown_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()));

  // The stand-in restarted on the same board root runs the logger unit it had.
  start_sim();
  const json logger = json::parse(ctl("get_state"))["logger"];
  EXPECT_EQ(logger["instance"], unit);
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen,
      [](const json& s) { return logger_running(s) == true && qa_status(s, "hf_stddev") == "ok"; }, 30s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen["current_db_file"], file);
  // Rows are stored in the project again.
  const auto rows = [&] { return json::parse(ctl("get_state"))["logger"]["rows"].get<std::uint64_t>(); };
  const auto before = rows();
  EXPECT_TRUE(instrument_sim::testkit::eventually([&] { return rows() > before; }, 10s));
  EXPECT_EQ(json::parse(ctl("get_state"))["logger"]["instance"], unit);
  EXPECT_TRUE(panelhost->running());
}

}  // namespace
