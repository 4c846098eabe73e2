// The pressure calibration: the line fit, the run's rows, the pressure and alpha fits
// against hand-computed values and their refusals, and a set of readings against the
// stand-in services with its temperature wait.
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "panelhost/commands/pressure_calib.hpp"
#include "panelhost/live_state/ui_parameters.hpp"
#include "procedure_fixture.hpp"

namespace panelhost::commands {
namespace {

using serdesbuf::SerdesValue;

// With n points the slope's standard error rests on n - 2 degrees of freedom, so three points are
// the fewest that give a finite one. The cases go from an exact line, through a scattered one, to
// inputs that yield no fit at all.
TEST(LeastSquaresFit, LinesAndDegenerateCases) {
  using P = std::vector<std::pair<double, double>>;
  const P line = {{0, 1}, {1, 3}, {2, 5}, {3, 7}};
  auto f = least_squares_fit(line);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->slope, 2.0);
  EXPECT_DOUBLE_EQ(f->intercept, 1.0);
  EXPECT_NEAR(f->slope_stderr, 0.0, 1e-12);

  // y = 1 + x with residuals +1, -1, -1, +1: SSR 4, Sxx about the mean 5, so
  // stderr = sqrt(4 / 2 / 5).
  const P scattered = {{0, 2}, {1, 1}, {2, 2}, {3, 5}};
  f = least_squares_fit(scattered);
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->slope, 1.0, 1e-12);
  EXPECT_NEAR(f->intercept, 1.0, 1e-12);
  EXPECT_NEAR(f->slope_stderr, std::sqrt(0.4), 1e-12);

  // Two points fix a line exactly and leave no residual to judge it by: 2 - 2 = 0 degrees of
  // freedom. The error must come out infinite, not zero, or a two-point slope would look perfectly
  // known.
  f = least_squares_fit(P{{1, 1}, {2, 4}});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->slope, 3.0);
  EXPECT_TRUE(std::isinf(f->slope_stderr));

  // With equal x the spread Sxx is 0 and the slope would be a division by zero. The NaN case below
  // has enough points with differing x, so it is the value itself that is refused.
  EXPECT_FALSE(least_squares_fit(P{{2, 1}, {2, 4}, {2, 5}}));  // all x equal
  EXPECT_FALSE(least_squares_fit(P{}));
  EXPECT_FALSE(least_squares_fit(P{{std::numeric_limits<double>::quiet_NaN(), 1}, {1, 2}, {2, 3}}));
}

class PressureCalibTest : public ProcedureTest {
 protected:
  // In seconds, while station timestamps are in microseconds. The default start in reading() lies
  // 100 s after it, so such a station belongs to the run.
  static constexpr double kRunStart = 1'700'000'000.0;

  // Replaces the whole run state, so calling it again drops the results of an earlier fit. The
  // lock ends with the function; put_station() and run() take the same one.
  void start_run() {
    auto live = state_->live_data.lock_p();
    live->pressure_calib_state.set(PressureCalibState::make("pressure", kRunStart));
  }
  // Hands back a copy taken under the lock, so it doesn't follow later changes: call it again
  // after each step. It dereferences the stored run, so start_run() has to come first.
  PressureCalibState run() { return *state_->live_data.lock_p()->pressure_calib_state.get(); }

  // A finished pressure station of the run.
  StationValues reading(double pressure, double gravity, std::optional<double> f1, std::optional<double> f2,
                        std::uint64_t start_s = 1'700'000'100) {
    StationValues v;
    v.name = "pressure";
    // Seconds to microseconds: 1'700'000'100 becomes 1'700'000'100'000'000. The end is 30 s later,
    // which makes the station a finished one.
    v.start_ts = start_s * 1'000'000;
    v.end_ts = *v.start_ts + 30'000'000;
    v.pressure = pressure;
    v.grav_value = gravity;
    v.freq1_mean = f1;
    v.freq2_mean = f2;
    return v;
  }
  void calib_param(const char* member, float value) {
    ASSERT_TRUE(state_->ui_parameters.set_parameter(kCalibParams, member, SerdesValue::float32(value)));
  }
};

// Stations 1 and 6 qualify. Each of the other four differs from a good one in a single property,
// so each exclusion is tested alone.
TEST_F(PressureCalibTest, OnlyTheRunsStationsAreRows) {
  start_run();
  put_station(1, reading(1.0, 9.8, 1, 2));
  // One second before kRunStart, the nearest whole second outside the run.
  auto early = reading(1.1, 9.8, 1, 2, 1'699'999'999);
  put_station(2, early);
  auto deleted = reading(1.2, 9.8, 1, 2);
  deleted.deleted = true;
  put_station(3, deleted);
  auto other = reading(1.3, 9.8, 1, 2);
  other.name = "drift";
  put_station(4, other);
  auto no_pressure = reading(1.4, 9.8, 1, 2);
  no_pressure.pressure.reset();
  put_station(5, no_pressure);
  auto corrected = reading(0.9, 9.8, 1, 2);
  corrected.pressure_correction = 0.25;
  put_station(6, corrected);

  const auto rows = pressure_fit_readings(ProcedureContext::of(*state_), run());
  ASSERT_EQ(rows.size(), 2u);
  // Rows follow the station ids, not the pressures: 1.0 from station 1 comes before 0.9 from
  // station 6. The correction is taken off the gravity, 9.8 - 0.25 = 9.55, and leaves the pressure
  // as it was.
  EXPECT_EQ(rows[0].pressure, 1.0);
  EXPECT_EQ(rows[0].gravity, 9.8);
  EXPECT_EQ(rows[1].pressure, 0.9);
  EXPECT_EQ(rows[1].gravity, 9.8 - 0.25);
}

TEST_F(PressureCalibTest, FitsTheCoefficientAndAlphaFromHandComputedReadings) {
  gather_drtu_parameters();
  start_run();
  // g = 9.8 − 2e-6·p; f1 = 30000 − 3p; f2 = 177000 − 6p: coefficient 2e-6, alpha 0.5.
  const double ps[] = {0.90, 0.95, 1.00, 1.05};
  // The coefficient is the gravity slope with its sign turned: a slope of -2e-6 gives 2e-6. Alpha
  // is the ratio of the two frequency slopes, -3 / -6 = 0.5.
  for (unsigned i = 0; i < 4; ++i)
    put_station(i + 1, reading(ps[i], 9.8 - 2e-6 * ps[i], 30000 - 3 * ps[i], 177000 - 6 * ps[i]));
  const auto r = fresh_thread([&] { return run_calc_pressure_correction(ProcedureContext::of(*state_)); });
  ASSERT_TRUE(r) << r.error();
  const auto s = run();
  EXPECT_EQ(s.status, "fitted");
  EXPECT_EQ(s.reading_count, 4u);
  EXPECT_NEAR(s.pressure_coeff, 2e-6, 1e-12);
  EXPECT_NEAR(s.offset, 9.8, 1e-12);
  EXPECT_EQ(s.fit_error, "");
  EXPECT_NEAR(s.alpha_estimate, 0.5, 1e-7);  // large frequencies lose digits
  EXPECT_NEAR(s.alpha_estimate_stderr, 0.0, 1e-6);
  EXPECT_EQ(s.alpha_error, "");
  EXPECT_EQ(s.last_pressure_coeff, 0.0);  // what the stand-in drtu holds
  EXPECT_EQ(s.last_alpha_factor, 1.0);
  EXPECT_GT(s.start_time, kRunStart);
  const auto cs = command_state();
  EXPECT_EQ(cs.command, "Calc Pressure");
  EXPECT_EQ(cs.command_type, "calc_pressure");
}

TEST_F(PressureCalibTest, RefusalsAreStoredAndTheFirstFailingTestWins) {
  EXPECT_EQ(calc_pressure_correction(ProcedureContext::of(*state_)).error(),
            "There is no pressure calibration run to fit");
  struct Case {
    std::vector<double> pressures;
    const char* error;
  };
  // The first case spans 0.2 bar, so only its count can fail. The second ends 0.01 above its
  // start, which shows that the span is maximum minus minimum, 1.049 - 1.0. In the last, 1.0 -
  // 0.95 comes out a hair above 0.05 in doubles, so rounding doesn't push it under the limit.
  const Case cases[] = {
      {{1.0, 1.1, 1.2}, "Need at least 4 readings to fit the pressure coefficient, have 3"},
      {{1.0, 1.02, 1.049, 1.01},
       "The readings only cover 0.049 bar of pressure; 0.05 bar is needed to fit a coefficient"},
      {{1.0, 1.0, 1.0, 1.0}, "The readings only cover 0.000 bar of pressure; 0.05 bar is needed to fit a coefficient"},
      {{0.95, 0.97, 0.98, 1.0}, nullptr},  // exactly 0.05 bar goes ahead
  };
  for (const auto& c : cases) {
    start_run();
    // put_station() replaces only the ids it is given. Without the clear, a short case placed
    // after a longer one would inherit the extra readings and pass the count test.
    state_->live_data.lock_p()->stations.get_mut().clear();
    unsigned n = 1;
    for (double p : c.pressures) put_station(n++, reading(p, 9.8 - 1e-6 * p, 30000 - 3 * p, 177000 - 6 * p));
    const auto r = fresh_thread([&] { return calc_pressure_correction(ProcedureContext::of(*state_)); });
    const auto s = run();
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The refusal is both returned and kept in the run, while the coefficient and the status stay
    // as a fresh run has them.
    EXPECT_EQ(s.fit_error, c.error);
    EXPECT_EQ(s.pressure_coeff, 0.0);
    EXPECT_EQ(s.status, "readings");
  }
}

TEST_F(PressureCalibTest, AlphaEstimateRefusals) {
  start_run();
  // A flat, noisy second channel: its slope is within three standard errors of zero.
  const double ps[] = {0.90, 0.95, 1.00, 1.05};
  // Worked through, the slope is about -0.005 Hz/bar with a standard error near 0.0107, so it lies
  // well inside three errors, 0.032.
  const double f2[] = {177000.001, 176999.999, 177000.001, 176999.9995};
  for (unsigned i = 0; i < 4; ++i) put_station(i + 1, reading(ps[i], 9.8 - 2e-6 * ps[i], 30000 - 3 * ps[i], f2[i]));
  ASSERT_TRUE(calc_pressure_correction(ProcedureContext::of(*state_)));
  std::vector<std::pair<double, double>> two;
  for (unsigned i = 0; i < 4; ++i) two.emplace_back(ps[i], f2[i]);
  // Fitting the same points here proves that the data really meet the refusal condition, and
  // supplies the exact figures for the expected message.
  const auto fit2 = least_squares_fit(two);
  ASSERT_TRUE(fit2 && std::abs(fit2->slope) <= 3 * fit2->slope_stderr);
  auto s = run();
  EXPECT_EQ(s.alpha_error,
            fmt::format("Frequency 2 only moved {:.4f} Hz/bar with the pressure, give or take {:.4f}, which "
                        "is not enough to estimate an alpha factor from",
                        fit2->slope, fit2->slope_stderr));
  EXPECT_EQ(s.alpha_estimate, 0.0);
  EXPECT_EQ(s.status, "fitted");  // the pressure fit stands on its own

  // Stations 1 to 4 remain, so this is a fifth reading. One missing channel is enough to refuse
  // alpha, yet the call succeeds because the pressure fit needs only pressure and gravity.
  auto missing = reading(1.1, 9.8, 30000, std::nullopt);
  put_station(9, missing);
  ASSERT_TRUE(calc_pressure_correction(ProcedureContext::of(*state_)));
  EXPECT_EQ(run().alpha_error,
            "Some of the readings kept no frequency channels, so there is nothing to estimate an alpha factor from");
}

TEST_F(PressureCalibTest, ReadingsNeedARunAndAUsableTemperatureLimit) {
  auto r = fresh_thread([&] { return run_pressure_calib_readings(ProcedureContext::of(*state_), start_); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Start a pressure calibration before taking readings for one");
  start_run();
  // Finite and positive, but far beyond what a 64-bit count of nanoseconds can hold, about 9.2e9
  // s. It has to be refused before it is turned into a duration.
  calib_param("pressure_temp_timeout", std::numeric_limits<float>::max());
  r = fresh_thread([&] { return run_pressure_calib_readings(ProcedureContext::of(*state_), start_); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The pressure temperature time-out of 3.4028235e+38 s is not a usable time limit");
  EXPECT_TRUE(calls("logger").empty());
  EXPECT_TRUE(calls("drtu").empty());
}

TEST_F(PressureCalibTest, TemperaturesThatDoNotSettleEndTheWait) {
  // Must come before start_run(): it builds the state anew, and a run started earlier would be
  // lost with the old one.
  on_virtual_clock();
  start_run();
  calib_param("pressure_temp_timeout", 1.0f);
  PressureTiming t;
  t.look = 100ms;
  {
    // The inner block releases the lock before the procedure starts. Held any longer, it would
    // block the procedure's thread while this one waits for its result.
    auto live = state_->live_data.lock_p();
    live->qa_values.get_mut().box1_temp.status = "ok";
    live->qa_values.get_mut().box2_temp.status = "warn";
  }
  auto r = fresh_thread([&] { return run_pressure_calib_readings(ProcedureContext::of(*state_), start_, t); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The box 2: temperature was still outside its QA limit after waiting 1s");

  // All "ok", but not for the 5 s asked.
  state_->live_data.lock_p()->qa_values.get_mut().box2_temp.status = "ok";
  state_->live_data.lock_p()->qa_values.get_mut().chip_temp.status = "ok";
  r = fresh_thread([&] { return run_pressure_calib_readings(ProcedureContext::of(*state_), start_, t); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The temperatures did not stay inside their QA limits within 1s");
  // The failed wait leaves its own command text behind, and no drtu call was made before the
  // temperatures settled.
  EXPECT_EQ(command_state().command, "Temps settling");
  EXPECT_TRUE(calls("drtu").empty());
}

TEST_F(PressureCalibTest, ASetOfReadingsAddsItsMaximumAndTriesTheFit) {
  on_virtual_clock();
  start_run();
  // No QA status is set in this test, yet the set goes ahead: a limit of 0 doesn't hold it up.
  calib_param("pressure_temp_timeout", 0.0f);
  calib_param("pressure_station_time", 0.0f);
  calib_param("pressure_station_count", 2.0f);
  state_->live_data.lock_p()->pressure_state.get_mut().pressure = 0.93f;
  PressureTiming t;
  t.station = quick();
  t.readings_limit = 1s;  // no database poll runs here: nothing loads
  const auto r = fresh_thread([&] { return run_pressure_calib_readings(ProcedureContext::of(*state_), start_, t); });
  // Too few readings for a fit is no failure of the set. The call succeeds, and the refusal shows
  // only in fit_error and the log.
  ASSERT_TRUE(r) << r.error();
  const auto s = run();
  EXPECT_EQ(s.set_count, 1u);
  ASSERT_EQ(s.set_max_pressures.size(), 1u);
  EXPECT_FLOAT_EQ(static_cast<float>(s.set_max_pressures[0]), 0.93f);
  EXPECT_EQ(s.fit_error, "Need at least 4 readings to fit the pressure coefficient, have 0");
  // logged() takes the records out as it reads them, so one result is kept for all the checks
  // below.
  const auto t2 = templates(logged());
  int starts = 0;
  for (const auto& x : t2) starts += x == "I:Start station uuid: {}, name: {}, calibration: {}";
  EXPECT_EQ(starts, 2);
  EXPECT_NE(std::find(t2.begin(), t2.end(), "W:Only {} of {} pressure calibration readings had loaded before fitting"),
            t2.end());
  EXPECT_NE(std::find(t2.begin(), t2.end(), "I:Pressure calibration not fitted yet: {}"), t2.end());
  // The drtu is switched on once and off once around both stations, not for each of them.
  EXPECT_EQ(drtu_switches(), (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(command_state().command_type, "pressure_cal");
}

TEST_F(PressureCalibTest, CancelDuringTheTemperatureWaitAddsNoSet) {
  start_run();
  calib_param("pressure_temp_timeout", 60.0f);
  PressureTiming t;
  t.look = 100ms;
  // The cancelled id is set before the procedure starts, so the wait meets it at once. This test
  // runs on the real clock: a cancel that went unnoticed would cost up to the full 60 s.
  cancel();
  const auto r = fresh_thread([&] { return run_pressure_calib_readings(ProcedureContext::of(*state_), start_, t); });
  // A cancelled set counts as success, so only the unchanged set count tells it from a finished
  // one.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(run().set_count, 0u);
  EXPECT_TRUE(calls("drtu").empty());
}

}  // namespace
}  // namespace panelhost::commands
