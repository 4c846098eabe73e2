// The calibration log with the real programs, as the browser uses it: a parameter change
// becomes an entry that shows live and in the listing, undo and reset go through the
// stand-in drtu, the log survives a restart, and an export downloaded from one log is
// imported into an empty one while a hostile document changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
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
using namespace std::chrono_literals;

class CalibrationLog : public System {
 protected:
  test_http::Reply post(const std::string& path, const std::string& body,
                        std::chrono::milliseconds wait = test_http::kReceiveWait) {
    return test_http::request(http_port, "POST", "/api" + path, {{"Content-Type", "application/json"}}, body, wait);
  }
  json listing() {
    auto r = test_http::request(http_port, "GET", "/api/calibration_log", {}, "");
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The live values once the parameter poll has read the instrument.
  std::unique_ptr<LiveState> connect() {
    auto live = std::make_unique<LiveState>(
        dir.path(), http_port,
        json{{"user_parameters", true}, {"calibration_log_state", true}, {"device_identity", true}});
    EXPECT_TRUE(live->until(
        [](const json& v) {
          return row(v, "drtu/CHIP_CALIB_PARAMS/bias").is_number() && v.contains("device_identity") &&
                 v["device_identity"]["core_id"] == "1042";
        },
        30s))
        << panelhost->err();
    return live;
  }
  void restart_panelhost() {
    panelhost.reset();
    start_panelhost();
  }
};

TEST_F(CalibrationLog, ChangesAreLoggedRestoredResetExportedAndImported) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  auto live = connect();
  EXPECT_EQ(live->values()["calibration_log_state"]["entry_count"], 0);

  // A change typed by the operator.
  auto r = post("/set_parameters",
                R"({"parameters": {"drtu/CHIP_CALIB_PARAMS/bias": 0.5}, "operator": "e2e", "description": "tied in"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(live->until(
      [](const json& v) {
        return row(v, "drtu/CHIP_CALIB_PARAMS/bias") == 0.5 && v["calibration_log_state"]["entry_count"] == 1;
      },
      30s))
      << live->values()["calibration_log_state"].dump();
  const json& bias = live->values()["calibration_log_state"]["calibrations"][2];
  EXPECT_EQ(bias["key"], "bias");
  EXPECT_EQ(bias["applied"], true);
  EXPECT_EQ(bias["last_entry"]["description"], "tied in");
  json list = listing();
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["device"], (json{{"chip_id", "C7-2291-A"}, {"core_id", "1042"}}));
  EXPECT_EQ(list["entries"][0]["changes"][0]["new_value"], 0.5);
  EXPECT_EQ(list["entries"][0]["source"], "manual");

  // Undo it: the drtu gets the old value back.
  r = post("/restore_calibration", R"({"entry_id": 1, "mode": "undo", "operator": "e2e"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(live->until(
      [](const json& v) {
        return row(v, "drtu/CHIP_CALIB_PARAMS/bias") == 0.0 && v["calibration_log_state"]["entry_count"] == 2;
      },
      30s));
  r = post("/restore_calibration", R"({"entry_id": 7, "mode": "undo"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "There is no calibration log entry 7");

  // Reset the tilt calibration; a second reset has nothing to do.
  r = post("/reset_calibration", R"({"calibration": "tilt", "operator": "e2e"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(live->until(
      [](const json& v) {
        return row(v, "drtu/CHIP_CALIB_PARAMS/tilt_max_x") == 0.0 && v["calibration_log_state"]["entry_count"] == 3;
      },
      30s));
  EXPECT_EQ(live->values()["calibration_log_state"]["calibrations"][0]["applied"], false);
  r = post("/reset_calibration", R"({"calibration": "tilt"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "The Tilt Calibration calibration is already at its default values");

  list = listing();
  ASSERT_EQ(list["entries"].size(), 3u);
  EXPECT_EQ(list["entries"][0]["source"], "reset");
  EXPECT_EQ(list["entries"][1]["source"], "revert");
  EXPECT_EQ(list["entries"][1]["restored_from"], 1);
  EXPECT_EQ(list["entries"][1]["description"], "Undid \"tied in\"");

  // The log is on the card: a restart reads it back.
  live.reset();
  restart_panelhost();
  EXPECT_EQ(listing()["entries"], list["entries"]);
  live = connect();  // the identity is known once the parameter poll has read the drtu

  // The export, downloaded as a file.
  auto download = test_http::request(http_port, "GET", "/api/calibration_log/download", {}, "");
  ASSERT_EQ(download.status, 200u);
  const std::string disposition = download.header("Content-Disposition").value_or("");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"olvex_calibration_log_1042")) << disposition;
  const json document = json::parse(download.body);
  EXPECT_EQ(document["format"], "kvr-calibration-log");
  EXPECT_EQ(document["entries"].size(), 3u);

  // Into an empty log, as on another unit.
  fs::remove_all(dir.path() / "mnt/config/ui/calibration_log");
  restart_panelhost();
  EXPECT_TRUE(listing()["entries"].empty());
  json hostile = document;
  hostile["entries"][1]["changes"][0]["path"] = "drtu/DRTU_LOG_PARAMS/log_samples";
  r = post("/import_calibration_log", hostile.dump());
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body,
            "Entry 2 of that log changes drtu/DRTU_LOG_PARAMS/log_samples, which is not a calibration parameter");
  EXPECT_TRUE(listing()["entries"].empty());
  EXPECT_EQ(post("/import_calibration_log", download.body.substr(0, download.body.size() / 2)).status, 400u);
  std::string many = R"({"format": "kvr-calibration-log", "version": 1, "entries": [)";
  for (int i = 0; i < 2001; ++i) {
    if (i) many += ",";
    many += R"({"id":0,"timestamp":0,"operator":"","source":"","description":"","changes":[],"calibrations":[]})";
  }
  many += "]}";
  r = post("/import_calibration_log", many);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "That log holds 2001 entries, more than the 2000 a calibration log can hold");
  EXPECT_TRUE(listing()["entries"].empty());

  r = post("/import_calibration_log", download.body);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"added":3,"already_present":0,"offered":3})");
  json imported = listing()["entries"];
  ASSERT_EQ(imported.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(imported[i]["imported_from"], document["device_name"].get<std::string>().empty()
                                                ? document["device"]["core_id"]
                                                : document["device_name"]);
    json a = imported[i], b = list["entries"][i];
    for (json* e : {&a, &b}) {
      e->erase("imported_from");
      e->erase("restored_from");
    }
    EXPECT_EQ(a, b) << i;
  }
  r = post("/import_calibration_log", download.body);
  EXPECT_EQ(r.body, R"({"added":0,"already_present":3,"offered":3})");
}

// Every calibration's reset to its defaults, as the page's "Reset to defaults" sends it:
// moved off the defaults by parameter writes first, each reset then writes the defaults (a
// choice's index and a drift start of 0 among them) and adds its entry to the log.
TEST_F(CalibrationLog, EveryCalibrationResetWritesItsDefaults) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  auto live = connect();
  struct Case {
    std::string calibration;
    json moved, defaults;
  };
  const std::string chip = "drtu/CHIP_CALIB_PARAMS/";
  const std::vector<Case> cases = {
      {"tilt",
       {{chip + "tilt_max_x", 0.5}, {chip + "tilt_max_y", -0.5}},
       {{chip + "tilt_max_x", 0}, {chip + "tilt_max_y", 0}}},
      {"drift",
       {{chip + "drift_coeff", 1e-6}, {chip + "drift_start_ts", 1.7e9}},
       {{chip + "drift_coeff", 0}, {chip + "drift_start_ts", 0}}},
      {"bias", {{chip + "bias", 0.25}}, {{chip + "bias", 0}}},
      {"scale_factor", {{chip + "scale_factor", 14000.5}}, {{chip + "scale_factor", 15000}}},
      {"alpha_factor", {{chip + "alpha_factor", 1.5}}, {{chip + "alpha_factor", 1}}},
      {"temperature",
       {{chip + "temp_coeff", 0.001}, {chip + "temp_sensor", 2}},
       {{chip + "temp_coeff", 0}, {chip + "temp_sensor", 1}}},
      {"pressure", {{chip + "pressure_coeff", 0.01}}, {{chip + "pressure_coeff", 0}}},
      {"nl",
       {{chip + "freq1_mean", 1000.5}, {chip + "freq2_k2", -1e-6}},
       {{chip + "freq1_mean", 0}, {chip + "freq2_k2", 0}}},
      {"phase",
       {{"drtu/DRTU_PID_PARAMS/target_angle1", 70}, {"drtu/DRTU_IO_PARAMS/dac2_gain", 0.5}},
       {{"drtu/DRTU_PID_PARAMS/target_angle1", 80}, {"drtu/DRTU_IO_PARAMS/dac2_gain", 1.125}}},
      {"gimbal",
       {{"tilt/TILT_RANGE_PARAMS/range_min_x", -30}, {"tilt/TILT_RANGE_PARAMS/range_max_y", 20}},
       {{"tilt/TILT_RANGE_PARAMS/range_min_x", -45}, {"tilt/TILT_RANGE_PARAMS/range_max_y", 45}}},
  };
  // Whether the live rows hold these values, to the digits the instrument keeps (the drive's
  // gains are whole steps of 2.25/32768 V).
  const auto holds = [](const json& v, const json& values) {
    for (const auto& [path, want] : values.items()) {
      const json got = row(v, path);
      const double w = want.get<double>();
      if (!got.is_number() || std::abs(got.get<double>() - w) > 1e-4 * std::abs(w) + 1e-12) return false;
    }
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calibration);
    auto r = post("/set_parameters", json{{"parameters", c.moved}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_TRUE(live->until([&](const json& v) { return holds(v, c.moved); }, 30s))
        << live->values()["user_parameters"].dump().substr(0, 2000);
    const auto entries = live->values()["calibration_log_state"]["entry_count"].get<int>();

    r = post("/reset_calibration", json{{"calibration", c.calibration}, {"operator", "e2e"}}.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(live->until(
        [&](const json& v) { return holds(v, c.defaults) && v["calibration_log_state"]["entry_count"] == entries + 1; },
        30s))
        << live->values()["calibration_log_state"].dump().substr(0, 2000);
  }
  const json list = listing();
  ASSERT_GE(list["entries"].size(), cases.size());
  EXPECT_EQ(list["entries"][0]["description"], "Reset Gimbal Range");
  EXPECT_EQ(list["entries"][0]["reset"], true);
}

}  // namespace
