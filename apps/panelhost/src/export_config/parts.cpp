/*
 * Copies the stored configurations into the live state if they differ, letting go of the store
 * before locking the live state.
 */
#include "panelhost/export_config/parts.hpp"

#include <utility>

namespace panelhost::export_config {

void publish(const Parts& parts) {
  ExportConfigState candidate{.known = true, .configs = {}};
  {
    auto store = parts.store.lock_p();
    candidate.configs = store->configs;
  }
  auto live = parts.live.lock_p();
  if (live->export_configs.get() == candidate) return;
  live->export_configs.set(std::move(candidate));
}

}  // namespace panelhost::export_config
