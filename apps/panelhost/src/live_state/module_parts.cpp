/*
 * Builds the Parts that each feature module works with from the one UIState, so that a module gets
 * only the members it needs. Live data is not handed over directly: a module receives a LivePart
 * that locks the data on request and shows a narrow view of it. The modules work on the shared
 * state itself, so the UIState has to outlive the Parts made here.
 */
#include "panelhost/live_state/module_parts.hpp"

#include <utility>

namespace panelhost {

namespace {

// A module's view of the live data, taken under its lock "live_data"; `view_of` picks the
// members the module's view names.
template <typename View, typename ViewOf>
LivePart<View> live_part_of(const Mutex<LiveData>& live, ViewOf view_of) {
  // The closure keeps a reference to the mutex and locks it anew for each view asked for. The view
  // is made while the guard is still usable, and the hold is then moved in beside it, so the lock
  // lasts as long as the view.
  return LivePart<View>([&live, view_of] {
    auto guard = live.lock_p();
    View view = view_of(*guard);
    return LiveGuard<View>(std::move(guard).hold(), std::move(view));
  });
}

}  // namespace

calibration_log::Parts calibration_log_parts(UIState& state, calibration_log::ApplyParameters apply_parameters,
                                             std::function<void()> flush_project_log) {
  return {
      .log = state.calibration_log,
      .drtu_parameters = state.drtu_parameters,
      .live = live_part_of<calibration_log::Live>(
          state.live_data,
          [](LiveData& d) {
            // These values are matched by position, so their order must follow the member order of
            // calibration_log::Live.
            return calibration_log::Live{d.calibration_log_state, d.device_identity, d.user_parameters, d.hostname};
          }),
      .state_changed = state.state_changed_tx,
      .apply_parameters = std::move(apply_parameters),
      .flush_project_log = std::move(flush_project_log),
  };
}

export_config::Parts export_config_parts(UIState& state) {
  return {
      .store = state.export_configs,
      .live = live_part_of<export_config::Live>(state.live_data,
                                                [](LiveData& d) { return export_config::Live{d.export_configs}; }),
      .state_changed = state.state_changed_tx,
  };
}

gps::Parts gps_parts(UIState& state) {
  return {
      .fixrelay = state.fixrelay,
      .live = live_part_of<gps::Live>(state.live_data, [](LiveData& d) { return gps::Live{d.gps_state}; }),
      .state_changed = state.state_changed_tx,
  };
}

network::Parts network_parts(UIState& state) {
  // The clock pointer is dereferenced here, so the state must have been given a non-null clock.
  return {
      .config = state.network_config,
      .scan_requested = state.scan_requested,
      .live = live_part_of<network::Live>(state.live_data, [](LiveData& d) { return network::Live{d.network_state}; }),
      .state_changed = state.state_changed_tx,
      .clock = *state.clock,
  };
}

project_defaults::Parts project_defaults_parts(UIState& state) {
  return {
      .store = state.ui_parameters,
      .live = live_part_of<project_defaults::Live>(
          state.live_data, [](LiveData& d) { return project_defaults::Live{d.project_defaults}; }),
      .state_changed = state.state_changed_tx,
  };
}

// The subscriber count is a callback and not a number, so each call locks the subscriber map and
// gives the current value.
remote_debug::Parts remote_debug_parts(UIState& state) {
  return {
      .live = live_part_of<remote_debug::Live>(state.live_data,
                                               [](LiveData& d) { return remote_debug::Live{d.remote_debug_state}; }),
      .state_changed = state.state_changed_tx,
      .subscriber_count = [&state](std::string_view key) { return state.subscriber_count(key); },
      .clock = *state.clock,
  };
}

}  // namespace panelhost
