// The software the instrument runs and whether an update waits for a reboot, gathered
// into the live value "update_status".
#pragma once

namespace panelhost::software_update {

struct Parts;

// Reads the build text, the boot-loader state dump, the update-written flag, the sensor
// readout's and the power board's version parameters and the firmware files, and sets
// the fields of "update_status" (each set counts as a change; a source that cannot be
// read leaves its field as it was); then raises the state-changed signal. Takes
// "drtu_parameters", "power_board_parameters" and "live_data" one after the other.
void check_update_status(const Parts& parts);

}  // namespace panelhost::software_update
