/*
 * Drives the gimbal through the tilt service and the platform layer. Levelling is the long
 * procedure: it switches the log on, starts the service and then polls it every half second until
 * it finishes or fails. Moving an axis and configuring the motor ids each make a single call and
 * pass its outcome on.
 */
#include "panelhost/commands/gimbal.hpp"

#include <chrono>

#include "kvr_interface/log.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost::commands {

namespace {

using namespace std::chrono_literals;
namespace tilt = services::tilt;

std::unexpected<std::string> levelling_error(const kvr_interface::CommandError& e) {
  return std::unexpected("Error levelling: " + e.display());
}

}  // namespace

ProcedureResult run_level(const ProcedureContext& state, Instant start) {
  kvr_interface::log::info("I:Enabling log write");
  if (auto r = services::logger::start_write(state.logger_server); !r) {
    return std::unexpected("Error starting log: " + r.error().display());
  }
  {
    auto live = state.live_data.lock_p();
    // Undoes the flag the executor sets when it pauses logging for idleness.
    live->log_status.get_mut().logger_paused = false;
  }
  write_labels(state.live_data, "Level", "level", true, 10);
  state.notify_state_changed();

  if (auto r = tilt::start_level(state.tilt_server); !r) return levelling_error(r.error());

  bool stop_sent = false;
  for (;;) {
    state.clock->sleep(500ms);
    std::uint32_t cancelled = 0;
    {
      auto c = state.cancelled_command.lock_p();
      cancelled = *c;
    }
    std::uint32_t id = 0;
    {
      auto live = state.live_data.lock_p();
      live->running_command_state().get_mut().elapsed = seconds_since(start, state.clock->now());
      id = live->running_command;
    }
    // The stop is sent once, and polling goes on until the service reports that it has finished. A
    // cancelled levelling can therefore return success; the executor marks it cancelled by its id.
    if (id == cancelled && !stop_sent) {
      if (auto r = tilt::stop_level(state.tilt_server); !r) return levelling_error(r.error());
      stop_sent = true;
    }
    auto progress = tilt::poll_level(state.tilt_server);
    if (!progress) return levelling_error(progress.error());
    if (*progress == tilt::LevelProgress::Unexpected) {
      return std::unexpected(std::string("Error levelling: unexpected return from poll_level"));
    }
    if (*progress == tilt::LevelProgress::Finished) return {};
  }
}

ProcedureResult run_move_axis(const ProcedureContext& state, Instant /*start*/, const std::string& axis, float amount) {
  // Labelled before the axis is checked, so that a refusal is reported under this command's name.
  write_labels(state.live_data, "Move Gimbal " + axis, "move_gimbal", false, 10);
  // Only the two motors exist; any other text would otherwise move one of them unasked.
  tilt::Axis which;
  // The match is exact: a lower-case "x" is refused.
  if (axis == "X") {
    which = tilt::Axis::X;
  } else if (axis == "Y") {
    which = tilt::Axis::Y;
  } else {
    return std::unexpected("Unknown gimbal axis \"" + axis + "\": the axis must be X or Y");
  }
  if (auto r = tilt::step_motor(state.tilt_server, which, amount); !r) return levelling_error(r.error());
  return {};
}

ProcedureResult run_configure_motor_ids(const ProcedureContext& state, Instant /*start*/, bool reverse) {
  write_labels(state.live_data, "Configure Gimbal Motor IDs", "configure_motor_ids", false, 60);
  state.notify_state_changed();
  // Logged before the call, so the chosen direction is on record even if the configuration fails.
  kvr_interface::log::info("I:Configuring the gimbal motor ids, reverse: {}", {reverse});
  return platform::configure_gimbal_motor_ids(reverse);
}

}  // namespace panelhost::commands
