// Where the software update meets the whole shared state: the parts it takes from it.
#include "panelhost/software_update/parts.hpp"
#include "panelhost/live_state/project_state.hpp"

namespace panelhost::software_update {

Parts Parts::of(const UIState& state) {
  return Parts{
      .command_sender = state.command_sender,
      .drtu_parameters = state.drtu_parameters,
      .power_board_parameters = state.power_board_parameters,
      .live_data = state.live_data,
      .state_changed = state.state_changed_tx,
  };
}

}  // namespace panelhost::software_update
