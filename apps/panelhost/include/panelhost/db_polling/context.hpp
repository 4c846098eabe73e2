// The parts of the shared state that the thread "db_poll" reads and writes, each behind
// its own named lock as UIState holds it. Start-up builds the context from UIState; the
// poll, its pollers and the LED see only these parts.
#pragma once

#include "kvr_interface/params.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost {
class UIState;
struct LiveData;
struct PersistentSurveyState;
struct IncrementalPoller;
struct StationActivity;
}  // namespace panelhost

namespace panelhost::db_polling {

struct PollContext {
  using ParamGroups = kvr_interface::params::GroupMap;

  const Mutex<LiveData>& live_data;
  const Mutex<lock_p::NoValue>& project_switch;
  const Mutex<PersistentSurveyState>& persistent_survey_state;
  const Mutex<IncrementalPoller>& incremental_poller;
  const Mutex<bool>& loading_done;
  const Mutex<StationActivity>& station_activity;
  const Mutex<ParamGroups>& tilt_parameters;
  const Mutex<ParamGroups>& drtu_parameters;
  const kvr_interface::ParameterStore& ui_parameters;  // "QA_PARAMS" limits
  const services::Connection& logger_server;
  const services::Connection& logger_query_server;
  const services::Connection& calib_server;  // tide corrections
  const services::Connection& power_server;  // the log LED
  const channels::StateChangedSender& state_changed;

  // The parts of this state; it must outlive the context.
  static PollContext of(const UIState& state);

  void notify_state_changed() const { state_changed.send(); }
};

}  // namespace panelhost::db_polling
