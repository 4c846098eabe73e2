// What every procedure of the executor shares: its result form and the checks it makes
// of the command's cancellation and of the open project.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "panelhost/commands/context.hpp"

namespace panelhost::commands {

// A procedure's outcome: success, or the sentence the operator sees as the command's error.
using ProcedureResult = std::expected<void, std::string>;

// The monotonic instant at which the executor started the command.
using Instant = std::chrono::steady_clock::time_point;

// A procedure that finds the project turned read only while it runs ends with this.
inline constexpr std::string_view kTurnedReadOnly = "The open project turned read only part way through.\n";

// Whether the running command's id is the one the operator asked to stop. Takes
// "cancelled command", then "live_data", never both at once.
bool command_cancelled(const ProcedureContext& state);

// The live "logger_readonly" flag.
bool project_read_only(const ProcedureContext& state);

// Success when a project is open and writable; otherwise the sentence saying why not.
ProcedureResult check_have_project(const ProcedureContext& state);

// The labels a procedure shows at its start ("command", "command_type", "state"
// "running"). The expected duration is added to what is there, so levelling inside a
// station adds to the station's own estimate; `keep_type` keeps a type already written.
void write_labels(const Mutex<LiveData>& live_data, std::string command, const char* command_type, bool keep_type,
                  float added_seconds);

// Seconds from `start` to `now` as the live "elapsed" value.
float seconds_since(Instant start, Instant now);

}  // namespace panelhost::commands
