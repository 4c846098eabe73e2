#include "panelhost/calibration_log_state.hpp"

namespace panelhost {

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

}  // namespace panelhost
