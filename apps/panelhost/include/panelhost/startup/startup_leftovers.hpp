// The temporary files that our own durable writes leave behind when the process is killed
// between writing a sibling and renaming it into place. Some hold secrets (a new Wi-Fi
// passphrase), and their numbered names grow without end, so start-up removes them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

namespace panelhost::startup {

// A folder of the board and whether a name in it is one of our temporary names.
struct LeftoverRule {
  std::string_view dir;
  bool (*matches)(std::string_view name);
  // Another process may be writing there right now (the error-log recorder runs as a
  // separate process, for instance when this one has just failed and is being restarted):
  // only files untouched for kStaleAfter are removed.
  bool shared = false;
};

inline constexpr std::chrono::seconds kStaleAfter{60};

// Every temporary name the program's writers use, folder by folder.
const std::vector<LeftoverRule>& leftover_rules();

// Removes, in each rule's folder, the regular files (links are never followed or removed)
// whose names match; prints a line for each. Returns the paths removed.
std::vector<std::filesystem::path> remove_write_leftovers(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace panelhost::startup
