// The calibration log as one document ("kvr-calibration-log", version 1) to take off the
// instrument, and its merge into this instrument's log. An import is checked whole before
// anything is stored: a document that fails any check changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "panelhost/calibration_log/calibration_log_state.hpp"
#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost::calibration_log {

inline constexpr std::string_view kFormat = "kvr-calibration-log";
inline constexpr std::uint64_t kVersion = 1;
// More entries than a kept log can hold (200 plus the newest of each calibration on each
// instrument) is no export of ours.
inline constexpr std::size_t kMaxImportEntries = 2000;
// The largest document an import reads. A full log of the board's own calibration runs (200
// entries, each with the run's state as its snapshot) exports to about 0.4 MB. The values
// read from a document can take some 35 times its size (an array of empty objects as a
// snapshot), so six imports at once stay within about 200 MB. A log whose snapshots all come
// near their 256 KiB cap (about 87 MB) cannot be imported whole.
inline constexpr std::uint64_t kMaxImportBytes = 1024 * 1024;

struct CalibrationLogFile {
  std::string format;
  std::uint64_t version = 0;
  double exported_at = 0;
  DeviceIdentity device;
  std::string device_name;
  std::vector<CalibrationLogEntry> entries;

  static JsonRead<CalibrationLogFile> from_json(std::string_view text);
};

// The document's text: indented, keys in their declared order.
std::expected<std::string, std::string> document_text(const CalibrationLogFile& file);

// Letters, digits and "-" kept, every other character one "_", then "_" trimmed from both
// ends; may be empty.
std::string safe_name(std::string_view text);

// "olvex_calibration_log_<core>_<host>.json", leaving out empty parts.
std::string download_name(std::string_view core_id, std::string_view host_name);

// Whether `offered` is already in the log as `held`: same time, texts, changes, identity
// and reset flag.
bool same_entry(const CalibrationLogEntry& offered, const CalibrationLogEntry& held);

// The entries to merge, each ready for the log ("restored_from" cleared, "imported_from"
// filled, "calibrations" recomputed from its changes), or the sentence of the first check
// the document fails: its format and version, the number of entries, a change of a path
// that is no calibration parameter, a time that is no time, a snapshot over the limit.
std::expected<std::vector<CalibrationLogEntry>, std::string> checked_entries(CalibrationLogFile file);

struct ImportCounts {
  std::size_t added = 0;
  std::size_t already_present = 0;
  std::size_t offered = 0;
  std::size_t not_stored = 0;  // entries whose file could not be written
  std::string store_error;     // the last such failure
};

// Appends the entries the log does not hold yet. An entry that trimming drops at once, or
// whose file could not be stored, does not count as added; the latter is counted apart.
ImportCounts merge(CalibrationLog& log, std::vector<CalibrationLogEntry> entries);

// The whole import of a read document: checks, merges under the lock "calibration_log",
// logs, publishes and signals. The counts, or the sentence of the failed check (nothing
// changed then).
std::expected<ImportCounts, std::string> import_document(const Parts& parts, CalibrationLogFile file);

}  // namespace panelhost::calibration_log
