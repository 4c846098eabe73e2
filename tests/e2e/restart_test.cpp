// panelhost killed in the middle of a station series and started again: the logger has gone
// on recording the project, and panelhost goes on with it, so that the next station is
// taken in the same project without loading it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Restart : public e2e::WholeSystem {
 protected:
  template <typename Done>
  bool watch(test_http::WsClient& ws, json& seen, Done&& done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, std::forward<Done>(done), limit);
  }
  static constexpr const char* kSubscription =
      R"({"project_settings": true, "station_list": true, "current_db_file": true, "command_state": true})";

  // Opens the project of `form` and kills panelhost -9 once it is loaded.
  void open_and_kill(const std::string& form, const std::string& name) {
    ASSERT_EQ(create_project(form, name).status, 200u) << diagnostics();
    {
      test_http::WsClient ws(http_port, "/api/state_ws");
      ws.send(kSubscription);
      json seen;
      ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
    }
    ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
    ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return !panelhost->running(); }, 10s));
  }

  // The names of the stations the live state lists.
  static std::vector<std::string> station_names(const json& s) {
    std::vector<std::string> out;
    if (!s.contains("station_list")) return out;
    for (const auto& uuid : s["station_list"]) {
      const std::string key = "station_" + uuid.get<std::string>();
      if (s.contains(key)) out.push_back(s[key]["name"]);
    }
    return out;
  }
};

TEST_F(Restart, KilledDuringAStationSeriesItGoesOnWithTheProject) {
  // Stations of 1 s: the test looks at their names, not at their readings.
  std::string form = site_project_form("Ridge");
  form.replace(form.find("read_time=3"), 11, "read_time=1");
  ASSERT_EQ(create_project(form, "Ridge").status, 200u) << diagnostics();
  json seen;
  std::string db_file;
  {
    test_http::WsClient ws(http_port, "/api/state_ws");
    ws.send(kSubscription);
    ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
    db_file = seen["current_db_file"];

    // A series of stations, killed once the first has been taken and the series goes on.
    auto started = post_handing_over("start_station", "/api/start_station", "text/plain",
                                     R"({"station_name": "North ridge", "repeats": 50})");
    ASSERT_EQ(started.status, 200u) << started.body;
    ASSERT_TRUE(watch(
        ws, seen,
        [](const json& s) {
          return s["command_state"]["command_type"] == "station" && s["command_state"]["state"] == "running" &&
                 s["command_state"]["command"].get<std::string>().starts_with("Station 2/");
        },
        120s))
        << seen.dump() << "\n"
        << diagnostics();

    // While it runs, another command is refused with a sentence.
    auto busy =
        test_http::request(http_port, "POST", "/api/start_tilt_calib", {{"Content-Type", "application/json"}}, "");
    EXPECT_EQ(busy.status, 500u);
    EXPECT_EQ(busy.body, kBusy);
  }
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return !panelhost->running(); }, 10s));

  start_panelhost();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(kSubscription);
  json after;
  // The same project, with its settings and the stations taken before the kill, without a
  // load: no command has run since the start.
  ASSERT_TRUE(watch(
      ws, after,
      [&](const json& s) {
        return s.contains("current_db_file") && s["current_db_file"] == db_file && s.contains("project_settings") &&
               s["project_settings"]["name"] == "Ridge" && !station_names(s).empty();
      },
      60s))
      << after.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(after["command_state"]["command_type"], "none") << after["command_state"].dump();
  for (const auto& name : station_names(after)) EXPECT_EQ(name, "North ridge");

  auto next = post_handing_over("start_station", "/api/start_station", "text/plain",
                                R"({"station_name": "South", "repeats": 1})");
  ASSERT_EQ(next.status, 200u) << next.body;
  ASSERT_TRUE(watch(
      ws, after,
      [](const json& s) {
        return s["command_state"]["command_type"] == "station" && s["command_state"]["state"] == "done";
      },
      120s))
      << after.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(after["command_state"]["error"], "") << diagnostics();
  ASSERT_TRUE(watch(
      ws, after,
      [](const json& s) {
        const auto names = station_names(s);
        return std::find(names.begin(), names.end(), "South") != names.end();
      },
      60s))
      << after.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(after["current_db_file"], db_file);
  EXPECT_TRUE(panelhost->running());
}

// A station asked for the moment the restarted panelhost listens, before it has read the
// taken-up project's settings from its database, reads for the project's read time.
TEST_F(Restart, AStationStartedAtOnceReadsForTheProjectsReadTime) {
  std::string form = site_project_form("Ridge");
  form.replace(form.find("read_time=3"), 11, "read_time=6");
  ASSERT_NO_FATAL_FAILURE(open_and_kill(form, "Ridge"));

  start_panelhost();
  auto started = post_handing_over("start_station", "/api/start_station", "text/plain",
                                   R"({"station_name": "South", "repeats": 1})");
  ASSERT_EQ(started.status, 200u) << started.body;
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(kSubscription);
  json after;
  ASSERT_TRUE(watch(
      ws, after,
      [](const json& s) {
        return s.contains("command_state") && s["command_state"]["command_type"] == "station" &&
               s["command_state"]["state"] == "done";
      },
      120s))
      << after.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(after["command_state"]["error"], "") << diagnostics();
  std::string key;
  ASSERT_TRUE(watch(
      ws, after,
      [&](const json& s) {
        if (!s.contains("station_list")) return false;
        for (const auto& uuid : s["station_list"]) {
          key = "station_" + uuid.get<std::string>();
          if (s.contains(key) && s[key]["name"] == "South" && s[key]["end_ts"].is_number()) return true;
        }
        return false;
      },
      60s))
      << after.dump() << "\n"
      << diagnostics();
  const json& st = after[key];
  EXPECT_EQ(st["intended_length"], 6.0) << st.dump();
  EXPECT_GE(st["end_ts"].get<std::uint64_t>() - st["start_ts"].get<std::uint64_t>(), 5'500'000u) << st.dump();
  EXPECT_EQ(st["deleted"], false);
}

// Until the taken-up project's settings are read (held back here by a logger that refuses
// the poll's query), a rename or a settings update would log the stand-in no-project
// settings as the project's own: both are refused with a sentence, and go through once the
// settings have come.
TEST_F(Restart, ARenameOrSettingsUpdateWaitsForTheTakenUpProjectsSettings) {
  ASSERT_NO_FATAL_FAILURE(open_and_kill(site_project_form("Ridge"), "Ridge"));
  ctl("fault", {R"({"service": "logger", "command": "query", "mode": "error", "text": "held back"})"});
  start_panelhost();

  const std::string still_read =
      "The project is still being read: its settings have not come from its database yet. Try again in a moment.";
  auto renamed = test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                                    R"({"name": "Summit"})");
  EXPECT_EQ(renamed.status, 400u);
  EXPECT_EQ(renamed.body, still_read);
  auto updated = test_http::request(http_port, "POST", "/api/update_project_settings",
                                    {{"Content-Type", "application/x-www-form-urlencoded"}}, site_project_form("Ridge"));
  EXPECT_EQ(updated.status, 400u);
  EXPECT_EQ(updated.body, still_read);

  ctl("clear_faults");
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(kSubscription);
  json seen;
  ASSERT_TRUE(watch(
      ws, seen, [](const json& s) { return s.contains("project_settings") && s["project_settings"]["name"] == "Ridge"; },
      60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen["project_settings"]["read_time"], 3) << seen.dump();
  renamed = test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                                    R"({"name": "Summit"})");
  EXPECT_EQ(renamed.status, 200u) << renamed.body;
  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) {
        return s["project_settings"]["name"] == "Summit" && s["project_settings"]["read_time"] == 3;
      },
      60s))
      << seen.dump();
}

// With no project open before the kill, the restart starts with none.
TEST_F(Restart, WithoutAProjectItStartsWithNone) {
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return !panelhost->running(); }, 10s));
  start_panelhost();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(kSubscription);
  json seen;
  ASSERT_TRUE(watch(
      ws, seen, [](const json& s) { return s.contains("current_db_file"); }, 30s))
      << diagnostics();
  EXPECT_EQ(seen["current_db_file"], "<temp>");
  auto refused = post_handing_over("start_station", "/api/start_station", "text/plain",
                                   R"({"station_name": "South", "repeats": 1})");
  EXPECT_EQ(refused.status, 200u);
  EXPECT_TRUE(watch(
      ws, seen,
      [](const json& s) {
        return s.contains("command_state") &&
               s["command_state"]["error"] == "There must be a project open to run this command";
      },
      30s))
      << seen.dump();
}

}  // namespace
