// A drift series over HTTP with the three programs on loopback: started, followed station by
// station on the live state until the calibration service's fit of the drifting stand-in
// shows, then cancelled; the fitted drift is then set on the instrument and applied to the
// stations already read with a retroactive recalibration, which takes the drift out of
// their values and leaves the parts of their calibration that were not chosen as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_state.hpp"
#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Gravity of the stand-in rises this much per second.
constexpr double kDriftPerSecond = 1e-5;

using e2e::command;

// The live records of the stations named `name`, in list order.
std::vector<json> stations(const json& seen, const std::string& name) {
  std::vector<json> out;
  if (!seen.contains("station_list")) return out;
  for (const auto& uuid : seen["station_list"]) {
    const std::string key = "station_" + uuid.get<std::string>();
    if (seen.contains(key) && seen[key]["name"] == name) out.push_back(seen[key]);
  }
  return out;
}

// Those of `st` that hold a gravity value.
std::vector<json> measured(const std::vector<json>& st) {
  std::vector<json> out;
  std::copy_if(st.begin(), st.end(), std::back_inserter(out),
               [](const json& s) { return s["grav_value"].is_number(); });
  return out;
}

double spread(const std::vector<json>& st, const char* field) {
  double lo = 1e300, hi = -1e300;
  for (const auto& s : st) {
    lo = std::min(lo, s[field].get<double>());
    hi = std::max(hi, s[field].get<double>());
  }
  return hi - lo;
}

class DriftSeries : public e2e::System {
 protected:
  void SetUp() override {
    if (!e2e::built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
    System::SetUp();
    start_sim({"--speed", "20"});  // levelling at twenty times the instrument's pace
    start_panelhost();
  }
  test_http::Reply post(const std::string& target, const std::string& body,
                        const std::string& type = "application/json") {
    return test_http::request(http_port, "POST", target, {{"Content-Type", type}}, body);
  }
  template <typename Done>
  bool watch(test_http::WsClient& ws, json& seen, Done&& done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, std::forward<Done>(done), limit);
  }
};

TEST_F(DriftSeries, FittedWhileItRunsCancelledThenAppliedToItsStations) {
  // Without noise, gravity moves only with the drift (the tide and the tilt are corrected).
  ctl("set_state", {json{{"noise", false}, {"sensor", {{"drift_per_day", kDriftPerSecond * 86400}}}}.dump()});
  auto set = post("/api/set_parameters", R"({"parameters": {"ui/CALIB_PARAMS/drift_station_time": 1, )"
                                         R"("ui/CALIB_PARAMS/drift_calc_interval": 1}})");
  ASSERT_EQ(set.status, 200u) << set.body;
  auto created = create_project(site_project_form("Drift"), "Drift");
  ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();

  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"command_state": true, "station_list": true, "drift_calib_state": true, "user_parameters": true})");
  json seen;
  ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();

  ASSERT_EQ(post_handing_over("start_drift_calib", "/api/start_drift_calib", "application/json", "").status, 200u)
      << diagnostics();
  // The series runs until cancelled and fits the finished stations as it goes: the fit needs
  // three of them with their results in. The fit is made from the station list, so the live
  // update that first shows it shows those stations too (the series may already be levelling
  // for the next one).
  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) {
        return command(s, "command_type") == "drift_cal" && s.contains("drift_calib_state") &&
               s["drift_calib_state"].is_object();
      },
      120s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(command(seen, "state"), "running");
  // The series shows its own twelve hours while it reads; levelling for the next station adds
  // its ten seconds until that station's reading starts.
  const std::string label = command(seen, "command").get<std::string>();
  const bool levelling = label == "Level" || label == "Drift Cal";
  EXPECT_TRUE(levelling || label.starts_with("Drift Cal ")) << label;
  EXPECT_EQ(command(seen, "expected_duration"), levelling ? 43210 : 43200) << label;
  const auto listed = measured(stations(seen, "drift"));
  const auto finished =
      std::count_if(listed.begin(), listed.end(), [](const json& s) { return s["end_ts"].is_number(); });
  EXPECT_GE(finished, 3) << "fitted before three stations had finished: " << json(stations(seen, "drift")).dump();
  const json fit = seen["drift_calib_state"];
  EXPECT_EQ(fit["drift_station_name"], "drift");
  // The fit takes the drift back out: the negative of the stand-in's rise per second.
  EXPECT_NEAR(fit["drift_coeff_only"].get<double>(), -kDriftPerSecond, 0.1 * kDriftPerSecond) << fit.dump();
  EXPECT_EQ(fit["last_drift_coeff"], 0.0);

  const auto id = command(seen, "command_id").get<std::uint32_t>();
  ASSERT_EQ(post("/api/stop_command", json{{"command_id", id}}.dump(), "text/plain").status, 200u);
  ASSERT_TRUE(watch(
      ws, seen, [&](const json& s) { return command(s, "command_id") == id && command(s, "state") == "done"; }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(command(seen, "cancelled"), true);
  EXPECT_EQ(command(seen, "error"), "") << diagnostics();
  // Every station of the series was stopped and is computed with the calibration it was read
  // with; the one cut short by the cancellation may hold no reading to compute.
  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) {
        const auto st = stations(s, "drift");
        return measured(st).size() >= 3 && std::all_of(st.begin(), st.end(), [](const json& x) {
                 return x["loaded"] == true && x["end_ts"].is_number();
               });
      },
      60s))
      << seen.dump() << "\n"
      << diagnostics();
  const auto before = stations(seen, "drift");
  for (const auto& s : before) EXPECT_EQ(s["calibration"]["drift_coeff"], 0.0);
  EXPECT_GT(spread(measured(before), "grav_value"), 2 * kDriftPerSecond) << "the stations show no drift";

  // The fit goes onto the instrument, with a bias that is not applied to the stations.
  const double coeff = fit["drift_coeff"], start = fit["drift_start_ts"];
  set = post("/api/set_parameters", json{{"parameters",
                                          {{"drtu/CHIP_CALIB_PARAMS/drift_coeff", coeff},
                                           {"drtu/CHIP_CALIB_PARAMS/drift_start_ts", start},
                                           {"drtu/CHIP_CALIB_PARAMS/bias", 0.001}}}}
                                        .dump());
  ASSERT_EQ(set.status, 200u) << set.body;
  ASSERT_TRUE(watch(
      ws, seen,
      [&](const json& s) {
        return e2e::row(s, "drtu/CHIP_CALIB_PARAMS/drift_coeff") == coeff &&
               e2e::row(s, "drtu/CHIP_CALIB_PARAMS/bias") == 0.001;
      },
      60s))
      << seen.value("user_parameters", json()).dump();

  auto recal = post_until_taken("/api/retroactive_station_cal", "application/json",
                                R"({"apply_drift": true, "apply_tilt": false})",
                                "Could not start the recalibration: sending on a full channel");
  ASSERT_EQ(recal.status, 200u) << recal.body;
  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) { return command(s, "command_type") == "retroactive_cal" && command(s, "state") == "done"; },
      60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(command(seen, "command"), "Recalibrate");
  EXPECT_EQ(command(seen, "error"), "") << diagnostics();
  ASSERT_TRUE(watch(
      ws, seen,
      [&](const json& s) {
        const auto st = stations(s, "drift");
        return st.size() == before.size() && std::all_of(st.begin(), st.end(), [&](const json& x) {
                 return x["loaded"] == true && x["calibration"]["drift_coeff"] == coeff;
               });
      },
      30s))
      << seen.dump();

  const auto after = stations(seen, "drift");
  for (std::size_t i = 0; i < after.size(); ++i) {
    const json& s = after[i];
    const json& old = before[i];
    EXPECT_EQ(s["uuid"], old["uuid"]);
    EXPECT_EQ(s["calibration"]["drift_start_ts"], start);
    // Not chosen: the station keeps its own value.
    EXPECT_EQ(s["calibration"]["bias"], old["calibration"]["bias"]);
    EXPECT_EQ(s["calibration"]["scale_factor"], old["calibration"]["scale_factor"]);
    if (!old["grav_value"].is_number()) continue;
    const double mid = (s["start_ts"].get<double>() + s["end_ts"].get<double>()) / 2e6;
    EXPECT_NEAR(s["drift_correction"].get<double>(), coeff * (mid - start), 1e-7) << s.dump();
    EXPECT_NEAR(s["grav_value"].get<double>() - old["grav_value"].get<double>(), s["drift_correction"].get<double>(),
                1e-7);
  }
  // The drift is out of the stations' values.
  EXPECT_LT(spread(measured(after), "grav_value"), 0.2 * spread(measured(before), "grav_value"));
  EXPECT_TRUE(panelhost->running());
}

}  // namespace
