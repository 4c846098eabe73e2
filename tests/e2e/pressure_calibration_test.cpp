// A whole pressure calibration over HTTP with the three programs on loopback: a run is
// started, a set of readings is taken at the instrument's pressure, the stand-in is pumped
// down (which upsets its heated boxes until they settle), a second set is taken once the
// temperatures are back inside their limits, and the fit of the two sets shows live.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PressureCalibration : public e2e::System {
 protected:
  void SetUp() override {
    if (!e2e::built(PANELHOST_BIN) || !e2e::built(FIXRELAY_BIN)) GTEST_SKIP() << "panelhost or fixrelay is not built";
    System::SetUp();
    start_fixrelay();
    // Pumping, settling and levelling at twenty times the instrument's pace.
    start_sim({"--speed", "20"});
    start_panelhost();
  }

  test_http::Reply post(const std::string& target, const std::string& type, const std::string& body) {
    return test_http::request(http_port, "POST", target, {{"Content-Type", type}}, body);
  }
  template <typename Done>
  bool watch(test_http::WsClient& ws, json& seen, Done&& done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, std::forward<Done>(done), limit);
  }
  // Hands a set of readings over and waits for its end; the command's final state.
  json take_set(test_http::WsClient& ws, json& seen) {
    const auto before = seen["command_state"]["command_id"];
    auto r = post("/api/pressure_calib_readings", "text/plain", "");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(watch(
        ws, seen,
        [&](const json& s) {
          return s["command_state"]["command_id"] != before && s["command_state"]["state"] == "done";
        },
        180s))
        << seen.dump() << "\n"
        << diagnostics();
    return seen["command_state"];
  }
  std::string diagnostics() { return "panelhost:\n" + panelhost->out() + panelhost->err() + "\nsim:\n" + sim->err(); }
};

TEST_F(PressureCalibration, TwoSetsAtTwoPressuresAreFitted) {
  // Without noise the fit sees only the pressure's effect on gravity. The boxes settle
  // after the pumping in a quarter of their usual time, which the second set still waits for.
  ctl("set_state", {R"({"noise": false, "sensor": {"pressure_sens": 1e-4}, "thermal": {"pressure_settle_s": 15}})"});
  auto set = post("/api/set_parameters", "application/json",
                  R"({"parameters": {"ui/CALIB_PARAMS/pressure_station_time": 1, )"
                  R"("ui/CALIB_PARAMS/pressure_station_count": 2, "ui/CALIB_PARAMS/pressure_temp_timeout": 120}})");
  ASSERT_EQ(set.status, 200u) << set.body;

  const std::string form =
      "name=Tank&read_time=3&project_type=survey&csv_data=&numberofstations=1&numberofrepeats=1"
      "&latitude=52.205338&longitude=0.121817&elevation=-25.5";
  auto created = post("/api/new_project", "application/x-www-form-urlencoded", form);
  ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();

  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"command_state": true, "pressure_calib_state": true})");
  json seen;
  ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();

  ASSERT_EQ(post("/api/start_pressure_calib", "text/plain", "").status, 200u);
  auto first = take_set(ws, seen);
  EXPECT_EQ(first["error"], "") << diagnostics();
  EXPECT_EQ(first["command_type"], "pressure_cal");

  // Pumped down to 0.9 bar: the boxes are thrown off their set point and the second set
  // waits for them.
  ctl("set_state", {R"({"pressure": {"target_bar": 0.9}})"});
  auto second = take_set(ws, seen);
  EXPECT_EQ(second["error"], "") << diagnostics();

  ASSERT_TRUE(watch(
      ws, seen, [](const json& s) { return s["pressure_calib_state"].is_object(); }, 30s));
  const json& run = seen["pressure_calib_state"];
  EXPECT_EQ(run["status"], "fitted") << run.dump();
  EXPECT_EQ(run["set_count"], 2);
  EXPECT_EQ(run["reading_count"], 4);
  ASSERT_EQ(run["set_max_pressures"].size(), 2u);
  EXPECT_NEAR(run["set_max_pressures"][0].get<double>(), 1.0, 0.005);
  EXPECT_NEAR(run["set_max_pressures"][1].get<double>(), 0.9, 0.005);
  EXPECT_EQ(run["fit_error"], "");
  // Gravity rises 1e-4 per bar; the coefficient is what takes that out again.
  EXPECT_NEAR(run["pressure_coeff"].get<double>(), -1e-4, 1e-5) << run.dump();
  EXPECT_TRUE(panelhost->running());
}

}  // namespace
