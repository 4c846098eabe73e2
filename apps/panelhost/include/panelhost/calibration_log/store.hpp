// The calibration log's entry files: one pretty JSON file per entry in
// "/mnt/config/ui/calibration_log/", named by the entry's id, each replaced atomically and
// durably. The in-memory log (CalibrationLog, shared under the lock "calibration_log")
// is loaded from them once, at start-up, and appended to and trimmed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "panelhost/calibration_log/calibration_log_state.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost::calibration_log {

// The log keeps this many entries, plus the newest of every calibration and instrument.
inline constexpr std::size_t kKeptEntries = 200;

// "/mnt/config/ui/calibration_log/" on the board.
std::filesystem::path log_directory();

// The entry's file: its id in decimal, zero-padded to eight digits, then ".json".
std::string entry_path(std::uint64_t id);

// One entry from its JSON text, by the record rules.
JsonRead<CalibrationLogEntry> parse_entry(std::string_view text);

// The file text of an entry: pretty, two-space indentation, keys in their declared order,
// no line end at the end. Fails (with the writer's reason) on text that is not UTF-8.
std::expected<std::string, std::string> entry_text(const CalibrationLogEntry& entry);

// The log's order: by timestamp, then id; stable.
void sort_entries(std::vector<CalibrationLogEntry>& entries);

// The readable entries of the directory, in listing order; every file that cannot be read
// is logged and passed over.
std::vector<CalibrationLogEntry> read_entries();

// Writes the entry's file (temporary sibling, synced, renamed, directory synced).
std::expected<void, std::string> save_entry(const CalibrationLogEntry& entry);

}  // namespace panelhost::calibration_log
