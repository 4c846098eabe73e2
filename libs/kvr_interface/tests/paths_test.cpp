/*
 * Checks that absolute paths are placed below the folder named by KVR_ROOT while relative ones
 * stay as they are.
 */
#include "kvr_interface/paths.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace paths = kvr_interface::paths;

TEST(Paths, ResolvesBelowTheBoardRoot) {
  ::unsetenv("KVR_ROOT");
  EXPECT_EQ(paths::resolve("/mnt/sdcard/"), "/mnt/sdcard/");
  EXPECT_TRUE(paths::board_root().empty());

  ::setenv("KVR_ROOT", "/tmp/board", 1);
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/mnt/sdcard/", "/tmp/board/mnt/sdcard/"},
      {"/usr/bin/systemctl", "/tmp/board/usr/bin/systemctl"},
      {"/", "/tmp/board/"},
      {"static/index.html", "static/index.html"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(paths::resolve_str(in), out) << in;

  ::setenv("KVR_ROOT", "", 1);
  // A variable that is set but empty acts like an unset one, so the path comes back unchanged.
  EXPECT_EQ(paths::resolve_str("/etc/kvr-os-build"), "/etc/kvr-os-build");
  ::unsetenv("KVR_ROOT");
}
