// Retroactive recalibration: chosen parts of the present sensor calibration applied to
// the stations already in the open project, as one logged event line per changed station,
// then a wait until the database poll has reloaded them with the new calibration.
#pragma once

#include <chrono>
#include <memory>

#include "panelhost/commands/common.hpp"
#include "panelhost/core/records.hpp"

namespace panelhost::commands {

// The pacing of the procedure; tests shorten it.
struct RecalibrationTiming {
  std::chrono::steady_clock::duration batch_pause = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration look = std::chrono::milliseconds(500);
  // The reload is given up when no further station has reloaded for this long.
  std::chrono::steady_clock::duration stall_limit = std::chrono::minutes(10);
};

// Lines go out in batches of this many.
inline constexpr std::size_t kRecalibrationBatch = 10;

// `station` with the fields that `choice` selects taken from `present`.
StationCalibration recalibrated(const StationCalibration& station, const StationCalibration& present,
                                const RetroactiveCalibrations& choice);

// Field by field, a NaN matching a NaN (a stored NaN would otherwise never match itself
// and the station would be recalibrated and waited for without end).
bool same_calibration(const StationCalibration& a, const StationCalibration& b);

// The procedure of the executor ("Recalibrate").
ProcedureResult run_retroactive_station_cal(const ProcedureContext& state, Instant start,
                                            const RetroactiveCalibrations& choice,
                                            const RecalibrationTiming& timing = {});

}  // namespace panelhost::commands
