// The simulated instrument: levelling, gimbal moves, calibration runs, fits, and lines
// plausible enough for the quality checks of a healthy instrument.
#include <cmath>
#include <numeric>
#include <thread>

#include "sim_fixture.hpp"

using namespace simtest;
using instrument_sim::testkit::eventually;
using nlohmann::json;

namespace {

std::vector<double> f32_list(const SerdesValue& v) {
  std::vector<double> out;
  auto l = v.into_list();
  for (const auto& e : *l) out.push_back(*e.into_f32());
  return out;
}

TEST_F(SimTest, LevellingDrivesTheTiltToTheLevelPoint) {
  // Levelling at twenty times the instrument's pace: half a second instead of ten.
  instrument_sim::SimOptions o;
  o.speed = 20;
  start(o);
  auto t = ci("tilt");
  auto idle = t.run("poll_level", {}, 2s);
  ASSERT_TRUE(idle);
  ASSERT_EQ(idle->into_list()->size(), 2u);  // never started: finished
  ASSERT_TRUE(t.run("start_level", {}, 2s));
  auto during = t.run("poll_level", {}, 2s);
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->into_list()->empty());
  std::vector<double> err;
  ASSERT_TRUE(eventually(
      [&] {
        auto p = t.run("poll_level", {}, 2s);
        if (!p || p->into_list()->size() != 2) return false;
        err = f32_list(*p);
        return true;
      },
      20s));
  EXPECT_LT(std::abs(err[0]), 0.001);
  EXPECT_LT(std::abs(err[1]), 0.001);
  // The tilt line follows: sensor tilt now near the level point (0.137, -0.052).
  auto l = ci("logger");
  const auto id = streams(l)["S:drtu:TILT2-ST: X:{} Y:{} T:{} TS:{}"];
  const auto since = now_us();
  FloatRows rows;
  ASSERT_TRUE(eventually(
      [&] {
        rows = query_float(l, id, since, {0, 1});
        return !rows.ts.empty();
      },
      5s));
  const double x = std::asin(rows.cols[0].back() * 1.5e-5) * 180 / M_PI;
  const double y = std::asin(rows.cols[1].back() * 1.5e-5) * 180 / M_PI;
  EXPECT_NEAR(x, 0.137, 0.005);
  EXPECT_NEAR(y, -0.052, 0.005);
}

TEST_F(SimTest, LevellingFaultsAndStops) {
  start();
  auto t = ci("tilt");
  ctl("set_state", {R"({"tilt": {"level": "never_finishes"}})"});
  ASSERT_TRUE(t.run("start_level", {}, 2s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(t.run("poll_level", {}, 2s)->into_list()->empty());
  ASSERT_TRUE(t.run("stop_level", {}, 2s));
  EXPECT_EQ(t.run("poll_level", {}, 2s)->into_list()->size(), 2u);
  ctl("set_state", {R"({"tilt": {"level": "fail"}})"});
  for (const char* cmd : {"start_level", "poll_level"}) {
    auto r = t.run(cmd, {}, 2s);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error().text(), "Gimbal motor fault");
  }
}

TEST_F(SimTest, GimbalMovesTakeTimeAndStayInRange) {
  start();
  auto t = ci("tilt");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.run("step_motor_x", {SerdesValue::float32(1.0f)}, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);  // 2 degrees a second
  EXPECT_NEAR(state()["tilt"]["gimbal_x_deg"].get<double>(), 1.0, 1e-6);
  ASSERT_TRUE(
      t.run("set_parameters", {B("TILT_RANGE_PARAMS"), nested({B("range_max_y"), SerdesValue::float32(0.5f)})}, 2s));
  ASSERT_TRUE(t.run("step_motor_y", {SerdesValue::float32(3.0f)}, 20s));
  EXPECT_NEAR(state()["tilt"]["gimbal_y_deg"].get<double>(), 0.5, 1e-6);
  EXPECT_FALSE(t.run("step_motor_x", {SerdesValue::float64(1.0)}, 2s));  // F32 only
}

// Polls a calibration until "done"; the last report.
json run_to_done(CommandInterface& c, const std::string& poll, std::chrono::seconds limit) {
  json last;
  eventually(
      [&] {
        auto r = c.run(poll, {}, 2s);
        if (!r || r->into_list()->empty()) return false;
        last = json::parse(*(*r->into_list())[0].into_string());
        return last["status"] == "done";
      },
      limit);
  return last;
}

TEST_F(SimTest, CalibrationRunsReportProgressAndFinish) {
  // A station here lasts 0.7 s: a clock tick of the stand-in that a busy machine delays by a few
  // tenths of a second (one tick's model time is its whole real delay at this pace) still falls
  // within it, so each reading is taken where its station holds the sensor.
  instrument_sim::SimOptions o;
  o.speed = 10;
  start(o);
  auto c = ci("calib");
  // Nothing before a start.
  EXPECT_TRUE(c.run("poll_tilt_calib", {}, 2s)->into_list()->empty());
  EXPECT_TRUE(c.run("stop_tilt_calib", {}, 2s));  // a stop while idle succeeds

  // Stations of 2 s: the run's model time is five moves and five stations.
  ASSERT_TRUE(c.run("start_tilt_calib", {SerdesValue::float32(2.0f)}, 2s));
  auto first = json::parse(*(*c.run("poll_tilt_calib", {}, 2s)->into_list())[0].into_string());
  EXPECT_EQ(first["status"], "moving");
  EXPECT_GT(first["remaining_time"].get<double>(), 0.0);
  auto tilt = run_to_done(c, "poll_tilt_calib", 20s);
  ASSERT_EQ(tilt["status"], "done");
  std::vector<std::string> keys;
  for (auto it = tilt.begin(); it != tilt.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(tilt.size(), 14u);
  EXPECT_NEAR(tilt["x_max"].get<double>(), 0.137, 0.01);
  EXPECT_NEAR(tilt["sf"].get<double>(), 15000.0, 15.0);
  EXPECT_EQ(tilt["reading_x_tilts"].size(), 5u);
  EXPECT_EQ(tilt["reading_freqs"].size(), 5u);
  EXPECT_NEAR(tilt["reading_freqs"][0].get<double>(), 15000.0 * 9.80665, 1.0);

  // The runs that no poll follows while they run, at a faster pace still.
  ctl("set_state", {R"({"speed": 200})"});
  ASSERT_TRUE(c.run("start_nl_calib", {}, 2s));
  auto nl = run_to_done(c, "poll_nl_calib", 20s);
  ASSERT_EQ(nl["status"], "done");
  EXPECT_EQ(nl.size(), 21u);
  EXPECT_NEAR(nl["freq1_mean"].get<double>(), 30000.0, 2.0);
  EXPECT_EQ(nl["ts_narrow1"].size(), 300u);
  EXPECT_EQ(nl["corrected2"].size(), 300u);

  ctl("set_state", {R"({"calib": {"fit_error": "Fit did not converge"}})"});
  ASSERT_TRUE(c.run("start_phase_calib", {SerdesValue::float32(1.0f), SerdesValue::float32(10.0f)}, 2s));
  auto ph = run_to_done(c, "poll_phase_calib", 20s);
  ASSERT_EQ(ph["status"], "done");
  EXPECT_EQ(ph["channel1"]["fit_error"], "Fit did not converge");
  EXPECT_TRUE(ph["channel1"]["target_phase"].is_null());
  EXPECT_EQ(ph["channel2"]["swept_phases"].size(), 9u);

  // A stop ends the run at once with "done" (the callers poll until it comes) and no results:
  // null where a result may be null, else the zeros and empty series of a run without one.
  ctl("set_state", {R"({"calib": {"fit_error": ""}})"});
  ctl("set_state", {R"({"speed": 1})"});
  ASSERT_TRUE(c.run("start_tilt_calib", {SerdesValue::float32(300.0f)}, 2s));
  ASSERT_TRUE(c.run("stop_tilt_calib", {}, 2s));
  auto stopped = json::parse(*(*c.run("poll_tilt_calib", {}, 2s)->into_list())[0].into_string());
  EXPECT_EQ(stopped["status"], "done");
  for (const char* k : {"x_max", "y_max", "bias", "sf", "x_uncertainty", "y_uncertainty"}) {
    EXPECT_TRUE(stopped[k].is_null()) << k;
  }
  ASSERT_TRUE(c.run("start_nl_calib", {}, 2s));
  ASSERT_TRUE(c.run("stop_nl_calib", {}, 2s));
  auto nl_stopped = json::parse(*(*c.run("poll_nl_calib", {}, 2s)->into_list())[0].into_string());
  EXPECT_EQ(nl_stopped["status"], "done");
  for (const char* k : {"freq1_mean", "freq1_k2", "freq2_mean", "freq2_k2", "freq1_stddev_after"}) {
    EXPECT_EQ(nl_stopped[k], 0.0) << k;
  }
  EXPECT_TRUE(nl_stopped["corrected1"].empty());
  ASSERT_TRUE(c.run("start_phase_calib", {SerdesValue::float32(1.0f), SerdesValue::float32(10.0f)}, 2s));
  ASSERT_TRUE(c.run("stop_phase_calib", {}, 2s));
  auto phase_stopped = json::parse(*(*c.run("poll_phase_calib", {}, 2s)->into_list())[0].into_string());
  EXPECT_EQ(phase_stopped["status"], "done");
  for (const char* ch : {"channel1", "channel2"}) {
    EXPECT_TRUE(phase_stopped[ch]["target_phase"].is_null()) << ch;
    EXPECT_TRUE(phase_stopped[ch]["optimal_drive_amp"].is_null()) << ch;
  }

  // Odd poll answers for the callers' error paths.
  ctl("set_state", {R"({"calib": {"poll": "bad_json"}})"});
  EXPECT_EQ(*(*c.run("poll_tilt_calib", {}, 2s)->into_list())[0].into_string(), "not json");
  ctl("set_state", {R"({"calib": {"poll": "empty"}})"});
  EXPECT_TRUE(c.run("poll_tilt_calib", {}, 2s)->into_list()->empty());
  ctl("set_state", {R"({"calib": {"poll": "never_done"}})"});
  auto never = json::parse(*(*c.run("poll_tilt_calib", {}, 2s)->into_list())[0].into_string());
  EXPECT_EQ(never["status"], "running");
}

TEST_F(SimTest, DriftCorrectionFitsDriftAndTemperature) {
  start();
  auto c = ci("calib");
  SerdesValue::List t, g, temp;
  const double t0 = 1.7e9;
  for (int i = 0; i < 20; ++i) {
    const double u = i * 600.0;
    const double T = 45.0 + 0.01 * std::sin(i);
    t.push_back(SerdesValue::float64(t0 + u));
    g.push_back(SerdesValue::float64(9.8 + 2e-9 * u + 3e-5 * (T - 45.0)));
    temp.push_back(SerdesValue::float64(T));
  }
  t.push_back(SerdesValue::float64(NAN));  // skipped
  g.push_back(SerdesValue::float64(1.0));
  temp.push_back(SerdesValue::float64(1.0));
  auto r = c.run("calculate_drift_correction",
                 {SerdesValue::list({SerdesValue::list(t), SerdesValue::list(g), SerdesValue::list(temp)})}, 10s);
  ASSERT_TRUE(r) << r.error().display();
  auto j = json::parse(*(*r->into_list())[0].into_string());
  EXPECT_NEAR(j["drift_coeff"].get<double>(), -2e-9, 1e-12);
  EXPECT_NEAR(j["temp_coeff"].get<double>(), -3e-5, 1e-8);
  EXPECT_EQ(j["drift_start_ts"].get<double>(), t0);
  EXPECT_EQ(j["drift_station_name"], "drift");
  for (const char* k : {"offset", "last_drift_coeff", "last_temp_coeff", "drift_coeff_only", "drift_coeff_only_offset",
                        "start_time", "temp_sensor"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }
  auto few = c.run(
      "calculate_drift_correction",
      {SerdesValue::list({SerdesValue::list({SerdesValue::float64(1)}), SerdesValue::list({}), SerdesValue::list({})})},
      10s);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().text(), "Need three lists of equal length with at least 3 values");
}

// The readers' conversions applied to the lines of a healthy instrument.
TEST_F(SimTest, HealthyLinesPassTheQualityLimitsAndAFaultBreaksThem) {
  start();
  // Level, as the station procedure does first: no cosine loss of the tilt.
  ctl("set_state", {R"({"tilt": {"frame_x_deg": 0.137, "frame_y_deg": -0.052}})"});
  const auto levelled = now_us() + 200'000;
  auto l = ci("logger");
  const std::string drtu = "S:drtu:DRTU filtered log: F1: {} F2: {} A1: {} A2: {} P1: {} P2: {}";
  const std::string tec1 = "S:drtu:TEC1 TEMP Control raw: {} temp: {} output: {} output_raw: {}";
  const std::vector<std::string> lines{drtu,
                                       tec1,
                                       "S:drtu:Frontend ADC values: {} {}",
                                       "S:pwr:BATT_A_CHARGE: {}",
                                       "S:pwr:USB_PD_ACTIVE_PDO: {}",
                                       "S:pwr:TEMP ADC: {}",
                                       "D:Core uptime: {} {}"};
  // Until every line has been logged and a second and a half of gravity (10 a second).
  std::map<std::string, std::uint32_t> ids;
  FloatRows rows;
  eventually(
      [&] {
        ids = streams(l);
        for (const auto& f : lines) {
          if (!ids.contains(f)) return false;
        }
        rows = query_float(l, ids[drtu], levelled, {0, 1, 2, 6});
        return rows.ts.size() >= 15u;
      },
      10s);
  for (const auto& f : lines) EXPECT_TRUE(ids.contains(f)) << f;
  // Gravity from the two channels, ten a second.
  ASSERT_GE(rows.ts.size(), 15u);
  EXPECT_LT(rows.ts[14] - rows.ts[0], 2'000'000u);
  const double K = 1.4210854715202004e-07, S = 15000.0;
  double sum = 0;
  for (std::size_t i = 0; i < rows.ts.size(); ++i) {
    sum += ((rows.cols[1][i] - rows.cols[0][i]) * K / S) / 1.0;
  }
  EXPECT_NEAR(sum / static_cast<double>(rows.ts.size()), 9.80665, 3e-6);
  EXPECT_NEAR(rows.cols[2][0] * 9.651639380325857e-7, 1.125, 0.01);
  EXPECT_NEAR(rows.cols[3][0] * K / S / 9.81, 2e-6 / 9.81, 1e-9);
  // Box temperature within the default 1 mC of its set point, heater power in band.
  auto t = query_float(l, ids[tec1], 1, {1, 2});
  ASSERT_FALSE(t.ts.empty());
  for (std::size_t i = 0; i < t.ts.size(); ++i) {
    EXPECT_NEAR(t.cols[0][i], 45.0, 0.001);
    const double pct = std::pow(t.cols[1][i] / 100.0, 2) * 100.0;
    EXPECT_GT(pct, 2.0);
    EXPECT_LT(pct, 90.0);
  }
  // The reply time is the freshness reference: the newest row is recent.
  EXPECT_LT(t.reply_time - t.ts.back(), 1'500'000u);

  // A box off its set point is seen at once.
  ctl("set_state", {R"({"thermal": {"box_offset_c": 0.01}})"});
  const auto since = now_us() + 200'000;
  FloatRows off;
  ASSERT_TRUE(eventually(
      [&] {
        off = query_float(l, ids[tec1], since, {1});
        return !off.ts.empty();
      },
      5s));
  EXPECT_GT(std::abs(off.cols[0].front() - 45.0), 0.005);

  // High-rate temperature data: ten control lines a second.
  ASSERT_TRUE(l.run("start_temp_highrate_data", {}, 2s));
  const auto hr = now_us() + 200'000;
  FloatRows high;
  ASSERT_TRUE(eventually(
      [&] {
        high = query_float(l, ids[tec1], hr, {1});
        return high.ts.size() >= 7u;
      },
      5s));
  EXPECT_LT(high.ts[6] - high.ts[0], 1'000'000u);
  ASSERT_TRUE(l.run("stop_temp_highrate_data", {}, 2s));
}

TEST_F(SimTest, PressureAndPowerFollowTheState) {
  instrument_sim::SimOptions o;
  o.speed = 50;
  start(o);
  ctl("set_state", {R"({"pressure": {"target_bar": 0.85}, "power": {"usb": "none"}})"});
  ASSERT_TRUE(eventually([&] { return std::abs(state()["pressure"]["bar"].get<double>() - 0.85) < 1e-9; }, 5s));
  auto l = ci("logger");
  const auto since = now_us();
  std::this_thread::sleep_for(2500ms);
  auto ids = streams(l);
  auto p = query_float(l, ids["S:drtu:Frontend ADC values: {} {}"], since, {0});
  ASSERT_FALSE(p.ts.empty());
  EXPECT_NEAR(p.cols[0].back(), 2516582, 2);
  auto bus = query_float(l, ids["S:pwr:CHARGER_A_V_BUS: {}"], since, {0});
  ASSERT_FALSE(bus.ts.empty());
  EXPECT_EQ(bus.cols[0].back(), 0.0);
  auto curr = query_float(l, ids["S:pwr:BATT_A_CURR: {}"], since, {0});
  EXPECT_LT(curr.cols[0].back(), 0.0);
  EXPECT_LT(state()["power"]["batt_a_pct"].get<double>(), 82.0);

  // Pumping threw the heated boxes off their set point; they settle back (60 s of model
  // time, about a second here).
  const std::string tec1 = "S:drtu:TEC1 TEMP Control raw: {} temp: {} output: {} output_raw: {}";
  auto upset = query_float(l, ids[tec1], since, {1});
  ASSERT_FALSE(upset.ts.empty());
  EXPECT_GT(upset.cols[0].front() - 45.0, 0.005);
  EXPECT_TRUE(eventually(
      [&] {
        auto t = query_float(l, ids[tec1], now_us() - 1'000'000, {1});
        return !t.ts.empty() && std::abs(t.cols[0].back() - 45.0) < 0.001;
      },
      30s));
}

}  // namespace
