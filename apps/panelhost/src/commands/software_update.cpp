#include "panelhost/commands/software_update.hpp"

#include "panelhost/live_state/project_state.hpp"
#include "panelhost/software_update/parts.hpp"
#include "panelhost/software_update/status.hpp"

namespace panelhost::commands {

namespace {

void show_step(const UIState& ui, const char* command) {
  {
    auto live = ui.live_data.lock_p();
    live->command_state.get_mut().command = command;
  }
  ui.notify_state_changed();
}

}  // namespace

ProcedureResult software_update(std::shared_ptr<UIState> ui, Instant start) {
  return software_update(std::move(ui), start, UpdateLimits{});
}

ProcedureResult software_update(std::shared_ptr<UIState> ui, Instant, const UpdateLimits& limits) {
  write_labels(ui->live_data, "Software update", "software_update", false, 300);
  if (auto r = platform::install_update(limits, [&](const char* step) { show_step(*ui, step); }); !r) return r;
  {
    auto live = ui->live_data.lock_p();
    live->update_status.get_mut().update_state = "Ready To Reboot";
  }
  ui->notify_state_changed();
  return {};
}

ProcedureResult software_update_reboot(std::shared_ptr<UIState> ui, Instant start) {
  return software_update_reboot(std::move(ui), start, UpdateLimits{});
}

ProcedureResult software_update_reboot(std::shared_ptr<UIState> ui, Instant, const UpdateLimits& limits) {
  write_labels(ui->live_data, "Rebooting", "reboot", false, 5);
  return platform::run_update_verb("reboot", limits);
}

ProcedureResult software_update_finalise(std::shared_ptr<UIState> ui, Instant start) {
  return software_update_finalise(std::move(ui), start, UpdateLimits{});
}

ProcedureResult software_update_finalise(std::shared_ptr<UIState> ui, Instant, const UpdateLimits& limits) {
  write_labels(ui->live_data, "Finalising", "finalise", false, 5);
  if (auto r = platform::run_update_verb("finalise", limits); !r) return r;
  software_update::check_update_status(software_update::Parts::of(*ui));
  return {};
}

ProcedureResult software_update_revert(std::shared_ptr<UIState> ui, Instant start) {
  return software_update_revert(std::move(ui), start, UpdateLimits{});
}

ProcedureResult software_update_revert(std::shared_ptr<UIState> ui, Instant, const UpdateLimits& limits) {
  write_labels(ui->live_data, "Revert", "revert", false, 5);
  if (auto r = platform::run_update_verb("revert", limits); !r) return r;
  software_update::check_update_status(software_update::Parts::of(*ui));
  return {};
}

ProcedureResult core_update(std::shared_ptr<UIState> ui, Instant start) {
  return core_update(std::move(ui), start, UpdateLimits{});
}

ProcedureResult core_update(std::shared_ptr<UIState> ui, Instant, const UpdateLimits& limits) {
  write_labels(ui->live_data, "Core update", "software_update", false, 60);
  if (auto r = platform::write_firmware(limits); !r) return r;
  software_update::check_update_status(software_update::Parts::of(*ui));
  return {};
}

}  // namespace panelhost::commands
