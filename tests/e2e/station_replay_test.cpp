// A project database with a station in it, read back by panelhost's database poll: the
// project settings and the station, with its statistics, reach the live state that a
// browser subscribes to. The project is opened by the stand-in logger's own commands and
// its event lines are written the way panelhost logs them ("ui" after the level).
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using instrument_sim::testkit::sleep_ms;
using nlohmann::json;

const char* const kUuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a51";

class StationReplay : public e2e::System {
 protected:
  void SetUp() override {
    if (!e2e::built(PANELHOST_BIN) || !e2e::built(FIXRELAY_BIN)) GTEST_SKIP() << "panelhost or fixrelay is not built";
    System::SetUp();
    start_fixrelay();
    start_sim();
  }

  // One line as panelhost logs it: the stand-in inserts "ui" after the level.
  void log_ui(const std::string& format, const json& items) { ctl("emit", {"ui", format, items.dump()}); }

  // Reads live-state messages into `seen` (later values replace earlier ones) until
  // `done` holds for it or the time is up.
  template <typename Done>
  bool watch(test_http::WsClient& ws, json& seen, Done&& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ws.quiet_for(500ms)) continue;
      auto f = ws.recv();
      if (f.opcode != 2) continue;
      auto update = json::parse(e2e::gunzip_file(dir.path(), f.payload));
      for (auto& [k, v] : update.items()) {
        if (k == "updated_stations") {
          for (auto& [sk, sv] : v.items()) seen[sk] = sv;
        } else {
          seen[k] = v;
        }
      }
      if (done(seen)) return true;
    }
    return false;
  }

  std::string diagnostics() {
    return "panelhost:\n" + panelhost->out() + panelhost->err() + "\nsim:\n" + sim->err();
  }
};

TEST_F(StationReplay, ProjectSettingsAndAStationReachTheLiveState) {
  ASSERT_EQ(ctl("unit", {"start", "logger@2024_05_01_grav-07_replay.wdb"}), "active");
  // Site of the stand-in instrument, so that the tide it computes is the one it applies.
  const json settings = {{"name", "replay"},         {"read_time", 3},         {"project_type", "survey"},
                         {"csv_data", ""},           {"numberofstations", 1}, {"numberofrepeats", 1},
                         {"auto_move", false},       {"randomise", false},    {"latitude", 52.205338},
                         {"longitude", 0.121817},    {"elevation", -25.5}};
  const json calibration = {{"tilt_max_x", 0.137},  {"tilt_max_y", -0.052}, {"scale_factor", 15000.0},
                            {"alpha_factor", 1.0},  {"bias", 0.0},          {"temp_coeff", 0.0},
                            {"temp_sensor", 1},     {"drift_start_ts", 0.0}, {"drift_coeff", 0.0},
                            {"pressure_coeff", 0.0}};
  log_ui("I:Project Settings: {}", json::array({settings.dump()}));
  log_ui("I:Start station uuid: {}, name: {}, calibration: {}",
         json::array({kUuid, "North ridge", calibration.dump()}));
  // Readings of the drtu stand-in accumulate for the station's span.
  sleep_ms(3000);
  log_ui("I:Station length uuid: {}, seconds: {}", json::array({kUuid, "3"}));
  log_ui("I:Stop station uuid: {}", json::array({kUuid}));

  // Opening panelhost on a project that already holds events replays them all.
  start_panelhost();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"project_settings": true, "station_list": true})");
  const std::string key = std::string("station_") + kUuid;
  json seen;
  const bool loaded = watch(
      ws, seen,
      [&](const json& s) {
        return s.contains(key) && s[key]["loaded"] == true && s[key]["grav_value"].is_number() &&
               s.contains("project_settings") && s["project_settings"]["name"] == "replay";
      },
      60s);
  ASSERT_TRUE(loaded) << seen.dump() << "\n" << diagnostics();

  EXPECT_EQ(seen["project_settings"], settings);
  EXPECT_EQ(seen["station_list"], json::array({kUuid}));
  const json& st = seen[key];
  EXPECT_EQ(st["name"], "North ridge");
  EXPECT_EQ(st["intended_length"], 3.0);
  EXPECT_EQ(st["deleted"], false);
  EXPECT_EQ(st["calibration"], calibration);
  ASSERT_TRUE(st["start_ts"].is_number() && st["end_ts"].is_number());
  EXPECT_GE(st["end_ts"].get<std::uint64_t>() - st["start_ts"].get<std::uint64_t>(), 2'500'000u);
  // The stand-in measures standard gravity plus its tide; the tide correction takes the
  // tide out again and the instrument stands level at its calibrated tilt.
  EXPECT_NEAR(st["grav_value"].get<double>(), 9.80665, 1e-5) << st.dump();
  EXPECT_TRUE(st["tide_correction"].is_number());
  EXPECT_NEAR(st["temp"].get<double>(), 45.0, 1.0);  // the outer front-end sensor at its set point
  EXPECT_NEAR(st["pressure"].get<double>(), 1.0, 0.01);
  EXPECT_LT(st["std_dev"].get<double>(), 1e-4);
  EXPECT_TRUE(st["freq1_mean"].is_number() && st["tilt_x"].is_number());

  // Events logged while panelhost runs are replayed in the next passes.
  log_ui("I:Rename station uuid: {}, name: {}", json::array({kUuid, "North ridge 2"}));
  log_ui("I:Station notes uuid: {}, content: {}", json::array({kUuid, "by the gate"}));
  const bool renamed = watch(
      ws, seen, [&](const json& s) { return s[key]["name"] == "North ridge 2" && s[key]["notes"] == "by the gate"; },
      30s);
  EXPECT_TRUE(renamed) << seen[key].dump() << "\n" << diagnostics();
  EXPECT_TRUE(panelhost->running());
}

}  // namespace
