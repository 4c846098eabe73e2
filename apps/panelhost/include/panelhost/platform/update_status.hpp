// The software the board runs and whether an update waits for a reboot, as the board's
// files and programs tell it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace panelhost::platform {

// The version carried by a sensor firmware file name: the pieces after the first "-",
// at most three, joined by "-" ("grav_drtu-2.1.0-rc1-x-y" gives "2.1.0-rc1-x"); nothing
// for names that do not start with "grav_drtu".
std::optional<std::string> firmware_version(std::string_view file_name);

// What the board tells of its software; a part that cannot be read is absent.
struct BoardSoftware {
  std::optional<std::string> build_text;       // the system's build file, as text
  std::optional<std::string> boot_state;       // the boot loader's state dump
  std::optional<bool> update_written;          // whether the update-written flag is there
  std::optional<std::string> newest_firmware;  // the version of the last firmware file listed
};

// Reads the build text, the boot-loader state dump, the update-written flag and the
// firmware files. Blocks while its programs run; takes no lock.
BoardSoftware read_board_software();

}  // namespace panelhost::platform
