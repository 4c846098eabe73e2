// The saved Wi-Fi configuration: what the operator wants of the radio, the board's own
// access point and the client networks. It is read once at start-up and changed only
// through apply, which stores the file, takes the new configuration into use, runs the
// board's apply script and refreshes the published network state.
//
// The file holds every passphrase: it is written 0600 in a 0700 directory, through a
// sibling that is synced and renamed over it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panelhost/network/network_state.hpp"
#include "panelhost/network/state.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost::network {

inline constexpr std::string_view kConfigDir = "/mnt/config/admin";
inline constexpr std::string_view kConfigPath = "/mnt/config/admin/network_config.json";
// The access point's name when the host name cannot be read.
inline constexpr std::string_view kFallbackHostname = "olvex";
inline constexpr std::size_t kDefaultPassphraseLength = 9;
inline constexpr std::size_t kLongestSsid = 32;
inline constexpr std::size_t kShortestPassphrase = 8;
inline constexpr std::size_t kLongestPassphrase = 63;

// The defaults: radio and access point on, the access point named "{host} Wifi" (the
// fallback name when there is no host name), no client networks.
NetworkConfig default_config(const std::optional<std::string>& hostname, std::string ap_password);
// The defaults of this board, with a freshly drawn access-point passphrase.
NetworkConfig new_config();
// A passphrase of kDefaultPassphraseLength characters from the system's random source,
// drawn from letters and digits that are not easily mistaken for one another.
std::string random_passphrase();

// The file's reader: any JSON layout, every key required, unknown keys ignored, a key
// given twice refused.
JsonRead<NetworkConfig> parse_config(std::string_view text);
// The file's text: two-space pretty layout in declaration order, no final line end.
std::expected<std::string, std::string> config_text(const NetworkConfig& config);
// Every text stored under a "password" key of a JSON text, repeated keys and invalid
// files included; for keeping passphrases out of logs.
std::vector<std::string> passphrases_in(std::string_view json_text);
// The passphrases in the stored file (none when there is no readable file).
std::vector<std::string> stored_passphrases();

// The configuration to start with: the file's, or the defaults when it is missing,
// unreadable or invalid. A missing file is created with the defaults, so that the access
// point's drawn passphrase stays the same from one start to the next.
NetworkConfig load_config();

// Stores the configuration, takes it into use, runs the apply script and refreshes
// "network_state"; the error is a sentence for the operator. A failure of the script
// comes after the configuration is stored and in use.
std::expected<void, std::string> apply(const Parts& parts, NetworkConfig config);

std::expected<void, std::string> validate_ssid(std::string_view ssid);
std::expected<void, std::string> validate_passphrase(std::string_view passphrase);

}  // namespace panelhost::network
