/*
 * Maps the calibration log's records to and from JSON and decides when two of them are equal. One
 * field table per record type drives both its writer and its reader, so a JSON key is tied to its
 * member in a single place. The summary and state types have hand-written writers and no reader
 * here, since CalibrationLog::summarise computes them from the log. Changes and entries compare
 * their JSON members through json_values_equal, and import relies on that to spot changes the log
 * already holds.
 */
#include "panelhost/calibration_log/calibration_log_state.hpp"

#include <array>
#include <tuple>

#include "panelhost/core/record_fields.hpp"

namespace panelhost {

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // nlohmann::json keeps object keys sorted, so walking both in step pairs equal keys whatever
    // order they were inserted in. The loop tests ia alone; the size check above keeps ib from
    // running past its end.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_values_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

bool CalibrationChange::operator==(const CalibrationChange& o) const {
  return path == o.path && label == o.label && unit == o.unit && json_values_equal(old_value, o.old_value) &&
         json_values_equal(new_value, o.new_value);
}

bool CalibrationLogEntry::operator==(const CalibrationLogEntry& o) const {
  return id == o.id && timestamp == o.timestamp && operator_name == o.operator_name && source == o.source &&
         description == o.description && changes == o.changes && json_values_equal(snapshot, o.snapshot) &&
         restored_from == o.restored_from && calibrations == o.calibrations && device == o.device && reset == o.reset &&
         imported_from == o.imported_from;
}

namespace {

using K = FieldKind;

const auto& device_identity_fields() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto f = std::tuple{
      RecordField{"core_id", &DeviceIdentity::core_id},
      RecordField{"chip_id", &DeviceIdentity::chip_id},
  };
  return f;
}

const auto& calibration_change_fields() {
  static const auto f = std::tuple{
      RecordField{"path", &CalibrationChange::path},           RecordField{"label", &CalibrationChange::label},
      RecordField{"unit", &CalibrationChange::unit},           RecordField{"old_value", &CalibrationChange::old_value},
      RecordField{"new_value", &CalibrationChange::new_value},
  };
  return f;
}

// "operator" is a C++ keyword and cannot name a member, so that JSON key maps to operator_name.
const auto& calibration_log_entry_fields() {
  static const auto f = std::tuple{
      RecordField{"id", &CalibrationLogEntry::id},
      RecordField{"timestamp", &CalibrationLogEntry::timestamp},
      RecordField{"operator", &CalibrationLogEntry::operator_name},
      RecordField{"source", &CalibrationLogEntry::source},
      RecordField{"description", &CalibrationLogEntry::description},
      RecordField{"changes", &CalibrationLogEntry::changes},
      RecordField{"snapshot", &CalibrationLogEntry::snapshot, K::Default},
      RecordField{"restored_from", &CalibrationLogEntry::restored_from, K::Default},
      RecordField{"calibrations", &CalibrationLogEntry::calibrations},
      RecordField{"device", &CalibrationLogEntry::device, K::Default},
      RecordField{"reset", &CalibrationLogEntry::reset, K::Default},
      RecordField{"imported_from", &CalibrationLogEntry::imported_from, K::Default},
  };
  return f;
}

}  // namespace

void write_json(JsonWriter& w, const DeviceIdentity& v) { write_record(w, v, device_identity_fields()); }

void write_json(JsonWriter& w, const CalibrationChange& v) { write_record(w, v, calibration_change_fields()); }

void write_json(JsonWriter& w, const CalibrationLogEntry& v) { write_record(w, v, calibration_log_entry_fields()); }

void write_json(JsonWriter& w, const CalibrationSummary& v) {
  w.begin_object();
  w.field("key", v.key);
  w.field("name", v.name);
  w.field("parameters", v.parameters);
  w.field("last_entry", v.last_entry);
  w.field("applied", v.applied);
  w.end_object();
}

void write_json(JsonWriter& w, const CalibrationLogState& v) {
  w.begin_object();
  w.field("entry_count", v.entry_count);
  w.field("calibrations", v.calibrations);
  w.field("device", v.device);
  w.end_object();
}

// The unnamed pointer carries no data: its type selects the overload, since C++ cannot overload on
// the return type.
DeviceIdentity read_json(JsonPull& p, DeviceIdentity*) {
  return read_record(p, "struct DeviceIdentity", device_identity_fields());
}

CalibrationChange read_json(JsonPull& p, CalibrationChange*) {
  return read_record(p, "struct CalibrationChange", calibration_change_fields());
}

CalibrationLogEntry read_json(JsonPull& p, CalibrationLogEntry*) {
  return read_record(p, "struct CalibrationLogEntry", calibration_log_entry_fields());
}

}  // namespace panelhost
