#include "panelhost/platform/storage_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>

#include "kvr_interface/paths.hpp"

namespace panelhost::platform {

namespace {

namespace paths = kvr_interface::paths;

std::mutex probe_mutex;
std::optional<SpaceProbe> replaced_probe;

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

}  // namespace

std::expected<SpaceFigures, std::error_code> file_system_space(const std::filesystem::path& dir) {
  struct statvfs s {};
  if (::statvfs(dir.c_str(), &s) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const std::uint64_t fragment = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  return SpaceFigures{times(s.f_bavail, fragment), times(s.f_blocks, fragment)};
}

SpaceProbe board_space_probe() {
  return [](const std::filesystem::path& dir) -> std::expected<SpaceFigures, std::error_code> {
    std::ifstream fail(paths::resolve("/var/lib/board-sim/fail/statvfs"));
    if (fail) {
      int code = 0;
      if (!(fail >> code) || code <= 0) code = EIO;
      return std::unexpected(std::error_code(code, std::generic_category()));
    }
    std::ifstream figures(paths::resolve("/var/lib/board-sim/card_space"));
    SpaceFigures f;
    if (figures && figures >> f.free_bytes >> f.total_bytes) return f;
    return file_system_space(dir);
  };
}

SpaceProbe space_probe() {
  {
    std::lock_guard lock(probe_mutex);
    if (replaced_probe) return *replaced_probe;
  }
  return paths::board_root().empty() ? SpaceProbe(file_system_space) : board_space_probe();
}

void set_space_probe(SpaceProbe probe) {
  std::lock_guard lock(probe_mutex);
  replaced_probe = probe ? std::optional<SpaceProbe>(std::move(probe)) : std::nullopt;
}

}  // namespace panelhost::platform
