// A project created over HTTP and a station in it, read back from the project database by
// panelhost's database poll: the project settings and the station, with its statistics,
// reach the live state that a browser subscribes to. The station's event lines are written
// into the database either the way panelhost logs them ("ui" after the level), without a
// station procedure, or by the station procedure itself.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "project_db.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using instrument_sim::testkit::sleep_ms;
using nlohmann::json;
namespace fs = std::filesystem;

const char* const kUuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a51";

// The station event lines of a project database in the order they were stored:
// (format, items).
std::vector<std::pair<std::string, std::string>> station_events(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& r : e2e::station_rows(file)) out.emplace_back(std::move(r.format), std::move(r.items));
  return out;
}

class StationReplay : public e2e::WholeSystem {
 protected:
  // One line as panelhost logs it: the stand-in inserts "ui" after the level.
  void log_ui(const std::string& format, const json& items) { ctl("emit", {"ui", format, items.dump()}); }
  void log_gps(const std::string& format, const json& items) { ctl("emit", {"gps", format, items.dump()}); }

  template <typename Done>
  bool watch(test_http::WsClient& ws, nlohmann::json& seen, Done&& done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, std::forward<Done>(done), limit);
  }

  std::string diagnostics() { return "panelhost:\n" + panelhost->out() + panelhost->err() + "\nsim:\n" + sim->err(); }
};

TEST_F(StationReplay, ProjectOverHttpAndAStationReplayedIntoTheLiveState) {
  // At the stand-in instrument's site, so that the tide it adds is the one taken out.
  const std::string form =
      "name=Ridge&read_time=3&project_type=survey&csv_data=&numberofstations=1&numberofrepeats=1"
      "&latitude=52.205338&longitude=0.121817&elevation=-25.5";
  auto created = create_project(form, "Ridge");
  if (created.status == 400 && created.body == "the running command did not stop") {
    GTEST_SKIP() << "the command executor is not part of this build";
  }
  ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();

  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"project_settings": true, "station_list": true, "current_db_file": true})");
  json seen;
  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) { return s.contains("project_settings") && s["project_settings"]["name"] == "Ridge"; }, 30s))
      << seen.dump();

  // A settings line in the project database is read back into the live settings.
  json settings = seen["project_settings"];
  settings["read_time"] = 4;
  log_ui("I:Project Settings: {}", json::array({settings.dump()}));
  ASSERT_TRUE(watch(
      ws, seen, [](const json& s) { return s["project_settings"]["read_time"] == 4; }, 30s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen["project_settings"], settings);

  // A station of 3 s. The passes' value queries are refused while its lines are written
  // and listed, so that they are replayed together: a start replayed alone, with no
  // station procedure running, would be closed as abandoned.
  const json calibration = {{"tilt_max_x", 0.137},  {"tilt_max_y", -0.052},  {"scale_factor", 15000.0},
                            {"alpha_factor", 1.0},  {"bias", 0.0},           {"temp_coeff", 0.0},
                            {"temp_sensor", 1},     {"drift_start_ts", 0.0}, {"drift_coeff", 0.0},
                            {"pressure_coeff", 0.0}};
  ctl("fault", {R"({"service": "logger", "command": "query", "mode": "error", "text": "held back"})"});
  log_ui("I:Start station uuid: {}, name: {}, calibration: {}",
         json::array({kUuid, "North ridge", calibration.dump()}));
  // The GNSS service's fix and readings meanwhile; the middle one without a sea-level height,
  // as a receiver that leaves its altitude out writes it.
  sleep_ms(200);
  log_gps("S:GNSS solution: connected: {} configured: {} simulated: {} quality: {} fix_type: {} fix_ok: {} "
          "differential: {} carrier: {} sv: {}",
          json::array({true, true, false, 1, 3, true, false, 0, 8}));
  for (const json& msl : {json(-25.0), json(nullptr), json(-26.0)}) {
    sleep_ms(200);
    log_gps("S:GNSS position: lat: {} lon: {} height: {} msl: {} h_acc: {} v_acc: {}",
            json::array({52.205338, 0.121817, nullptr, msl, 3.3, 6.6}));
  }
  sleep_ms(2200);  // the drtu stand-in's readings accumulate for the station's span
  log_ui("I:Station length uuid: {}, seconds: {}", json::array({kUuid, "3"}));
  log_ui("I:Stop station uuid: {}", json::array({kUuid}));
  // New streams are matched by the stream listing, at most every 2 s.
  sleep_ms(2500);
  ctl("clear_faults");

  const std::string key = std::string("station_") + kUuid;
  const bool loaded = watch(
      ws, seen,
      [&](const json& s) { return s.contains(key) && s[key]["loaded"] == true && s[key]["grav_value"].is_number(); },
      60s);
  ASSERT_TRUE(loaded) << seen.dump() << "\n" << diagnostics();

  EXPECT_EQ(seen["station_list"], json::array({kUuid}));
  const json& st = seen[key];
  EXPECT_EQ(st["name"], "North ridge");
  EXPECT_EQ(st["intended_length"], 3.0);
  EXPECT_EQ(st["deleted"], false) << diagnostics();
  EXPECT_EQ(st["calibration"], calibration);
  ASSERT_TRUE(st["start_ts"].is_number() && st["end_ts"].is_number());
  EXPECT_GE(st["end_ts"].get<std::uint64_t>() - st["start_ts"].get<std::uint64_t>(), 2'500'000u);
  // The stand-in measures standard gravity plus its tide, less the cosine loss of its tilted
  // frame; the tide and tilt corrections take both out again.
  EXPECT_NEAR(st["grav_value"].get<double>(), 9.80665, 1e-5) << st.dump();
  EXPECT_TRUE(st["tide_correction"].is_number());
  EXPECT_NEAR(st["temp"].get<double>(), 45.0, 1.0);  // the outer front-end sensor at its set point
  EXPECT_NEAR(st["pressure"].get<double>(), 1.0, 0.01);
  EXPECT_LT(st["std_dev"].get<double>(), 1e-4);
  EXPECT_TRUE(st["freq1_mean"].is_number() && st["tilt_x"].is_number());
  // The place of every reading, the elevation of those that gave one (the simulated
  // receiver's readings, at the same site, give -25.5 m too).
  const json position = st.value("position", json());
  ASSERT_TRUE(position.is_object()) << st.dump();
  EXPECT_NEAR(position.value("lat_deg", 0.0), 52.205338, 1e-6) << position.dump();
  ASSERT_TRUE(position["elevation_m"].is_number()) << position.dump();
  EXPECT_NEAR(position["elevation_m"].get<double>(), -25.5, 0.05) << position.dump();

  // Events logged while panelhost runs are replayed in the next passes.
  log_ui("I:Rename station uuid: {}, name: {}", json::array({kUuid, "North ridge 2"}));
  log_ui("I:Station notes uuid: {}, content: {}", json::array({kUuid, "by the gate"}));
  const bool renamed = watch(
      ws, seen, [&](const json& s) { return s[key]["name"] == "North ridge 2" && s[key]["notes"] == "by the gate"; },
      30s);
  EXPECT_TRUE(renamed) << seen[key].dump() << "\n" << diagnostics();
  EXPECT_TRUE(panelhost->running());
}

// A station taken over HTTP: "/start_station" hands it to the executor, which levels the
// tilted stand-in, logs the station's events into the project database and writes it out;
// the events are replayed and the station appears live with its statistics.
TEST_F(StationReplay, AStationTakenOverHttpIsWrittenOutReplayedAndShownLive) {
  const std::string form =
      "name=Ridge&read_time=3&project_type=survey&csv_data=&numberofstations=1&numberofrepeats=1"
      "&latitude=52.205338&longitude=0.121817&elevation=-25.5";
  auto created = create_project(form, "Ridge");
  ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();

  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"project_settings": true, "station_list": true, "current_db_file": true, "command_state": true})");
  json seen;
  // The load that the new project starts has finished, so the executor takes the station.
  ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();

  auto started = post_handing_over("start_station", "/api/start_station", "text/plain",
                                   R"({"station_name": "North ridge", "repeats": 1})");
  ASSERT_EQ(started.status, 200u) << started.body;

  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) {
        return s["command_state"]["command_type"] == "station" && s["command_state"]["state"] == "done";
      },
      120s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen["command_state"]["error"], "") << diagnostics();
  EXPECT_EQ(seen["command_state"]["cancelled"], false);
  EXPECT_EQ(seen["command_state"]["command"], "Station 1/1");

  // Written out to the card in the order the procedure logged them.
  const fs::path db = dir.path() / ("." + seen["current_db_file"].get<std::string>());
  // The stop line travels through the log forwarder while "write_db" goes straight to the
  // logger; give it the time to land.
  instrument_sim::testkit::eventually([&] { return station_events(db).size() >= 5; }, 30s);
  const auto events = station_events(db);
  std::vector<std::string> formats;
  for (const auto& [f, items] : events) formats.push_back(f);
  EXPECT_EQ(formats,
            (std::vector<std::string>{"I:ui:Starting station", "I:ui:Start station uuid: {}, name: {}, calibration: {}",
                                      "I:ui:Station length uuid: {}, seconds: {}", "I:ui:Stopping station",
                                      "I:ui:Stop station uuid: {}"}))
      << db;
  ASSERT_EQ(events.size(), 5u);
  const json start = json::parse(events[1].second);
  const std::string uuid = start.at(0);
  EXPECT_EQ(start.at(1), "North ridge");
  EXPECT_EQ(json::parse(events[2].second), json::array({uuid, "3"}));
  EXPECT_EQ(json::parse(events[4].second), json::array({uuid}));

  const std::string key = "station_" + uuid;
  ASSERT_TRUE(watch(
      ws, seen,
      [&](const json& s) { return s.contains(key) && s[key]["loaded"] == true && s[key]["grav_value"].is_number(); },
      60s))
      << seen.dump() << "\n"
      << diagnostics();
  const json& st = seen[key];
  EXPECT_EQ(seen["station_list"], json::array({uuid}));
  EXPECT_EQ(st["name"], "North ridge");
  EXPECT_EQ(st["intended_length"], 3.0);
  EXPECT_EQ(st["deleted"], false);
  EXPECT_EQ(st["calibration"]["scale_factor"], 15000.0);  // the stand-in drtu's calibration
  EXPECT_GE(st["end_ts"].get<std::uint64_t>() - st["start_ts"].get<std::uint64_t>(), 2'500'000u);
  // Levelled before it started, so no tilt loss is left to take out.
  EXPECT_NEAR(st["grav_value"].get<double>(), 9.80665, 1e-5) << st.dump();
  EXPECT_LT(st["std_dev"].get<double>(), 1e-4);
  EXPECT_TRUE(panelhost->running());
}

// The router's log intake is away while a station stops (as when the stand-in instrument is
// killed and started again below the logger watchdog's 15 s): the stop reaches the database
// only when the log push delivers its backlog, seconds after the database poll is answered
// again. The station is kept, ended by its own stop, and no stop or delete is added to it.
TEST_F(StationReplay, AStopThatReachesTheDatabaseLateKeepsItsStation) {
  std::string form = site_project_form("Ridge");
  form.replace(form.find("read_time=3"), 11, "read_time=10");
  ASSERT_EQ(create_project(form, "Ridge").status, 200u) << diagnostics();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"station_list": true, "current_db_file": true, "command_state": true})");
  json seen;
  ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
  auto started = post_handing_over("start_station", "/api/start_station", "text/plain",
                                   R"({"station_name": "North ridge", "repeats": 1})");
  ASSERT_EQ(started.status, 200u) << started.body;
  // Its start is stored and read back: the station is listed while it reads.
  ASSERT_TRUE(watch(
      ws, seen, [](const json& s) { return s.contains("station_list") && s["station_list"].size() == 1; }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
  const std::string uuid = seen["station_list"][0];

  ctl("fault", {R"({"service": "push", "mode": "down"})"});
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] { return panelhost->err().find("I:Stop station uuid: " + uuid) != std::string::npos; }, 60s))
      << diagnostics();
  // The logger answers the poll all the while; well past the 5 s after a stop at which a
  // station left open counts as abandoned.
  sleep_ms(9000);
  ctl("clear_faults");

  const std::string key = "station_" + uuid;
  ASSERT_TRUE(watch(
      ws, seen, [&](const json& s) { return s.contains(key) && s[key]["loaded"] == true; }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen[key]["deleted"], false);
  EXPECT_TRUE(seen[key]["end_ts"].is_number());
  EXPECT_EQ(panelhost->err().find("was never stopped"), std::string::npos) << diagnostics();

  const fs::path db = dir.path() / ("." + seen["current_db_file"].get<std::string>());
  std::vector<std::string> formats;
  auto stored = [&] {
    formats.clear();
    for (const auto& [f, items] : station_events(db)) {
      const json args = json::parse(items);
      if (!args.empty() && args[0] == uuid) formats.push_back(f);
    }
    return formats.size() >= 3;
  };
  // The logger writes what it was sent out to the file a moment after the poll has read it.
  EXPECT_TRUE(instrument_sim::testkit::eventually(stored, 30s)) << "the stop never reached the file " << db;
  EXPECT_EQ(formats,
            (std::vector<std::string>{"I:ui:Start station uuid: {}, name: {}, calibration: {}",
                                      "I:ui:Station length uuid: {}, seconds: {}", "I:ui:Stop station uuid: {}"}))
      << db;
  EXPECT_TRUE(panelhost->running());
}

}  // namespace
