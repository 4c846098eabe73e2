/*
 * Writes the export configuration state as JSON, member by member. The state's writer hands its
 * list to w.field(), and the configurations, columns and header rows inside it have writers of
 * their own here. The order of the calls is the order of the members in the output.
 */
#include "panelhost/export_config_state.hpp"

namespace panelhost {

void write_json(JsonWriter& w, const ExportColumn& v) {
  w.begin_object();
  w.field("key", v.key);
  w.field("header", v.header);
  w.field("units", v.units);
  w.field("width", v.width);
  w.field("value", v.value);
  w.end_object();
}

void write_json(JsonWriter& w, const ExportMetaRow& v) {
  w.begin_object();
  w.field("key", v.key);
  w.field("label", v.label);
  w.field("units", v.units);
  w.field("value", v.value);
  w.end_object();
}

// Every member is written even when it is empty or false, apart from the header rows.
void write_json(JsonWriter& w, const ExportConfig& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("name", v.name);
  w.field("format", v.format);
  w.field("columns", v.columns);
  w.field("header_titles", v.header_titles);
  w.field("header_metadata", v.header_metadata);
  w.field("header_start", v.header_start);
  w.field("space_after_delimiter", v.space_after_delimiter);
  // An absent list of header rows differs from an empty one and is left out.
  if (v.metadata) w.field("metadata", *v.metadata);
  w.field("custom_header", v.custom_header);
  w.field("date_format", v.date_format);
  w.field("extension", v.extension);
  w.field("include_deleted", v.include_deleted);
  w.end_object();
}

// publish() sets `known` to true, so an empty list together with it means that no configurations
// are stored.
void write_json(JsonWriter& w, const ExportConfigState& v) {
  w.begin_object();
  w.field("known", v.known);
  w.field("configs", v.configs);
  w.end_object();
}

}  // namespace panelhost
