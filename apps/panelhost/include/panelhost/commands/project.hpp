// Project loading (progress while the database poll reads a newly opened project back)
// and the copy of a project database from the card to USB storage.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "panelhost/commands/common.hpp"

namespace panelhost::commands {

// The pacing of the load; tests shorten it.
struct LoadTiming {
  std::chrono::steady_clock::duration look = std::chrono::milliseconds(500);
  // The load is given up when no further station has loaded for this long.
  std::chrono::steady_clock::duration stall_limit = std::chrono::minutes(10);
};

// The procedure of the executor ("Load"): shows the progress until the database poll
// reports the project loaded, then writes the calibration state into its log.
ProcedureResult run_load_project(std::shared_ptr<UIState> state, Instant start, const LoadTiming& timing = {});

// The procedure of the executor for a copy to storage: `target` must be the bare name of
// a project file on the card; `destination` the kind of storage ("USB").
ProcedureResult run_copy_project_file(std::shared_ptr<UIState> state, Instant start, const std::string& target,
                                      const std::string& destination);

}  // namespace panelhost::commands
