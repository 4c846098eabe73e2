// Levelling of the instrument through the tilt service, single gimbal motor moves and
// the configuration of the gimbal's motor ids.
#pragma once

#include <memory>
#include <string>

#include "panelhost/commands/common.hpp"

namespace panelhost::commands {

// Levels until the tilt service reports the end; a cancel sends "stop_level" once and
// keeps polling until the service reports the end. No overall time limit.
ProcedureResult run_level(const ProcedureContext& state, Instant start);

// Steps the gimbal motor of axis "X" or "Y" by `amount`. Any other axis text is refused
// and nothing moves.
ProcedureResult run_move_axis(const ProcedureContext& state, Instant start, const std::string& axis, float amount);

// Runs the instrument's motor-id configuration, reversed when asked.
ProcedureResult run_configure_motor_ids(const ProcedureContext& state, Instant start, bool reverse);

}  // namespace panelhost::commands
