// The calibration history's records as far as the live state shows them: entries, the
// per-calibration summaries (live key "calibration_log_state") and the instrument's
// identity (live key "device_identity"); and the shape of the in-memory log that UIState
// holds under "calibration_log".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "panelhost/record_json.hpp"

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
  bool operator==(const CalibrationChange&) const = default;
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
  bool operator==(const CalibrationLogEntry&) const = default;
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

// The in-memory log: entries oldest first.
struct CalibrationLog {
  std::uint64_t next_id = 1;
  std::vector<CalibrationLogEntry> entries;
};

void write_json(JsonWriter& w, const DeviceIdentity& v);
void write_json(JsonWriter& w, const CalibrationChange& v);
void write_json(JsonWriter& w, const CalibrationLogEntry& v);
void write_json(JsonWriter& w, const CalibrationSummary& v);
void write_json(JsonWriter& w, const CalibrationLogState& v);

}  // namespace panelhost
