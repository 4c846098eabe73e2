/*
 * Keeps the network configuration in a JSON file and in a shared in-memory copy. load_config turns
 * the file into a NetworkConfig or falls back to defaults with a random access point passphrase.
 * apply stores a new configuration, swaps it into the shared copy, then has the platform act on it
 * and refreshes the published state. Both write through store_file while holding store_mutex. The
 * validators are for callers to run before apply, which checks nothing itself.
 */
#include "panelhost/network/config.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "kvr_interface/os_error.hpp"
#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/core/record_fields.hpp"
#include "panelhost/network/state.hpp"
#include "panelhost/platform/network.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/durable_file.hpp"
#include "panelhost/util/redact.hpp"

namespace panelhost {

namespace {

// One table serves both directions: read_json and to_json take their JSON names from here, so
// renaming an entry also changes what is accepted from files already stored.
const auto& access_point_fields() {
  static const auto f = std::tuple{
      RecordField{"enabled", &AccessPointConfig::enabled},
      RecordField{"ssid", &AccessPointConfig::ssid},
      RecordField{"password", &AccessPointConfig::password},
  };
  return f;
}

const auto& wifi_network_fields() {
  static const auto f = std::tuple{
      RecordField{"ssid", &WifiNetwork::ssid},
      RecordField{"password", &WifiNetwork::password},
  };
  return f;
}

const auto& network_config_fields() {
  static const auto f = std::tuple{
      RecordField{"radio_enabled", &NetworkConfig::radio_enabled},
      RecordField{"ap", &NetworkConfig::ap},
      RecordField{"networks", &NetworkConfig::networks},
  };
  return f;
}

}  // namespace

// Readers and values of the file's records, found by JsonPull::read and nlohmann's
// conversions.
AccessPointConfig read_json(JsonPull& p, AccessPointConfig*);
WifiNetwork read_json(JsonPull& p, WifiNetwork*);
void to_json(nlohmann::ordered_json& j, const AccessPointConfig& v);
void to_json(nlohmann::ordered_json& j, const WifiNetwork& v);

AccessPointConfig read_json(JsonPull& p, AccessPointConfig*) {
  return read_record(p, "struct AccessPointConfig", access_point_fields());
}

WifiNetwork read_json(JsonPull& p, WifiNetwork*) { return read_record(p, "struct WifiNetwork", wifi_network_fields()); }

void to_json(nlohmann::ordered_json& j, const AccessPointConfig& v) {
  j = record_value<nlohmann::ordered_json>(v, access_point_fields());
}

void to_json(nlohmann::ordered_json& j, const WifiNetwork& v) {
  j = record_value<nlohmann::ordered_json>(v, wifi_network_fields());
}

}  // namespace panelhost

namespace panelhost::network {

namespace fs = std::filesystem;
namespace lg = kvr_interface::log;
namespace os_error = kvr_interface::os_error;
using nlohmann::ordered_json;

namespace {

// Letters and digits without the look-alikes (0/o, 1/l/i): 32 of them, so that a random
// byte masked to five bits picks each with the same chance.
constexpr std::string_view kPassphraseAlphabet = "abcdefghjkmnpqrstuvwxyz23456789A";
// 256 byte values over 32 letters gives each exactly eight; with another length the mask in
// random_passphrase would miss letters or index past the end.
static_assert(kPassphraseAlphabet.size() == 32);

// One file write and its taking into use at a time, so that the file and the shared copy
// always hold the same configuration.
std::mutex store_mutex;

// The directory with every missing level created 0700: the file below holds passphrases.
std::expected<void, std::string> create_config_dir() {
  const fs::path dir = kvr_interface::paths::resolve(kConfigDir);
  fs::path level;
  // Grows the path one component at a time, since mkdir creates only the last level. For /a/b the
  // levels tried are /, /a and /a/b; those that already exist keep their mode.
  for (const auto& part : dir) {
    level /= part;
    std::error_code ec;
    if (fs::is_directory(level, ec)) continue;
    // EEXIST passes because something else may create the level between the check above and this
    // call.
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("Failed to create config directory {}: {}", kConfigDir, os_error::message(os_error::last())));
    }
  }
  return {};
}

// Writes the configuration to the file (0600, through "<file>.new").
std::expected<void, std::string> store_file(const NetworkConfig& config) {
  if (auto dir = create_config_dir(); !dir) return dir;
  // The text is made before the target is touched, so a configuration that cannot be serialised
  // leaves the stored file as it was.
  auto text = config_text(config);
  if (!text) return std::unexpected(text.error());
  const fs::path target = kvr_interface::paths::resolve(kConfigPath);
  const fs::path temp = target.string() + ".new";
  auto done = durable_file::replace_steps(target, temp, *text, 0600);
  if (done) return {};
  const std::string why = os_error::message(done.error().error);
  switch (done.error().step) {
    case durable_file::Step::Write: return std::unexpected(fmt::format("Failed to write {}.new: {}", kConfigPath, why));
    case durable_file::Step::Rename: return std::unexpected(fmt::format("Failed to replace {}: {}", kConfigPath, why));
    case durable_file::Step::SyncDirectory:
      // The file is in place; only its directory entry may not be on the card yet.
      debug_text::print_line(fmt::format("Could not sync the directory of {}: {}", kConfigPath, why));
      // Counts as success: the new file is already in place, and an error would make apply keep
      // the old shared copy beside it.
      return {};
  }
  return {};
}

// Collects the strings stored under "password" keys while the text is parsed.
class PassphraseCollector : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& s) override {
    if (after_password_key_) found.push_back(s);
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return value(); }
  bool key(string_t& k) override {
    // Matches at any depth. In {"ssid":"x","password":"abc"} only abc is collected: the ssid key
    // leaves the flag false, the password key sets it, and the string that follows clears it
    // again.
    after_password_key_ = k == "password";
    return true;
  }
  bool end_object() override { return value(); }
  bool start_array(std::size_t) override { return value(); }
  bool end_array() override { return value(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Events other than a key or a parse error end here, so the flag reaches no further than the
  // value directly after its key.
  bool value() {
    after_password_key_ = false;
    return true;
  }
  bool after_password_key_ = false;
};

std::optional<std::string> read_whole(const fs::path& path) {
  auto text = kvr_interface::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

NetworkConfig default_config(const std::optional<std::string>& hostname, std::string ap_password) {
  NetworkConfig c;
  c.radio_enabled = true;
  c.ap.enabled = true;
  c.ap.ssid = fmt::format("{} Wifi", hostname ? std::string_view(*hostname) : kFallbackHostname);
  c.ap.password = std::move(ap_password);
  return c;
}

// Each call draws another passphrase, so a caller that stores and returns a configuration must use
// one result for both. An empty hostname becomes nullopt because default_config falls back only on
// that.
NetworkConfig new_config() {
  std::string host = platform::read_hostname();
  return default_config(host.empty() ? std::nullopt : std::optional<std::string>(std::move(host)), random_passphrase());
}

std::string random_passphrase() {
  unsigned char bytes[kDefaultPassphraseLength];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues from got until the
  // buffer is full. An interrupting signal only causes another try; other errors throw, so no
  // passphrase is built from unfilled bytes.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the system's random source failed: " + os_error::message(os_error::last()));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // The mask keeps the low five bits: byte 69 becomes 5 and picks 'f', byte 255 becomes 31 and
  // picks the last letter, 'A'.
  for (unsigned char b : bytes) out += kPassphraseAlphabet[b & 31u];
  return out;
}

JsonRead<NetworkConfig> parse_config(std::string_view text) {
  return read_json_text(text,
                        [](JsonPull& p) { return read_record(p, "struct NetworkConfig", network_config_fields()); });
}

std::expected<std::string, std::string> config_text(const NetworkConfig& config) {
  try {
    // nlohmann refuses broken UTF-8 here rather than storing a changed passphrase.
    return record_value<ordered_json>(config, network_config_fields()).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to serialise network config: {}", e.what()));
  }
}

// Works on broken JSON too: the parser's verdict is dropped and whatever was collected before the
// fault is returned.
std::vector<std::string> passphrases_in(std::string_view json_text) {
  PassphraseCollector collector;
  (void)nlohmann::json::sax_parse(json_text, &collector, nlohmann::json::input_format_t::json, false);
  return std::move(collector.found);
}

std::vector<std::string> stored_passphrases() {
  auto text = read_whole(kvr_interface::paths::resolve(kConfigPath));
  if (!text) return {};
  return passphrases_in(*text);
}

NetworkConfig load_config() {
  const fs::path path = kvr_interface::paths::resolve(kConfigPath);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present. Only an absent
  // file gets defaults written below; one that is unreadable or malformed stays untouched.
  const bool missing = fs::symlink_status(path, ec).type() == fs::file_type::not_found;
  auto text = missing ? std::nullopt : read_whole(path);
  if (!text || !debug_text::valid_utf8(*text)) {
    debug_text::print_line(fmt::format("No network config at {}, using defaults", kConfigPath));
    NetworkConfig fresh = new_config();
    if (missing) {
      std::lock_guard g(store_mutex);
      if (auto stored = store_file(fresh); !stored)
        debug_text::print_line(fmt::format("Could not store the default network config: {}", stored.error()));
    }
    // This is the same object that was stored, so its passphrase survives a restart; without a
    // successful store it holds for this run only.
    return fresh;
  }
  auto parsed = parse_config(*text);
  if (!parsed) {
    // A misplaced passphrase can show in the reader's message; it never reaches the log.
    const std::string why = redact(parsed.error().display(), passphrases_in(*text));
    lg::warn("W:Network config at {} is not valid, using defaults: {}", {std::string(kConfigPath), why});
    return new_config();
  }
  return std::move(*parsed);
}

// The store comes first: if it fails, the shared copy, the platform and the published state are
// left alone. Nothing is rolled back later, so a platform error reaches the caller with the new
// configuration already stored and shared.
std::expected<void, std::string> apply(const Parts& parts, NetworkConfig config) {
  {
    std::lock_guard g(store_mutex);
    if (auto stored = store_file(config); !stored) return stored;
    *parts.config.lock_p() = std::move(config);
  }
  // Runs after both locks are released; refresh_state locks the shared configuration itself. The
  // refresh and the signal happen even when this step fails, and its result is returned last.
  auto applied = platform::apply_network_config();
  refresh_state(parts);
  parts.state_changed.send();
  return applied;
}

std::expected<void, std::string> validate_ssid(std::string_view ssid) {
  if (ssid.empty()) return std::unexpected(std::string("Network name cannot be empty"));
  if (ssid.size() > kLongestSsid)
    return std::unexpected(fmt::format("Network name is {} bytes, the maximum is {}", ssid.size(), kLongestSsid));
  // The explicit length 4 matters: the set begins with a NUL, and without the count the view would
  // end there and match nothing.
  if (ssid.find_first_of(std::string_view("\0\n\r\"", 4)) != std::string_view::npos)
    return std::unexpected(std::string("Network name cannot contain quotes or line breaks"));
  return {};
}

std::expected<void, std::string> validate_passphrase(std::string_view passphrase) {
  if (passphrase.size() < kShortestPassphrase || passphrase.size() > kLongestPassphrase)
    return std::unexpected(
        fmt::format("Password must be between {} and {} characters", kShortestPassphrase, kLongestPassphrase));
  if (passphrase.find_first_of(std::string_view("\0\n\r\"", 4)) != std::string_view::npos)
    return std::unexpected(std::string("Password cannot contain quotes or line breaks"));
  return {};
}

}  // namespace panelhost::network
