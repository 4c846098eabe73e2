// The card that holds the project databases and the trash: its free and total space as the
// operator sees it, with the oldest trashed projects deleted while the card runs short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "panelhost/core/project_list.hpp"
#include "panelhost/platform/storage_space.hpp"

namespace panelhost {
struct LiveData;
}

namespace panelhost::project {

struct Parts;

// Below this much free space the trash gives up its oldest projects.
inline constexpr std::uint64_t kLowSpaceBytes = 500'000'000;

// What measuring the card needs from outside: the file-system figures and the trash listing
// (newest deletion first) of a card directory.
struct StorageEnvironment {
  platform::SpaceProbe probe;
  std::function<std::vector<TrashedProject>(const std::filesystem::path& card)> list_trash;
};

StorageEnvironment default_storage_environment();

// Measures the card into "storage_state" (free space counting what the trash holds), after
// deleting trashed projects, oldest first, until 500,000,000 bytes are free or the trash is
// empty. The caller holds "live_data" for the whole call.
void update_storage_space(LiveData& live);
void update_storage_space(LiveData& live, const StorageEnvironment& env);

// The storage figures and the project list refreshed under "live_data", then the
// state-changed signal.
void project_files_changed(const Parts& parts);

}  // namespace panelhost::project
