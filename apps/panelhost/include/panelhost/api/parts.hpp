// The parts of the shared state that the operator routes of this folder read and write,
// each behind its own named lock as UIState holds it. The route table cuts them from the
// state (`Parts::of`), and each route keeps them.
#pragma once

#include <cstdint>

#include "kvr_interface/cmd_interface.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/command.hpp"
#include "panelhost/core/lock_p.hpp"

namespace panelhost {
class UIState;
struct LiveData;
struct PersistentSurveyState;
struct StationActivity;
}  // namespace panelhost

namespace panelhost::api {

struct Parts {
  const channels::Sender<Command>& command_sender;              // the actions the executor runs
  const Mutex<kvr_interface::CommandInterface>& logger_server;  // the station edits' log writes
  const Mutex<LiveData>& live_data;
  const Mutex<PersistentSurveyState>& persistent_survey_state;
  const Mutex<lock_p::NoValue>& project_switch;  // held by project changes
  const Mutex<std::uint32_t>& cancelled_command;
  const Mutex<StationActivity>& station_activity;  // the station an operator's stop stops

  // The parts of this state; it must outlive them.
  static Parts of(const UIState& state);
};

}  // namespace panelhost::api
