// Where the project module meets the whole shared state: the parts it takes from it.
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/project/life_cycle.hpp"

namespace panelhost::project {

Parts Parts::of(const UIState& state) {
  return Parts{
      .clock = *state.clock,
      .logger_server = state.logger_server,
      .command_sender = state.command_sender,
      .param_wake_sender = state.param_wake_sender,
      .live_data = state.live_data,
      .project_switch = state.project_switch,
      .loading_done = state.loading_done,
      .persistent_survey_state = state.persistent_survey_state,
      .ui_parameters = state.ui_parameters,
      .cancelled_command = state.cancelled_command,
      .project_closed_command = state.project_closed_command,
      .station_activity = state.station_activity,
      .state_changed = state.state_changed_tx,
  };
}

}  // namespace panelhost::project
