// Project loading (progress while the database poll reads a newly opened project back)
// and the copy of a project database from the card to USB storage.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "panelhost/commands/common.hpp"
#include "panelhost/platform/storage.hpp"

namespace panelhost::calibration_log {
struct Parts;
}

namespace panelhost::commands {

// The pacing of the load; tests shorten it.
struct LoadTiming {
  std::chrono::steady_clock::duration look = std::chrono::milliseconds(500);
  // The load is given up when no further station has loaded for this long.
  std::chrono::steady_clock::duration stall_limit = std::chrono::minutes(10);
};

// The procedure of the executor ("Load"): shows the progress until the database poll
// reports the project loaded, then writes the calibration state into its log and has the
// log written out to the card (the flush that `calibrations` is bound to).
ProcedureResult run_load_project(const ProcedureContext& parts, const calibration_log::Parts& calibrations,
                                 Instant start, const LoadTiming& timing = {});

// The procedure of the executor for a copy to storage: `target` must be the bare name of
// a project file on the card; `destination` the kind of storage ("USB").
ProcedureResult run_copy_project_file(const ProcedureContext& parts, Instant start, const std::string& target,
                                      const std::string& destination);

// Copies "/mnt/sdcard/<file name>" to the storage, with its progress in the live
// "command_state": "command", "elapsed" and "expected_duration" (null until there is an
// estimate) every 500 ms; stops with "Copy cancelled" when the running command is
// cancelled. The file name must be one path component.
ProcedureResult copy_project_to(const ProcedureContext& parts, std::string_view file_name,
                                const platform::Storage& storage);

}  // namespace panelhost::commands
