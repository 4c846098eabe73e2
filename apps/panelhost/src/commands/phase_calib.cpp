/*
 * Runs a phase calibration: it checks for a project, starts the logging, starts the service with
 * two operator parameters and then hands over to the shared polling loop. The polling is a
 * function of its own, with the stop flag owned by the caller.
 */
#include "panelhost/commands/phase_calib.hpp"

#include <fmt/format.h>

#include "panelhost/core/calib_states.hpp"
#include "panelhost/live_state/ui_parameters.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost::commands {

ProcedureResult run_phase_calib(const ProcedureContext& ui, Instant start) {
  return run_phase_calib(ui, start, CalibTiming{});
}

ProcedureResult run_phase_calib(const ProcedureContext& ui, Instant start, const CalibTiming& timing) {
  write_labels(ui.live_data, "Phase Calib", "phase_calib", false, 60);
  if (auto r = check_have_project(ui); !r) return r;
  if (auto r = start_calib_logging(ui, true); !r) return r;
  ui.notify_state_changed();

  // The group's defaults stand in for values that cannot be read.
  const float step_time = ui.ui_parameters.get_param_val<float>(kCalibParams, "phase_step_time").value_or(1.0f);
  const float angle_step = ui.ui_parameters.get_param_val<float>(kCalibParams, "phase_angle_step").value_or(10.0f);
  if (auto r = services::calib::start_phase_calib(ui.calib_server, step_time, angle_step); !r) {
    return std::unexpected(fmt::format(fmt::runtime(kPhaseCalibTexts.run_failure), r.error().display()));
  }

  bool stop_sent = false;
  // The result is kept rather than returned at once, so that the high-rate logging is stopped
  // however the polling ended. If both fail, the polling error is the one reported.
  const ProcedureResult polled = poll_phase_calib(ui, start, stop_sent, timing);
  const auto stopped = services::logger::stop_temp_highrate_data(ui.logger_server);
  if (!polled) return polled;
  if (!stopped) return std::unexpected("Error stopping highrate data logging: " + stopped.error().display());
  return {};
}

// `stop_sent` is passed on by reference, so the caller's flag is the one the loop works with.
ProcedureResult poll_phase_calib(const ProcedureContext& ui, Instant start, bool& stop_sent,
                                 const CalibTiming& timing) {
  auto io = service_loop_io(ui, &services::calib::poll_phase_calib, &services::calib::stop_phase_calib);
  return calibration_poll_loop(ui, start, kPhaseCalibTexts, &LiveData::phase_calib_state, io, stop_sent, timing);
}

}  // namespace panelhost::commands
