// The tilt calibration, and what it shares with the non-linearity and drive-phase
// calibrations: the logging start and the poll loop. The calibration service "calib"
// computes all three; this side starts a run, copies each progress report into the live
// state and stops the run when the operator cancels or the project turns read only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "kvr_interface/cmd_interface.hpp"
#include "panelhost/commands/common.hpp"
#include "panelhost/core/changetracker.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost::commands {

// The texts of one member of the calibration family.
struct CalibTexts {
  const char* run_failure;         // a command failed; "{}" takes the command error's text
  const char* unexpected_return;   // the reply's first value is no Bytes
  const char* no_report;           // an empty reply 10 s or more after the start
  const char* parse_failure;       // "{}" takes the JSON reader's description
  const char* no_done_after_stop;  // "{}" takes the grace time in whole seconds
};

extern const CalibTexts kTiltCalibTexts;
extern const CalibTexts kNlCalibTexts;
extern const CalibTexts kPhaseCalibTexts;

// Pacing of the loop. A stopped run that never reports "done" would otherwise be polled
// for ever; after `stop_grace` without "done" the loop gives up with a clear error. The
// grace is short enough that a project change, which waits 10 s for the running command
// to end, still finds the loop ended.
struct CalibTiming {
  std::chrono::steady_clock::duration period = std::chrono::seconds(1);
  std::chrono::steady_clock::duration empty_limit = std::chrono::seconds(10);
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(5);
};

// What the loop does outside itself. The procedures fill it from the shared state; the
// tests script it.
struct CalibLoopIo {
  std::function<std::expected<services::calib::CalibReport, kvr_interface::CommandError>()> poll;
  std::function<services::Done()> stop;
  // Runs after the stop on the read-only end (its outcome is not looked at); may be empty.
  std::function<void()> after_read_only_stop;
  std::function<bool()> cancelled;
  std::function<bool()> read_only;
  std::shared_ptr<kvr_interface::Clock> clock;
};

// The loop's I/O against the "calib" service: the given poll and stop, the executor's
// cancel and read-only checks and the state's clock.
CalibLoopIo service_loop_io(
    const ProcedureContext& ui,
    std::expected<services::calib::CalibReport, kvr_interface::CommandError> (*poll)(const services::Connection&),
    services::Done (*stop)(const services::Connection&));

// The calibration poll loop: once a period it handles a cancel (one stop), the read-only
// end, then polls and publishes the report into `key` of the live data, updating the
// command's elapsed and expected times when the remaining time changes. Ends with success
// when a report says "done". `stop_sent` belongs to the caller: it is read and set here.
// Instantiated for TiltCalibState, NLCalibState and PhaseCalibState.
template <typename State>
ProcedureResult calibration_poll_loop(const ProcedureContext& ui, Instant start, const CalibTexts& texts,
                                      ChangeTracker<State> LiveData::*key, CalibLoopIo& io, bool& stop_sent,
                                      const CalibTiming& timing = {});

// The logging start of the family, under "logger_server": the log line, "start_write"
// and, when asked, "start_temp_highrate_data"; then "logger_paused" goes false. Raises no
// signal: each procedure raises its own once its logging is set up.
ProcedureResult start_calib_logging(const ProcedureContext& ui, bool highrate);

// The tilt calibration procedure of the executor ("Tilt Cal").
ProcedureResult run_tilt_calib(const ProcedureContext& ui, Instant start);
ProcedureResult run_tilt_calib(const ProcedureContext& ui, Instant start, const CalibTiming& timing);

}  // namespace panelhost::commands
