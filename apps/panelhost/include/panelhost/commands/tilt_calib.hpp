// The tilt calibration, and the poll loop that it shares with the non-linearity and
// drive-phase calibrations. The calibration service "calib" computes all three; this side
// starts a run, copies each progress report into the live state and stops the run when
// the operator cancels or the project turns read only.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "kvr_interface/cmd_interface.hpp"
#include "panelhost/changetracker.hpp"
#include "panelhost/commands/common.hpp"
#include "panelhost/live_data.hpp"
#include "panelhost/project_state.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost::commands {

using Clock = std::chrono::steady_clock;
// Success, or the error text that becomes the command's "error".
using CalibOutcome = std::expected<void, std::string>;

// The texts of one member of the calibration family.
struct CalibTexts {
  const char* run_failure;        // a command failed; "{}" takes the command error's text
  const char* unexpected_return;  // the reply is no list, or its first value no Bytes
  const char* no_report;          // an empty reply 10 s or more after the start
  const char* parse_failure;      // "{}" takes the JSON reader's description
  const char* no_done_after_stop; // "{}" takes the grace time in whole seconds
};

extern const CalibTexts kTiltCalibTexts;
extern const CalibTexts kNlCalibTexts;
extern const CalibTexts kPhaseCalibTexts;

// Pacing of the loop. A stopped run that never reports "done" would otherwise be polled
// for ever; after `stop_grace` without "done" the loop gives up with a clear error.
struct CalibTiming {
  Clock::duration period = std::chrono::seconds(1);
  Clock::duration empty_limit = std::chrono::seconds(10);
  Clock::duration stop_grace = std::chrono::seconds(60);
};

// What the loop does outside itself. The procedures fill it from the shared state; the
// tests script it.
struct CalibLoopIo {
  std::function<std::expected<services::calib::CalibReport, kvr_interface::CommandError>()> poll;
  std::function<std::expected<void, kvr_interface::CommandError>()> stop;
  // Runs after the stop on the read-only end (its outcome is not looked at); may be empty.
  std::function<void()> after_read_only_stop;
  std::function<bool()> cancelled;
  std::function<bool()> read_only;
  std::function<void(Clock::duration)> sleep;
  std::function<Clock::time_point()> now;
};

// The calibration poll loop: once a period it handles a cancel (one stop), the read-only
// end, then polls and publishes the report into `key` of the live data, updating the
// command's elapsed and expected times when the remaining time changes. Ends with success
// when a report says "done". `stop_sent` belongs to the caller: it is read and set here.
// Instantiated for TiltCalibState, NLCalibState and PhaseCalibState.
template <typename State>
CalibOutcome calibration_poll_loop(UIState& ui, Clock::time_point start, const CalibTexts& texts,
                                   ChangeTracker<State> LiveData::*key, CalibLoopIo& io, bool& stop_sent,
                                   const CalibTiming& timing = {});

// The tilt calibration procedure of the executor ("Tilt Cal").
CalibOutcome run_tilt_calib(std::shared_ptr<UIState> ui, Clock::time_point start);
CalibOutcome run_tilt_calib(std::shared_ptr<UIState> ui, Clock::time_point start, const CalibTiming& timing);

}  // namespace panelhost::commands
