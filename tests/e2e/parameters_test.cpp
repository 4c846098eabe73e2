// The parameters and the live pollers with the real programs: a parameter changed over
// HTTP reaches the stand-in drtu, is saved there and shows in the live state; the GNSS,
// power, quality and system values fill from what the services log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_state.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::built;
using e2e::LiveState;
using e2e::row;
using e2e::System;
using nlohmann::json;
using namespace instrument_sim::testkit;
using namespace std::chrono_literals;

TEST_F(System, AParameterChangedOverHttpReachesTheDrtuIsSavedAndShowsLive) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  LiveState live(dir.path(), http_port, {{"user_parameters", true}, {"log_status", true}});
  ASSERT_TRUE(live.until([](const json& v) { return row(v, "drtu/CHIP_CALIB_PARAMS/bias").is_number(); }, 30s))
      << panelhost->err();
  EXPECT_EQ(live.values()["user_parameters"]["parameters"].size(), 52u);
  EXPECT_EQ(row(live.values(), "drtu/CHIP_CALIB_PARAMS/bias"), 0.0);

  const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
  auto refused = test_http::request(http_port, "POST", "/api/set_parameters", json_type,
                                    R"({"parameters": {"drtu/CHIP_CALIB_PARAMS/bias": 25}})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "drtu/CHIP_CALIB_PARAMS/bias must be a number from -20.0 to 20.0");

  auto set = test_http::request(http_port, "POST", "/api/set_parameters", json_type,
                                R"({"parameters": {"drtu/CHIP_CALIB_PARAMS/bias": 0.5}, "operator": "e2e"})");
  ASSERT_EQ(set.status, 200u) << set.body;
  // Saved by the drtu in its parameter file ...
  const auto saved = dir.path() / "var/lib/instrument-sim/drtu.json";
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream in(saved);
        if (!in) return false;
        auto j = json::parse(in, nullptr, false);
        return !j.is_discarded() && j.contains("CHIP_CALIB_PARAMS") && j["CHIP_CALIB_PARAMS"].value("bias", 0.0) == 0.5;
      },
      10s))
      << saved;
  // ... and shown by the woken parameter poll well before its 30 s interval.
  EXPECT_TRUE(live.until([](const json& v) { return row(v, "drtu/CHIP_CALIB_PARAMS/bias") == 0.5; }, 20s));
}

// A drift coefficient without a drift start (its default 0: none) would look applied and
// correct nothing: an Apply that would leave the instrument so (a drift fit applied with its
// start unticked, a start cleared under a coefficient) is refused and writes nothing; one that
// brings the start along, or clears both, is applied.
TEST_F(System, ADriftCoefficientIsAppliedOnlyWithADriftStart) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  LiveState live(dir.path(), http_port, {{"user_parameters", true}});
  const std::string coeff = "drtu/CHIP_CALIB_PARAMS/drift_coeff", start = "drtu/CHIP_CALIB_PARAMS/drift_start_ts",
                    temp = "drtu/CHIP_CALIB_PARAMS/temp_coeff";
  ASSERT_TRUE(live.until([&](const json& v) { return row(v, start).is_number(); }, 30s)) << panelhost->err();
  EXPECT_EQ(row(live.values(), start), 0.0);

  const std::string refused =
      "Nothing was changed: drtu/CHIP_CALIB_PARAMS/drift_coeff would be 1e-09 m/s²/s while "
      "drtu/CHIP_CALIB_PARAMS/drift_start_ts is not set, and without a drift start no drift is corrected. Apply a "
      "drift start with the coefficient, or set the coefficient to 0.";
  const struct {
    const char* what;
    json parameters;
    unsigned status;
    std::string body;
    // What the instrument holds afterwards: drift coefficient, drift start, temperature coefficient.
    double held[3];
  } cases[] = {
      {"a drift fit without its start", {{coeff, 1e-9}, {temp, 0.001}}, 400, refused, {0, 0, 0}},
      {"a drift fit with its start", {{coeff, 1e-9}, {start, 1714496400.0}}, 200, "", {1e-9, 1714496400.0, 0}},
      {"the start cleared under the coefficient", {{start, 0}}, 400, refused, {1e-9, 1714496400.0, 0}},
      {"both cleared", {{coeff, 0}, {start, 0}, {temp, 0.001}}, 200, "", {0, 0, 0.001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = test_http::request(
        http_port, "POST", "/api/set_parameters", {{"Content-Type", "application/json"}},
        json{{"parameters", c.parameters}, {"operator", "e2e"}, {"source", "drift_calib"}}.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // A refusal wrote nothing: the next change shows the values as they were.
    if (c.status != 200) continue;
    EXPECT_TRUE(live.until(
        [&](const json& v) {
          return row(v, coeff) == c.held[0] && row(v, start) == c.held[1] && row(v, temp) == c.held[2];
        },
        20s))
        << live.values()["user_parameters"].dump();
  }
}

TEST_F(System, LivePollersFillFromWhatTheServicesLog) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  if (!built(FIXRELAY_BIN)) GTEST_SKIP() << "fixrelay is not built";
  start_fixrelay();
  start_sim();
  start_panelhost();
  LiveState live(dir.path(), http_port,
                 {{"gps_state", true},
                  {"power_state", true},
                  {"battery_state", true},
                  {"qa_values", true},
                  {"tilt_status", true},
                  {"pressure_state", true},
                  {"uptime_status", true},
                  {"storage_state", true}});
  auto filled = [](const json& v) {
    for (const char* k : {"gps_state", "power_state", "qa_values", "uptime_status", "storage_state", "tilt_status"}) {
      if (!v.contains(k)) return false;
    }
    const auto& gps = v["gps_state"];
    return gps["reachable"] == true && !gps["corrections"].is_null() && !gps["receiver"].is_null() &&
           v["power_state"]["pd_seen"] == true && v["qa_values"]["box1_temp"]["status"] == "ok" &&
           v["qa_values"]["fan1_rpm"]["status"] == "ok" && v["uptime_status"]["core_uptime"].get<double>() > 0 &&
           v["tilt_status"]["status"] != "Unknown";
  };
  ASSERT_TRUE(live.until(filled, 60s)) << live.values().dump() << "\npanelhost: " << panelhost->err();
  const json& v = live.values();

  const auto& gps = v["gps_state"];
  EXPECT_EQ(gps["polled"], true);
  EXPECT_TRUE(gps["solution"]["simulated"].get<bool>());
  EXPECT_NEAR(gps["position"]["lat_deg"].get<double>(), 52.2, 0.1);
  EXPECT_EQ(gps["receiver"]["module"], "ZED-F9P-01B");

  // The stand-in's USB supply is a 9 V, 3 A power-delivery source.
  EXPECT_EQ(v["power_state"]["pd_charger"], "USB-PD");
  EXPECT_FLOAT_EQ(v["power_state"]["pd_available_watts"].get<float>(), 27.0f);
  EXPECT_NEAR(v["power_state"]["charger_a_vbus"].get<double>(), 4.992, 1e-3);
  // The frame stands 0.8° off the level point, so the sensor is not zeroed.
  EXPECT_EQ(v["tilt_status"]["status"], "Not Zeroed");
  EXPECT_NEAR(v["pressure_state"]["pressure"].get<double>(), 1.0, 0.01);
  for (const char* k : {"box1_temp", "box2_temp", "box1_heat", "chip_heat", "fan2_rpm"}) {
    EXPECT_EQ(v["qa_values"][k]["status"], "ok") << k << " " << v["qa_values"][k].dump();
  }
  // The stand-in board's card figures, the trash counting as free.
  EXPECT_EQ(v["storage_state"]["total_bytes"], 32'000'000'000u);
  EXPECT_EQ(v["storage_state"]["error"], false);

  // What the GNSS service does not have it writes as -1 or an empty text; those show as null.
  kvr_interface::CommandInterface gnss(router, "gps");
  ASSERT_TRUE(gnss.run("stop_ntrip", {}, 10s));
  // Each step is a pass of its own (the service's next log line, the logger's store, the
  // database poll), which on a loaded machine takes far longer than on a quiet one.
  ASSERT_TRUE(live.until([](const json& s) { return s["gps_state"]["corrections"]["running"] == false; }, 60s))
      << "the corrections still run in the live state a minute after stop_ntrip: "
      << live.values()["gps_state"].dump();
  const auto& corrections = live.values()["gps_state"]["corrections"];
  for (const char* k : {"reference_station_id", "seconds_since_data", "age_min_s", "age_max_s"}) {
    EXPECT_TRUE(corrections[k].is_null()) << k << " " << corrections.dump();
  }
  ASSERT_TRUE(gnss.run("sim_set_connected", {serdesbuf::SerdesValue::boolean(false)}, 10s));
  EXPECT_TRUE(live.until([](const json& s) { return s["gps_state"]["receiver"].is_null(); }, 60s))
      << "the receiver is still in the live state a minute after it was disconnected: "
      << live.values()["gps_state"].dump();
}

}  // namespace
