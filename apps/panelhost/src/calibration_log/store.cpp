/*
 * Keeps the calibration log as one JSON file per entry and mirrors it in memory. At start, load
 * reads the directory, works out the next free id, sorts and trims; later, append writes the file
 * first and changes the list in memory only once that has worked. Trimming depends on the entries
 * being sorted oldest first, so both callers sort before it. The functions take no lock
 * themselves, so access to a shared log has to be guarded by the caller.
 */
#include "panelhost/calibration_log/store.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/calibration_log/definitions.hpp"
#include "panelhost/util/durable_file.hpp"

namespace panelhost::calibration_log {

namespace fs = std::filesystem;
namespace lg = kvr_interface::log;

fs::path log_directory() { return kvr_interface::paths::resolve("/mnt/config/ui/calibration_log/"); }

std::string entry_path(std::uint64_t id) {
  // Pads the id with zeros to eight digits, so 42 becomes 00000042.json; a longer id simply gives
  // a longer name.
  return kvr_interface::paths::resolve_str(fmt::format("/mnt/config/ui/calibration_log/{:08}.json", id));
}

JsonRead<CalibrationLogEntry> parse_entry(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return p.read<CalibrationLogEntry>(); });
}

std::expected<std::string, std::string> entry_text(const CalibrationLogEntry& entry) {
  // Parsing and dumping both report bad text by throwing, and the catch turns that into an error
  // value that save_entry can pass on.
  try {
    // The record writer fixes the key order and the number forms; the ordered parse keeps
    // both while the text is indented.
    return nlohmann::ordered_json::parse(to_json_text(entry)).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void sort_entries(std::vector<CalibrationLogEntry>& entries) {
  // Equal timestamps fall back to the id: (9.5, id 12) comes before (10, id 7), which comes before
  // (10, id 9).
  std::stable_sort(entries.begin(), entries.end(), [](const CalibrationLogEntry& a, const CalibrationLogEntry& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.id < b.id;
  });
}

namespace {

// The text after the last dot of a file name; none for a name without one or whose only
// dot leads it.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::expected<std::string, std::string> read_whole(const fs::path& p) {
  auto text = kvr_interface::read_file(p);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

}  // namespace

// Returns the entries in directory order, which is unspecified, so the caller has to sort them. A
// file that cannot be read or parsed is logged and skipped, and the rest still load.
std::vector<CalibrationLogEntry> read_entries() {
  std::vector<CalibrationLogEntry> out;
  std::error_code ec;
  fs::directory_iterator it(log_directory(), ec);
  if (ec) {
    // A missing directory just means that nothing has been saved yet, so it gives an empty log
    // without an error line.
    if (ec != std::errc::no_such_file_or_directory) {
      lg::error("E:Could not read the calibration log directory, starting a new log: {}", {ec.message()});
    }
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      lg::error("E:Could not read a calibration log entry: {}", {ec.message()});
      break;
    }
    const fs::path path = it->path();
    if (extension_of(path.filename().native()) != "json") continue;
    auto text = read_whole(path);
    if (!text) {
      lg::error("E:Skipping unreadable calibration log entry {}: {}", {path.string(), text.error()});
      continue;
    }
    auto entry = parse_entry(*text);
    if (!entry) {
      lg::error("E:Skipping unreadable calibration log entry {}: {}", {path.string(), entry.error().display()});
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

std::expected<void, std::string> save_entry(const CalibrationLogEntry& entry) {
  std::error_code ec;
  fs::create_directories(log_directory(), ec);
  if (ec) {
    lg::error("E:Could not create the calibration log directory: {}", {ec.message()});
    return std::unexpected(ec.message());
  }
  auto text = entry_text(entry);
  if (!text) {
    lg::error("E:Could not serialise a calibration log entry: {}", {text.error()});
    return std::unexpected(text.error());
  }
  const std::string path = entry_path(entry.id);
  // The temporary name ends in .tmp, so read_entries passes over such a file if one is left
  // behind.
  if (auto written = durable_file::replace(path, path + ".tmp", *text); !written) {
    lg::error("E:Could not write calibration log entry {}: {}", {path, written.error()});
    return written;
  }
  return {};
}

}  // namespace panelhost::calibration_log

namespace panelhost {

namespace cl = calibration_log;
namespace fs = std::filesystem;
namespace lg = kvr_interface::log;

CalibrationLog CalibrationLog::load() {
  CalibrationLog log;
  log.entries = cl::read_entries();
  // Runs before trim, so ids that are about to be trimmed count too: files 3 and 8 raise next_id
  // to at least 9.
  for (const auto& e : log.entries) log.next_id = std::max(log.next_id, e.id + 1);
  cl::sort_entries(log.entries);
  log.trim();
  return log;
}

std::expected<std::uint64_t, std::string> CalibrationLog::append(CalibrationLogEntry entry) {
  entry.id = next_id;
  // Only a stored entry takes its id, so no id ever names two entries, in memory or on
  // the card after a restart.
  if (auto saved = cl::save_entry(entry); !saved) return std::unexpected(saved.error());
  ++next_id;
  const std::uint64_t id = entry.id;
  entries.push_back(std::move(entry));
  cl::sort_entries(entries);
  trim();
  return id;
}

// Drops the oldest entries over the limit, in memory and on disk, but spares the newest entry of
// each defined calibration for each device. If two must go and the oldest four are A (spared), B,
// C and D, then B and C are removed. When too few unprotected entries exist, the log stays above
// the limit.
void CalibrationLog::trim() {
  if (entries.size() <= cl::kKeptEntries) return;
  std::set<std::uint64_t> protected_ids;
  for (const auto& def : cl::definitions()) {
    // These pointers refer into entries, which must not be changed until this pass is over.
    std::vector<const DeviceIdentity*> seen;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (std::find(it->calibrations.begin(), it->calibrations.end(), def.key) == it->calibrations.end()) continue;
      if (std::any_of(seen.begin(), seen.end(), [&](const DeviceIdentity* d) { return *d == it->device; })) continue;
      seen.push_back(&it->device);
      protected_ids.insert(it->id);
    }
  }
  std::size_t to_remove = entries.size() - cl::kKeptEntries;
  std::vector<std::uint64_t> removed;
  std::vector<CalibrationLogEntry> kept;
  kept.reserve(entries.size());
  for (auto& e : entries) {
    if (to_remove > 0 && !protected_ids.contains(e.id)) {
      removed.push_back(e.id);
      --to_remove;
    } else {
      kept.push_back(std::move(e));
    }
  }
  entries = std::move(kept);
  for (const auto id : removed) {
    const std::string path = cl::entry_path(id);
    std::error_code ec;
    // A file that is already gone counts as removed. After a real failure the file stays and is
    // read again at the next load.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      lg::error("E:Could not remove calibration log entry {}: {}", {path, ec.message()});
    }
  }
}

}  // namespace panelhost
