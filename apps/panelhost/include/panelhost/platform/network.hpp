// The board's Wi-Fi as the operating system reports it: the supplicant's control client
// on "wlan0", the radio kill switches, the IPv4 addresses, and the script that brings
// the radio, the access point and the client link in line with the saved configuration.
// Each call blocks while its programs run and takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_interface/clock.hpp"

namespace panelhost {

// One IPv4 address of an interface.
struct NetworkAddress {
  std::string interface;
  std::string address;
  std::uint8_t prefix_len = 0;
  bool operator==(const NetworkAddress&) const = default;
};

// One network a scan found.
struct ScanEntry {
  std::string ssid;
  std::int32_t signal_dbm = 0;
  bool secured = false;
  bool known = false;  // a saved network; the scan itself leaves it false
  bool operator==(const ScanEntry&) const = default;
};

}  // namespace panelhost

namespace panelhost::platform {

namespace program {
inline constexpr std::string_view wpa_cli = "/usr/sbin/wpa_cli";
inline constexpr std::string_view ip = "/usr/sbin/ip";
inline constexpr std::string_view apply_network_config = "/usr/bin/apply_network_config.py";
}  // namespace program

inline constexpr std::string_view kWifiInterface = "wlan0";
inline constexpr std::string_view kRfkillDir = "/sys/class/rfkill/";
// How long a scan is given before its results are read.
inline constexpr std::chrono::milliseconds kScanWait{4000};

// What one look at the operating system gives.
struct LinkStatus {
  std::optional<std::int32_t> signal;
  std::string client_state;
  std::string connected_ssid;
  std::vector<NetworkAddress> addresses;
  bool radio_blocked = false;
  bool operator==(const LinkStatus&) const = default;
};

// Runs the apply script without arguments and prints its trimmed output when there is any.
std::expected<void, std::string> apply_network_config();

// "/usr/sbin/wpa_cli -i wlan0 <word>": its output, or the runner's error text.
std::expected<std::string, std::string> wpa_cli(std::string_view word);

// The value of the first "key=value" line whose trimmed key is `key`, trimmed.
std::optional<std::string> parse_kv(std::string_view text, std::string_view key);

// Whether a kill switch (soft or hard) of a Wi-Fi radio is set.
bool radio_blocked();

// The board's IPv4 addresses but loopback's, in the order "ip" lists them.
std::vector<NetworkAddress> interface_addresses();
// The same, from the output of "ip -o -4 addr show".
std::vector<NetworkAddress> parse_addresses(std::string_view ip_output);

// The client link in words, from the supplicant's "wpa_state".
std::string client_state_of(std::string_view wpa_state);
// A signed 32-bit decimal: optional sign, digits only, no overflow.
std::optional<std::int32_t> parse_i32(std::string_view text);

// Radio, addresses and client link, looked at now.
LinkStatus poll_network();

// Asks for a scan, waits `wait`, and reads the results: one entry per SSID with its
// strongest signal, strongest first ("known" left false).
std::expected<std::vector<ScanEntry>, std::string> scan_wifi(
    std::chrono::milliseconds wait = kScanWait, kvr_interface::Clock& clock = *kvr_interface::Clock::steady());
// The entries of a "scan_results" output, deduplicated and ordered as scan_wifi gives them.
std::vector<ScanEntry> parse_scan_results(std::string_view output);

// The interface whose IPv4 subnet holds the client's address; none for IPv6 or no match.
std::optional<std::string> client_interface(std::string_view client_ip);
// The same against a given address list.
std::optional<std::string> client_interface_in(std::string_view client_ip,
                                               const std::vector<NetworkAddress>& addresses);

}  // namespace panelhost::platform
