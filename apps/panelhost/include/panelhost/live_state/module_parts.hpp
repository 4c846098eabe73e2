// Each module's parts of the one UIState: what start-up, the route table and the tests
// hand to a module's entry points, so that a module sees only what it works on and
// includes nothing of the live state.
#pragma once

#include <functional>

#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/export_config/parts.hpp"
#include "panelhost/gps/gps.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/network/state.hpp"
#include "panelhost/project_defaults/project_defaults.hpp"
#include "panelhost/remote_debug/remote_debug.hpp"

namespace panelhost {

// The calibration log's two calls into the modules above it are bound by the caller
// (`user_params::calibration_log_parts`).
calibration_log::Parts calibration_log_parts(UIState& state, calibration_log::ApplyParameters apply_parameters,
                                             std::function<void()> flush_project_log);
export_config::Parts export_config_parts(UIState& state);
gps::Parts gps_parts(UIState& state);
network::Parts network_parts(UIState& state);
project_defaults::Parts project_defaults_parts(UIState& state);
remote_debug::Parts remote_debug_parts(UIState& state);

}  // namespace panelhost
