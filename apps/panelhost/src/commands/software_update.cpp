/*
 * Runs the update, reboot, finalise, revert and core update procedures by passing the work to
 * platform calls and showing the progress in live data. Each one writes its labels first, then
 * runs its platform step and hands back that step's error unchanged if it fails. The overloads
 * without limits forward to the full ones with a default UpdateLimits.
 */
#include "panelhost/commands/software_update.hpp"

#include "panelhost/live_state/live_data.hpp"
#include "panelhost/software_update/parts.hpp"
#include "panelhost/software_update/status.hpp"

namespace panelhost::commands {

namespace {

// The inner block releases the live data lock before the notification goes out, and the new text
// is in place by then.
void show_step(const software_update::Parts& parts, const char* command) {
  {
    auto live = parts.live_data.lock_p();
    live->running_command_state().get_mut().command = command;
  }
  parts.notify_state_changed();
}

}  // namespace

ProcedureResult software_update(const software_update::Parts& parts, Instant start) {
  return software_update(parts, start, UpdateLimits{});
}

// Each step that install_update reports replaces the command text, so the first label lasts only
// until the first step.
ProcedureResult software_update(const software_update::Parts& parts, Instant, const UpdateLimits& limits) {
  write_labels(parts.live_data, "Software update", "software_update", false, 300);
  if (auto r = platform::install_update(limits, [&](const char* step) { show_step(parts, step); }); !r) return r;
  {
    auto live = parts.live_data.lock_p();
    // Reached only after a successful install; a failed one leaves update_state as it was here.
    live->update_status.get_mut().update_state = "Ready To Reboot";
  }
  parts.notify_state_changed();
  return {};
}

ProcedureResult software_update_reboot(const software_update::Parts& parts, Instant start) {
  return software_update_reboot(parts, start, UpdateLimits{});
}

// The verb's result is returned directly, with no status check after it, unlike finalise and
// revert.
ProcedureResult software_update_reboot(const software_update::Parts& parts, Instant, const UpdateLimits& limits) {
  write_labels(parts.live_data, "Rebooting", "reboot", false, 5);
  return platform::run_update_verb("reboot", limits);
}

ProcedureResult software_update_finalise(const software_update::Parts& parts, Instant start) {
  return software_update_finalise(parts, start, UpdateLimits{});
}

ProcedureResult software_update_finalise(const software_update::Parts& parts, Instant, const UpdateLimits& limits) {
  write_labels(parts.live_data, "Finalising", "finalise", false, 5);
  // A failed verb returns before the status check, so that check runs only after a successful
  // finalise.
  if (auto r = platform::run_update_verb("finalise", limits); !r) return r;
  software_update::check_update_status(parts);
  return {};
}

ProcedureResult software_update_revert(const software_update::Parts& parts, Instant start) {
  return software_update_revert(parts, start, UpdateLimits{});
}

ProcedureResult software_update_revert(const software_update::Parts& parts, Instant, const UpdateLimits& limits) {
  write_labels(parts.live_data, "Revert", "revert", false, 5);
  if (auto r = platform::run_update_verb("revert", limits); !r) return r;
  software_update::check_update_status(parts);
  return {};
}

ProcedureResult core_update(const software_update::Parts& parts, Instant start) {
  return core_update(parts, start, UpdateLimits{});
}

ProcedureResult core_update(const software_update::Parts& parts, Instant, const UpdateLimits& limits) {
  write_labels(parts.live_data, "Core update", "software_update", false, 60);
  if (auto r = platform::write_firmware(limits); !r) return r;
  software_update::check_update_status(parts);
  return {};
}

}  // namespace panelhost::commands
