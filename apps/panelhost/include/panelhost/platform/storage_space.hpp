// The free and total space of a file system, through one replaceable seam: the real
// statvfs call, or on a stand-in board root the figures a test has set.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

namespace panelhost::platform {

struct SpaceFigures {
  std::uint64_t free_bytes = 0;  // available to an unprivileged writer
  std::uint64_t total_bytes = 0;
  bool operator==(const SpaceFigures&) const = default;
};

using SpaceProbe = std::function<std::expected<SpaceFigures, std::error_code>(const std::filesystem::path&)>;

// statvfs: free = f_bavail × f_frsize, total = f_blocks × f_frsize (the block size when the
// fragment size is 0).
std::expected<SpaceFigures, std::error_code> file_system_space(const std::filesystem::path& dir);

// The probe in use: the one set with set_space_probe, else with KVR_ROOT set the board
// root's figures (board_space_probe), else file_system_space.
SpaceProbe space_probe();
// Replaces the probe (tests); an empty one goes back to the choice above.
void set_space_probe(SpaceProbe probe);
// On a stand-in board: "var/lib/board-sim/card_space" below the board root holds "FREE
// TOTAL" in bytes, which every directory reports; "var/lib/board-sim/fail/statvfs" makes
// the call fail with the error number on its first line (default EIO). Without either file
// the real file system of the directory is measured.
SpaceProbe board_space_probe();

}  // namespace panelhost::platform
