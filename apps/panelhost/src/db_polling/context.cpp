// Where the database poll meets the whole shared state: its context, the operations of
// the other modules it calls, and the thread body that start-up runs.
#include "panelhost/db_polling/context.hpp"

#include <fmt/format.h>

#include "panelhost/core/push_delivery.hpp"
#include "panelhost/db_polling/poller.hpp"
#include "panelhost/error_log/recorders.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/platform/logger_service.hpp"
#include "panelhost/platform/storage.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/software_update/parts.hpp"
#include "panelhost/software_update/status.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost::db_polling {

PollContext PollContext::of(const UIState& state) {
  return PollContext{
      .live_data = state.live_data,
      .project_switch = state.project_switch,
      .persistent_survey_state = state.persistent_survey_state,
      .incremental_poller = state.incremental_poller,
      .loading_done = state.loading_done,
      .station_activity = state.station_activity,
      .tilt_parameters = state.tilt_parameters,
      .drtu_parameters = state.drtu_parameters,
      .ui_parameters = state.ui_parameters,
      .logger_server = state.logger_server,
      .logger_query_server = state.logger_query_server,
      .calib_server = state.calib_server,
      .power_server = state.power_server,
      .state_changed = state.state_changed_tx,
  };
}

PollEnvironment default_environment(const std::shared_ptr<UIState>& state) {
  PollEnvironment env;
  env.connected_storage = [] {
    std::vector<ConnectedStorage> out;
    for (const auto& s : platform::poll_storage()) out.push_back(ConnectedStorage{s.kind});
    return out;
  };
  env.refresh_project_list = [](LiveData& live) { project::refresh_project_list(live); };
  env.note_active_project = [](const std::string& file) { error_log::note_active_project(file); };
  env.check_update_status = [state] { software_update::check_update_status(software_update::Parts::of(*state)); };
  env.look_at_logger_unit = [](error_log::LoggerOutage& outage) {
    // A list that cannot be had says nothing: the poll's own finding stands.
    if (platform::logger_running_in_service().value_or(true)) return;
    if (const auto stopped = platform::logger_stopped_by_operator()) {
      outage.how = error_log::LoggerSilence::StoppedByOperator;
      outage.stopped_at = *stopped;
    } else {
      outage.how = error_log::LoggerSilence::NotRunning;
    }
  };
  env.close_project = [state](const error_log::LoggerOutage& outage, std::string& restart_failure) {
    // A command that does not stop keeps the project open; the next time-out tries again.
    // A logger that cannot be restarted is only reported: the poll goes on.
    const bool closed = project::close_project_for_silent_logger(project::Parts::of(*state), outage.last_answer,
                                                                 outage.closed_at, &restart_failure);
    if (!closed) debug_text::print_line(fmt::format("db_poll: closing the project failed: {}", project::kNotStopped));
    if (!restart_failure.empty()) debug_text::print_line("db_poll: restarting the logger failed: " + restart_failure);
    return closed;
  };
  env.record_logger_timeout = [](const error_log::LoggerOutage& outage, const std::string& restart_failure) {
    error_log::record_logger_timeout(outage, restart_failure);
  };
  env.update_led = [clock = state->clock](LogLed& led, const PollContext& ctx) {
    led.update(ctx.live_data, ctx.power_server, clock->now());
  };
  env.push_delivery = &push_delivery();
  env.clock = state->clock;
  return env;
}

void database_poll_loop(std::shared_ptr<UIState> state) {
  auto env = default_environment(state);
  DatabasePoll poll(PollContext::of(*state), make_pollers(state->clock), std::move(env));
  for (;;) poll.pass();
}

}  // namespace panelhost::db_polling
