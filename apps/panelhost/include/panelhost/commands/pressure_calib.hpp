// The pressure calibration: sets of pressure stations taken once the temperatures have
// settled, and the fit of gravity against pressure (the pressure coefficient) with an
// alpha-factor estimate from the two frequency channels. The estimates are only shown in
// the live "pressure_calib_state".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "panelhost/commands/common.hpp"
#include "panelhost/commands/station.hpp"
#include "panelhost/core/calib_states.hpp"

namespace panelhost::commands {

struct LineFit {
  double slope = 0;
  double intercept = 0;
  double slope_stderr = 0;  // +inf with fewer than three points
};

// Ordinary least squares of y on x; nothing when the points do not determine a finite line.
std::optional<LineFit> least_squares_fit(std::span<const std::pair<double, double>> points);

// One row of the fit, from one station of the run.
struct PressureFitReading {
  std::optional<double> freq1;
  std::optional<double> freq2;
  double pressure = 0;
  double gravity = 0;  // less the station's pressure correction
};

// The run's rows in station-list order: stations named as the run, not deleted, with
// gravity, pressure and a start at or after the run's start.
std::vector<PressureFitReading> pressure_fit_readings(const ProcedureContext& state, const PressureCalibState& run);

// Fits the current run and stores the estimates; the pressure fit's error text when it
// cannot be fitted (the alpha estimate's failure is only stored).
ProcedureResult calc_pressure_correction(const ProcedureContext& state);

// Returns once at least `expected` rows exist, or after `limit` with a warning line.
void wait_for_pressure_readings(const ProcedureContext& state, const PressureCalibState& run, std::size_t expected,
                                std::chrono::steady_clock::duration limit = std::chrono::seconds(20));

// The pauses of the readings procedure; tests shorten them.
struct PressureTiming {
  std::chrono::steady_clock::duration look = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration settled = std::chrono::seconds(5);
  std::chrono::steady_clock::duration readings_limit = std::chrono::seconds(20);
  StationTiming station;
};

// The procedure of the executor for one set of readings ("Pressure Cal").
ProcedureResult run_pressure_calib_readings(const ProcedureContext& state, Instant start,
                                            const PressureTiming& timing = {});

// The procedure of the executor for the fit ("Calc Pressure").
ProcedureResult run_calc_pressure_correction(const ProcedureContext& state);

}  // namespace panelhost::commands
