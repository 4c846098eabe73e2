// Small operations on the board itself: the clock, the device name, the build text, the
// update flag, the SD card's presence, the gimbal's motor ids and the remote-support
// tunnel's unit state. Each blocks its caller while its programs run and takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace panelhost::platform {

// Fixed paths of the board (resolved below KVR_ROOT when used).
namespace board_file {
inline constexpr std::string_view device_name = "/mnt/calib/admin/hostname";
inline constexpr std::string_view calib_mount = "/mnt/calib";
inline constexpr std::string_view os_build = "/etc/kvr-os-build";
inline constexpr std::string_view update_written = "/mnt/other_root/etc/update_written";
inline constexpr std::string_view sdcard = "/mnt/sdcard";
inline constexpr std::string_view interface_dir = "/opt/interface";
}  // namespace board_file

// The remote-support tunnel's unit.
inline constexpr std::string_view kTunnelUnit = "ssh-support-tunnel";

// The system's host name; invalid UTF-8 is replaced with U+FFFD, and an unreadable name
// gives an empty text (both are logged).
std::string read_hostname();

// Whether a host name (in lower case, without port) is the board's: its device name (the
// board file, as it is now) or its system host name, each bare or with ".local" (mDNS).
bool is_board_name(std::string_view name);

// The whole content of a fixed board file (resolved below KVR_ROOT), as bytes.
std::expected<std::string, std::error_code> read_board_file(std::string_view fixed_path);

// The largest clock step taken as real: ten years of 365 days, in microseconds.
inline constexpr __int128 kLargestClockStepUs = static_cast<__int128>(10) * 365 * 86'400 * 1'000'000;

// A clock step: whole seconds (rounded towards minus infinity) plus 0 to 999,999 µs.
struct ClockStep {
  std::int64_t seconds = 0;
  std::int64_t micros = 0;
  bool operator==(const ClockStep&) const = default;
};
ClockStep split_clock_offset(__int128 offset_us);

// What steps the system clock; returns the error of the step, or none.
using ClockStepper = std::function<std::error_code(const ClockStep&)>;

// The stepper in use. Unless replaced, it is chosen on first use: with KVR_ROOT set, the
// board root's recorder (board_clock_stepper); without, the real clock (clock_adjtime,
// ADJ_SETOFFSET on CLOCK_REALTIME).
ClockStepper clock_stepper();
// Replaces the stepper for the rest of the process (tests); an empty one makes the next use
// choose again.
void set_clock_stepper(ClockStepper stepper);
// The real clock's stepper.
ClockStepper system_clock_stepper();
// A stepper that never touches the clock: it appends the offset in µs as one line to
// "var/lib/board-sim/clock_steps" below the board root, and fails with the error number
// on the first line of "var/lib/board-sim/fail/clock_step" (default EPERM) when that
// file exists.
ClockStepper board_clock_stepper();

// Stops the time service, steps the system clock by `offset_us` and writes it to the
// real-time clock. Offsets beyond ten years either way are refused before anything runs.
std::expected<void, std::string> apply_time_sync(__int128 offset_us);

// Whether a text is a valid device name: 1 to 63 bytes of a-z, 0-9 and "-", no "-" at
// either end.
bool valid_device_name(std::string_view name);

// Stores a new device name on the calibration partition, remounted read-write for the
// write and read-only again afterwards (also when the write failed).
std::expected<void, std::string> rename_olvex(std::string_view name);

// The operating system's build text, its words joined by single spaces; "unknown ({})"
// when it cannot be read.
std::string os_build_info();

// Creates the update-written flag on the inactive root (an existing one is left alone).
std::expected<void, std::error_code> touch();

// Whether a file system of its own is mounted at "/mnt/sdcard".
bool error_log_available();

// Runs the instrument's motor-id configuration for the gimbal (python3 module
// "bin.configure_xeryon_can_ids" in "/opt/interface"), reversed when asked.
std::expected<void, std::string> configure_gimbal_motor_ids(bool reverse);

// The remote-support tunnel unit's state word as "systemctl is-active" prints it.
std::expected<std::string, std::string> ssh_tunnel_state();

}  // namespace panelhost::platform
