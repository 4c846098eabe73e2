// The board's Wi-Fi as the browser sees it (live key "network_state"), and the shape of
// the saved Wi-Fi configuration that UIState holds under "network_config".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panelhost/platform/network.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost {

// Holds two separate pictures of the Wi-Fi: the published one, which sits in a change tracker
// under the live-data lock, and the saved one, which has its own lock. Applying a new
// configuration stores the saved half first and then refreshes the published half from it.
struct NetworkState {
  bool radio_enabled = true;
  bool radio_blocked = false;
  bool ap_enabled = true;
  std::string ap_ssid;
  std::string ap_password;
  std::string client_state = "Unknown";
  std::string connected_ssid;
  // Empty when there is no reading, because 0 dBm would itself be a valid level.
  std::optional<std::int32_t> signal_dbm;
  std::vector<NetworkAddress> addresses;
  std::vector<std::string> known_networks;
  std::vector<ScanEntry> scan_results;
  bool scanning = false;
  std::string scan_error;
  bool polled = false;
  bool operator==(const NetworkState&) const = default;
};

struct AccessPointConfig {
  bool enabled = true;
  std::string ssid;
  std::string password;
  bool operator==(const AccessPointConfig&) const = default;
};

struct WifiNetwork {
  std::string ssid;
  std::string password;
  bool operator==(const WifiNetwork&) const = default;
};

// Equality follows list order, so the same networks rearranged compare as different.
struct NetworkConfig {
  bool radio_enabled = true;
  AccessPointConfig ap;
  std::vector<WifiNetwork> networks;
  bool operator==(const NetworkConfig&) const = default;
};

// These two cover the element types of `addresses` and `scan_results`.
void write_json(JsonWriter& w, const NetworkAddress& v);
void write_json(JsonWriter& w, const ScanEntry& v);
void write_json(JsonWriter& w, const NetworkState& v);

}  // namespace panelhost
