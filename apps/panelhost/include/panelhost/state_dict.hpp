// What the next live-state message of one connection carries: every subscribed key whose
// value changed since the connection last sent it, as ready compact JSON texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace panelhost {

class UIState;

// Per connection: state key -> the change count last sent. Subscribing puts a key in with
// 0; unsubscribing erases it. The dictionary adds "station_" + UUID entries for the
// station records it sends.
using SentCounts = std::map<std::string, std::uint64_t, std::less<>>;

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
