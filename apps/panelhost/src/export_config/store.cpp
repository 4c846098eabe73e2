#include "panelhost/export_config/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/live_state/project_state.hpp"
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

constexpr std::array<FieldDesc, 5> kColumnFields{{{"key", FieldKind::Required},
                                                  {"header", FieldKind::Default},
                                                  {"units", FieldKind::Default},
                                                  {"width", FieldKind::Default},
                                                  {"value", FieldKind::Default}}};
constexpr std::array<FieldDesc, 4> kMetaRowFields{{{"key", FieldKind::Required},
                                                   {"label", FieldKind::Default},
                                                   {"units", FieldKind::Default},
                                                   {"value", FieldKind::Default}}};
constexpr std::array<FieldDesc, 13> kConfigFields{{{"id", FieldKind::Required},
                                                   {"name", FieldKind::Required},
                                                   {"format", FieldKind::Default},
                                                   {"columns", FieldKind::Default},
                                                   {"header_titles", FieldKind::Default},
                                                   {"header_metadata", FieldKind::Default},
                                                   {"header_start", FieldKind::Default},
                                                   {"space_after_delimiter", FieldKind::Default},
                                                   {"metadata", FieldKind::Default},
                                                   {"custom_header", FieldKind::Default},
                                                   {"date_format", FieldKind::Default},
                                                   {"extension", FieldKind::Default},
                                                   {"include_deleted", FieldKind::Default}}};
constexpr std::array<FieldDesc, 1> kRequestFields{{{"configs", FieldKind::Required}}};
constexpr std::array<FieldDesc, 2> kStoredFileFields{
    {{"version", FieldKind::Default}, {"configs", FieldKind::Default}}};

// The file form: "version" is read and ignored; each configuration is kept as a JSON value
// and read on its own, so that one broken entry costs only itself.
struct StoredFile {
  std::uint32_t version = 0;
  std::vector<json> configs;
};

StoredFile read_stored_file(JsonPull& p) {
  return read_record<StoredFile>(
      p, "struct StoredFile", kStoredFileFields,
      [](JsonPull& p, std::size_t i, StoredFile& r) {
        if (i == 0) {
          r.version = p.read_u32();
        } else {
          r.configs = p.read<std::vector<json>>();
        }
      },
      keep_fresh_default);
}

json stored_column(const ExportColumn& c) {
  return json{{"key", c.key}, {"header", c.header}, {"units", c.units}, {"width", c.width}, {"value", c.value}};
}

json stored_meta_row(const ExportMetaRow& m) {
  return json{{"key", m.key}, {"label", m.label}, {"units", m.units}, {"value", m.value}};
}

// nlohmann::json keeps object keys sorted, which is the file's order.
json stored_config(const ExportConfig& c) {
  json columns = json::array();
  for (const auto& col : c.columns) columns.push_back(stored_column(col));
  json o = {{"id", c.id},
            {"name", c.name},
            {"format", c.format},
            {"columns", std::move(columns)},
            {"header_titles", c.header_titles},
            {"header_metadata", c.header_metadata},
            {"header_start", c.header_start},
            {"space_after_delimiter", c.space_after_delimiter},
            {"custom_header", c.custom_header},
            {"date_format", c.date_format},
            {"extension", c.extension},
            {"include_deleted", c.include_deleted}};
  if (c.metadata) {
    json rows = json::array();
    for (const auto& m : *c.metadata) rows.push_back(stored_meta_row(m));
    o["metadata"] = std::move(rows);
  }
  return o;
}

// The whole file, or the reason it could not be read (nothing for a missing file).
std::expected<std::optional<std::string>, std::string> read_file(const fs::path& path) {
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

ExportColumn read_json(JsonPull& p, ExportColumn*) {
  return read_record<ExportColumn>(
      p, "struct ExportColumn", kColumnFields,
      [](JsonPull& p, std::size_t i, ExportColumn& r) {
        switch (i) {
          case 0: r.key = p.read_string(); break;
          case 1: r.header = p.read_string(); break;
          case 2: r.units = p.read_string(); break;
          case 3: r.width = p.read_u32(); break;
          case 4: r.value = p.read_string(); break;
        }
      },
      keep_fresh_default);
}

ExportMetaRow read_json(JsonPull& p, ExportMetaRow*) {
  return read_record<ExportMetaRow>(
      p, "struct ExportMetaRow", kMetaRowFields,
      [](JsonPull& p, std::size_t i, ExportMetaRow& r) {
        switch (i) {
          case 0: r.key = p.read_string(); break;
          case 1: r.label = p.read_string(); break;
          case 2: r.units = p.read_string(); break;
          case 3: r.value = p.read_string(); break;
        }
      },
      keep_fresh_default);
}

ExportConfig read_json(JsonPull& p, ExportConfig*) {
  return read_record<ExportConfig>(
      p, "struct ExportConfig", kConfigFields,
      [](JsonPull& p, std::size_t i, ExportConfig& r) {
        switch (i) {
          case 0: r.id = p.read_string(); break;
          case 1: r.name = p.read_string(); break;
          case 2: r.format = p.read_string(); break;
          case 3: r.columns = p.read<std::vector<ExportColumn>>(); break;
          case 4: r.header_titles = p.read_bool(); break;
          case 5: r.header_metadata = p.read_bool(); break;
          case 6: r.header_start = p.read_string(); break;
          case 7: r.space_after_delimiter = p.read_bool(); break;
          case 8: r.metadata = p.read<std::optional<std::vector<ExportMetaRow>>>(); break;
          case 9: r.custom_header = p.read_string(); break;
          case 10: r.date_format = p.read_string(); break;
          case 11: r.extension = p.read_string(); break;
          case 12: r.include_deleted = p.read_bool(); break;
        }
      },
      keep_fresh_default);
}

JsonRead<ExportConfig> ExportConfig::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<ExportConfig*>(nullptr)); });
}

JsonRead<ExportConfigRequest> ExportConfigRequest::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) {
    return read_record<ExportConfigRequest>(
        p, "struct ExportConfigRequest", kRequestFields,
        [](JsonPull& p, std::size_t, ExportConfigRequest& r) { r.configs = p.read<std::vector<ExportConfig>>(); },
        keep_fresh_default);
  });
}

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

void write_json(JsonWriter& w, const ExportConfigState& v) {
  w.begin_object();
  w.field("known", v.known);
  w.field("configs", v.configs);
  w.end_object();
}

// ---------------------------------------------------------------------------------------
// Store

ExportConfigStore ExportConfigStore::load() {
  ExportConfigStore store;
  auto text = read_file(kvr_interface::paths::resolve(kFile));
  if (!text) {
    lg::error("E:Could not read the export configurations, starting with none: {}", {text.error()});
    return store;
  }
  if (!*text) return store;
  auto file = read_json_text(**text, read_stored_file);
  if (!file) {
    lg::error("E:Could not parse the export configurations, starting with none: {}", {file.error().display()});
    return store;
  }
  for (const auto& entry : file->configs) {
    auto config = ExportConfig::from_json(entry.dump());
    if (!config) {
      lg::error("E:Skipping an unreadable export configuration: {}", {config.error().display()});
      continue;
    }
    store.configs.push_back(std::move(*config));
  }
  return store;
}

std::string ExportConfigStore::file_text(const std::vector<ExportConfig>& configs) {
  nlohmann::ordered_json top;
  top["version"] = 1;
  top["configs"] = nlohmann::ordered_json::array();
  for (const auto& c : configs) top["configs"].push_back(nlohmann::ordered_json::parse(stored_config(c).dump()));
  return top.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> ExportConfigStore::save() const {
  std::error_code ec;
  const auto dir = kvr_interface::paths::resolve(kDirectory);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string text = file_text(configs);
  if (text.size() > kMaxFileBytes) {
    return std::unexpected(fmt::format("the export configurations are {} bytes, more than the {} that can be stored",
                                       text.size(), kMaxFileBytes));
  }
  const auto target = kvr_interface::paths::resolve(kFile);
  auto temp = target;
  temp += ".tmp";
  return durable_file::replace(target, temp, text);
}

void publish(const UIState& state) {
  ExportConfigState candidate{.known = true, .configs = {}};
  {
    auto store = state.export_configs.lock_p();
    candidate.configs = store->configs;
  }
  auto live = state.live_data.lock_p();
  if (live->export_configs.get() == candidate) return;
  live->export_configs.set(std::move(candidate));
}

}  // namespace panelhost::export_config
