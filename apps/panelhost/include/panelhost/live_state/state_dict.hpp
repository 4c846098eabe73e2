// What the next live-state message of one connection carries: every subscribed key whose
// value changed since the connection last sent it, as ready compact JSON texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace panelhost {

class UIState;

// Whether the live state has a value under `key` to subscribe to: one of its fixed keys,
// "station_list", "time_state", or "station_" or "raw_station_" followed by a UUID.
bool is_state_key(std::string_view key);

// Per connection: state key -> the change count last sent. Subscribing puts a key in with
// 0; unsubscribing erases it. The dictionary adds "station_" + UUID entries for the
// station records it sends.
//
// The station entries (every key "station_..." but "station_list") are held apart and
// shared between copies until one of them changes: a project of thousands of stations
// gives every connection thousands of them, and the connections that show the same page
// are compared and copied for every update.
class SentCounts {
 public:
  using Map = std::map<std::string, std::uint64_t, std::less<>>;

  SentCounts() = default;
  SentCounts(std::initializer_list<Map::value_type> entries);

  bool empty() const { return keys_.empty() && stations_->empty(); }
  bool contains(std::string_view key) const;
  // The entry, added with 0 when missing.
  std::uint64_t& operator[](std::string_view key);
  // Adds the entry with `count` unless it is there.
  void try_emplace(std::string_view key, std::uint64_t count);
  void erase(std::string_view key);
  bool operator==(const SentCounts& other) const;

  // Every entry but the station entries.
  Map& keys() { return keys_; }
  const Map& keys() const { return keys_; }
  const Map& stations() const { return *stations_; }
  // The station entries for changing: copied first while another copy shares them.
  Map& stations_mut();

  // The station-list count at which every station record had been sent; 0: none yet.
  std::uint64_t stations_current = 0;

 private:
  static bool is_station_key(std::string_view key);

  Map keys_;
  std::shared_ptr<Map> stations_ = std::make_shared<Map>();
};

struct StateDict {
  // Key -> one complete JSON value in compact form, to be inserted unchanged into the
  // message object. Member order is not defined.
  std::unordered_map<std::string, std::string> values;
  // Station records were cut off at the limit; call again at once for the rest.
  bool more_pending = false;
};

// At most this many station records go into one dictionary.
inline constexpr std::size_t kStationsPerMessage = 11;

// Reads the subscribed values (taking "live_data" and "persistent_survey_state" one at a
// time) and advances `sent`. A blocking call that never fails; never hold a lock or
// suspend a coroutine around it.
StateDict get_new_state_dict(SentCounts& sent, const UIState& state);

}  // namespace panelhost
