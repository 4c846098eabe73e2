/*
 * Turns what changed since the last call into a map from key to JSON text. The caller's `sent`
 * holds for each wanted key the tracker count last written out; a value goes out when its
 * tracker's count is higher, and the entry is then raised to that count. get_new_state_dict goes
 * over the raw series and vanished stations first, then the stations, then the table of fixed
 * keys, and adds the time at the end.
 */
#include "panelhost/state_dict.hpp"

#include <chrono>
#include <cstdio>

#include "panelhost/project_state.hpp"

namespace panelhost {
namespace {

constexpr std::string_view kRawStationPrefix = "raw_station_";
constexpr std::string_view kStationPrefix = "station_";

// A fixed key: where its tracker lives and how its value is written.
struct FixedKey {
  std::string_view key;
  bool persistent;  // behind "persistent_survey_state", else "live_data"
  // Writes the value when the tracker's count exceeds `sent`; returns the count.
  std::uint64_t (*check)(const LiveData*, const PersistentSurveyState*, std::uint64_t sent, std::string& json);
};

// Returns the count whether or not it wrote, so the caller can tell from the count alone that
// `json` was filled. With a count of 5, a `sent` of 4 writes the value and a `sent` of 5 leaves
// `json` untouched.
template <typename T>
std::uint64_t emit(const ChangeTracker<T>& t, std::uint64_t sent, std::string& json) {
  if (t.count() > sent) json = to_json_text(t.get());
  return t.count();
}

// Nests the map one level down; an empty map still gives an object with an empty "parameters"
// object inside.
void write_user_parameters(JsonWriter& w, const UserParameters& params) {
  w.begin_object();
  w.key("parameters");
  w.begin_object();
  for (const auto& [path, p] : params) w.field(path, p);
  w.end_object();
  w.end_object();
}

// One name serves as both the key text and the LiveData member, so renaming the member also
// changes the key sent. The lambda captures nothing, which lets it convert to the plain function
// pointer `check`.
#define LIVE_KEY(name)                                                                               \
  FixedKey {                                                                                         \
    #name, false, [](const LiveData* l, const PersistentSurveyState*, std::uint64_t s, std::string& j) { \
      return emit(l->name, s, j);                                                                    \
    }                                                                                                \
  }

const FixedKey kFixedKeys[] = {
    LIVE_KEY(tilt_status),
    LIVE_KEY(battery_state),
    LIVE_KEY(power_state),
    LIVE_KEY(storage_state),
    LIVE_KEY(command_state),
    LIVE_KEY(qa_values),
    FixedKey{"user_parameters", false,
             [](const LiveData* l, const PersistentSurveyState*, std::uint64_t s, std::string& j) {
               if (l->user_parameters.count() > s) {
                 j.clear();
                 JsonWriter w(j);
                 write_user_parameters(w, l->user_parameters.get());
               }
               return l->user_parameters.count();
             }},
    LIVE_KEY(update_status),
    LIVE_KEY(device_identity),
    LIVE_KEY(current_station_timeseries),
    FixedKey{"project_settings", true,
             [](const LiveData*, const PersistentSurveyState* p, std::uint64_t s, std::string& j) {
               return emit(p->project_settings, s, j);
             }},
    FixedKey{"current_db_file", true,
             [](const LiveData*, const PersistentSurveyState* p, std::uint64_t s, std::string& j) {
               return emit(p->current_db_file, s, j);
             }},
    LIVE_KEY(hostname),
    LIVE_KEY(log_status),
    LIVE_KEY(connected_storage),
    LIVE_KEY(tilt_calib_state),
    LIVE_KEY(nl_calib_state),
    LIVE_KEY(phase_calib_state),
    LIVE_KEY(drift_calib_state),
    LIVE_KEY(pressure_calib_state),
    LIVE_KEY(pressure_state),
    LIVE_KEY(uptime_status),
    LIVE_KEY(network_state),
    LIVE_KEY(gps_state),
    LIVE_KEY(project_defaults),
    LIVE_KEY(calibration_log_state),
    LIVE_KEY(export_configs),
    LIVE_KEY(project_list),
    LIVE_KEY(remote_debug_state),
};

#undef LIVE_KEY

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::optional<std::uint64_t> system_time_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would wrap to a huge unsigned number; without a value the caller
  // leaves the time out.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace

StateDict get_new_state_dict(SentCounts& sent, const UIState& state) {
  StateDict out;
  if (sent.empty()) return out;

  // Per-entry pass: series of single stations, and stations that left the map.
  for (auto& [key, count] : sent) {
    if (starts_with(key, kRawStationPrefix)) {
      const auto uuid = parse_uuid(std::string_view(key).substr(kRawStationPrefix.size()));
      if (!uuid) {
        count = 0;
        continue;
      }
      auto live = state.live_data.lock_p();
      const auto& raws = live->raw_stations.get();
      if (auto it = raws.find(*uuid); it != raws.end() && it->second.count() > count) {
        out.values[key] = to_json_text(it->second.get());
        count = it->second.count();
      }
    } else if (starts_with(key, kStationPrefix)) {
      const auto uuid = parse_uuid(std::string_view(key).substr(kStationPrefix.size()));
      auto live = state.live_data.lock_p();
      // "station_list" has this prefix too, but its tail is no UUID, so it is not cleared here.
      // The test for a nonzero count keeps the line from being printed again on later calls.
      if (uuid && !live->stations.get().contains(*uuid) && count != 0) {
        // The station is gone (a new project); a station of that UUID that comes back is
        // then sent in full again.
        std::string line = "Clearing " + uuid_text(*uuid) + " gen\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        count = 0;
      }
    }
  }

  // Station pass.
  if (auto list_it = sent.find("station_list"); list_it != sent.end()) {
    const std::uint64_t list_sent = list_it->second;
    auto live = state.live_data.lock_p();
    const auto& stations = live->stations;
    std::string updated;
    JsonWriter uw(updated);
    uw.begin_object();
    std::size_t n = 0;
    for (const auto& [uuid, tracker] : stations.get()) {
      std::string key = std::string(kStationPrefix) + tracker.get().uuid;
      // A station seen for the first time enters at 0, so a tracker count of 1 or more sends it.
      auto [it, inserted] = sent.try_emplace(std::move(key), 0);
      if (tracker.count() > it->second) {
        uw.field(it->first, tracker.get());
        it->second = tracker.count();
        // Changed stations beyond the limit keep their old counts and so go out on later calls.
        // Landing exactly on the limit sets the flag too, so the next call may find no station
        // left.
        if (++n == kStationsPerMessage) {
          out.more_pending = true;
          break;
        }
      }
    }
    uw.end_object();
    if (n > 0) out.values["updated_stations"] = std::move(updated);
    // `sent` may have grown: look the list entry up again.
    auto& list_count = sent["station_list"];
    // The list names every station in the map, even when the loop above stopped early.
    if (list_sent < stations.count()) {
      std::string ids;
      JsonWriter iw(ids);
      iw.begin_array();
      for (const auto& [uuid, tracker] : stations.get()) iw.string(uuid_text(uuid));
      iw.end_array();
      out.values["station_list"] = std::move(ids);
    }
    list_count = stations.count();
  }

  // Fixed keys, one lock at a time.
  for (const FixedKey& fk : kFixedKeys) {
    auto it = sent.find(fk.key);
    if (it == sent.end()) continue;
    std::string json;
    std::uint64_t count = 0;
    // `check` gets null for the state that is not locked, so the table's `persistent` flag must
    // match the state its lambda reads.
    if (fk.persistent) {
      auto p = state.persistent_survey_state.lock_p();
      count = fk.check(nullptr, &p.get(), it->second, json);
    } else {
      auto l = state.live_data.lock_p();
      count = fk.check(&l.get(), nullptr, it->second, json);
    }
    // The same comparison that made `check` fill `json`, so no empty text is stored for an
    // unchanged key.
    if (count > it->second) {
      out.values[std::string(fk.key)] = std::move(json);
      it->second = count;
    }
  }

  // "time_state" only travels with other changes.
  if (sent.contains("time_state") && !out.values.empty()) {
    if (auto us = system_time_us()) {
      out.values["time_state"] = "{\"system_time\":" + std::to_string(*us) + "}";
    }
  }
  return out;
}

}  // namespace panelhost
