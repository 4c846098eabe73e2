/*
 * Redirects absolute paths below the directory named by KVR_ROOT; relative paths, and all paths
 * while it is unset or empty, stay as given.
 */
#include "kvr_interface/paths.hpp"

#include <cstdlib>

namespace kvr_interface::paths {

std::filesystem::path board_root() {
  const char* root = std::getenv("KVR_ROOT");
  if (root == nullptr || *root == '\0') return {};
  return std::filesystem::path(root);
}

std::filesystem::path resolve(std::string_view absolute) {
  std::filesystem::path p(absolute);
  if (!p.is_absolute()) return p;
  // With KVR_ROOT=/tmp/b, /mnt/sdcard becomes /tmp/b/mnt/sdcard.
  auto root = board_root();
  if (root.empty()) return p;
  // root / "mnt/sdcard/": the relative part keeps any trailing slash.
  return root / p.relative_path();
}

std::string resolve_str(std::string_view absolute) { return resolve(absolute).string(); }

}  // namespace kvr_interface::paths
