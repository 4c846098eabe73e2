// The error log on the SD card: one entry per failure a service technician may want to
// read later (a service of the board that failed, the logger that stopped answering, an
// operator command that ended with an error). An entry is a JSON summary beside a gzip
// excerpt of the failure and of the system journal at that moment. Everything lives in
// "/mnt/sdcard/error_logs/"; nothing is kept in memory, and several writers (threads and
// the "--record-error" process) may write at once: exclusive creation of the summary file
// keeps their ids apart, and a summary appears complete, by rename, or not at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost::error_log {

// Limits of the log.
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::uint64_t kBudgetBytes = 52428800;   // summaries and excerpts, sizes on disk
inline constexpr std::size_t kMaxExcerptBytes = 4194304;  // before compression, plus the note
inline constexpr std::uint64_t kUnitJournalLines = 2000;
inline constexpr std::uint64_t kSystemJournalLines = 4000;
inline constexpr std::chrono::seconds kJournalWindow{600};  // both extracts start this long before
inline constexpr int kReserveAttempts = 1000;
// An empty summary file older than this is a reservation whose writer gave up or died;
// trim removes it. A writer holds its reservation for well under a second.
inline constexpr std::chrono::minutes kAbandonedAfter{10};

inline constexpr std::string_view kServiceCrash = "service_crash";
inline constexpr std::string_view kLoggerTimeout = "logger_timeout";
inline constexpr std::string_view kUserCommand = "user_command";

// What a recorder hands to record; each text becomes the entry field of the same name.
struct ErrorReport {
  std::string trigger;
  std::string project;
  std::string unit;
  std::string service_result;
  std::string exit_code;
  std::string exit_status;
  std::string command;
  std::string command_type;
  std::string error;
  std::string source;  // kServiceCrash, kLoggerTimeout or kUserCommand
};

// The stored summary of an entry.
struct ErrorLogEntry {
  std::uint64_t id = 0;
  double timestamp = 0;  // seconds since 1970, 0 for a clock before it
  std::string time_utc;
  std::string project;
  std::string source;
  std::string trigger;
  std::string unit;
  std::string service_result;
  std::string exit_code;
  std::string exit_status;
  std::string command;
  std::string command_type;
  std::string error;
  std::string hostname;
  std::string os_build;
  std::uint64_t detail_bytes = 0;
  std::uint64_t stored_bytes = 0;
  bool operator==(const ErrorLogEntry&) const = default;
};

// Writes one entry (journal extracts included), then trims; the new id, or nothing when
// no entry was written (the reason is printed on standard error). Blocks for the journal
// captures and the writes.
std::optional<std::uint64_t> record(ErrorReport report);

// Removes the oldest entries until at most kMaxEntries and kBudgetBytes remain, and
// abandoned reservations.
void trim();

// Every readable summary, ascending by id.
std::vector<ErrorLogEntry> read_summaries();

// Sizes of the summary and the excerpt file of an id; a missing file counts 0.
std::uint64_t entry_bytes(std::uint64_t id);

// "/mnt/sdcard/error_logs/" (below the board root), the folder of the log.
std::string directory();
// The id with at least eight digits, zero-padded: 00000042.
std::string padded_id(std::uint64_t id);
std::string summary_path(std::uint64_t id);  // <dir>/00000042.json
std::string detail_path(std::uint64_t id);   // <dir>/00000042.log.gz

// The whole content of a file of the log, or the description of why it cannot be read.
std::expected<std::string, std::string> read_bytes(const std::string& path);

// "%Y-%m-%d %H:%M:%S UTC".
std::string format_time(std::chrono::system_clock::time_point t);
// Seconds since 1970 with fraction; 0 for a time before it.
double unix_seconds(std::chrono::system_clock::time_point t);

// One gzip member at level 6 (no name, comment or time in its header); empty when
// compression fails.
std::string gzip(std::string_view bytes);
// The bytes of a gzip text, or the description of what is wrong with it. The file comes
// from the removable card: a text longer than `limit` is refused before it is all in memory.
std::expected<std::string, std::string> gunzip(std::string_view bytes, std::size_t limit = kMaxExcerptBytes + 64);

// The excerpt of a report: its trigger, its error, the unit's journal and the whole
// system's, each captured lines passed through the redaction of the known secrets;
// truncated to kMaxExcerptBytes with a note. `since` is where the extracts start.
std::string build_excerpt(const ErrorReport& report, std::chrono::system_clock::time_point since);
// The text cut at the last character boundary within kMaxExcerptBytes, with the note,
// when it is longer; unchanged otherwise.
std::string truncate_excerpt(std::string text);

// The summary file's text (pretty, the fields in their order) and its reader (keys in any
// order, unknown ones ignored, every field required once with its type).
std::string summary_text(const ErrorLogEntry& e);
std::expected<ErrorLogEntry, std::string> parse_summary(std::string_view text);

}  // namespace panelhost::error_log
