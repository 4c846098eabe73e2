/*
 * Builds the narrower context that commands work with from the full UI state, so they depend on
 * the listed members alone.
 */
#include "panelhost/commands/context.hpp"

#include "panelhost/live_state/project_state.hpp"

namespace panelhost::commands {

ProcedureContext ProcedureContext::of(const UIState& state) {
  // Designated initialisers must follow the order in which the struct declares its members. Note
  // that state_changed is filled from state_changed_tx.
  return ProcedureContext{
      .clock = state.clock,
      .live_data = state.live_data,
      .persistent_survey_state = state.persistent_survey_state,
      .station_activity = state.station_activity,
      .loading_done = state.loading_done,
      .cancelled_command = state.cancelled_command,
      .project_closed_command = state.project_closed_command,
      .drtu_parameters = state.drtu_parameters,
      .ui_parameters = state.ui_parameters,
      .logger_server = state.logger_server,
      .drtu_server = state.drtu_server,
      .tilt_server = state.tilt_server,
      .calib_server = state.calib_server,
      .state_changed = state.state_changed_tx,
  };
}

}  // namespace panelhost::commands
