// The remote-support tunnel: its state for the browser (live key "remote_debug_state",
// refreshed by the thread "remote_debug_poll" while someone watches it), and the routes
// GET "/remote_debug" and POST "/ssh_tunnel" under "/api/".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_interface/clock.hpp"
#include "panelhost/core/changetracker.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/remote_debug/remote_debug_state.hpp"
#include "webserver/route.hpp"

namespace panelhost::remote_debug {

inline constexpr std::string_view kKeyPath = "/mnt/config/admin/ssh-tunnel-key.pub";
inline constexpr std::size_t kLargestKey = 4096;
inline constexpr auto kPollTick = std::chrono::milliseconds(250);
inline constexpr auto kRefreshAge = std::chrono::seconds(3);

// What of the live state the module writes.
struct Live {
  ChangeTracker<RemoteDebugState>& remote_debug_state;
};

// The parts of the shared state that the module works on.
struct Parts {
  LivePart<Live> live;
  const channels::StateChangedSender& state_changed;
  // How many live-state connections watch a key.
  std::function<std::uint64_t(std::string_view key)> subscriber_count;
  kvr_interface::Clock& clock;  // the poll's cadence
};

// The key file and the unit's state, read now.
RemoteDebugState current_state();

// Stores the current state as "remote_debug_state" when it differs, and raises the
// state-changed signal either way.
void refresh_state(const Parts& parts);

// The poll thread's memory: when it last refreshed while someone subscribed.
class Poller {
 public:
  // One tick at `now`: refreshes when someone subscribes and the last refresh is 3 s old
  // or unknown; forgets the last refresh while nobody subscribes.
  void tick(const Parts& parts, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
};

// Body of the thread "remote_debug_poll": a tick every 250 ms, forever.
[[noreturn]] void remote_debug_poll_loop(Parts parts);

// The JSON body of POST "/ssh_tunnel": {"enabled": <boolean>}; other members are ignored.
std::expected<bool, std::string> tunnel_request(std::string_view body);

// GET "/remote_debug" and POST "/ssh_tunnel".
std::vector<webserver::Route> routes(Parts parts);

}  // namespace panelhost::remote_debug
