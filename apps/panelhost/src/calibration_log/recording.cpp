/*
 * Records applied calibration changes as log entries and keeps the published state and the project
 * log in step with them. record filters the changes, builds an entry with labels, snapshot, time
 * and device identity, and appends it under the log's lock. It then releases that lock and calls
 * publish, log_calibrations, the flush and the signal in that order, so a listener woken by the
 * signal finds the new state in place. summarise derives the state per calibration from the
 * entries that fit the current device.
 */
#include "panelhost/calibration_log/recording.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "kvr_interface/params.hpp"
#include "panelhost/calibration_log/definitions.hpp"
#include "panelhost/calibration_log/store.hpp"
#include "panelhost/util/unicode_text.hpp"

namespace panelhost::calibration_log {

namespace lg = kvr_interface::log;
namespace params = kvr_interface::params;

// Works on code points, as a white-space character can take several UTF-8 bytes. The second pass
// also runs forward and moves end past each character it keeps, so inner spaces survive: "  A B"
// followed by a NUL gives start 2, end 5 and "A B". Blank input leaves end equal to start and
// returns an empty string.
std::string trimmed(std::string_view s) {
  const auto drop = [](char32_t c) { return c == 0 || unicode_text::is_white_space(c); };
  std::size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = unicode_text::detail::decode_at(s, start);
    if (!drop(c)) break;
    start += n;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    auto [c, n] = unicode_text::detail::decode_at(s, i);
    i += n;
    if (!drop(c)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

// A parameter that cannot be read leaves its field empty, which identity_matches treats as
// unknown. The serial is padded to at least four digits: 42 becomes "0042", and 12345 stays
// "12345".
DeviceIdentity device_identity(const Parts& parts) {
  DeviceIdentity id;
  auto groups = parts.drtu_parameters.lock_p();
  if (auto serial = params::get_param<std::uint64_t>(*groups, "CHIP_CALIB_PARAMS", "core_serial")) {
    id.core_id = fmt::format("{:04}", *serial);
  }
  if (auto chip = params::get_param<std::string>(*groups, "CHIP_CALIB_PARAMS", "chip_id")) id.chip_id = trimmed(*chip);
  return id;
}

// A path missing from the table gets itself as label and an empty unit. Since no requested path is
// left out, record can use at() on the result without it throwing.
std::map<std::string, std::pair<std::string, std::string>> describe_parameters(const ParameterTable& table,
                                                                               const std::vector<std::string>& paths) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& path : paths) {
    auto it = table.find(path);
    out[path] = it == table.end() ? std::pair{path, std::string()} : std::pair{it->second.description, it->second.unit};
  }
  return out;
}

// An empty field on either side matches anything, so core "0042" without a chip id fits core
// "0042" with one. Two different non-empty values in either field make the identities differ.
bool identity_matches(const DeviceIdentity& entry, const DeviceIdentity& current) {
  const auto same = [](const std::string& a, const std::string& b) { return a == b || a.empty() || b.empty(); };
  return same(entry.core_id, current.core_id) && same(entry.chip_id, current.chip_id);
}

// Walks the definitions rather than the changes, so the keys come out in table order and without
// repeats: changes to bias and then tilt_max_x give "tilt", "bias".
std::vector<std::string> calibrations_of(const std::vector<CalibrationChange>& changes) {
  std::vector<std::string> keys;
  for (const auto& def : definitions()) {
    const bool touched = std::any_of(changes.begin(), changes.end(), [&](const CalibrationChange& c) {
      return std::any_of(def.parameters.begin(), def.parameters.end(),
                         [&](const CalibrationParam& p) { return p.path == c.path; });
    });
    if (touched) keys.emplace_back(def.key);
  }
  return keys;
}

// No snapshot becomes JSON null. One of exactly kMaxSnapshotBytes is still kept; a larger one is
// replaced by a small object with its size and a note, so the entry itself is still recorded.
nlohmann::json stored_snapshot(const std::optional<nlohmann::json>& snapshot) {
  if (!snapshot) return nullptr;
  std::size_t bytes = 0;
  try {
    bytes = snapshot->dump().size();
  } catch (const nlohmann::json::exception&) {
    return *snapshot;  // cannot be measured: kept as given
  }
  if (bytes <= kMaxSnapshotBytes) return *snapshot;
  lg::warn("W:Calibration snapshot of {} bytes discarded", {static_cast<unsigned long long>(bytes)});
  nlohmann::json note = nlohmann::json::object();
  note["bytes"] = bytes;
  note["note"] = kSnapshotTooLarge;
  return note;
}

double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0 rather than a negative time, which checked_entries would
  // refuse on import.
  return ns < 0 ? 0.0 : static_cast<double>(ns) / 1e9;
}

namespace {

// Returns a copy, so the caller can format and write it after the log is unlocked.
CalibrationLogState summarise_now(const Parts& parts, const DeviceIdentity& device) {
  auto log = parts.log.lock_p();
  return log->summarise(device);
}

}  // namespace

std::optional<std::uint64_t> record(const Parts& parts, const std::vector<AppliedChange>& changes,
                                    RecordInputs inputs) {
  // The pointers refer into the caller's changes, which outlive this call. When none is a
  // calibration parameter, the function returns before it takes a lock or signals anything.
  std::vector<const AppliedChange*> kept;
  for (const auto& c : changes) {
    if (is_calibration_parameter(c.key)) kept.push_back(&c);
  }
  if (kept.empty()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto* c : kept) paths.push_back(c->key);
  std::map<std::string, std::pair<std::string, std::string>> described;
  {
    // This lock ends before the log is locked below, which keeps to the order publish describes:
    // the log is not taken while the live data is held.
    auto live = parts.live.lock_p();
    described = describe_parameters(live->user_parameters.get(), paths);
  }
  CalibrationLogEntry entry;
  for (const auto* c : kept) {
    const auto& [label, unit] = described.at(c->key);
    entry.changes.push_back(CalibrationChange{c->key, label, unit, c->old_value, c->new_value});
  }
  entry.calibrations = calibrations_of(entry.changes);
  entry.snapshot = stored_snapshot(inputs.snapshot);
  entry.timestamp = now_seconds();
  entry.source = inputs.source.empty() ? std::string("manual") : std::move(inputs.source);
  entry.operator_name = std::move(inputs.operator_name);
  entry.description = std::move(inputs.description);
  entry.restored_from = inputs.restored_from;
  entry.reset = inputs.reset;
  entry.device = device_identity(parts);
  // Copied now because the entry is moved into the log below, while log_calibrations still needs
  // the keys.
  const auto touched = entry.calibrations;
  std::expected<std::uint64_t, std::string> id;
  {
    auto log = parts.log.lock_p();
    id = log->append(std::move(entry));
  }
  if (!id) return std::nullopt;  // logged by the store
  publish(parts);
  log_calibrations(parts, touched);
  parts.flush_project_log();
  parts.state_changed.send();
  return *id;
}

void record_manual_change(const Parts& parts, const std::vector<AppliedChange>& changes, const ChangeRecord& record) {
  // The namespace is spelled out because the parameter named record hides the function. The
  // returned id is dropped, so the caller does not learn whether an entry was stored.
  calibration_log::record(parts, changes,
                          {.snapshot = record.snapshot,
                           .restored_from = std::nullopt,
                           .operator_name = record.operator_name,
                           .source = record.source,
                           .description = record.description,
                           .reset = false});
}

void publish(const Parts& parts) {
  // The log stays locked from reading the identity to the store, so publishes run one after
  // the other: one that read an older log or identity can no longer store it over what a
  // later one stored. The order is "calibration_log", then "drtu_parameters" or
  // "live_data"; nothing takes the log while holding either.
  auto log = parts.log.lock_p();
  const DeviceIdentity device = device_identity(parts);
  CalibrationLogState summary = log->summarise(device);
  // Both values are set under one hold of this lock, so a reader that takes it sees a summary and
  // an identity that belong together. Equal values are not set again.
  auto live = parts.live.lock_p();
  if (live->calibration_log_state.get() != summary) live->calibration_log_state.set(std::move(summary));
  if (live->device_identity.get() != device) live->device_identity.set(device);
}

// dump without an indent escapes line breaks inside strings, so the result stays on one line. A
// calibration without a matching entry gets "entry": null. Text that is not valid UTF-8 makes the
// JSON library throw, which log_calibrations catches.
std::string calibration_line(const CalibrationSummary& summary, const DeviceIdentity& device) {
  // nlohmann::json keeps its keys sorted, at every depth.
  nlohmann::json line = nlohmann::json::object();
  line["applied"] = summary.applied;
  line["calibration"] = summary.key;
  line["device"] = nlohmann::json::parse(to_json_text(device));
  line["entry"] = summary.last_entry ? nlohmann::json::parse(to_json_text(*summary.last_entry)) : nlohmann::json();
  line["name"] = summary.name;
  line["parameters"] = summary.parameters;
  return line.dump();
}

// Without keys, all calibrations are written; an empty list writes none. A calibration that cannot
// be turned into text is reported and skipped, and the rest still follow.
void log_calibrations(const Parts& parts, const std::optional<std::vector<std::string>>& keys) {
  const DeviceIdentity device = device_identity(parts);
  const CalibrationLogState summary = summarise_now(parts, device);
  for (const auto& s : summary.calibrations) {
    if (keys && std::find(keys->begin(), keys->end(), s.key) == keys->end()) continue;
    std::string text;
    try {
      text = calibration_line(s, device);
    } catch (const nlohmann::json::exception& e) {
      lg::error("E:Could not write the {} calibration into the project log: {}", {s.key, std::string(e.what())});
      continue;
    }
    lg::info("I:Calibration state: {}: {}", {s.key, text});
  }
}

}  // namespace panelhost::calibration_log

namespace panelhost {

// Yields one summary per definition, even for an empty log. entry_count covers the entire log,
// including entries from other devices that the search below passes over.
CalibrationLogState CalibrationLog::summarise(const DeviceIdentity& device) const {
  CalibrationLogState state;
  state.entry_count = entries.size();
  state.device = device;
  for (const auto& def : calibration_log::definitions()) {
    CalibrationSummary s;
    s.key = def.key;
    s.name = def.label;
    for (const auto& p : def.parameters) s.parameters.emplace_back(p.path);
    // Searches from the back and stops at the first fit. With a bias entry from core "0042"
    // followed by one from "0043", a device "0042" skips the second and gets the first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (std::find(it->calibrations.begin(), it->calibrations.end(), def.key) == it->calibrations.end()) continue;
      if (!calibration_log::identity_matches(it->device, device)) continue;
      s.last_entry = *it;
      break;
    }
    // False both when no entry fits and when the one found is a reset; an older entry behind a
    // reset is not considered.
    s.applied = s.last_entry && !s.last_entry->reset;
    state.calibrations.push_back(std::move(s));
  }
  return state;
}

}  // namespace panelhost
