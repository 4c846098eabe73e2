// Where the operator routes of api/ meet the whole shared state: the parts they take from it.
#include "panelhost/api/parts.hpp"

#include "panelhost/live_state/project_state.hpp"

namespace panelhost::api {

Parts Parts::of(const UIState& state) {
  return Parts{
      .command_sender = state.command_sender,
      .logger_server = state.logger_server,
      .live_data = state.live_data,
      .persistent_survey_state = state.persistent_survey_state,
      .project_switch = state.project_switch,
      .cancelled_command = state.cancelled_command,
      .station_activity = state.station_activity,
  };
}

}  // namespace panelhost::api
