/*
 * Takes sets of station readings at different pressures and fits two things to them: how gravity
 * changes with pressure, and an alpha factor from the slopes of the two frequency channels. Taking
 * a set means waiting for steady temperatures, running a station series, waiting until its
 * readings appear in the live data, and then fitting over all sets of the run. The run itself
 * lives in the shared live data, where it can be cleared at any moment, so the code works on
 * copies and looks again before storing. The fit can also be asked for alone.
 */
#include "panelhost/commands/pressure_calib.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/live_state/ui_parameters.hpp"

namespace panelhost::commands {

namespace {

namespace lg = kvr_interface::log;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMinPressureRows = 4;
constexpr double kMinPressureSpan = 0.05;  // bar
constexpr auto kReadingsLook = std::chrono::milliseconds(500);

const char* const kNoRun = "There is no pressure calibration run to fit";
const char* const kNoAlphaFit = "The frequency channels do not fit an alpha factor";

// `coeff` is the negated slope of gravity over pressure; `offset` is the line's gravity at zero
// pressure.
struct PressureFit {
  double coeff = 0;
  double offset = 0;
};
struct AlphaFit {
  double alpha = 0;
  double stderr_ = 0;
};

// Refuses too few rows or too narrow a pressure range before fitting, so that the error tells the
// operator what is lacking.
std::expected<PressureFit, std::string> fit_pressure(const std::vector<PressureFitReading>& rows) {
  if (rows.size() < kMinPressureRows) {
    return std::unexpected(fmt::format("Need at least {} readings to fit the pressure coefficient, have {}",
                                       kMinPressureRows, rows.size()));
  }
  // With no usable pressure the infinities stay as they are, the span becomes minus infinity, and
  // the check below refuses it.
  double high = -std::numeric_limits<double>::infinity();
  double low = std::numeric_limits<double>::infinity();
  for (const auto& r : rows) {
    if (std::isnan(r.pressure)) continue;
    high = std::max(high, r.pressure);
    low = std::min(low, r.pressure);
  }
  const double span = high - low;
  // Written as a negation so that a NaN span is refused too. Readings from 1.00 to 1.04 bar span
  // 0.04 and fail.
  if (!(span >= kMinPressureSpan)) {
    return std::unexpected(
        fmt::format("The readings only cover {:.3f} bar of pressure; {:.2f} bar is needed to fit a coefficient", span,
                    kMinPressureSpan));
  }
  std::vector<std::pair<double, double>> points;
  // Rows with a NaN pressure, skipped for the span, do go into the fit, which then yields no line
  // and ends in the error below.
  for (const auto& r : rows) points.emplace_back(r.pressure, r.gravity);
  auto line = least_squares_fit(points);
  if (!line) return std::unexpected(std::string("The readings do not fit a pressure coefficient"));
  // Gravity that falls by 2 per bar has slope -2 and gives a coefficient of +2.
  return PressureFit{-line->slope, line->intercept};
}

// One row without both frequencies refuses the whole estimate, rather than fitting the channels on
// fewer readings than the pressure.
std::expected<AlphaFit, std::string> fit_alpha(const std::vector<PressureFitReading>& rows) {
  std::vector<std::pair<double, double>> one, two;
  for (const auto& r : rows) {
    if (!r.freq1 || !r.freq2) {
      return std::unexpected(std::string(
          "Some of the readings kept no frequency channels, so there is nothing to estimate an alpha factor from"));
    }
    one.emplace_back(r.pressure, *r.freq1);
    two.emplace_back(r.pressure, *r.freq2);
  }
  const auto fit1 = least_squares_fit(one);
  const auto fit2 = least_squares_fit(two);
  if (!fit1 || !fit2) return std::unexpected(std::string(kNoAlphaFit));
  // The second slope is a divisor, so it must stand clear of zero by three standard errors: 0.5
  // with an error of 0.2 fails, as 0.5 is below 0.6. Two points have an infinite error and always
  // fail.
  if (!(std::abs(fit2->slope) > 3.0 * fit2->slope_stderr)) {
    return std::unexpected(
        fmt::format("Frequency 2 only moved {:.4f} Hz/bar with the pressure, give or take {:.4f}, which is not enough "
                    "to estimate an "
                    "alpha factor from",
                    fit2->slope, fit2->slope_stderr));
  }
  const double s1 = fit1->slope, s2 = fit2->slope;
  const double alpha = s1 / s2;
  // Error propagation for a ratio. Slopes 6 and 3 with errors 0.6 and 0.3 give alpha 2, a = 6 *
  // 0.3 / 9 = 0.2, b = 0.6 / 3 = 0.2, and an error of about 0.28.
  const double a = s1 * fit2->slope_stderr / (s2 * s2);
  const double b = fit1->slope_stderr / s2;
  const double se = std::sqrt(a * a + b * b);
  if (!std::isfinite(alpha) || !std::isfinite(se)) return std::unexpected(std::string(kNoAlphaFit));
  return AlphaFit{alpha, se};
}

double wall_seconds() {
  const double s = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? s : 0.0;
}

// Returns a copy, so the lock is not held during waits and fits. The stored run may change or
// vanish meanwhile.
std::optional<PressureCalibState> current_run(const ProcedureContext& state) {
  auto live = state.live_data.lock_p();
  return live->pressure_calib_state.get();
}

float calib_param(const ProcedureContext& state, const char* member, float fallback) {
  return state.ui_parameters.get_param_val<float>(kCalibParams, member).value_or(fallback);
}

// Never returns 0. The range is tested before the cast because converting an out-of-range float is
// undefined: 4.9 gives 4, while 0.5, negative values and NaN give 1.
std::uint32_t station_count(const ProcedureContext& state) {
  const float v = calib_param(state, "pressure_station_count", 5.0f);
  std::uint32_t n = 0;
  if (v >= 4294967296.0f) {
    n = std::numeric_limits<std::uint32_t>::max();
  } else if (v > 0) {
    n = static_cast<std::uint32_t>(v);
  }
  return n < 2 ? 1 : n;
}

// The temperature wait's limit: none (skip the wait) for zero or less; refused when it
// is not a number or past what the monotonic clock can hold.
std::expected<std::optional<std::chrono::duration<double>>, std::string> temp_timeout(const ProcedureContext& state) {
  const float v = calib_param(state, "pressure_temp_timeout", 1800.0f);
  // NaN fails this comparison and goes on to the finite check, where it is refused instead of
  // silently skipping the wait.
  if (v <= 0) return std::optional<std::chrono::duration<double>>();
  const double headroom = std::chrono::duration<double>(Clock::time_point::max() - state.clock->now()).count();
  if (!std::isfinite(v) || static_cast<double>(v) >= headroom) {
    return std::unexpected(fmt::format("The pressure temperature time-out of {} s is not a usable time limit", v));
  }
  return std::optional(std::chrono::duration<double>(v));
}

enum class Settled { Yes, Cancelled };

// Waits until the box and chip temperatures have read "ok" for `timing.settled` in a row.
std::expected<Settled, std::string> wait_for_temperatures(const ProcedureContext& state,
                                                          std::chrono::duration<double> limit,
                                                          const PressureTiming& timing) {
  const Instant wait_start = state.clock->now();
  // When the three last turned "ok"; `settling` says whether they still are.
  Instant settled_since = wait_start;
  bool settling = false;
  for (;;) {
    // Cancelling and a project turned read-only are looked at on each pass, before the
    // temperatures, so neither has to wait for them to settle.
    if (command_cancelled(state)) return Settled::Cancelled;
    if (project_read_only(state)) return std::unexpected(std::string(kTurnedReadOnly));
    // Names the first sensor that is not "ok", in the order box 1, box 2, chip. It points to
    // string literals, so it stays valid after the lock is released.
    const char* outside = nullptr;
    {
      auto live = state.live_data.lock_p();
      const QAValues& qa = live->qa_values.get();
      if (qa.box1_temp.status != "ok") {
        outside = "box 1";
      } else if (qa.box2_temp.status != "ok") {
        outside = "box 2";
      } else if (qa.chip_temp.status != "ok") {
        outside = "chip";
      }
    }
    const Instant now = state.clock->now();
    if (!outside) {
      // The mark moves only on the change to "ok". A single bad look clears `settling`, and the
      // full period starts again.
      if (!settling) settled_since = now;
      settling = true;
      // Both sides are cut to whole seconds, so 2.9 s of settling counts as 2.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - settled_since) >=
          std::chrono::duration_cast<std::chrono::seconds>(timing.settled)) {
        return Settled::Yes;
      }
    } else {
      settling = false;
    }
    // Tested after the settling, so temperatures that complete their period on the same look that
    // passes the limit still succeed.
    if (now - wait_start > limit) {
      if (!outside) {
        return std::unexpected(
            fmt::format("The temperatures did not stay inside their QA limits within {:.0f}s", limit.count()));
      }
      return std::unexpected(fmt::format("The {}: temperature was still outside its QA limit after waiting {:.0f}s",
                                         outside, limit.count()));
    }
    {
      auto live = state.live_data.lock_p();
      auto& cs = live->running_command_state();
      cs.get_mut().command = outside ? fmt::format("Waiting for {} temp", outside) : std::string("Temps settling");
      const float waited = seconds_since(wait_start, now);
      cs.get_mut().elapsed = waited;
      // The end is unknown, so the estimate stays 5 s ahead: 12 s waited shows 17 expected.
      cs.get_mut().expected_duration = waited + 5.0f;
    }
    state.notify_state_changed();
    state.clock->sleep(timing.look);
  }
}

}  // namespace

// Points (0,0), (1,1), (2,5) give d = 3 * 5 - 9 = 6, slope (33 - 18) / 6 = 2.5, intercept (6 -
// 7.5) / 3 = -0.5, and squared residuals of 1.5 in sum.
std::optional<LineFit> least_squares_fit(std::span<const std::pair<double, double>> points) {
  double sx = -0.0, sy = -0.0, sxx = -0.0, sxy = -0.0;
  for (const auto& [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double n = static_cast<double>(points.size());
  const double d = n * sxx - sx * sx;
  // No points or a single one give d = 0, as does a pair with equal x; NaN or infinite input is
  // caught by the finite check.
  if (d == 0 || !std::isfinite(d)) return std::nullopt;
  const double slope = (n * sxy - sx * sy) / d;
  if (!std::isfinite(slope)) return std::nullopt;
  const double intercept = (sy - sx * slope) / n;
  if (!std::isfinite(intercept)) return std::nullopt;
  double ssr = 0;
  for (const auto& [x, y] : points) {
    const double e = y - (intercept + slope * x);
    ssr += e * e;
  }
  // d / n is the spread of x about its mean. Two points leave n - 2 = 0 and nothing to judge the
  // scatter by, hence infinity. The example above gives sqrt(1.5 / 1 / 2), about 0.87.
  const double se = points.size() < 3 ? std::numeric_limits<double>::infinity() : std::sqrt(ssr / (n - 2) / (d / n));
  return LineFit{slope, intercept, se};
}

std::vector<PressureFitReading> pressure_fit_readings(const ProcedureContext& state, const PressureCalibState& run) {
  const double start_us_f = run.run_start_ts * 1e6;
  std::uint64_t start_us = 0;
  // Start times are whole microseconds, so the run's seconds are scaled and clamped to the 64-bit
  // range before the cast.
  if (start_us_f >= 18446744073709551616.0) {
    start_us = std::numeric_limits<std::uint64_t>::max();
  } else if (start_us_f > 0) {
    start_us = static_cast<std::uint64_t>(start_us_f);
  }
  std::vector<PressureFitReading> rows;
  auto live = state.live_data.lock_p();
  for (const auto& [uuid, tracked] : live->stations.get()) {
    const StationValues& s = tracked.get();
    if (s.name != run.pressure_station_name || s.deleted) continue;
    // A station whose values are not all in yet is left out, which is what lets
    // `wait_for_pressure_readings` count the rows to see whether loading is done.
    if (!s.grav_value || !s.pressure || !s.start_ts || *s.start_ts < start_us) continue;
    // Takes the correction already applied back out, so the fit sees the whole pressure effect and
    // not the remainder: 10.5 with a correction of 0.5 enters as 10.0.
    rows.push_back({s.freq1_mean, s.freq2_mean, *s.pressure, *s.grav_value - s.pressure_correction.value_or(0.0)});
  }
  return rows;
}

// Both fits are made before the run is locked for storing. A failed alpha estimate is noted in the
// run without failing the procedure; a failed pressure fit is noted and returned.
ProcedureResult calc_pressure_correction(const ProcedureContext& state) {
  const auto run = current_run(state);
  if (!run) return std::unexpected(std::string(kNoRun));
  const auto rows = pressure_fit_readings(state, *run);
  const auto pressure = fit_pressure(rows);
  const auto alpha = fit_alpha(rows);

  double present_pressure_coeff = 0, present_alpha = 1.0;
  {
    using kvr_interface::params::get_param;
    auto drtu = state.drtu_parameters.lock_p();
    present_pressure_coeff = get_param<double>(*drtu, "CHIP_CALIB_PARAMS", "pressure_coeff").value_or(0.0);
    present_alpha = get_param<double>(*drtu, "CHIP_CALIB_PARAMS", "alpha_factor").value_or(1.0);
  }

  auto live = state.live_data.lock_p();
  auto& stored = live->pressure_calib_state.get_mut();
  // Cleared by the operator since the copy: nothing to store into.
  if (!stored) return std::unexpected(std::string(kNoRun));
  stored->reading_count = static_cast<std::uint32_t>(rows.size());
  stored->last_alpha_factor = present_alpha;
  if (alpha) {
    stored->alpha_estimate = alpha->alpha;
    stored->alpha_estimate_stderr = alpha->stderr_;
    stored->alpha_error.clear();
  } else {
    stored->alpha_estimate = 0;
    stored->alpha_estimate_stderr = 0;
    stored->alpha_error = alpha.error();
  }
  if (!pressure) {
    // The old coefficient is zeroed so that it cannot be taken for the result of these readings.
    // The status keeps its earlier value.
    stored->pressure_coeff = 0;
    stored->offset = 0;
    stored->fit_error = pressure.error();
    return std::unexpected(pressure.error());
  }
  stored->pressure_coeff = pressure->coeff;
  stored->offset = pressure->offset;
  stored->last_pressure_coeff = present_pressure_coeff;
  stored->fit_error.clear();
  stored->status = "fitted";
  stored->start_time = wall_seconds();
  return {};
}

// Reaching the limit is a warning, not an error: the caller goes on with the readings that are
// there.
void wait_for_pressure_readings(const ProcedureContext& state, const PressureCalibState& run, std::size_t expected,
                                std::chrono::steady_clock::duration limit) {
  const Instant start = state.clock->now();
  for (;;) {
    if (std::chrono::duration_cast<std::chrono::seconds>(state.clock->now() - start) >=
        std::chrono::duration_cast<std::chrono::seconds>(limit)) {
      lg::warn("W:Only {} of {} pressure calibration readings had loaded before fitting",
               {static_cast<unsigned long long>(pressure_fit_readings(state, run).size()),
                static_cast<unsigned long long>(expected)});
      return;
    }
    if (pressure_fit_readings(state, run).size() >= expected) return;
    state.clock->sleep(kReadingsLook);
  }
}

ProcedureResult run_pressure_calib_readings(const ProcedureContext& state, Instant start,
                                            const PressureTiming& timing) {
  const ProcedureContext& ui = state;
  write_labels(ui.live_data, "Pressure Cal", "pressure_cal", false, 0);
  if (auto r = check_have_project(ui); !r) return r;
  // Copied before the series, so `set_count` below does not yet include the set about to be taken.
  const auto run = current_run(ui);
  if (!run) return std::unexpected(std::string("Start a pressure calibration before taking readings for one"));
  const std::uint32_t count = station_count(ui);
  ui.notify_state_changed();

  const auto timeout = temp_timeout(ui);
  if (!timeout) return std::unexpected(timeout.error());
  if (*timeout) {
    auto settled = wait_for_temperatures(ui, **timeout, timing);
    if (!settled) return std::unexpected(settled.error());
    // Returns success without counting a set; the executor marks the command cancelled by its id.
    if (*settled == Settled::Cancelled) return {};
  }

  const auto series = run_station(state, start, "pressure", count, StationKind::Pressure, timing.station);
  if (!series) return std::unexpected(series.error());
  if (series->cancelled) return {};

  // Readings of the earlier sets plus this one: with 2 sets done and 5 stations each, (2 + 1) * 5
  // = 15.
  const std::size_t expected = (static_cast<std::size_t>(run->set_count) + 1) * count;
  wait_for_pressure_readings(ui, *run, expected, timing.readings_limit);
  {
    auto live = ui.live_data.lock_p();
    auto& stored = live->pressure_calib_state.get_mut();
    if (stored) {
      stored->set_count += 1;
      stored->set_max_pressures.push_back(static_cast<double>(series->max_pressure));
    }
  }
  // Not an error here: a first set of 3 stations is below the four readings needed, yet the set
  // was taken and counts.
  if (auto fit = calc_pressure_correction(ui); !fit)
    lg::info("I:Pressure calibration not fitted yet: {}", {fit.error()});
  ui.notify_state_changed();
  return {};
}

// Here a fit that fails is the command's own failure, unlike after a set of readings.
ProcedureResult run_calc_pressure_correction(const ProcedureContext& state) {
  write_labels(state.live_data, "Calc Pressure", "calc_pressure", false, 5);
  return calc_pressure_correction(state);
}

}  // namespace panelhost::commands
