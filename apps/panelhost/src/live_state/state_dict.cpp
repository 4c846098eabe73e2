#include "panelhost/live_state/state_dict.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "panelhost/live_state/project_state.hpp"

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

template <typename T>
std::uint64_t emit(const ChangeTracker<T>& t, std::uint64_t sent, std::string& json) {
  if (t.count() > sent) json = to_json_text(t.get());
  return t.count();
}

void write_user_parameters(JsonWriter& w, const UserParameters& params) {
  w.begin_object();
  w.key("parameters");
  w.begin_object();
  for (const auto& [path, p] : params) w.field(path, p);
  w.end_object();
  w.end_object();
}

#define LIVE_KEY(name)                                                       \
  FixedKey {                                                                 \
#name, false,                                                            \
        [](const LiveData* l, const PersistentSurveyState*, std::uint64_t s, \
           std::string& j) { return emit(l->name, s, j); }                   \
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
    FixedKey{"current_station_timeseries", false,
             [](const LiveData* l, const PersistentSurveyState*, std::uint64_t s, std::string& j) {
               const auto& t = l->current_station_timeseries;
               if (t.count() > s) j = l->current_station_series_text.json(t->first, t->second, t.count());
               return t.count();
             }},
    FixedKey{"project_settings", true,
             [](const LiveData*, const PersistentSurveyState* p, std::uint64_t s, std::string& j) {
               return emit(p->project_settings, s, j);
             }},
    FixedKey{"current_db_file", true,
             [](const LiveData*, const PersistentSurveyState* p, std::uint64_t s, std::string& j) {
               return emit(p->current_db_file, s, j);
             }},
    FixedKey{"project_settings_missing", true,
             [](const LiveData*, const PersistentSurveyState* p, std::uint64_t s, std::string& j) {
               return emit(p->settings_missing, s, j);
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
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace

bool is_state_key(std::string_view key) {
  if (key == "station_list" || key == "time_state") return true;
  for (const FixedKey& fk : kFixedKeys)
    if (fk.key == key) return true;
  for (auto prefix : {kRawStationPrefix, kStationPrefix})
    if (starts_with(key, prefix)) return parse_uuid(key.substr(prefix.size())).has_value();
  return false;
}

SentCounts::SentCounts(std::initializer_list<Map::value_type> entries) {
  for (const auto& [key, count] : entries) (*this)[key] = count;
}

bool SentCounts::is_station_key(std::string_view key) {
  return starts_with(key, kStationPrefix) && key != "station_list";
}

bool SentCounts::contains(std::string_view key) const {
  return is_station_key(key) ? stations_->contains(key) : keys_.contains(key);
}

std::uint64_t& SentCounts::operator[](std::string_view key) {
  Map& m = is_station_key(key) ? stations_mut() : keys_;
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), 0).first;
  return it->second;
}

void SentCounts::try_emplace(std::string_view key, std::uint64_t count) {
  if (contains(key)) return;
  (*this)[key] = count;
}

void SentCounts::erase(std::string_view key) {
  if (!contains(key)) return;
  if (!is_station_key(key)) {
    keys_.erase(keys_.find(key));
    return;
  }
  auto& m = stations_mut();
  m.erase(m.find(key));
  stations_current = 0;  // that station's record is to go out again
}

bool SentCounts::operator==(const SentCounts& other) const {
  return stations_current == other.stations_current && keys_ == other.keys_ &&
         (stations_ == other.stations_ || *stations_ == *other.stations_);
}

SentCounts::Map& SentCounts::stations_mut() {
  if (stations_.use_count() > 1) {
    stations_ = std::make_shared<Map>(*stations_);
  } else {
    // The count is read relaxed. A copy on another connection's thread may have read the
    // map just before it let go of it: its release of the count and this fence order those
    // reads before the writes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *stations_;
}

StateDict get_new_state_dict(SentCounts& sent, const UIState& state) {
  StateDict out;
  if (sent.empty()) return out;
  auto& keys = sent.keys();

  // Per-entry pass: series of single stations, and stations that left the map. The entries
  // of one kind lie together in the map's order.
  for (auto it = keys.lower_bound(kRawStationPrefix); it != keys.end() && starts_with(it->first, kRawStationPrefix);
       ++it) {
    auto& [key, count] = *it;
    const auto uuid = parse_uuid(std::string_view(key).substr(kRawStationPrefix.size()));
    if (!uuid) {
      count = 0;
      continue;
    }
    auto live = state.live_data.lock_p();
    const auto& raws = live->raw_stations.get();
    if (auto raw = raws.find(*uuid); raw != raws.end() && raw->second.count() > count) {
      out.values[key] = to_json_text(raw->second.get());
      count = raw->second.count();
    }
  }
  const auto list_entry = keys.find("station_list");
  if (!sent.stations().empty()) {
    auto live = state.live_data.lock_p();
    const auto& stations = live->stations;
    // A station leaves the map only by a change that raises the station-list count: while
    // the count is the one last sent, every station that was sent is still there.
    const bool unchanged =
        list_entry != keys.end() && list_entry->second != 0 && list_entry->second == stations.count();
    if (!unchanged) {
      std::vector<std::pair<std::string, Uuid>> cleared;
      for (const auto& [key, count] : sent.stations()) {
        const auto uuid = parse_uuid(std::string_view(key).substr(kStationPrefix.size()));
        if (uuid && count != 0 && !stations.get().contains(*uuid)) cleared.emplace_back(key, *uuid);
      }
      if (!cleared.empty()) {
        auto& mut = sent.stations_mut();
        for (const auto& [key, uuid] : cleared) {
          // The station is gone (a new project); a station of that UUID that comes back is
          // then sent in full again.
          const std::string line = "Clearing " + uuid_text(uuid) + " gen\n";
          std::fputs(line.c_str(), stdout);
          mut[key] = 0;
        }
        std::fflush(stdout);
      }
    }
  }

  // Station pass.
  if (list_entry != keys.end()) {
    const std::uint64_t list_sent = list_entry->second;
    auto live = state.live_data.lock_p();
    const auto& stations = live->stations;
    // Every change to a station record raises the station-list count: when it is the count
    // at which every record had been sent, no record has changed since.
    if (list_sent != stations.count() || sent.stations_current != stations.count()) {
      std::string updated;
      JsonWriter uw(updated);
      uw.begin_object();
      std::size_t n = 0;
      bool cut = false;
      std::string key(kStationPrefix);
      for (const auto& [uuid, tracker] : stations.get()) {
        key.resize(kStationPrefix.size());
        key += tracker.get().uuid;
        const auto& seen = sent.stations();
        const auto it = seen.find(key);
        if (tracker.count() <= (it == seen.end() ? 0 : it->second)) continue;
        uw.field(key, tracker.get());
        sent.stations_mut()[key] = tracker.count();
        if (++n == kStationsPerMessage) {
          cut = true;
          break;
        }
      }
      uw.end_object();
      if (n > 0) out.values["updated_stations"] = std::move(updated);
      out.more_pending = cut;
      if (!cut) sent.stations_current = stations.count();
      if (list_sent < stations.count()) {
        std::string ids;
        JsonWriter iw(ids);
        iw.begin_array();
        for (const auto& [uuid, tracker] : stations.get()) iw.string(uuid_text(uuid));
        iw.end_array();
        out.values["station_list"] = std::move(ids);
      }
    }
    list_entry->second = stations.count();
  }

  // Fixed keys, one lock at a time.
  for (const FixedKey& fk : kFixedKeys) {
    auto it = keys.find(fk.key);
    if (it == keys.end()) continue;
    std::string json;
    std::uint64_t count = 0;
    if (fk.persistent) {
      auto p = state.persistent_survey_state.lock_p();
      count = fk.check(nullptr, &p.get(), it->second, json);
    } else {
      auto l = state.live_data.lock_p();
      count = fk.check(&l.get(), nullptr, it->second, json);
    }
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
