// The calibration history's records as far as the live state shows them: entries, the
// per-calibration summaries (live key "calibration_log_state") and the instrument's
// identity (live key "device_identity"); and the shape of the in-memory log that UIState
// holds under "calibration_log".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panelhost/util/record_json.hpp"

namespace panelhost {

struct DeviceIdentity {
  std::string core_id;
  std::string chip_id;
  bool operator==(const DeviceIdentity&) const = default;
};

struct CalibrationChange {
  std::string path;
  std::string label;
  std::string unit;
  nlohmann::json old_value;
  nlohmann::json new_value;
  // Values compared as JSON structures in which an integer never equals a float (1 and 1.0
  // are different values).
  bool operator==(const CalibrationChange& o) const;
};

struct CalibrationLogEntry {
  std::uint64_t id = 0;
  double timestamp = 0;
  std::string operator_name;  // JSON "operator"
  std::string source;
  std::string description;
  std::vector<CalibrationChange> changes;
  nlohmann::json snapshot;  // null when there was none
  std::optional<std::uint64_t> restored_from;
  std::vector<std::string> calibrations;
  DeviceIdentity device;
  bool reset = false;
  std::string imported_from;
  bool operator==(const CalibrationLogEntry& o) const;
};

struct CalibrationSummary {
  std::string key;
  std::string name;
  std::vector<std::string> parameters;
  std::optional<CalibrationLogEntry> last_entry;
  bool applied = false;
  bool operator==(const CalibrationSummary&) const = default;
};

struct CalibrationLogState {
  std::uint64_t entry_count = 0;
  std::vector<CalibrationSummary> calibrations;
  DeviceIdentity device;
  bool operator==(const CalibrationLogState&) const = default;
};

// The in-memory log: entries ordered by (timestamp, id), oldest first. Its operations live
// in the calibration log module and run with the lock "calibration_log" held.
struct CalibrationLog {
  std::uint64_t next_id = 1;
  std::vector<CalibrationLogEntry> entries;

  // The log of the entry files, ordered and trimmed; unreadable files are logged and
  // skipped. Never fails.
  static CalibrationLog load();
  // Numbers the entry, stores its file, inserts it in order and trims; the id given. An
  // entry whose file could not be stored is not taken and uses up no id: the reason then.
  std::expected<std::uint64_t, std::string> append(CalibrationLogEntry entry);
  // Bounds the log, keeping the newest entry of every calibration and instrument.
  void trim();
  // The per-calibration summaries as seen from the instrument `device`.
  CalibrationLogState summarise(const DeviceIdentity& device) const;
};

// JSON values compared structurally, numbers by kind and value: two integers (signed or
// unsigned) or two floats are equal when their values are; an integer never equals a float.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

void write_json(JsonWriter& w, const DeviceIdentity& v);
void write_json(JsonWriter& w, const CalibrationChange& v);
void write_json(JsonWriter& w, const CalibrationLogEntry& v);
void write_json(JsonWriter& w, const CalibrationSummary& v);
void write_json(JsonWriter& w, const CalibrationLogState& v);

// Readers by the record rules: unknown keys ignored, a repeated key, a wrong type or a
// missing required key refused. An entry's "snapshot" and "restored_from" read null when
// absent, its "device" empty texts, "reset" false and "imported_from" "".
DeviceIdentity read_json(JsonPull& p, DeviceIdentity*);
CalibrationChange read_json(JsonPull& p, CalibrationChange*);
CalibrationLogEntry read_json(JsonPull& p, CalibrationLogEntry*);

}  // namespace panelhost
