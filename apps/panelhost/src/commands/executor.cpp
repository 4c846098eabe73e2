/*
 * Takes UI commands from a channel one at a time and runs each to its end inside the loop that
 * received it, so the next command waits until the current one is over. A pass of the loop either
 * hands a command to `execute` or, when the wait brought nothing, looks whether logging should be
 * paused. `execute` gives the run an id, publishes it in the live data, dispatches on the
 * command's type, and then settles the outcome against the cancel and close marks. Those marks
 * carry ids, which is how a request made elsewhere reaches the right run.
 */
#include "panelhost/commands/executor.hpp"

#include <cstdio>
#include <limits>
#include <type_traits>
#include <variant>

#include "kvr_interface/log.hpp"
#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/commands/drift_calib.hpp"
#include "panelhost/commands/gimbal.hpp"
#include "panelhost/commands/nl_calib.hpp"
#include "panelhost/commands/phase_calib.hpp"
#include "panelhost/commands/pressure_calib.hpp"
#include "panelhost/commands/project.hpp"
#include "panelhost/commands/retroactive_cal.hpp"
#include "panelhost/commands/software_update.hpp"
#include "panelhost/commands/station.hpp"
#include "panelhost/commands/tilt_calib.hpp"
#include "panelhost/error_log/recorders.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/services/service_commands.hpp"
#include "panelhost/software_update/parts.hpp"
#include "panelhost/user_params/parts.hpp"

namespace panelhost::commands {

namespace {

using namespace std::chrono_literals;
namespace lg = kvr_interface::log;

// Also sets the pace of the idle check, which runs after a wait that brought no command.
constexpr auto kReceiveWait = 1s;
// Counted from `last_command_time`, which is renewed both when a command ends and when a pause has
// been made.
constexpr auto kIdlePause = 60s;

// A series' outcome (highest pressure, cancelled) is not the executor's concern: the
// cancellation shows through the command id.
ProcedureResult as_procedure(const StationResult& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The procedure of each command, on the parts of the state it works on: the procedures'
// context, and for the load and the updates the parts of the modules they call. Commands
// whose procedures are not part of this build fail with a sentence that says so.
ProcedureResult run_procedure(UIState& state, Instant start, const Command& command) {
  const auto parts = ProcedureContext::of(state);
  // The branches must be `if constexpr`: fields such as `c.axis` or `c.repeats` exist in some
  // command types only, so a branch may be compiled just for its own type.
  return std::visit(
      [&](const auto& c) -> ProcedureResult {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Level>) {
          return run_level(parts, start);
        } else if constexpr (std::is_same_v<T, cmd::MoveGimbalMotor>) {
          return run_move_axis(parts, start, c.axis, c.amount);
        } else if constexpr (std::is_same_v<T, cmd::ConfigureGimbalMotorIds>) {
          return run_configure_motor_ids(parts, start, c.value);
        } else if constexpr (std::is_same_v<T, cmd::Station>) {
          return as_procedure(run_station(parts, start, c.name, c.repeats, StationKind::Plain));
        } else if constexpr (std::is_same_v<T, cmd::DriftCalibration>) {
          // The repeat count is the largest 32-bit value, 4294967295, so in practice it sets no
          // end to a drift series.
          return as_procedure(
              run_station(parts, start, "drift", std::numeric_limits<std::uint32_t>::max(), StationKind::Drift));
        } else if constexpr (std::is_same_v<T, cmd::CalcDriftCalibration>) {
          return run_calc_drift_correction(parts, start, c.station_name);
        } else if constexpr (std::is_same_v<T, cmd::PressureCalibReadings>) {
          return run_pressure_calib_readings(parts, start);
        } else if constexpr (std::is_same_v<T, cmd::CalcPressureCalibration>) {
          return run_calc_pressure_correction(parts);
        } else if constexpr (std::is_same_v<T, cmd::RetroactiveStationCal>) {
          return run_retroactive_station_cal(parts, start, c.calibrations);
        } else if constexpr (std::is_same_v<T, cmd::LoadProject>) {
          return run_load_project(parts, user_params::calibration_log_parts(state), start);
        } else if constexpr (std::is_same_v<T, cmd::CopyProjectFileTo>) {
          return run_copy_project_file(parts, start, c.target, c.destination);
        } else if constexpr (std::is_same_v<T, cmd::TiltCalibration>) {
          return run_tilt_calib(parts, start);
        } else if constexpr (std::is_same_v<T, cmd::NLCalibration>) {
          return run_nl_calib(parts, start);
        } else if constexpr (std::is_same_v<T, cmd::PhaseCalibration>) {
          return run_phase_calib(parts, start);
        } else if constexpr (std::is_same_v<T, cmd::SoftwareUpdate>) {
          return software_update(software_update::Parts::of(state), start);
        } else if constexpr (std::is_same_v<T, cmd::SoftwareUpdateReboot>) {
          return software_update_reboot(software_update::Parts::of(state), start);
        } else if constexpr (std::is_same_v<T, cmd::SoftwareUpdateFinalise>) {
          return software_update_finalise(software_update::Parts::of(state), start);
        } else if constexpr (std::is_same_v<T, cmd::SoftwareUpdateRevert>) {
          return software_update_revert(software_update::Parts::of(state), start);
        } else if constexpr (std::is_same_v<T, cmd::CoreUpdate>) {
          return core_update(software_update::Parts::of(state), start);
        } else {
          // Catches every alternative without a branch above. A new command type therefore
          // compiles without one and fails only when it is run.
          return std::unexpected("The command " + command_name(command) + " is not available in this build");
        }
      },
      command);
}

}  // namespace

Executor::Executor(std::shared_ptr<UIState> state, CommandReceiver receiver)
    : state_(std::move(state)), receiver_(std::move(receiver)), rng_(std::random_device{}()) {}

// Meant to run once before the first `step`, as `user_command_loop` does. A failure is printed and
// startup goes on; the flush brings the line out at once even when stdout is buffered.
void Executor::start() {
  if (auto r = services::calib::stop_tilt_calib(state_->calib_server); !r) {
    std::printf("Error stopping tilt calib on startup: %s\n", r.error().debug_string().c_str());
    std::fflush(stdout);
  }
}

void Executor::step() {
  auto received = receiver_.recv_timeout(kReceiveWait, *state_->clock);
  if (!received) {
    // A closed channel counts as a wait that saw nothing; wait the second out all the same.
    if (received.error() == channels::RecvError::Disconnected) state_->clock->sleep(kReceiveWait);
    pause_logging_when_idle();
    return;
  }
  // A Null command ends the pass without touching `last_command_time` or the idle check, so it
  // neither counts as activity nor causes a pause.
  if (std::holds_alternative<cmd::Null>(*received)) return;
  execute(std::move(*received));
}

// Each lock here has its own scope and is released before the next is taken, so no two are held
// together. Keep it that way when adding steps.
void Executor::pause_logging_when_idle() {
  {
    auto last = state_->last_command_time.lock_p();
    // Exactly 60 s still counts as active; the pause needs more than that.
    if (state_->clock->now() - *last <= kIdlePause) return;
  }
  services::Done stopped_write, stopped_highrate;
  {
    auto logger = state_->logger_server.lock_p();
    // Both stops are tried before either result is looked at, so a failure of the first does not
    // skip the second. The warnings wait until the logger's lock is released.
    stopped_write = services::logger::stop_write(*logger);
    stopped_highrate = services::logger::stop_temp_highrate_data(*logger);
  }
  {
    auto live = state_->live_data.lock_p();
    // Set even when a stop failed. `run_level` clears it after it has started the log again.
    live->log_status.get_mut().logger_paused = true;
  }
  if (!stopped_write) {
    lg::warn("W:Error pausing log: {}", {"Error stopping log: " + stopped_write.error().display()});
  }
  if (!stopped_highrate) {
    lg::warn("W:Error pausing highrate data: {}",
             {"Error stopping highrate data logging: " + stopped_highrate.error().display()});
  }
  // Starts a new idle period. Without this, every later empty wait, about one a second, would send
  // the stops again; now they repeat only after more than another 60 s.
  auto last = state_->last_command_time.lock_p();
  *last = state_->clock->now();
}

void Executor::execute(Command command) {
  // Never 0, which stands for no command in the cancel and close marks.
  std::uniform_int_distribution<std::uint32_t> ids(1, std::numeric_limits<std::uint32_t>::max() - 1);
  const std::uint32_t id = ids(rng_);
  {
    // The reset and the new id are written under one hold of the lock, so a reader sees neither
    // the old error with the new id nor the reverse.
    auto live = state_->live_data.lock_p();
    auto& cs = live->command_state;
    cs.get_mut().state = "running";
    cs.get_mut().command_type.clear();
    cs.get_mut().expected_duration = 0;
    cs.get_mut().elapsed = 0;
    cs.get_mut().error.clear();
    cs.get_mut().cancelled = false;
    cs.get_mut().command_id = id;
    // The procedures compare this id with the cancel mark while they run, so it must be in place
    // before the dispatch.
    live->running_command = id;
  }
  state_->notify_state_changed();

  // The procedure gets the same start that the final elapsed time is counted from, so its progress
  // and the closing figure agree.
  const Instant start = state_->clock->now();
  const std::string rendering = debug_string(command);
  lg::info("I:Running UI command: {}", {rendering});
  ProcedureResult result = run_procedure(*state_, start, command);
  lg::info("I:UI Command Done: {}", {rendering});
  const Instant end = state_->clock->now();
  const float elapsed = seconds_since(start, end);

  // Both marks are copied under their own locks before the live data is locked, which avoids
  // nesting them. A mark left over from an earlier command holds another id and so has no effect
  // here.
  std::uint32_t cancelled_id = 0;
  ProjectClosedCommand closed;
  {
    auto c = state_->cancelled_command.lock_p();
    cancelled_id = *c;
  }
  {
    auto c = state_->project_closed_command.lock_p();
    closed = *c;
  }

  bool cancelled = false;
  std::string command_text, command_type;
  {
    auto live = state_->live_data.lock_p();
    auto& cs = live->running_command_state();
    live->running_command = 0;
    cs.get_mut().state = "done";
    cs.get_mut().elapsed = elapsed;
    // Expected equals elapsed, so a finished command reads as complete: after 12.5 s it shows 12.5
    // of 12.5.
    cs.get_mut().expected_duration = elapsed;
    // A close that names this id overrides whatever the procedure returned. A success turns into
    // an error, and the procedure's own error survives only in the log.
    if (closed.id == id) {
      if (!result) lg::warn("W:Error from a command the project closed under: {}", {result.error()});
      result = std::unexpected(
          closed.reason.empty() ? std::string("The project was closed while the command was running.") : closed.reason);
    }
    // Decided by the id alone, since cancelled procedures end differently: `run_load_project`
    // returns an error, while `run_pressure_calib_readings` returns success.
    cancelled = cancelled_id == id;
    cs.get_mut().cancelled = cancelled;
    cs.get_mut().error = result ? std::string() : result.error();
    // Copied while the lock is held because the failure is recorded after its release.
    command_text = cs.get().command;
    command_type = cs.get().command_type;
  }
  {
    // The idle period runs from the command's end, so one that took longer than 60 s is not
    // followed by a pause at the next empty wait.
    auto last = state_->last_command_time.lock_p();
    *last = end;
  }
  // A cancelled run is not recorded as a failure, even if it ended with an error text. The survey
  // lock is held just long enough to copy the file name.
  if (!result && !cancelled) {
    std::string db_file;
    {
      auto survey = state_->persistent_survey_state.lock_p();
      db_file = survey->current_db_file.get();
    }
    error_log::record_command_failure(command_text, command_type, error_log::project_label(db_file), result.error());
  }
  state_->notify_state_changed();
}

// Does not return by itself: the loop has no exit, and a closed channel merely turns each pass
// into a one-second sleep with the idle check.
void user_command_loop(CommandReceiver receiver, std::shared_ptr<UIState> ui) {
  Executor executor(std::move(ui), std::move(receiver));
  executor.start();
  for (;;) executor.step();
}

}  // namespace panelhost::commands
