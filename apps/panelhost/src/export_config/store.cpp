/*
 * Turns export configurations into JSON and back, and keeps them in one file. A table of fields
 * for each record type drives both reading and writing, so a new member is added in one place
 * here. load() is forgiving: it starts with an empty list if the file cannot be used and skips
 * single entries that cannot be read. save() writes the whole list to a temporary file that then
 * replaces the old one. Requests are read with the same record tables but are refused as a whole
 * on an error.
 */
#include "panelhost/export_config/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/core/record_fields.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/durable_file.hpp"

namespace panelhost::export_config {

namespace fs = std::filesystem;
namespace lg = kvr_interface::log;
using nlohmann::json;

std::string default_format() { return "csv"; }
std::string default_date_format() { return "YYYY/MM/DD"; }
std::string default_header_start() { return "#"; }

namespace {

constexpr std::string_view kDirectory = "/mnt/config/ui";
constexpr std::string_view kFile = "/mnt/config/ui/export_configs.json";

using K = FieldKind;

// The file form: "version" is read and ignored; each configuration is kept as a JSON value
// and read on its own, so that one broken entry costs only itself.
struct StoredFile {
  std::uint32_t version = 0;
  std::vector<json> configs;
};

// A field marked K::Default may be absent; one without the mark, such as the key here, must be
// present or the read fails.
const auto& column_fields() {
  static const auto f = std::tuple{
      RecordField{"key", &ExportColumn::key},
      RecordField{"header", &ExportColumn::header, K::Default},
      RecordField{"units", &ExportColumn::units, K::Default},
      RecordField{"width", &ExportColumn::width, K::Default},
      RecordField{"value", &ExportColumn::value, K::Default},
  };
  return f;
}

const auto& meta_row_fields() {
  static const auto f = std::tuple{
      RecordField{"key", &ExportMetaRow::key},
      RecordField{"label", &ExportMetaRow::label, K::Default},
      RecordField{"units", &ExportMetaRow::units, K::Default},
      RecordField{"value", &ExportMetaRow::value, K::Default},
  };
  return f;
}

// Absent members keep the fresh record's defaults ("csv", "#", ...).
const auto& config_fields() {
  // Only id and name are required, so a stored entry with just these two can still be read and
  // gets defaults for the rest.
  static const auto f = std::tuple{
      RecordField{"id", &ExportConfig::id},
      RecordField{"name", &ExportConfig::name},
      RecordField{"format", &ExportConfig::format, K::Default},
      RecordField{"columns", &ExportConfig::columns, K::Default},
      RecordField{"header_titles", &ExportConfig::header_titles, K::Default},
      RecordField{"header_metadata", &ExportConfig::header_metadata, K::Default},
      RecordField{"header_start", &ExportConfig::header_start, K::Default},
      RecordField{"space_after_delimiter", &ExportConfig::space_after_delimiter, K::Default},
      // An absent list of header rows differs from an empty one and is left out.
      RecordField{"metadata", &ExportConfig::metadata, K::Default, WhenNone::Omit},
      RecordField{"custom_header", &ExportConfig::custom_header, K::Default},
      RecordField{"date_format", &ExportConfig::date_format, K::Default},
      RecordField{"extension", &ExportConfig::extension, K::Default},
      RecordField{"include_deleted", &ExportConfig::include_deleted, K::Default},
  };
  return f;
}

const auto& request_fields() {
  // Not marked K::Default, unlike the same member in the stored file: a request of {} is refused,
  // while a file of {} loads as an empty list.
  static const auto f = std::tuple{RecordField{"configs", &ExportConfigRequest::configs}};
  return f;
}

const auto& stored_file_fields() {
  static const auto f = std::tuple{
      RecordField{"version", &StoredFile::version, K::Default},
      RecordField{"configs", &StoredFile::configs, K::Default},
  };
  return f;
}

StoredFile read_stored_file(JsonPull& p) { return read_record(p, "struct StoredFile", stored_file_fields()); }

// The whole file, or the reason it could not be read (nothing for a missing file).
std::expected<std::optional<std::string>, std::string> read_file(const fs::path& path) {
  // Three results: the text, an empty optional for a missing file, and an error for the rest.
  // load() needs the difference, because a unit that has not saved anything yet is no failure to
  // log.
  auto text = kvr_interface::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(durable_file::errno_text(text.error().value()));
  }
  if (!debug_text::valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>{std::move(*text)};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

ExportColumn read_json(JsonPull& p, ExportColumn*) { return read_record(p, "struct ExportColumn", column_fields()); }

// The unnamed pointer is not read; its type only picks the overload for the record wanted, since a
// return type cannot do so.
ExportMetaRow read_json(JsonPull& p, ExportMetaRow*) {
  return read_record(p, "struct ExportMetaRow", meta_row_fields());
}

ExportConfig read_json(JsonPull& p, ExportConfig*) { return read_record(p, "struct ExportConfig", config_fields()); }

JsonRead<ExportConfig> ExportConfig::from_json(std::string_view text) {
  // Passes a null pointer of the right type just to choose the ExportConfig reader.
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<ExportConfig*>(nullptr)); });
}

JsonRead<ExportConfigRequest> ExportConfigRequest::from_json(std::string_view text) {
  return read_json_text(text,
                        [](JsonPull& p) { return read_record(p, "struct ExportConfigRequest", request_fields()); });
}

void write_json(JsonWriter& w, const ExportColumn& v) { write_record(w, v, column_fields()); }

void write_json(JsonWriter& w, const ExportMetaRow& v) { write_record(w, v, meta_row_fields()); }

void write_json(JsonWriter& w, const ExportConfig& v) { write_record(w, v, config_fields()); }

// Written by hand, as there is no field table for the state; the configurations inside go through
// the overloads above.
void write_json(JsonWriter& w, const ExportConfigState& v) {
  w.begin_object();
  w.field("known", v.known);
  w.field("configs", v.configs);
  w.end_object();
}

// ---------------------------------------------------------------------------------------
// Store

ExportConfigStore ExportConfigStore::load() {
  // Each early return below hands back this empty store, so loading always gives something usable.
  ExportConfigStore store;
  auto text = read_file(kvr_interface::paths::resolve(kFile));
  if (!text) {
    lg::error("E:Could not read the export configurations, starting with none: {}", {text.error()});
    return store;
  }
  // The outer value says the read went well, the inner one is empty for a missing file: nothing to
  // load and nothing to log.
  if (!*text) return store;
  auto file = read_json_text(**text, read_stored_file);
  if (!file) {
    lg::error("E:Could not parse the export configurations, starting with none: {}", {file.error().display()});
    return store;
  }
  for (const auto& entry : file->configs) {
    // The entry is turned back into text so that it goes through the same typed reader as a lone
    // configuration. If the second of three entries has no id, the first and third are still
    // loaded, in their order.
    auto config = ExportConfig::from_json(entry.dump());
    if (!config) {
      lg::error("E:Skipping an unreadable export configuration: {}", {config.error().display()});
      continue;
    }
    store.configs.push_back(std::move(*config));
  }
  return store;
}

// Shapes the text of the whole file without touching the disk. An ordered object is used at the
// top so that "version" stays before "configs"; sorted keys would turn them round.
std::string ExportConfigStore::file_text(const std::vector<ExportConfig>& configs) {
  nlohmann::ordered_json top;
  top["version"] = 1;
  top["configs"] = nlohmann::ordered_json::array();
  // Each configuration's members in the order of nlohmann::json's sorted keys, the file's order.
  for (const auto& c : configs) {
    // Parsing into plain json sorts the members by name, and parsing that dump into ordered_json
    // keeps the sorted order. "columns" thus comes before "id", though config_fields() lists "id"
    // first.
    top["configs"].push_back(nlohmann::ordered_json::parse(json::parse(to_json_text(c)).dump()));
  }
  return top.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes the list the store holds at this moment, so a caller changes `configs` first and puts the
// old list back if this returns an error.
std::expected<void, std::string> ExportConfigStore::save() const {
  std::error_code ec;
  const auto dir = kvr_interface::paths::resolve(kDirectory);
  // A directory that already exists is no error here, so this can run on each save.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string text = file_text(configs);
  // Tested before any file is written, so a list that is too big leaves the stored file as it was.
  // Exactly kMaxFileBytes is still allowed.
  if (text.size() > kMaxFileBytes) {
    return std::unexpected(fmt::format("the export configurations are {} bytes, more than the {} that can be stored",
                                       text.size(), kMaxFileBytes));
  }
  const auto target = kvr_interface::paths::resolve(kFile);
  // The temporary file lies beside the target, "export_configs.json.tmp", and so on the same file
  // system, which a rename between the two needs.
  auto temp = target;
  temp += ".tmp";
  return durable_file::replace(target, temp, text);
}

}  // namespace panelhost::export_config
