// The live-state WebSocket "/state_ws" under "/api/": subscription messages in, one
// gzip-compressed JSON object of the changed subscribed keys out after every
// state-changed signal and every subscription message.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "panelhost/live_state/state_dict.hpp"
#include "webserver/route.hpp"
#include "webserver/websocket.hpp"

namespace panelhost {

class UIState;

// The keys one connection is subscribed to, kept in step with the per-key counts of
// "state_subscribers" in UIState, also when the connection ends in any way.
class ConnectionSubscriptions {
 public:
  explicit ConnectionSubscriptions(std::shared_ptr<const UIState> state);
  ~ConnectionSubscriptions();
  ConnectionSubscriptions(const ConnectionSubscriptions&) = delete;
  ConnectionSubscriptions& operator=(const ConnectionSubscriptions&) = delete;

  void set(const std::string& key, bool on);
  const std::set<std::string>& keys() const { return keys_; }

 private:
  std::shared_ptr<const UIState> state_;
  std::set<std::string> keys_;
};

// The largest subscription message taken; a larger one ends the connection. The operator
// page's own subscription, every key at once, is about 1 KB.
inline constexpr std::size_t kSubscriptionLimit = 16 * 1024;

// A subscription message: a JSON object whose values are all booleans (a repeated key
// counts with its last value), without the keys that the live state does not have
// (is_state_key). Nothing for anything else.
std::optional<std::vector<std::pair<std::string, bool>>> parse_subscription(std::string_view text);

// One compact JSON object of the dictionary's ready values.
std::string render_state_message(const StateDict& dict);

// One complete gzip member at level 1 (no name, comment or extra field, time 0).
std::string gzip_fast(std::string_view data);

// How long a connection's full inbox waits for the session to take a message before the
// client is dropped: a reading client's burst of subscriptions is taken within
// milliseconds, while a client that reads nothing keeps the session stuck in a write.
inline constexpr std::chrono::milliseconds kInboxRoomWait{5000};

// The session of one connection, from the completed upgrade until it ends.
boost::asio::awaitable<void> state_ws_session(std::shared_ptr<UIState> state, webserver::WebSocket ws,
                                              std::chrono::milliseconds inbox_room_wait = kInboxRoomWait);

// Route `state_ws`: GET "/state_ws", taking the managed UIState.
webserver::Route state_ws(std::chrono::milliseconds inbox_room_wait = kInboxRoomWait);

}  // namespace panelhost
