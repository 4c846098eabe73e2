/*
 * Defines how calibration log records compare and how they are turned into JSON and back. The
 * writers and readers are overloads chosen by record type, and the larger records nest the
 * smaller: an entry holds changes and a device identity. Stored entries and served answers share
 * this form, so renaming a key here affects entry files already written. A field of an entry
 * appears in four places that must stay in step: the comparison, the writer, the reader's table
 * and its switch.
 */
#include "panelhost/calibration_log_state.hpp"

#include <array>

namespace panelhost {

// Compares more strictly than the JSON library's own equality, which treats 1 and 1.0 as equal:
// here an integer never equals a float, at any depth, so [1] and [1.0] differ as well. Strings,
// booleans and nulls fall through to the library's comparison at the end.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    // Numbers are handled before the type check because signed and unsigned integers are different
    // JSON types; a 5 held as signed still equals a 5 held as unsigned.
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
    // The two objects can be walked in step because the library keeps keys sorted, so equal key
    // sets line up whatever order they were inserted in.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_values_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

// Values go through json_values_equal, so two changes that differ only in 2 against 2.0 are not
// equal. Label and unit count too, not just the path.
bool CalibrationChange::operator==(const CalibrationChange& o) const {
  return path == o.path && label == o.label && unit == o.unit && json_values_equal(old_value, o.old_value) &&
         json_values_equal(new_value, o.new_value);
}

// Covers all twelve fields, including the id, so the same event stored under two ids compares as
// different. Timestamps are compared exactly, with no tolerance.
bool CalibrationLogEntry::operator==(const CalibrationLogEntry& o) const {
  return id == o.id && timestamp == o.timestamp && operator_name == o.operator_name && source == o.source &&
         description == o.description && changes == o.changes && json_values_equal(snapshot, o.snapshot) &&
         restored_from == o.restored_from && calibrations == o.calibrations && device == o.device &&
         reset == o.reset && imported_from == o.imported_from;
}

void write_json(JsonWriter& w, const DeviceIdentity& v) {
  w.begin_object();
  w.field("core_id", v.core_id);
  w.field("chip_id", v.chip_id);
  w.end_object();
}

void write_json(JsonWriter& w, const CalibrationChange& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field("label", v.label);
  w.field("unit", v.unit);
  w.field("old_value", v.old_value);
  w.field("new_value", v.new_value);
  w.end_object();
}

// Keys come out in the order of these calls, which entry_text preserves in the saved file. The
// member operator_name is written as operator, since that word is reserved in C++ but not in JSON.
void write_json(JsonWriter& w, const CalibrationLogEntry& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("timestamp", v.timestamp);
  w.field("operator", v.operator_name);
  w.field("source", v.source);
  w.field("description", v.description);
  w.field("changes", v.changes);
  w.field("snapshot", v.snapshot);
  w.field("restored_from", v.restored_from);
  w.field("calibrations", v.calibrations);
  w.field("device", v.device);
  w.field("reset", v.reset);
  w.field("imported_from", v.imported_from);
  w.end_object();
}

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

// The unnamed pointer is never used; its type alone selects the overload, as in the other readers
// here.
DeviceIdentity read_json(JsonPull& p, DeviceIdentity*) {
  static constexpr std::array<FieldDesc, 2> kFields{{{"core_id", FieldKind::Required}, {"chip_id", FieldKind::Required}}};
  return read_record<DeviceIdentity>(
      p, "struct DeviceIdentity", kFields,
      [](JsonPull& p, std::size_t i, DeviceIdentity& d) { (i == 0 ? d.core_id : d.chip_id) = p.read_string(); },
      keep_fresh_default);
}

CalibrationChange read_json(JsonPull& p, CalibrationChange*) {
  static constexpr std::array<FieldDesc, 5> kFields{{{"path", FieldKind::Required},
                                                     {"label", FieldKind::Required},
                                                     {"unit", FieldKind::Required},
                                                     {"old_value", FieldKind::Required},
                                                     {"new_value", FieldKind::Required}}};
  return read_record<CalibrationChange>(
      p, "struct CalibrationChange", kFields,
      [](JsonPull& p, std::size_t i, CalibrationChange& c) {
        // Old and new values are read as any JSON, as a parameter need not be a number. Null is
        // accepted here; restore is what later refuses a change whose needed value is null.
        switch (i) {
          case 0: c.path = p.read_string(); break;
          case 1: c.label = p.read_string(); break;
          case 2: c.unit = p.read_string(); break;
          case 3: c.old_value = p.read_any(); break;
          default: c.new_value = p.read_any(); break;
        }
      },
      keep_fresh_default);
}

CalibrationLogEntry read_json(JsonPull& p, CalibrationLogEntry*) {
  // The position in this table is the index the switch below receives, so a new field belongs in
  // both at the same place. The last one, imported_from at 11, is taken by the default branch; a
  // thirteenth without its own case would overwrite it.
  static constexpr std::array<FieldDesc, 12> kFields{{{"id", FieldKind::Required},
                                                      {"timestamp", FieldKind::Required},
                                                      {"operator", FieldKind::Required},
                                                      {"source", FieldKind::Required},
                                                      {"description", FieldKind::Required},
                                                      {"changes", FieldKind::Required},
                                                      {"snapshot", FieldKind::Default},
                                                      {"restored_from", FieldKind::Default},
                                                      {"calibrations", FieldKind::Required},
                                                      {"device", FieldKind::Default},
                                                      {"reset", FieldKind::Default},
                                                      {"imported_from", FieldKind::Default}}};
  return read_record<CalibrationLogEntry>(
      p, "struct CalibrationLogEntry", kFields,
      [](JsonPull& p, std::size_t i, CalibrationLogEntry& e) {
        switch (i) {
          case 0: e.id = p.read_u64(); break;
          case 1: e.timestamp = p.read_f64(); break;
          case 2: e.operator_name = p.read_string(); break;
          case 3: e.source = p.read_string(); break;
          case 4: e.description = p.read_string(); break;
          case 5: e.changes = p.read<std::vector<CalibrationChange>>(); break;
          case 6: e.snapshot = p.read_any(); break;
          case 7: e.restored_from = p.read<std::optional<std::uint64_t>>(); break;
          case 8: e.calibrations = p.read<std::vector<std::string>>(); break;
          case 9: e.device = p.read<DeviceIdentity>(); break;
          case 10: e.reset = p.read_bool(); break;
          default: e.imported_from = p.read_string(); break;
        }
      },
      keep_fresh_default);
}

}  // namespace panelhost
