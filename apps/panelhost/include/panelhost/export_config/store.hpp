// The operator's data-export configurations: their records, the store that UIState holds
// under the lock "export_configs" (kept in "/mnt/config/ui/export_configs.json") and the
// live value "export_configs" that publish (parts.hpp) fills from it. panelhost validates, stores and
// shows them; the export itself is done elsewhere.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panelhost/util/record_json.hpp"

namespace panelhost::export_config {

std::string default_format();        // "csv"
std::string default_date_format();   // "YYYY/MM/DD"
std::string default_header_start();  // "#"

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
  std::string format = default_format();
  std::vector<ExportColumn> columns;
  bool header_titles = true;
  bool header_metadata = false;
  std::string header_start = default_header_start();
  bool space_after_delimiter = true;
  std::optional<std::vector<ExportMetaRow>> metadata;  // absent differs from empty
  std::string custom_header;
  std::string date_format = default_date_format();
  std::string extension;
  bool include_deleted = false;
  bool operator==(const ExportConfig&) const = default;

  // One configuration from JSON text, by the record rules (object or array form, unknown
  // members ignored, a repeated member refused).
  static JsonRead<ExportConfig> from_json(std::string_view text);
};

// The body of POST "/export_configs".
struct ExportConfigRequest {
  std::vector<ExportConfig> configs;
  static JsonRead<ExportConfigRequest> from_json(std::string_view text);
};

// The live value "export_configs".
struct ExportConfigState {
  bool known = false;
  std::vector<ExportConfig> configs;
  bool operator==(const ExportConfigState&) const = default;
};

class ExportConfigStore {
 public:
  // The stored list, or an empty one with an error line when the file cannot be read;
  // an unreadable configuration is skipped with a line of its own. Never fails.
  static ExportConfigStore load();

  // Writes the list to its file (atomically and durably); the error's text when it could
  // not be stored, the file then unchanged.
  std::expected<void, std::string> save() const;

  // The file text of a list: {"version": 1, "configs": [...]}, pretty, each configuration's
  // keys in alphabetical order.
  static std::string file_text(const std::vector<ExportConfig>& configs);

  std::vector<ExportConfig> configs;
};

// The most bytes the stored file may have.
inline constexpr std::size_t kMaxFileBytes = 262144;

void write_json(JsonWriter& w, const ExportColumn& v);
void write_json(JsonWriter& w, const ExportMetaRow& v);
void write_json(JsonWriter& w, const ExportConfig& v);
void write_json(JsonWriter& w, const ExportConfigState& v);
ExportColumn read_json(JsonPull& p, ExportColumn*);
ExportMetaRow read_json(JsonPull& p, ExportMetaRow*);
ExportConfig read_json(JsonPull& p, ExportConfig*);

}  // namespace panelhost::export_config
