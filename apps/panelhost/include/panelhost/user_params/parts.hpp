// The parts of the shared state that the parameter poll and the write path read and write,
// each behind its own named lock as UIState holds it.
#pragma once

#include <atomic>

#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/params.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/lock_p.hpp"

namespace panelhost {
class UIState;
struct LiveData;
struct PersistentSurveyState;
namespace calibration_log {
struct Parts;
}
}  // namespace panelhost

namespace panelhost::user_params {

struct Parts {
  using ParamGroups = kvr_interface::params::GroupMap;

  const Mutex<kvr_interface::CommandInterface>& tilt_server;
  const Mutex<kvr_interface::CommandInterface>& drtu_server;
  const Mutex<kvr_interface::CommandInterface>& logger_server;
  const Mutex<kvr_interface::CommandInterface>& power_server;
  const Mutex<ParamGroups>& tilt_parameters;
  const Mutex<ParamGroups>& drtu_parameters;
  const Mutex<ParamGroups>& logger_parameters;
  const Mutex<ParamGroups>& power_board_parameters;
  const kvr_interface::ParameterStore& ui_parameters;  // the "ui" rows
  std::atomic<bool>& chip_calibration_from_tilt;
  const Mutex<LiveData>& live_data;  // "user_parameters" and "log_status"
  const channels::WakeSender& param_wake_sender;
  const channels::StateChangedSender& state_changed;
  // A change made for the project a client named: checked and logged with the switch held.
  const Mutex<lock_p::NoValue>& project_switch;
  const Mutex<PersistentSurveyState>& persistent_survey_state;

  // The parts of this state; it must outlive them.
  static Parts of(const UIState& state);

  void notify_state_changed() const { state_changed.send(); }
};

// The calibration log's parts of this state, its calls bound to `apply_parameters` and to
// the project's log flush: what start-up, the commands and the tests hand to it.
calibration_log::Parts calibration_log_parts(UIState& state);

}  // namespace panelhost::user_params
