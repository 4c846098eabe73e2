// The parts of the shared state that the procedures of "cmd_loop" read and write, each
// behind its own named lock as UIState holds it. The executor builds the context from
// UIState for each command; the procedures see only these parts.
#pragma once

#include <cstdint>
#include <memory>

#include "kvr_interface/clock.hpp"
#include "kvr_interface/params.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost {
class UIState;
struct LiveData;
struct PersistentSurveyState;
struct StationActivity;
struct ProjectClosedCommand;
}  // namespace panelhost

namespace panelhost::commands {

struct ProcedureContext {
  using ParamGroups = kvr_interface::params::GroupMap;

  const std::shared_ptr<kvr_interface::Clock>& clock;  // every wait and time of a procedure
  const Mutex<LiveData>& live_data;
  const Mutex<PersistentSurveyState>& persistent_survey_state;
  const Mutex<StationActivity>& station_activity;
  const Mutex<bool>& loading_done;
  const Mutex<std::uint32_t>& cancelled_command;
  const Mutex<ProjectClosedCommand>& project_closed_command;  // the command a project close stopped
  const Mutex<ParamGroups>& drtu_parameters;
  const kvr_interface::ParameterStore& ui_parameters;  // "QA_PARAMS", "CALIB_PARAMS"
  const services::Connection& logger_server;
  const services::Connection& drtu_server;
  const services::Connection& tilt_server;
  const services::Connection& calib_server;
  const channels::StateChangedSender& state_changed;

  // The parts of this state; it must outlive the context.
  static ProcedureContext of(const UIState& state);

  void notify_state_changed() const { state_changed.send(); }
};

}  // namespace panelhost::commands
