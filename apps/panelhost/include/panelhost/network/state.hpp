// The live-state value "network_state": the saved configuration merged with what the
// operating system reports, refreshed once a second by the thread "network_poll", which
// also runs the Wi-Fi scans that operators ask for.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvr_interface/clock.hpp"
#include "panelhost/core/changetracker.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/network/network_state.hpp"
#include "panelhost/platform/network.hpp"

namespace panelhost::network {

inline constexpr auto kPollInterval = std::chrono::seconds(1);

// What of the live state the module writes.
struct Live {
  ChangeTracker<NetworkState>& network_state;
};

// The parts of the shared state that the module works on.
struct Parts {
  const Mutex<NetworkConfig>& config;  // the saved configuration in use
  const Mutex<bool>& scan_requested;   // set by POST "/wifi_scan", taken by the poll
  LivePart<Live> live;
  const channels::StateChangedSender& state_changed;
  kvr_interface::Clock& clock;  // the poll's cadence and the scan's wait
};

// The value that a look at the system gives, from the saved configuration's parts, the
// link status and the current value (whose scan fields are kept, "known" recomputed).
NetworkState merged_state(const NetworkConfig& config, const platform::LinkStatus& link, const NetworkState& current);

// Recomputes "network_state" and stores it only when it differs. Raises no signal.
void refresh_state(const Parts& parts);

// Sets the scan fields of "network_state" (results only when given, their "known" marked)
// and counts a change in every case. Raises no signal.
void set_scan_state(const Parts& parts, bool scanning, std::optional<std::vector<ScanEntry>> results,
                    std::string scan_error);

// One pass of the poll thread without its pause: a scan when one was asked for, then a
// refresh and the state-changed signal.
void poll_pass(const Parts& parts, std::chrono::milliseconds scan_wait = platform::kScanWait);

// Body of the thread "network_poll": a pass, then a second's pause, forever.
[[noreturn]] void network_poll_loop(Parts parts);

}  // namespace panelhost::network
