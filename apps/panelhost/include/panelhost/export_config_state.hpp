// The data-export configurations as the live state shows them (live key
// "export_configs"), and the shape of the store that UIState holds under the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panelhost/record_json.hpp"

namespace panelhost {

struct ExportColumn {
  std::string key;
  std::string header;
  std::string units;
  std::uint32_t width = 0;
  std::string value;
  bool operator==(const ExportColumn&) const = default;
};

struct ExportMetaRow {
  std::string key;
  std::string label;
  std::string units;
  std::string value;
  bool operator==(const ExportMetaRow&) const = default;
};

struct ExportConfig {
  std::string id;
  std::string name;
  std::string format = "csv";
  std::vector<ExportColumn> columns;
  bool header_titles = true;
  bool header_metadata = false;
  std::string header_start = "#";
  bool space_after_delimiter = true;
  std::optional<std::vector<ExportMetaRow>> metadata;  // absent is left out when written
  std::string custom_header;
  std::string date_format = "YYYY/MM/DD";
  std::string extension;
  bool include_deleted = false;
  bool operator==(const ExportConfig&) const = default;
};

struct ExportConfigState {
  bool known = false;
  std::vector<ExportConfig> configs;
  bool operator==(const ExportConfigState&) const = default;
};

struct ExportConfigStore {
  std::vector<ExportConfig> configs;
};

void write_json(JsonWriter& w, const ExportColumn& v);
void write_json(JsonWriter& w, const ExportMetaRow& v);
void write_json(JsonWriter& w, const ExportConfig& v);
void write_json(JsonWriter& w, const ExportConfigState& v);

}  // namespace panelhost
