// USB storage on the board's USB port, and the copy of a project database to it with
// progress and cancellation in the live "command_state".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost {
class UIState;
}

namespace panelhost::platform {

// One attached storage partition.
struct Storage {
  std::string path;  // "/dev/disk/by-path/" and the entry name
  std::string kind;  // always "USB"
  bool operator==(const Storage&) const = default;
};

// The first partitions of devices on the board's USB port ("platform-musb-hdrc.0-usb-0…
// -part1" in "/dev/disk/by-path/"), in the directory's order; none when it cannot be read.
std::vector<Storage> poll_storage();

// The copy's estimate of its whole duration in seconds from the time taken so far and the
// bytes copied: NaN (shown as null) while nothing has been copied.
float copy_duration_estimate(float elapsed_ms, float copied_bytes, float source_bytes);

// Copies "/mnt/sdcard/<file name>" to the storage, mounted at "/mnt/data_usb_drive" (as
// untrusted media: no set-user-id programs, device files or execution) and unmounted
// afterwards. Runs on the command executor: writes "command", "elapsed" and
// "expected_duration" (null until there is an estimate) of "command_state" every 500 ms
// and stops with "Copy cancelled" when the running command is cancelled. The file name
// must be one path component.
std::expected<void, std::string> copy_project_to(const UIState& state, std::string_view file_name,
                                                 const Storage& storage);

}  // namespace panelhost::platform
