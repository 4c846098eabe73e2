// Station readings: a plain station repeated as often as the operator asks, a drift
// series that runs until it is cancelled and fits the drift as it goes, and a pressure
// series for the pressure calibration. The procedure brackets each reading with start and
// stop event lines in the project log and leaves the measured data to the logger; the
// database poll rebuilds the station list from those lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "panelhost/commands/common.hpp"
#include "panelhost/core/records.hpp"
#include "panelhost/core/station_values.hpp"
#include "panelhost/core/survey_state.hpp"

namespace panelhost::commands {

enum class StationKind : std::uint8_t { Plain = 0, Drift = 1, Pressure = 2 };

// How a series ended when it did not fail.
struct StationOutcome {
  float max_pressure = 0;  // highest live pressure seen; NaN when no reading ran
  bool cancelled = false;
};

using StationResult = std::expected<StationOutcome, std::string>;

// The pauses of a series. Tests shorten them; the procedure uses the defaults.
struct StationTiming {
  std::chrono::steady_clock::duration period = std::chrono::milliseconds(500);  // reading loop
  std::chrono::steady_clock::duration settle = std::chrono::seconds(4);         // samples on to first station
  std::chrono::steady_clock::duration settle_look = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration before_station = std::chrono::seconds(2);
  std::chrono::steady_clock::duration after_series = std::chrono::seconds(1);  // before samples off
  std::chrono::steady_clock::duration before_write = std::chrono::milliseconds(500);
};

// Takes `count` stations of `kind` named `name`. A cancelled series still stops its
// station, switches the samples off and writes the log out, and succeeds with
// `cancelled` set. Whatever way a series ends once the samples were switched on, they
// are switched off again and the log is written out.
StationResult run_station(const ProcedureContext& state, Instant start, const std::string& name, std::uint32_t count,
                          StationKind kind, const StationTiming& timing = {});

// The calibration a station is read with: "CHIP_CALIB_PARAMS" of the latest drtu
// parameters (a missing or non-numeric member gives its default). Takes "drtu_parameters".
StationCalibration present_calibration(const ProcedureContext& state);

// A fresh time-ordered (version 7) station id from the UTC time in milliseconds.
Uuid new_station_uuid();

// Seconds of a floating-point parameter as a whole number for a reading time: truncated
// toward zero; negative gives 0. Not a number, infinite, or too long for the monotonic
// clock is refused with a sentence naming `what`.
std::expected<std::uint64_t, std::string> reading_seconds(float value, const char* what);

}  // namespace panelhost::commands
