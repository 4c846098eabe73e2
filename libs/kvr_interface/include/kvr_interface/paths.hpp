// Every fixed absolute path of the programs goes through here, so that tests and the
// demo can run the programs against a board root of their own (KVR_ROOT).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kvr_interface::paths {

// The board root from KVR_ROOT, or empty when the programs run on the real root.
std::filesystem::path board_root();

// A fixed absolute path ("/mnt/sdcard/", "/usr/bin/systemctl") below the board root.
// Relative paths are returned unchanged. A trailing slash is kept.
std::filesystem::path resolve(std::string_view absolute);

// The same, as text, for APIs that take strings.
std::string resolve_str(std::string_view absolute);

}  // namespace kvr_interface::paths
