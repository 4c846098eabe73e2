// The three ways a failure reaches the error log: a service of the board that stopped
// with a failure (the "--record-error" start of panelhost, run by the service manager),
// the logger that stopped answering, and an operator command that ended with an error.
// The database poll and the command executor never wait for the write: it runs on a
// short-lived thread named "error_log".
#pragma once

#include <chrono>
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

// Why the logger fell silent, as the database poll and the service manager found it.
enum class LoggerSilence : std::uint8_t {
  NoAnswer,           // it was reached, and its answers did not come
  AnsweredWithError,  // it answered, with errors
  Refused,            // its unit ran, and every connection to it was refused or broke
  NotRunning,         // no logger unit ran
  StoppedByOperator,  // no logger ran since the operator's "Stop logger"
};

// The database poll gave up on the logger after 15 s of silence.
struct LoggerOutage {
  LoggerSilence how = LoggerSilence::NoAnswer;
  std::string db_file;                                // the database the poll followed
  std::chrono::system_clock::time_point last_answer;  // the logger's last answer to the poll
  std::chrono::system_clock::time_point stopped_at;   // StoppedByOperator: the stop
  // With no project open: the project that this outage closed earlier (or kept from being
  // taken up at start-up), still closed. The outage goes on, and is that project's.
  std::string left_closed;
  // When the watchdog closed the project (with none open: restarted the logger). A call left
  // unanswered holds the poll for its own time-out first, so this may be a minute after the
  // last answer, not 15 s.
  std::chrono::system_clock::time_point closed_at;
};

// The close of the project that the outage caused, one entry for each close, with its cause.
// With no project open ("<temp>") nothing was closed: at most one such entry in 600 s.
// `restart_failure`: why the logger could not be restarted after the close, if it could not.
void record_logger_timeout(const LoggerOutage& outage, std::string_view restart_failure = {});

// The logger of the project database at `path`, open when panelhost ended, gave no answer, or
// answered with an error (`answered_with_error`), when panelhost started, so the project was
// not taken up; at most one entry per logger unit in 600 s.
void record_logger_silent_at_start(std::string_view path, bool answered_with_error);

// A command that ended with an error; `project_label` is that of the open database.
void record_command_failure(std::string command, std::string command_type, std::string project_label,
                            std::string error);

// The first non-blank line of an error, trimmed, cut to kHeadlineChars characters with
// "..." appended when longer.
std::string headline(std::string_view error);

}  // namespace panelhost::error_log
