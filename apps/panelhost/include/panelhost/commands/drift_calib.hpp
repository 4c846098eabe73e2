// The drift fit: the finished stations of one name, reduced to the trailing run read with
// one temperature sensor, fitted by the "calib" service; the answer becomes the live
// "drift_calib_state".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "panelhost/commands/common.hpp"

namespace panelhost::commands {

// One row of the fit, from one finished station.
struct DriftFitReading {
  double mid_time = 0;     // mean of start and end, s since 1970
  double gravity = 0;      // gravity less its drift and temperature corrections
  double temperature = 0;  // the station's "temp"
  std::uint32_t sensor = 0;
};

// Fewer rows than this are not fitted.
inline constexpr std::size_t kMinDriftRows = 3;

// The rows of the live stations named `name` (not deleted, with start, end, gravity, the
// two corrections and a temperature), in ascending mid time.
std::vector<DriftFitReading> drift_fit_readings(const ProcedureContext& state, const std::string& name);

// The trailing rows that share the last row's temperature sensor.
std::vector<DriftFitReading> one_sensor_tail(std::vector<DriftFitReading> rows);

// Fits the stations named `name` and stores the answer in "drift_calib_state" (raises no
// state-changed signal).
ProcedureResult calc_drift_correction(const ProcedureContext& state, const std::string& name);

// The procedure of the executor ("Calc Drift").
ProcedureResult run_calc_drift_correction(const ProcedureContext& state, Instant start, const std::string& name);

}  // namespace panelhost::commands
