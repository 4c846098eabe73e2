/*
 * Reads the board's network state by running outside programs and parsing the text they print, and
 * by reading the radio's kill-switch files. poll_network and scan_wifi look at the kill switches
 * first and leave wpa_cli alone while the radio is blocked. The parse functions work on text
 * alone, so they can be called without a device or a running program. client_interface matches a
 * client's IPv4 address against a freshly read address list. Nothing is cached between calls.
 */
#include "panelhost/platform/network.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/unicode_text.hpp"

namespace panelhost::platform {

namespace fs = std::filesystem;

namespace {

// The lines of a program's output: split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller keeps that text alive while it uses them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The bound includes text.size(): for "a\n" a last pass starts at 2, finds an empty rest and
  // drops it. Blank lines in the middle are kept.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    auto line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    // A final line end leaves no empty line behind it.
    if (!(last && line.empty())) out.push_back(line);
    if (last) break;
    start = end + 1;
  }
  return out;
}

// A kill-switch file's trimmed text; unreadable counts as empty.
std::string switch_file(const fs::path& p) {
  auto bytes = kvr_interface::read_file(p);
  if (!bytes) return {};
  return std::string(unicode_text::trim(lossy_text(*bytes)));
}

// An unsigned 8-bit decimal with an optional leading "+".
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" is empty by now and is refused here.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint8_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number above 255 comes back as an out-of-range error, so "256" gives nothing rather than a
  // wrapped value.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  // Host byte order puts the network part in the high bits, as the prefix shift in
  // client_interface_in needs.
  return ntohl(a.s_addr);
}

bool is_ipv6(std::string_view text) {
  const std::string s(text);
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

std::expected<void, std::string> apply_network_config() {
  auto out = run_command(program::apply_network_config, {});
  if (!out) return std::unexpected(out.error());
  if (auto said = unicode_text::trim(*out); !said.empty()) debug_text::print_line(said);
  return {};
}

std::expected<std::string, std::string> wpa_cli(std::string_view word) {
  return run_command(program::wpa_cli, {"-i", std::string(kWifiInterface), std::string(word)});
}

std::optional<std::string> parse_kv(std::string_view text, std::string_view key) {
  for (auto line : lines_of(text)) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The first matching line wins. The whole key is compared, so "ssid" does not match a "bssid="
    // line, and the cut is at the first "=", so "ssid=a=b" gives "a=b".
    if (unicode_text::trim(line.substr(0, eq)) == key) return std::string(unicode_text::trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

// One wlan switch blocked by software or hardware is enough; a folder that cannot be opened counts
// as not blocked.
bool radio_blocked() {
  std::error_code ec;
  fs::directory_iterator it(kvr_interface::paths::resolve(kRfkillDir), ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto entry = it->path();
    if (switch_file(entry / "type") != "wlan") continue;
    if (switch_file(entry / "soft") == "1" || switch_file(entry / "hard") == "1") return true;
  }
  return false;
}

std::vector<NetworkAddress> parse_addresses(std::string_view ip_output) {
  std::vector<NetworkAddress> out;
  for (auto line : lines_of(ip_output)) {
    const auto fields = words(line);
    if (fields.size() < 4 || fields[2] != "inet") continue;
    if (fields[1] == "lo") continue;
    const std::string_view field = fields[3];
    const auto slash = field.find('/');
    NetworkAddress a;
    a.interface = std::string(fields[1]);
    a.address = std::string(field.substr(0, slash));
    // Without a readable prefix the address stands for itself alone, so only that exact client
    // matches it.
    a.prefix_len = 32;
    if (slash != std::string_view::npos) {
      if (auto p = parse_u8(field.substr(slash + 1))) a.prefix_len = *p;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<NetworkAddress> interface_addresses() {
  auto out = run_command(program::ip, {"-o", "-4", "addr", "show"});
  if (!out) {
    debug_text::print_line(fmt::format("Failed to list addresses: {}", out.error()));
    return {};
  }
  return parse_addresses(*out);
}

std::string client_state_of(std::string_view wpa_state) {
  if (wpa_state == "COMPLETED") return "Connected";
  if (wpa_state == "SCANNING") return "Scanning";
  if (wpa_state == "INACTIVE" || wpa_state == "DISCONNECTED") return "Not connected";
  if (wpa_state == "INTERFACE_DISABLED") return "Interface down";
  if (wpa_state == "UNKNOWN") return "Unknown";
  // Any state not named above is taken as a step on the way to a connection.
  return "Connecting";
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : text) {
    magnitude = magnitude * 10 + (c - '0');
    // Checked at each digit, so a long number cannot overflow the 64-bit sum. 2147483648 passes
    // here because it is valid after a minus sign; the check below refuses it as a positive.
    if (magnitude > 2147483648LL) return std::nullopt;
  }
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (v > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

LinkStatus poll_network() {
  LinkStatus s;
  s.radio_blocked = radio_blocked();
  s.addresses = interface_addresses();
  // The addresses are already filled in, so other interfaces still show while the radio is off.
  if (s.radio_blocked) {
    s.client_state = "Disabled";
    return s;
  }
  // A failed call becomes empty text, which ends as the state "Unknown" instead of an error.
  const std::string status = wpa_cli("status").value_or("");
  const std::string wpa_state = parse_kv(status, "wpa_state").value_or("UNKNOWN");
  s.client_state = client_state_of(wpa_state);
  if (wpa_state == "COMPLETED") {
    if (auto poll = wpa_cli("signal_poll")) {
      if (auto rssi = parse_kv(*poll, "RSSI")) s.signal = parse_i32(*rssi);
    }
    s.connected_ssid = parse_kv(status, "ssid").value_or("");
  }
  return s;
}

std::vector<ScanEntry> parse_scan_results(std::string_view output) {
  std::vector<ScanEntry> out;
  const auto lines = lines_of(output);
  // The first line is the column heading.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The first four tabs cut the line; the rest of it, tabs and all, is the network name.
    std::vector<std::string_view> fields;
    std::string_view rest = lines[i];
    while (fields.size() < 4) {
      const auto tab = rest.find('\t');
      if (tab == std::string_view::npos) break;
      fields.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    if (fields.size() < 4) continue;
    const auto ssid = unicode_text::trim(rest);
    if (ssid.empty()) continue;  // a hidden network
    // An unreadable signal counts as very weak, so the network stays listed, near the end.
    const std::int32_t signal = parse_i32(unicode_text::trim(fields[2])).value_or(-100);
    const bool secured =
        fields[3].find("WPA") != std::string_view::npos || fields[3].find("WEP") != std::string_view::npos;
    auto same = std::find_if(out.begin(), out.end(), [&](const ScanEntry& e) { return e.ssid == ssid; });
    // Several access points can share one name; the entry keeps the strongest, so -70 followed by
    // -50 becomes -50.
    if (same != out.end()) {
      same->signal_dbm = std::max(same->signal_dbm, signal);
      continue;
    }
    out.push_back(ScanEntry{std::string(ssid), signal, secured, false});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ScanEntry& a, const ScanEntry& b) { return a.signal_dbm > b.signal_dbm; });
  return out;
}

std::expected<std::vector<ScanEntry>, std::string> scan_wifi(std::chrono::milliseconds wait,
                                                             kvr_interface::Clock& clock) {
  if (radio_blocked()) return std::unexpected(std::string("Wifi is disabled"));
  if (auto asked = wpa_cli("scan"); !asked) return std::unexpected(asked.error());
  // The scan command only starts a scan; results read at once could still be the old ones.
  clock.sleep(wait);
  auto results = wpa_cli("scan_results");
  if (!results) return std::unexpected(results.error());
  return parse_scan_results(*results);
}

std::optional<std::string> client_interface_in(std::string_view client_ip,
                                               const std::vector<NetworkAddress>& addresses) {
  const auto client = parse_ipv4(client_ip);
  if (!client) return std::nullopt;
  for (const auto& a : addresses) {
    const auto board = parse_ipv4(a.address);
    // A prefix above 32 would make the shift count below negative.
    if (!board || a.prefix_len > 32) continue;
    if (a.prefix_len == 0 || ((*client ^ *board) >> (32 - a.prefix_len)) == 0) return a.interface;
  }
  return std::nullopt;
}

std::optional<std::string> client_interface(std::string_view client_ip) {
  // Settled before the address list is read, so an unusable client address starts no program.
  if (is_ipv6(client_ip) || !parse_ipv4(client_ip)) return std::nullopt;
  return client_interface_in(client_ip, interface_addresses());
}

}  // namespace panelhost::platform
