/*
 * Guards changes and station stops against a project being renamed, deleted or swapped while they
 * are under way. The first part compares the project name a client showed with the open path and
 * with the names that project had before it was renamed. The second part holds the stops owed to
 * projects in `stopped`, keyed by station id. A stop, rename or deletion that alters that map
 * rewrites the whole file of kept stops, and take_up_kept_stops merges the file back into the map.
 */
#include "panelhost/core/survey_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/core/record_ledger.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/util/durable_file.hpp"

namespace panelhost {

namespace lg = kvr_interface::log;
using nlohmann::json;

PersistentSurveyState PersistentSurveyState::make() { return PersistentSurveyState{}; }

namespace {

// Whether a client's `shown` names the database `path`: by that path, or by the bare file
// name the project list and the load use, which names a file of the project folder only.
bool names_file(std::string_view shown, std::string_view path) {
  if (shown == path) return true;
  // The temporary database is no file of the project folder, so its name counts only through the
  // exact match above.
  return shown.find('/') == std::string_view::npos && shown != project::kTempDb &&
         project::project_path(shown) == path;
}

}  // namespace

// Old names count only while `renamed_at` equals the present count. Opening another project moves
// the count on, which makes the list stale without anyone clearing it.
bool PersistentSurveyState::renamed_from_shown(std::string_view shown) const {
  return renamed_at == current_db_file.count() &&
         std::ranges::any_of(renamed_from, [&](const std::string& old) { return names_file(shown, old); });
}

// Nothing returned means the change may go ahead; otherwise the text tells the client why it was
// dropped. The present name is tested first, so a project renamed from A to B and back to A
// accepts A, although A is also among its old names.
std::optional<std::string> PersistentSurveyState::changed_from(std::string_view shown) const {
  const std::string& open = current_db_file.get();
  if (names_file(shown, open)) return std::nullopt;
  const std::string open_file = std::filesystem::path(open).filename().string();
  // The change was made for this project under a name it no longer has: made now, it would
  // be made with what the client showed under that name.
  if (renamed_from_shown(shown)) {
    return "The open project was renamed from " + std::filesystem::path(shown).filename().string() + " to " +
           open_file + ", and nothing was stored.";
  }
  const std::string now = open == "<temp>" ? std::string("no project is open now") : open_file + " is open now";
  return "The open project changed while your change waited: " + now + ", and nothing was stored.";
}

// Looser than changed_from: an old name of the project that is still open is accepted, because the
// rename did not put another project in its place.
std::optional<std::string> PersistentSurveyState::station_changed_from(std::string_view shown) const {
  if (renamed_from_shown(shown)) return std::nullopt;
  return changed_from(shown);
}

void PersistentSurveyState::rename_to(std::string path) {
  // A count that moved since the last rename means another project was opened in between, so the
  // gathered names belong to that earlier one. Renames in a row do gather: a to b to c leaves both
  // a and b. Both this test and the push must come before the set, which replaces the path and
  // moves the count.
  if (renamed_at != current_db_file.count()) renamed_from.clear();
  renamed_from.push_back(current_db_file.get());
  current_db_file.set(std::move(path));
  renamed_at = current_db_file.count();
}

// `db_switches` is left out: it counts openings, and read_kept_stops puts kNoOpening in its place.
std::string kept_stops_json(const std::map<Uuid, LoggedStop>& stopped) {
  json stops = json::array();
  for (const auto& [u, stop] : stopped) {
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(stop.at.time_since_epoch()).count();
    stops.push_back({{"uuid", uuid_text(u)}, {"at_us", at}, {"db_file", stop.db_file}, {"deleted", stop.deleted}});
  }
  json out{{"stops", std::move(stops)}};
  // By default dump throws on a string that is not valid UTF-8, which a file name can be.
  // Replacing the bad bytes lets the list be written all the same.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// All or nothing: one malformed entry refuses the whole list. A missing "deleted" reads as false,
// and of two entries for one station the later one stands.
std::expected<std::map<Uuid, LoggedStop>, std::string> read_kept_stops(std::string_view text) {
  // With exceptions off, unreadable text gives a discarded value, which the is_object test then
  // refuses.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("stops") || !j["stops"].is_array()) return std::unexpected("not a list of stops");
  std::map<Uuid, LoggedStop> out;
  for (const auto& e : j["stops"]) {
    if (!e.is_object() || !e.contains("uuid") || !e["uuid"].is_string() || !e.contains("at_us") ||
        !e["at_us"].is_number_integer() || !e.contains("db_file") || !e["db_file"].is_string()) {
      return std::unexpected("a stop without its station, time or project");
    }
    auto u = parse_uuid(e["uuid"].get<std::string>());
    if (!u) return std::unexpected("a stop of an unreadable station id");
    LoggedStop stop;
    stop.at = std::chrono::system_clock::time_point(std::chrono::microseconds(e["at_us"].get<std::int64_t>()));
    stop.db_file = e["db_file"].get<std::string>();
    stop.db_switches = kNoOpening;
    stop.deleted = e.contains("deleted") && e["deleted"] == true;
    out.insert_or_assign(*u, std::move(stop));
  }
  return out;
}

// The command number must match, so a late stop meant for an earlier command cannot end the
// reading that followed it. A second stop changes nothing, and the reading itself stays in place
// until end_reading takes it.
void StationActivity::stop_reading(std::uint32_t command, std::chrono::system_clock::time_point at) {
  if (!reading || reading->command != command || reading->stopped) return;
  // Never before its start, should the wall clock have been set back since.
  reading->stop.at = std::max(at, reading->stop.at);
  reading->stopped = true;
  stopped.insert_or_assign(reading->id, reading->stop);
  keep_stops();
}

// Needs a reading: value() throws without one. If stop_reading came first, its time stands and
// `at` is ignored; otherwise the stop is entered and kept here.
std::pair<Uuid, LoggedStop> StationActivity::end_reading(std::chrono::system_clock::time_point at) {
  Reading ended = std::move(reading.value());
  reading.reset();
  if (!ended.stopped) {
    ended.stop.at = std::max(at, ended.stop.at);
    stopped.insert_or_assign(ended.id, ended.stop);
    keep_stops();
  }
  return {ended.id, std::move(ended.stop)};
}

// `opening` is the count the project was opened under and `renamed` the count after the rename. A
// stop from an earlier opening gets the new path but keeps its own count.
void StationActivity::project_renamed(const std::string& from, const std::string& to, std::uint64_t opening,
                                       std::uint64_t renamed) {
  // Set only for entries of `stopped`, since the file holds those and not the reading under way.
  bool changed = false;
  if (reading && reading->stop.db_file == from) {
    reading->stop.db_file = to;
    if (reading->stop.db_switches == opening) reading->stop.db_switches = renamed;
  }
  for (auto& [u, stop] : stopped) {
    if (stop.db_file != from) continue;
    stop.db_file = to;
    // The rename counts as a change of "current_db_file", but the opening goes on.
    if (stop.db_switches == opening) stop.db_switches = renamed;
    changed = true;
  }
  if (changed) keep_stops();
}

void StationActivity::project_deleted(const std::string& db_file) {
  const auto erased = std::erase_if(stopped, [&](const auto& e) { return e.second.db_file == db_file; });
  if (erased != 0) keep_stops();
}

// Writes the whole map, so after a failed write, which is only logged, the next change writes the
// missed stops too. An empty path turns the keeping off.
void StationActivity::keep_stops() const {
  if (stops_file.empty()) return;
  auto temp = stops_file;
  temp += ".tmp";
  if (auto r = durable_file::replace(stops_file, temp, kept_stops_json(stopped)); !r) {
    lg::warn("W:Could not keep the station stops owed to their projects: {}", {r.error()});
  }
}

// The stops go into `stopped`; what is returned are the older log records found in the same text.
// The two are read independently, so a refused list of stops does not hold back the records.
std::vector<std::pair<std::string, std::string>> StationActivity::take_up_kept_stops() {
  if (stops_file.empty()) return {};
  auto text = kvr_interface::read_file(stops_file);
  if (!text) {
    // A file that does not exist just means nothing was kept, so it gives no warning.
    if (text.error() != std::errc::no_such_file_or_directory)
      lg::warn("W:Could not read the station stops owed to their projects: {}", {text.error().message()});
    return {};
  }
  if (auto kept = read_kept_stops(*text); !kept) {
    lg::warn("W:Could not read the station stops owed to their projects: {}", {kept.error()});
  } else {
    // try_emplace leaves a stop already in the map alone, so one logged in this run wins over the
    // kept one.
    for (auto& [u, stop] : *kept) stopped.try_emplace(u, std::move(stop));
  }
  auto old = old_kept_records(*text);
  if (!old) {
    lg::warn("W:Could not read the log records owed to their projects: {}", {old.error()});
    return {};
  }
  return std::move(*old);
}

}  // namespace panelhost
