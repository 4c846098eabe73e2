// The parts of the shared state that the export configurations work on, and the
// publication of the stored list into the live value "export_configs".
#pragma once

#include "panelhost/core/changetracker.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/export_config/store.hpp"

namespace panelhost::export_config {

// What of the live state the module writes.
struct Live {
  ChangeTracker<ExportConfigState>& export_configs;
};

struct Parts {
  const Mutex<ExportConfigStore>& store;  // lock "export_configs"
  LivePart<Live> live;
  const channels::StateChangedSender& state_changed;
};

// Copies the store into the live value "export_configs" (known) unless it already holds
// the same list; raises no signal.
void publish(const Parts& parts);

}  // namespace panelhost::export_config
