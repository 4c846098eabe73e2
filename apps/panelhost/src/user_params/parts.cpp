// Where the user parameters meet the whole shared state: the parts they take from it.
#include "panelhost/user_params/parts.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/user_params/apply.hpp"

namespace panelhost::user_params {

// Designated initializers must follow the order in which Parts declares its fields, so a new field
// goes in at the matching place.
Parts Parts::of(const UIState& state) {
  return Parts{
      .tilt_server = state.tilt_server,
      .drtu_server = state.drtu_server,
      .logger_server = state.logger_server,
      .power_server = state.power_server,
      .tilt_parameters = state.tilt_parameters,
      .drtu_parameters = state.drtu_parameters,
      .logger_parameters = state.logger_parameters,
      .power_board_parameters = state.power_board_parameters,
      .ui_parameters = state.ui_parameters,
      .chip_calibration_from_tilt = state.chip_calibration_from_tilt,
      .live_data = state.live_data,
      .param_wake_sender = state.param_wake_sender,
      .state_changed = state.state_changed_tx,
      .project_switch = state.project_switch,
      .persistent_survey_state = state.persistent_survey_state,
  };
}

// Both callbacks hold a reference to state, so it must outlive the returned parts. Each builds its
// own Parts when called instead of keeping one.
calibration_log::Parts calibration_log_parts(UIState& state) {
  // The qualified name picks the function of the outer namespace, which shares its name with this
  // one.
  return panelhost::calibration_log_parts(
      state, [&state](const nlohmann::json& values) { return apply_parameters(Parts::of(state), values); },
      [&state] { project::flush_log(project::Parts::of(state)); });
}

}  // namespace panelhost::user_params
