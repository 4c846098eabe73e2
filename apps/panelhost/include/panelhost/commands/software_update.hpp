// The executor's procedures of the board's software update and the sensor board's
// firmware update: each shows its labels and steps in the live command state, and the
// update status afterwards where the update changed it. They work on the update's parts of
// the state, as its routes do.
#pragma once

#include "panelhost/commands/common.hpp"
#include "panelhost/platform/update.hpp"

namespace panelhost::software_update {
struct Parts;
}

namespace panelhost::commands {

using platform::UpdateLimits;

// Validates, prepares and unpacks the uploaded archive into the inactive root, then sets
// the update-written flag and shows "Ready To Reboot".
ProcedureResult software_update(const software_update::Parts& parts, Instant start);
ProcedureResult software_update(const software_update::Parts& parts, Instant start, const UpdateLimits& limits);

// The update script's "reboot", "finalise" and "revert" verbs; the last two refresh the
// update status afterwards.
ProcedureResult software_update_reboot(const software_update::Parts& parts, Instant start);
ProcedureResult software_update_reboot(const software_update::Parts& parts, Instant start, const UpdateLimits& limits);
ProcedureResult software_update_finalise(const software_update::Parts& parts, Instant start);
ProcedureResult software_update_finalise(const software_update::Parts& parts, Instant start,
                                         const UpdateLimits& limits);
ProcedureResult software_update_revert(const software_update::Parts& parts, Instant start);
ProcedureResult software_update_revert(const software_update::Parts& parts, Instant start, const UpdateLimits& limits);

// Writes every "grav_drtu" image of "/opt/firmware/" to the sensor board, in the order the
// directory lists them; the first failure ends it.
ProcedureResult core_update(const software_update::Parts& parts, Instant start);
ProcedureResult core_update(const software_update::Parts& parts, Instant start, const UpdateLimits& limits);

}  // namespace panelhost::commands
