/*
 * Publishes the card's space in the live state and deletes from the trash when the card runs
 * short. The card is probed once to decide on deletions and again for the published figures.
 * project_files_changed does this together with the project list under one lock, then notifies.
 */
#include "panelhost/project/card_space.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/trash/trash.hpp"

namespace panelhost::project {

namespace {

// Stops at UINT64_MAX instead of wrapping, so a huge sum cannot pass for a small one.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

}  // namespace

StorageEnvironment default_storage_environment() {
  return StorageEnvironment{[](const std::filesystem::path& dir) { return platform::space_probe()(dir); }, trash::list};
}

void update_storage_space(LiveData& live) { update_storage_space(live, default_storage_environment()); }

void update_storage_space(LiveData& live, const StorageEnvironment& env) {
  const std::filesystem::path card = kvr_interface::paths::resolve("/mnt/sdcard/");
  if (auto first = env.probe(card); first && first->free_bytes < kLowSpaceBytes) {
    const auto trash = env.list_trash(card);
    std::uint64_t freed = 0;
    std::vector<std::string> deleted;
    // From the oldest deletion towards the newest.
    for (auto it = trash.rbegin(); it != trash.rend(); ++it) {
      if (::unlink((card / "trash" / it->name).c_str()) != 0) continue;  // passed over; the next is tried
      freed = plus(freed, it->size_bytes);
      deleted.push_back(it->name);
      // Counted from the listed sizes without a new probe: with 100 free, a limit of 500 and files
      // of 150 and 300, the sums are 250 and 550, so it stops after the second.
      if (plus(first->free_bytes, freed) >= kLowSpaceBytes) break;
    }
    for (const auto& name : deleted)
      kvr_interface::log::warn("W:Card is short of space: deleted {} from the trash", {name});
  }
  auto figures = env.probe(card);
  StorageState next;
  if (figures) {
    std::uint64_t trash_bytes = 0;
    for (const auto& e : env.list_trash(card)) trash_bytes = plus(trash_bytes, e.size_bytes);
    // What the trash holds counts as free: it is given up when the space is needed.
    next.total_bytes = figures->total_bytes;
    // Capped at the card's size: 60 free plus 50 in the trash on a card of 100 shows 100.
    next.free_bytes = std::min(plus(figures->free_bytes, trash_bytes), figures->total_bytes);
  } else {
    next.error = true;
  }
  live.storage_state.set(next);
}

void project_files_changed(const Parts& parts) {
  {
    auto live = parts.live_data.lock_p();
    update_storage_space(*live);
    refresh_project_list(*live);
  }
  // Runs after the block has released the live data, so whoever is woken need not wait for that
  // lock.
  parts.notify_state_changed();
}

}  // namespace panelhost::project
