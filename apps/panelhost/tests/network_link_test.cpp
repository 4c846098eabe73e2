// The Wi-Fi link as the board's programs report it: the supplicant's key=value output,
// the address listing, the scan results and the subnet match of a browser's address, and
// the whole look at the stand-in board in its link states.
#include <gtest/gtest.h>

#include <chrono>

#include "board_fixture.hpp"
#include "panelhost/platform/network.hpp"

namespace panelhost {
namespace {

using namespace platform;
using namespace std::chrono_literals;

// Pins the rules of the key lookup: a key matches only when it equals the whole text before the
// first "=", blanks and line endings are trimmed from both sides, and the first matching line
// wins.
TEST(WifiParse, KeyValueLinesMatchTheWholeTrimmedKey) {
  // One string carries the awkward shapes together: a carriage return before the newline, a blank
  // after a value, blanks around "=", and a line with no "=" at all.
  const std::string status = "bssid=aa:bb:cc:dd:ee:01\r\nfreq=2437\nssid=Field Net \n wpa_state = COMPLETED\nnoeq\n";
  EXPECT_EQ(parse_kv(status, "ssid"), "Field Net");  // the bssid line ends in "ssid" but is another key
  EXPECT_EQ(parse_kv(status, "bssid"), "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(parse_kv(status, "wpa_state"), "COMPLETED");
  // A line without "=" defines no key, so the answer is nullopt rather than an empty value.
  EXPECT_EQ(parse_kv(status, "noeq"), std::nullopt);
  EXPECT_EQ(parse_kv("a=1=2\na=3", "a"), "1=2");  // the first "=" splits, the first line wins
}

TEST(WifiParse, SupplicantStatesInWords) {
  // The last row pins the fallback: matching is case-sensitive, so lower-case "completed" is an
  // unlisted word and reads "Connecting", while the supplicant's own UNKNOWN has words of its own.
  const std::pair<std::string, std::string> cases[] = {
      {"COMPLETED", "Connected"},
      {"SCANNING", "Scanning"},
      {"INACTIVE", "Not connected"},
      {"DISCONNECTED", "Not connected"},
      {"INTERFACE_DISABLED", "Interface down"},
      {"UNKNOWN", "Unknown"},
      {"ASSOCIATING", "Connecting"},
      {"completed", "Connecting"},
  };
  for (const auto& [state, words] : cases) EXPECT_EQ(client_state_of(state), words) << state;
}

TEST(WifiParse, SignedDecimals) {
  EXPECT_EQ(parse_i32("-61"), -61);
  EXPECT_EQ(parse_i32("+7"), 7);
  // Both ends of the 32-bit range must parse. One step beyond either end gives nullopt below, so
  // nothing wraps round or is clamped.
  EXPECT_EQ(parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_i32("2147483647"), std::numeric_limits<std::int32_t>::max());
  // Besides the two overflows these are refused: empty text, a sign alone, a fraction, a leading
  // blank, letters, and twenty digits that do not even fit in 64 bits.
  for (auto bad : {"2147483648", "-2147483649", "", "-", "1.5", " 3", "abc", "99999999999999999999"})
    EXPECT_EQ(parse_i32(bad), std::nullopt) << bad;
}

TEST(WifiParse, AddressLines) {
  // The loopback, inet6 and short lines must disappear from the result. The others vary the
  // prefix: absent, too large for IPv4, and written with a plus sign.
  const std::string out =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
      "3: wlan0    inet 10.0.0.5/24 brd 10.0.0.255 scope global wlan0\n"
      "4: uap0    inet 192.168.4.1 scope global uap0\n"
      "5: eth0    inet 172.16.0.2/300 scope global eth0\n"
      "6: eth1    inet6 fe80::1/64 scope link\n"
      "7: eth2    inet 172.17.0.2/+16\n"
      "short line\n";
  // A missing prefix and the impossible /300 both become 32, a single host, so a doubtful line
  // never claims a wide subnet. "+16" reads as plain 16.
  const std::vector<NetworkAddress> want = {
      {"wlan0", "10.0.0.5", 24}, {"uap0", "192.168.4.1", 32}, {"eth0", "172.16.0.2", 32}, {"eth2", "172.17.0.2", 16}};
  EXPECT_EQ(parse_addresses(out), want);
}

TEST(WifiParse, ScanResultsOnePerNetworkStrongestFirst) {
  const std::string out =
      "bssid / frequency / signal level / flags / ssid\n"
      "aa:01\t2437\t-70\t[WPA2-PSK-CCMP][ESS]\tFieldNet\n"
      "aa:02\t2412\t-60\t[ESS]\tCafe Guest\n"
      "aa:03\t5180\t-50\t[ESS]\tFieldNet\n"  // same name: signal raised, "secured" kept
      "aa:04\t2462\t-60\t[WEP][ESS]\tOld Lab\n"
      "aa:05\t2462\tnoise\t[WPA-PSK]\tWeak One\n"
      "aa:06\t2462\t-40\t[WPA2-PSK-CCMP]\t  \n"  // hidden network
      "aa:07\t2462\t-30\t[ESS]\n"                // only four fields
      "aa:08\t2462\t-65\t[ESS]\tname\twith tab\n";
  // The two FieldNet lines (-70 secured, -50 open) merge into one entry with the stronger signal
  // and the secured mark of the weaker one. The unreadable level "noise" counts as -100, which
  // keeps Weak One listed but last. The fifth field runs to the end of the line, so a tab inside a
  // name survives.
  const std::vector<ScanEntry> want = {{"FieldNet", -50, true, false},
                                       {"Cafe Guest", -60, false, false},
                                       {"Old Lab", -60, true, false},
                                       {"name\twith tab", -65, false, false},
                                       {"Weak One", -100, true, false}};
  EXPECT_EQ(parse_scan_results(out), want);
}

TEST(WifiParse, ClientInterfaceBySubnet) {
  // The list mixes usable rows with two that must be passed over, an unreadable address and a
  // prefix above 32. The /0 row stands last and matches any IPv4 client that nothing before it
  // took.
  const std::vector<NetworkAddress> board = {{"eth0", "not-an-address", 8},
                                             {"wlan0", "192.168.4.1", 24},
                                             {"odd0", "10.1.1.1", 40},
                                             {"eth1", "10.1.0.1", 16},
                                             {"any0", "172.16.0.1", 0}};
  const std::pair<std::string, std::optional<std::string>> cases[] = {{"192.168.4.20", "wlan0"},
                                                                      {"10.1.200.3", "eth1"},
                                                                      {"8.8.8.8", "any0"},
                                                                      {"::1", std::nullopt},
                                                                      {"fe80::2", std::nullopt}};
  for (const auto& [client, want] : cases) EXPECT_EQ(client_interface_in(client, board), want) << client;
  // Under /24 the third byte counts, so 5 against 4 is another subnet; with /32 on the next line
  // only the very same address matches.
  EXPECT_EQ(client_interface_in("192.168.5.1", {{"wlan0", "192.168.4.1", 24}}), std::nullopt);
  EXPECT_EQ(client_interface_in("192.168.4.1", {{"wlan0", "192.168.4.1", 32}}), "wlan0");
}

class WifiBoard : public testing::BoardFixture {
 protected:
  void canned(const std::string& key, const std::string& text) {
    testing::put_file(at("var/lib/board-sim/out/" + key), text);
  }
  void rfkill(const std::string& file, const std::string& value) {
    testing::put_file(at("sys/class/rfkill/rfkill0/" + file), value + "\n");
  }
};

// The link states, each from what the stand-in programs print in it.
TEST_F(WifiBoard, LinkStatesFromTheBoardsPrograms) {
  const NetworkAddress wlan{"wlan0", "192.168.1.23", 24};
  // Each case changes the board in setup and then compares the whole LinkStatus, so a field that
  // should have stayed empty fails the case as surely as a wrong one.
  struct Case {
    std::string name;
    std::function<void()> setup;
    LinkStatus want;
  };
  // Signal and network name are expected only in the Connected rows: the scanning case prints an
  // ssid that must not show. The addresses come from a separate program, so they stay whatever the
  // supplicant says.
  const Case cases[] = {
      {"connected", [] {}, {-61, "Connected", "FieldNet", {wlan}, false}},
      {"status with blanks and the hardware address first",
       [this] { canned("wpa_cli.status", "bssid=aa:bb\nssid=Lab Net\nwpa_state = COMPLETED\n"); },
       {-61, "Connected", "Lab Net", {wlan}, false}},
      {"signal not a number",
       [this] { canned("wpa_cli.signal_poll", "RSSI=strong\n"); },
       {std::nullopt, "Connected", "FieldNet", {wlan}, false}},
      {"scanning",
       [this] { canned("wpa_cli.status", "wpa_state=SCANNING\nssid=ignored\n"); },
       {std::nullopt, "Scanning", "", {wlan}, false}},
      {"associating",
       [this] { canned("wpa_cli.status", "wpa_state=ASSOCIATING\n"); },
       {std::nullopt, "Connecting", "", {wlan}, false}},
      {"interface down",
       [this] { canned("wpa_cli.status", "wpa_state=INTERFACE_DISABLED\n"); },
       {std::nullopt, "Interface down", "", {wlan}, false}},
      {"supplicant not running",
       [this] { fail("wpa_cli.status", 255, "Failed to connect\n"); },
       {std::nullopt, "Unknown", "", {wlan}, false}},
      {"no state reported",
       [this] { canned("wpa_cli.status", "address=02:00\n"); },
       {std::nullopt, "Unknown", "", {wlan}, false}},
      // The hard switch: the stand-in's addresses stay, as they would on a board.
      {"radio blocked", [this] { rfkill("hard", "1"); }, {std::nullopt, "Disabled", "", {wlan}, true}},
      {"address listing fails", [this] { fail("ip", 1, "ip: cannot\n"); }, {-61, "Connected", "FieldNet", {}, false}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(at("var/lib/board-sim/out"));
    std::filesystem::remove_all(at("var/lib/board-sim/fail"));
    // Both switches are written back every round, because "radio blocked" leaves the hard one at 1
    // and the case after it expects a connected link.
    rfkill("soft", "0");
    rfkill("hard", "0");
    c.setup();
    EXPECT_EQ(poll_network(), c.want) << c.name;
  }
}

TEST_F(WifiBoard, BlockedRadioAsksTheSupplicantNothing) {
  // The soft switch alone is enough to block the radio; the table above covers the hard one.
  rfkill("soft", "1");
  EXPECT_TRUE(radio_blocked());
  EXPECT_EQ(poll_network().client_state, "Disabled");
  EXPECT_TRUE(calls("wpa_cli").empty());
  // A blocked radio gives an error text, not an empty list, so a caller can tell it from a scan
  // that found no networks.
  EXPECT_EQ(scan_wifi(0ms), std::unexpected(std::string("Wifi is disabled")));
}

TEST_F(WifiBoard, KillSwitchesOfOtherRadiosDoNotCount) {
  // The second switch is blocked but its type is bluetooth, so the type file must be read before
  // the switch is counted.
  testing::put_file(at("sys/class/rfkill/rfkill1/type"), "bluetooth\n");
  testing::put_file(at("sys/class/rfkill/rfkill1/soft"), "1\n");
  EXPECT_FALSE(radio_blocked());
  // With no rfkill directory at all the radio counts as not blocked, rather than as a failure.
  std::filesystem::remove_all(at("sys/class/rfkill"));
  EXPECT_FALSE(radio_blocked());
}

TEST_F(WifiBoard, ScanAsksThenReads) {
  // The results are read 4 s after the scan was asked for.
  kvr_interface::VirtualClock clock;
  // The virtual clock records the wait instead of sleeping, so the test checks the pause without
  // spending it.
  auto found = scan_wifi(kScanWait, clock);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(clock.sleeps(), (std::vector<kvr_interface::Clock::duration>{4s}));
  const std::vector<ScanEntry> want = {{"FieldNet", -48, true, false}, {"Cafe Guest", -66, false, false}};
  EXPECT_EQ(*found, want);
  // Exactly two calls, in this order: reading the results first would return those of some earlier
  // scan.
  EXPECT_EQ(calls("wpa_cli"),
            (std::vector<std::vector<std::string>>{{"-i", "wlan0", "scan"}, {"-i", "wlan0", "scan_results"}}));
  // Only the second command is made to fail, so the error has to come from reading the results.
  fail("wpa_cli.scan_results", 1, "Failed to connect to wpa_supplicant\n");
  auto failed = scan_wifi(0ms);
  ASSERT_FALSE(failed);
  // The error names the full command line and carries the program's message without its final
  // newline.
  EXPECT_EQ(failed.error(), "/usr/sbin/wpa_cli -i wlan0 scan_results failed: \nFailed to connect to wpa_supplicant");
}

}  // namespace
}  // namespace panelhost
