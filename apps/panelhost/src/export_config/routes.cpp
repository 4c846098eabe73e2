/*
 * Accepts a complete list of export configurations by POST and puts it in place of the stored one.
 * The body is parsed strictly, validate() checks the list and trims the names, and the handler
 * saves it under the store's lock before it publishes the result and signals the change. The list
 * is taken or refused as a whole: the store is not touched until every configuration has passed,
 * and a failed save puts the old list back.
 */
#include "panelhost/export_config/routes.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "panelhost/core/context.hpp"
#include "panelhost/util/unicode_text.hpp"

namespace panelhost::export_config {

namespace ut = unicode_text;

namespace {

// The limits on text are compared with ut::char_count(), not with the size in bytes, so an
// accented letter counts once. Each limit is itself allowed: 64 characters pass and 65 do not.
constexpr std::size_t kMaxIdChars = 64;
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxColumns = 200;
constexpr std::size_t kMaxKeyChars = 64;
constexpr std::size_t kMaxHeaderChars = 80;
constexpr std::size_t kMaxUnitsChars = 64;
constexpr std::uint32_t kMaxWidth = 200;
constexpr std::size_t kMaxValueChars = 200;
constexpr std::size_t kMaxMetaRows = 200;
constexpr std::size_t kMaxLabelChars = 80;
constexpr std::size_t kMaxCustomHeaderChars = 2000;
constexpr std::size_t kMaxHeaderStartChars = 8;
constexpr std::size_t kMaxDateFormatChars = 32;
constexpr std::size_t kMaxExtensionChars = 10;

bool longer_than(std::string_view s, std::size_t n) { return ut::char_count(s) > n; }

// With the flag set only tab and line feed are let through; a carriage return is still tested like
// other characters.
bool has_control(std::string_view s, bool allow_tab_and_line_feed = false) {
  bool found = false;
  ut::for_each_char(s, [&](char32_t c) {
    if (allow_tab_and_line_feed && (c == U'\t' || c == U'\n')) return;
    if (ut::is_control(c)) found = true;
  });
  return found;
}

bool is_key(std::string_view key) { return !ut::is_blank(key) && !longer_than(key, kMaxKeyChars); }

// The dot is not part of an extension: "csv" passes, ".csv" and "tar.gz" do not. An empty one
// passes too, since all_of is true for no characters.
bool is_extension(std::string_view ext) {
  return !longer_than(ext, kMaxExtensionChars) && std::all_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The first failing rule for one column, or nothing.
std::optional<std::string> check_column(const ExportColumn& col, const std::string& name) {
  // Only the key has to hold something. Empty units, heading and value pass the tests below, and
  // so does a width of 0.
  if (!is_key(col.key)) return fmt::format("{} has a column that is not a column name", name);
  if (longer_than(col.units, kMaxUnitsChars)) return fmt::format("{} has a column measured in nothing there is", name);
  if (longer_than(col.header, kMaxHeaderChars)) {
    return fmt::format("{} heads a column with more than the {} characters a heading can be", name, kMaxHeaderChars);
  }
  if (has_control(col.header) || has_control(col.units)) {
    return fmt::format("{} has a column heading that is not one line", name);
  }
  if (col.width > kMaxWidth) {
    return fmt::format("{} has a column wider than the {} characters one can be", name, kMaxWidth);
  }
  if (longer_than(col.value, kMaxValueChars)) {
    return fmt::format("{} fills a column with more than the {} characters one can hold", name, kMaxValueChars);
  }
  if (has_control(col.value)) return fmt::format("{} has a column value that is not one line", name);
  return std::nullopt;
}

// The same limits as for a column, but the three length tests share one message, as do the three
// for control characters.
std::optional<std::string> check_meta_row(const ExportMetaRow& row, const std::string& name) {
  if (!is_key(row.key)) return fmt::format("{} has a header row that is not one", name);
  if (longer_than(row.label, kMaxLabelChars) || longer_than(row.units, kMaxUnitsChars) ||
      longer_than(row.value, kMaxValueChars)) {
    return fmt::format("{} has a header row that is too long", name);
  }
  if (has_control(row.label) || has_control(row.units) || has_control(row.value)) {
    return fmt::format("{} has a header row that is not one line", name);
  }
  return std::nullopt;
}

// Checks 2 to 15 of one configuration; `earlier` holds the configurations that passed.
std::optional<std::string> check_config(const ExportConfig& c, const std::vector<ExportConfig>& earlier) {
  if (ut::is_blank(c.id)) return std::string("an export configuration has no id");
  // Uses the name as it was sent, because the name itself is only checked further down.
  if (longer_than(c.id, kMaxIdChars)) return fmt::format("the id of {} is too long", c.name);
  // Ids are compared exactly, without trimming, so "a" and "a " are two different ids. The scan
  // covers only the earlier ones, which is enough to catch each pair once.
  if (std::any_of(earlier.begin(), earlier.end(), [&](const ExportConfig& e) { return e.id == c.id; })) {
    return fmt::format("two export configurations share the id {}", c.id);
  }
  // The rules for a name apply to its trimmed form, which is also what validate() stores. 80
  // characters with spaces around them therefore pass.
  const std::string name(ut::trim(c.name));
  if (name.empty()) return std::string("an export configuration has no name");
  if (longer_than(name, kMaxNameChars)) {
    return fmt::format("{} is longer than the {} characters a name can be", name, kMaxNameChars);
  }
  if (has_control(name)) return fmt::format("{} cannot contain line breaks", name);
  // Matched exactly, so "CSV" is refused.
  if (c.format != "csv" && c.format != "tsv" && c.format != "fixed" && c.format != "json") {
    return fmt::format("{} is not an export format", c.format);
  }
  if (c.columns.empty()) return fmt::format("{} has no columns", name);
  if (c.columns.size() > kMaxColumns) return fmt::format("{} has more columns than can be stored", name);
  for (const auto& col : c.columns) {
    if (auto why = check_column(col, name)) return why;
  }
  // An absent list of header rows and an empty one both pass; the difference between them is kept
  // for the writer.
  if (c.metadata) {
    if (c.metadata->size() > kMaxMetaRows) return fmt::format("{} has more header rows than can be stored", name);
    for (const auto& row : *c.metadata) {
      if (auto why = check_meta_row(row, name)) return why;
    }
  }
  if (longer_than(c.custom_header, kMaxCustomHeaderChars)) {
    return fmt::format("{} starts its file with more than the {} characters it can", name, kMaxCustomHeaderChars);
  }
  // This text may run over several lines, so tab and line feed are allowed here and nowhere else.
  if (has_control(c.custom_header, true)) return fmt::format("{} file header has control characters", name);
  if (longer_than(c.header_start, kMaxHeaderStartChars)) {
    return fmt::format("{} starts its headers with more than the {} characters it can", name, kMaxHeaderStartChars);
  }
  if (has_control(c.header_start)) return fmt::format("{} cannot start its headers with a line break", name);
  // Only blankness, length and control characters are tested; the pattern letters are not looked
  // at.
  if (ut::is_blank(c.date_format) || longer_than(c.date_format, kMaxDateFormatChars) || has_control(c.date_format)) {
    return fmt::format("{} is not a way of writing a date", c.date_format);
  }
  if (!is_extension(c.extension)) return fmt::format("{} is not a file extension", c.extension);
  return std::nullopt;
}

}  // namespace

// Stops at the first rule that fails and returns its sentence, so the caller gets either the whole
// list or none of it.
std::expected<std::vector<ExportConfig>, std::string> validate(std::vector<ExportConfig> configs) {
  if (configs.size() > kMaxConfigs) {
    return std::unexpected(
        fmt::format("{} export configurations is more than the {} a unit can store", configs.size(), kMaxConfigs));
  }
  std::vector<ExportConfig> out;
  out.reserve(configs.size());
  for (auto& c : configs) {
    // `out` holds exactly the configurations that passed before this one, which is what the test
    // for a shared id needs. The name is trimmed only after the check.
    if (auto why = check_config(c, out)) return std::unexpected(std::move(*why));
    c.name = std::string(ut::trim(c.name));
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

webserver::Outcome handle_set_export_configs(const Parts& parts, webserver::Request& req) {
  // The typed reader refuses what the framework's parser lets through (a repeated key, a
  // member of the wrong type, a missing one) before anything happens.
  auto body = ExportConfigRequest::from_json(req.text());
  // A body of the wrong shape is refused with status 422 by a throw, while a broken rule or a
  // failed save is answered with a sentence.
  if (!body) throw webserver::Refuse(422, body.error().display());
  auto valid = validate(std::move(body->configs));
  if (!valid) return api::answer_sentence(std::unexpected(valid.error()));
  {
    // The lock is held over both the swap and the save, so another request cannot change the list
    // while it is being written.
    auto store = parts.store.lock_p();
    // save() writes the store's own list, so the new one has to be in place first; the old one is
    // kept in case the save fails.
    auto previous = std::exchange(store->configs, std::move(*valid));
    if (auto saved = store->save(); !saved) {
      // Without this the memory would hold a list that the file does not, and the next start would
      // bring back the older one.
      store->configs = std::move(previous);
      return api::answer_sentence(
          std::unexpected(fmt::format("Could not store the export configurations: {}", saved.error())));
    }
  }
  // Has to come after the block above, since publish() locks the same store. The signal follows
  // once the live state holds the new list.
  publish(parts);
  parts.state_changed.send();
  return api::answer_empty();
}

}  // namespace

// The parts are moved into the handler, so the route keeps what it needs for later requests. A
// body may have up to 262144 bytes.
webserver::Route set_export_configs(Parts parts) {
  // The whole list of configurations: a few dozen of them, each with a few dozen columns.
  constexpr std::uint64_t kLimit = 256 * 1024;
  return api::declare(webserver::Method::Post, "/export_configs", "set_export_configs", webserver::BodyKind::Json,
                      api::with_parts(std::move(parts), handle_set_export_configs))
      .limited_to(kLimit);
}

}  // namespace panelhost::export_config
