// The remote-support tunnel: its state for the browser (live key "remote_debug_state",
// refreshed by the thread "remote_debug_poll" while someone watches it), and the routes
// GET "/remote_debug" and POST "/ssh_tunnel" under "/api/".
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panelhost/remote_debug/remote_debug_state.hpp"
#include "webserver/route.hpp"

namespace panelhost {
class UIState;
}

namespace panelhost::remote_debug {

inline constexpr std::string_view kKeyPath = "/mnt/config/admin/ssh-tunnel-key.pub";
inline constexpr std::size_t kLargestKey = 4096;
inline constexpr auto kPollTick = std::chrono::milliseconds(250);
inline constexpr auto kRefreshAge = std::chrono::seconds(3);

// The key file and the unit's state, read now.
RemoteDebugState current_state();

// Stores the current state as "remote_debug_state" when it differs, and raises the
// state-changed signal either way.
void refresh_state(const UIState& state);

// The poll thread's memory: when it last refreshed while someone subscribed.
class Poller {
 public:
  // One tick at `now`: refreshes when someone subscribes and the last refresh is 3 s old
  // or unknown; forgets the last refresh while nobody subscribes.
  void tick(const UIState& state, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
};

// Body of the thread "remote_debug_poll": a tick every 250 ms, forever.
[[noreturn]] void remote_debug_poll_loop(std::shared_ptr<UIState> state);

// The JSON body of POST "/ssh_tunnel": {"enabled": <boolean>}; other members are ignored.
std::expected<bool, std::string> tunnel_request(std::string_view body);

// GET "/remote_debug" and POST "/ssh_tunnel".
std::vector<webserver::Route> routes();

}  // namespace panelhost::remote_debug
