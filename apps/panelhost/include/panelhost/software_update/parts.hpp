// The parts of the shared state that the software update's routes and its status read and
// write, each behind its own named lock as UIState holds it.
#pragma once

#include "kvr_interface/params.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/command.hpp"
#include "panelhost/core/lock_p.hpp"

namespace panelhost {
class UIState;
struct LiveData;
}  // namespace panelhost

namespace panelhost::software_update {

struct Parts {
  using ParamGroups = kvr_interface::params::GroupMap;

  const channels::Sender<Command>& command_sender;  // the update steps go to the executor
  const Mutex<ParamGroups>& drtu_parameters;
  const Mutex<ParamGroups>& power_board_parameters;
  const Mutex<LiveData>& live_data;
  const channels::StateChangedSender& state_changed;

  // The parts of this state; it must outlive them.
  static Parts of(const UIState& state);

  void notify_state_changed() const { state_changed.send(); }
};

}  // namespace panelhost::software_update
