// The software the instrument runs and whether an update waits for a reboot, gathered
// into the live value "update_status".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace panelhost {
class UIState;
}

namespace panelhost::platform {

// The version carried by a sensor firmware file name: the pieces after the first "-",
// at most three, joined by "-" ("grav_drtu-2.1.0-rc1-x-y" gives "2.1.0-rc1-x"); nothing
// for names that do not start with "grav_drtu".
std::optional<std::string> firmware_version(std::string_view file_name);

// Reads the build text, the boot-loader state dump, the update-written flag, the sensor
// readout's and the power board's version parameters and the firmware files, and sets
// the fields of "update_status" (each set counts as a change; a source that cannot be
// read leaves its field as it was); then raises the state-changed signal. Takes
// "drtu_parameters", "power_board_parameters" and "live_data" one after the other.
void check_update_status(const UIState& state);

}  // namespace panelhost::platform
