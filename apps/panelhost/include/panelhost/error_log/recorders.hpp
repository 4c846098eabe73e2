// The three ways a failure reaches the error log: a service of the board that stopped
// with a failure (the "--record-error" start of panelhost, run by the service manager),
// the logger that stopped answering, and an operator command that ended with an error.
// The database poll and the command executor never wait for the write: it runs on a
// short-lived thread named "error_log".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace panelhost::error_log {

// Limits of the recorders.
inline constexpr std::size_t kHeadlineChars = 120;
inline constexpr double kServiceRateLimitSeconds = 60;
inline constexpr double kLoggerRateLimitSeconds = 600;

// Whether the newest entry of this source and unit was written less than `seconds` ago
// (an entry dated in the future holds nothing back).
bool recorded_just_now(std::string_view source, std::string_view unit, double seconds);

// The label of a project database: its file name; empty for none and for the scratch
// database "<temp>"; a path without a final name is given back as it is.
std::string project_label(std::string_view path);

// Notes, in "active_project" beside the entries, which project database is followed, for
// the "--record-error" process to read back. Skipped while the card is not mounted.
void note_active_project(std::string_view path);

// The "--record-error <unit>" mode: records the failure the service manager describes in
// SERVICE_RESULT, EXIT_CODE and EXIT_STATUS. The process exit status: 1 exactly when an
// entry should have been written and was not.
int record_service_exit(std::string_view unit);

// The logger stopped answering (`reason`, the last failure met, may be empty) while the
// database at `path` was followed; at most one entry per logger unit in 600 s.
void record_logger_timeout(std::string reason, std::string_view path);

// The logger of the project database at `path`, open when panelhost ended, gave no answer, or
// answered with an error (`answered_with_error`), when panelhost started (`reason`), so the
// project was not taken up; rate-limited with record_logger_timeout.
void record_logger_silent_at_start(std::string reason, std::string_view path, bool answered_with_error);

// A command that ended with an error; `project_label` is that of the open database.
void record_command_failure(std::string command, std::string command_type, std::string project_label,
                            std::string error);

// The first non-blank line of an error, trimmed, cut to kHeadlineChars characters with
// "..." appended when longer.
std::string headline(std::string_view error);

}  // namespace panelhost::error_log
