// Folders of the source tree, found from the build's definitions, so that the test binary
// runs from any working directory.
#pragma once

#include <filesystem>

namespace panelhost::testing {

// The page and its assets as shipped (BOARD_SIM_DIR is the source tree's "sim/board").
inline std::filesystem::path static_dir() {
  return std::filesystem::path(BOARD_SIM_DIR).parent_path().parent_path() / "static";
}

}  // namespace panelhost::testing
