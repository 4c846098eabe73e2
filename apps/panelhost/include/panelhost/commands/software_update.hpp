// The executor's procedures of the board's software update and the sensor board's
// firmware update: each shows its labels and steps in the live command state, and the
// update status afterwards where the update changed it.
#pragma once

#include <memory>

#include "panelhost/commands/common.hpp"
#include "panelhost/platform/update.hpp"

namespace panelhost::commands {

using platform::UpdateLimits;

// Validates, prepares and unpacks the uploaded archive into the inactive root, then sets
// the update-written flag and shows "Ready To Reboot".
ProcedureResult software_update(std::shared_ptr<UIState> ui, Instant start);
ProcedureResult software_update(std::shared_ptr<UIState> ui, Instant start, const UpdateLimits& limits);

// The update script's "reboot", "finalise" and "revert" verbs; the last two refresh the
// update status afterwards.
ProcedureResult software_update_reboot(std::shared_ptr<UIState> ui, Instant start);
ProcedureResult software_update_reboot(std::shared_ptr<UIState> ui, Instant start, const UpdateLimits& limits);
ProcedureResult software_update_finalise(std::shared_ptr<UIState> ui, Instant start);
ProcedureResult software_update_finalise(std::shared_ptr<UIState> ui, Instant start, const UpdateLimits& limits);
ProcedureResult software_update_revert(std::shared_ptr<UIState> ui, Instant start);
ProcedureResult software_update_revert(std::shared_ptr<UIState> ui, Instant start, const UpdateLimits& limits);

// Writes every "grav_drtu" image of "/opt/firmware/" to the sensor board, in the order the
// directory lists them; the first failure ends it.
ProcedureResult core_update(std::shared_ptr<UIState> ui, Instant start);
ProcedureResult core_update(std::shared_ptr<UIState> ui, Instant start, const UpdateLimits& limits);

}  // namespace panelhost::commands
