/*
 * Turns a calibration log into an indented JSON document and brings such a document back into the
 * log of this device. An import first runs through checked_entries, which refuses the whole file
 * on the first bad entry, before the log is locked or changed. merge then appends the entries that
 * same_entry does not find in the log, and import_document publishes the new state and signals it.
 * The same field table serves reading and writing of the file.
 */
#include "panelhost/calibration_log/exchange.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "panelhost/calibration_log/definitions.hpp"
#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/calibration_log/store.hpp"
#include "panelhost/core/record_fields.hpp"
#include "panelhost/util/safe_name.hpp"

namespace panelhost::calibration_log {

namespace lg = kvr_interface::log;

namespace {

const auto& file_fields() {
  static const auto f = std::tuple{
      RecordField{"format", &CalibrationLogFile::format},
      RecordField{"version", &CalibrationLogFile::version},
      RecordField{"exported_at", &CalibrationLogFile::exported_at, FieldKind::Default},
      RecordField{"device", &CalibrationLogFile::device, FieldKind::Default},
      RecordField{"device_name", &CalibrationLogFile::device_name, FieldKind::Default},
      RecordField{"entries", &CalibrationLogFile::entries},
  };
  return f;
}

}  // namespace

JsonRead<CalibrationLogFile> CalibrationLogFile::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_record(p, "struct CalibrationLogFile", file_fields()); });
}

// Writes compact text first, then parses it again to indent it. Text the parser rejects, such as a
// string that is not valid UTF-8, comes back as the error instead of an exception.
std::expected<std::string, std::string> document_text(const CalibrationLogFile& file) {
  std::string compact;
  JsonWriter w(compact);
  write_record(w, file, file_fields());
  try {
    // The ordered parse keeps the declared key order and the number forms while indenting.
    return nlohmann::ordered_json::parse(compact).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string safe_name(std::string_view text) {
  if (text.empty()) return {};
  // The error log's character rule, without its stand-in word for an empty name.
  const std::string word = panelhost::safe_name(text);
  const auto first = word.find_first_not_of('_');
  if (first == std::string::npos) return {};
  // Strips underscores at both ends and keeps inner ones: for "__ab_c_", first is 2 and the last
  // kept index is 5, so 4 characters remain, "ab_c". A word of underscores alone has already
  // returned empty.
  return word.substr(first, word.find_last_not_of('_') - first + 1);
}

// Empty parts leave no stray underscore: parts that clean to "0042" and "rig" add "_0042_rig"
// before the extension, "0042" alone adds "_0042", and two empty ones give the bare name.
std::string download_name(std::string_view core_id, std::string_view host_name) {
  std::string parts;
  for (const auto& part : {safe_name(core_id), safe_name(host_name)}) {
    if (part.empty()) continue;
    parts += "_" + part;
  }
  return parts.empty() ? std::string("olvex_calibration_log.json") : "olvex_calibration_log" + parts + ".json";
}

// The id, restored_from, calibrations and imported_from are left out because import or append sets
// them anew, so comparing them would make a re-imported entry look new. The snapshot is not
// compared either: entries that differ in nothing else count as the same.
bool same_entry(const CalibrationLogEntry& a, const CalibrationLogEntry& b) {
  // Cheapest first: the time, the texts, the changes, then identity and flag.
  return a.timestamp == b.timestamp && a.operator_name == b.operator_name && a.source == b.source &&
         a.description == b.description && a.changes == b.changes && a.device == b.device && a.reset == b.reset;
}

std::expected<std::vector<CalibrationLogEntry>, std::string> checked_entries(CalibrationLogFile file) {
  if (file.format != kFormat) {
    return std::unexpected("That is not a calibration log file: it says it is a \"" + file.format + "\"");
  }
  if (file.version > kVersion) {
    return std::unexpected(fmt::format("That log was written in format version {}, and this device reads up to {}",
                                       file.version, kVersion));
  }
  if (file.entries.size() > kMaxImportEntries) {
    return std::unexpected(fmt::format("That log holds {} entries, more than the {} a calibration log can hold",
                                       file.entries.size(), kMaxImportEntries));
  }
  // Falls back to the core id when the file names no device; with both empty, imported_from can
  // stay empty too.
  const std::string source_label = !file.device_name.empty() ? file.device_name : file.device.core_id;
  for (std::size_t i = 0; i < file.entries.size(); ++i) {
    auto& e = file.entries[i];
    const std::size_t n = i + 1;
    // isfinite is needed besides the sign test, since NaN < 0 is false and would pass.
    if (!std::isfinite(e.timestamp) || e.timestamp < 0) {
      return std::unexpected(fmt::format("Entry {} of that log has no usable time", n));
    }
    for (const auto& c : e.changes) {
      if (!is_calibration_parameter(c.path)) {
        return std::unexpected(
            fmt::format("Entry {} of that log changes {}, which is not a calibration parameter", n, c.path));
      }
    }
    if (!e.snapshot.is_null()) {
      std::size_t bytes = 0;
      try {
        // dump throws on strings that are not valid UTF-8. The size counted is that of the compact
        // text, the same measure stored_snapshot uses.
        bytes = e.snapshot.dump().size();
      } catch (const nlohmann::json::exception&) {
        return std::unexpected(fmt::format("Entry {} of that log holds calibration data that cannot be stored", n));
      }
      if (bytes > kMaxSnapshotBytes) {
        return std::unexpected(
            fmt::format("Entry {} of that log holds {} bytes of calibration data, more than the {} an entry can keep",
                        n, bytes, kMaxSnapshotBytes));
      }
    }
    // The list in the file is not relied on; it is derived again from the changes. These
    // assignments come before entry_text so that the check sees the entry with its new values.
    e.calibrations = calibrations_of(e.changes);
    e.restored_from.reset();
    // An origin already present is kept, so a log passed on through several devices still names
    // the first one recorded.
    if (e.imported_from.empty()) e.imported_from = source_label;
    // Refused here rather than half-way through the merge.
    if (auto text = entry_text(e); !text) {
      return std::unexpected(fmt::format("Entry {} of that log cannot be stored: {}", n, text.error()));
    }
  }
  // A member of a parameter is not moved implicitly, so without std::move the whole vector would
  // be copied.
  return std::move(file.entries);
}

ImportCounts merge(CalibrationLog& log, std::vector<CalibrationLogEntry> entries) {
  ImportCounts counts;
  counts.offered = entries.size();
  for (auto& e : entries) {
    // Searches the log as it stands now, including entries appended earlier in this loop, so a
    // repeat inside the imported file is skipped as well.
    const bool present = std::any_of(log.entries.begin(), log.entries.end(),
                                     [&](const CalibrationLogEntry& held) { return same_entry(e, held); });
    if (present) continue;
    auto id = log.append(std::move(e));
    if (!id) {
      ++counts.not_stored;
      // A failed append does not stop the merge; with several failures, the text of the last one
      // remains.
      counts.store_error = id.error();
      continue;
    }
    // An entry older than all a full log keeps is trimmed away again at once.
    const bool kept = std::any_of(log.entries.begin(), log.entries.end(),
                                  [&](const CalibrationLogEntry& held) { return held.id == *id; });
    if (kept) ++counts.added;
  }
  counts.already_present = counts.offered - counts.added;
  return counts;
}

std::expected<ImportCounts, std::string> import_document(const Parts& parts, CalibrationLogFile file) {
  auto entries = checked_entries(std::move(file));
  if (!entries) return std::unexpected(entries.error());
  ImportCounts counts;
  {
    // The lock covers the merge alone and ends with this block, because publish below locks the
    // log itself.
    auto log = parts.log.lock_p();
    counts = merge(*log, std::move(*entries));
  }
  lg::info("I:Imported calibration log entries: {}", {fmt::format("{} of {} offered", counts.added, counts.offered)});
  publish(parts);
  parts.state_changed.send();
  return counts;
}

}  // namespace panelhost::calibration_log
