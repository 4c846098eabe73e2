/*
 * Builds the published network state from the configuration, the polled link status and the latest
 * scan, and runs the loop that keeps it current. Each pass performs a requested scan first, then
 * refreshes the rest and signals the change. The configuration and live state locks are taken one
 * after the other, never nested.
 */
#include "panelhost/network/state.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "panelhost/util/debug_text.hpp"

namespace panelhost::network {

namespace {

std::vector<std::string> saved_ssids(const NetworkConfig& config) {
  std::vector<std::string> out;
  out.reserve(config.networks.size());
  for (const auto& n : config.networks) out.push_back(n.ssid);
  return out;
}

void mark_known(std::vector<ScanEntry>& entries, const std::vector<std::string>& saved) {
  for (auto& e : entries) e.known = std::find(saved.begin(), saved.end(), e.ssid) != saved.end();
}

NetworkConfig config_copy(const Parts& parts) { return *parts.config.lock_p(); }

}  // namespace

// The scan fields carry over from current, as neither other source has them. Known marks are
// worked out again, so forgetting a network also clears its mark in older results.
NetworkState merged_state(const NetworkConfig& config, const platform::LinkStatus& link, const NetworkState& current) {
  NetworkState s;
  s.radio_enabled = config.radio_enabled;
  s.radio_blocked = link.radio_blocked;
  s.ap_enabled = config.ap.enabled;
  s.ap_ssid = config.ap.ssid;
  s.ap_password = config.ap.password;
  s.client_state = link.client_state;
  s.connected_ssid = link.connected_ssid;
  s.signal_dbm = link.signal;
  s.addresses = link.addresses;
  s.known_networks = saved_ssids(config);
  s.scan_results = current.scan_results;
  mark_known(s.scan_results, s.known_networks);
  s.scanning = current.scanning;
  s.scan_error = current.scan_error;
  s.polled = true;
  return s;
}

void refresh_state(const Parts& parts) {
  const NetworkConfig config = config_copy(parts);
  const platform::LinkStatus link = platform::poll_network();  // programs run with no lock held
  auto live = parts.live.lock_p();
  // The current state is read under the same lock that covers the set, so scan fields changed
  // during the poll are not overwritten with old ones.
  NetworkState next = merged_state(config, link, live->network_state.get());
  if (next != live->network_state.get()) live->network_state.set(std::move(next));
}

// A nullopt for results keeps the previous list, while scanning and scan_error are replaced on
// each call.
void set_scan_state(const Parts& parts, bool scanning, std::optional<std::vector<ScanEntry>> results,
                    std::string scan_error) {
  const auto saved = saved_ssids(config_copy(parts));
  auto live = parts.live.lock_p();
  NetworkState& s = live->network_state.get_mut();
  s.scanning = scanning;
  s.scan_error = std::move(scan_error);
  if (results) {
    mark_known(*results, saved);
    s.scan_results = std::move(*results);
  }
}

void poll_pass(const Parts& parts, std::chrono::milliseconds scan_wait) {
  bool scan = false;
  {
    auto requested = parts.scan_requested.lock_p();
    // The flag is cleared before the scan starts, so a request made while it runs is kept for the
    // next pass.
    scan = std::exchange(*requested, false);
  }
  if (scan) {
    // A new scan clears the old error and keeps the old results until it succeeds.
    set_scan_state(parts, true, std::nullopt, {});
    // Sent before the blocking scan, so that scanning can be seen as true while it runs.
    parts.state_changed.send();
    auto results = platform::scan_wifi(scan_wait, parts.clock);
    if (!results) {
      debug_text::print_line(fmt::format("Wifi scan failed: {}", results.error()));
      set_scan_state(parts, false, std::nullopt, results.error());
    } else {
      set_scan_state(parts, false, std::move(*results), {});
    }
  }
  refresh_state(parts);
  parts.state_changed.send();
}

void network_poll_loop(Parts parts) {
  for (;;) {
    poll_pass(parts);
    parts.clock.sleep(kPollInterval);
  }
}

}  // namespace panelhost::network
