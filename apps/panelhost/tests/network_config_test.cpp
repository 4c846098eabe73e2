// The saved Wi-Fi configuration (its file, reader, checks and apply), the Wi-Fi routes and
// the poll thread's pass, on a stand-in board whose apply script and Wi-Fi programs log
// every call.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_fixture.hpp"
#include "panelhost/error_log/secrets.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "panelhost/network/config.hpp"
#include "panelhost/network/routes.hpp"
#include "panelhost/network/state.hpp"
#include "panelhost/util/redact.hpp"
#include "route_call.hpp"

namespace panelhost {
namespace {

namespace fs = std::filesystem;
using namespace network;
using namespace std::chrono_literals;

// Has the radio and the access point off, unlike the defaults, so a test can tell the two apart.
// The access point's passphrase needs JSON escapes and contains quotes that validate_passphrase
// refuses; apply() still takes it, because the checks belong to the routes. The empty passphrase
// of Café stands for an open network.
NetworkConfig sample() {
  NetworkConfig c;
  c.radio_enabled = false;
  c.ap = {false, "grav-07 Wifi", "tab\there \"q\" \\ é"};
  c.networks = {{"FieldNet", "fieldpass1"}, {"Café", ""}};
  return c;
}

TEST(NetworkConfigFile, PrettyLayoutByteForByte) {
  // Two blanks of indent per level and no newline at the end. Tab, quote and backslash are
  // escaped, while é is written as plain UTF-8.
  const std::string want =
      "{\n"
      "  \"radio_enabled\": false,\n"
      "  \"ap\": {\n"
      "    \"enabled\": false,\n"
      "    \"ssid\": \"grav-07 Wifi\",\n"
      "    \"password\": \"tab\\there \\\"q\\\" \\\\ é\"\n"
      "  },\n"
      "  \"networks\": [\n"
      "    {\n"
      "      \"ssid\": \"FieldNet\",\n"
      "      \"password\": \"fieldpass1\"\n"
      "    },\n"
      "    {\n"
      "      \"ssid\": \"Café\",\n"
      "      \"password\": \"\"\n"
      "    }\n"
      "  ]\n"
      "}";
  ASSERT_EQ(config_text(sample()), want);
  EXPECT_EQ(parse_config(want), sample());

  // An empty list stays on one line as [], with no line break between the brackets.
  NetworkConfig empty = default_config("h", "123456789");
  auto text = config_text(empty);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"networks\": []"), std::string::npos);
  EXPECT_EQ(text->back(), '}');
  EXPECT_EQ(parse_config(*text), empty);

  NetworkConfig bad = empty;
  // These two bytes are not valid UTF-8. The writer has to return an error here, not throw or
  // store a changed passphrase.
  bad.ap.password = "\xff\xfe";
  ASSERT_FALSE(config_text(bad));
  EXPECT_TRUE(config_text(bad).error().starts_with("Failed to serialise network config: ")) << config_text(bad).error();
}

TEST(NetworkConfigFile, ReaderTakesAnyLayoutAndRefusesWhatIsMissingOrTwice) {
  const std::string ap = R"("ap": {"enabled": true, "ssid": "A", "password": ""})";
  // radio_enabled is not set, so the comparison also shows that it is true by default. The text
  // has its keys in another order and an unknown key, which the reader skips.
  NetworkConfig want;
  want.ap = {true, "A", ""};
  EXPECT_EQ(parse_config(R"({"networks": [], "extra": {"x": [1]}, )" + ap + R"(, "radio_enabled": true})"), want);
  // Each reason is looked for anywhere in the displayed error. A repeated key is refused at all
  // three levels, top, access point and network, so no value silently wins over another. Text
  // after the closing brace is refused as well.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"radio_enabled": true, )" + ap + "}", "missing field `networks`"},
      {R"({"radio_enabled": true, "ap": {"enabled": true, "ssid": "A"}, "networks": []})", "missing field `password`"},
      {R"({"radio_enabled": true, "radio_enabled": false, )" + ap + R"(, "networks": []})",
       "duplicate field `radio_enabled`"},
      {R"({"radio_enabled": true, "ap": {"enabled": true, "ssid": "A", "ssid": "B", "password": ""}, "networks": []})",
       "duplicate field `ssid`"},
      {R"({"radio_enabled": true, )" + ap + R"(, "networks": [{"ssid": "N", "password": "p", "password": "q"}]})",
       "duplicate field `password`"},
      {R"({"radio_enabled": "yes", )" + ap + R"(, "networks": []})", "invalid type"},
      {R"({"radio_enabled": true, )" + ap + R"(, "networks": {}})", "invalid type"},
      {R"({"radio_enabled": true, )" + ap + R"(, "networks": []} x)", "trailing characters"},
      {"", "EOF"},
      {"[true]", "invalid length"},
  };
  for (const auto& [text, why] : refused) {
    auto r = parse_config(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().display().find(why), std::string::npos) << text << " -> " << r.error().display();
  }
}

TEST(NetworkConfigFile, SparseTextAndExactRefusals) {
  NetworkConfig sparse;
  sparse.ap = {true, "", ""};
  ASSERT_EQ(config_text(sparse),
            "{\n  \"radio_enabled\": true,\n  \"ap\": {\n    \"enabled\": true,\n    \"ssid\": \"\",\n"
            "    \"password\": \"\"\n  },\n  \"networks\": []\n}");
  EXPECT_EQ(parse_config(*config_text(sparse)), sparse);
  // Each struct can also be written as an array with its fields in order: radio_enabled, ap,
  // networks at the top, and ssid before password in a network.
  EXPECT_EQ(parse_config(R"([false, [true, "A", "p"], [["N", "q"]]])"),
            (NetworkConfig{false, {true, "A", "p"}, {{"N", "q"}}}));

  const std::string ap = R"("ap": {"enabled": true, "ssid": "A", "password": ""})";
  // Here the whole message is compared, not a part of the displayed error. Because arrays are
  // accepted for structs, [] for the access point fails on its length, whereas null or a number
  // fails on its type.
  const std::pair<std::string, std::string> refused[] = {
      {R"({)" + ap + R"(, "networks": []})", "missing field `radio_enabled`"},
      {R"({"radio_enabled": true, "networks": []})", "missing field `ap`"},
      {R"({"radio_enabled": true, "ap": {"ssid": "A", "password": ""}, "networks": []})", "missing field `enabled`"},
      {R"({"radio_enabled": true, )" + ap + R"(, "networks": [{"password": "p"}]})", "missing field `ssid`"},
      {R"({"radio_enabled": true, )" + ap + ", " + ap + R"(, "networks": []})", "duplicate field `ap`"},
      {R"({"radio_enabled": true, )" + ap + R"(, "networks": [], "networks": []})", "duplicate field `networks`"},
      {R"({"radio_enabled": 1, )" + ap + R"(, "networks": []})", "invalid type: integer `1`, expected a boolean"},
      {R"({"radio_enabled": true, "ap": {"enabled": true, "ssid": 5, "password": ""}, "networks": []})",
       "invalid type: integer `5`, expected a string"},
      {R"({"radio_enabled": true, "ap": [], "networks": []})",
       "invalid length 0, expected struct AccessPointConfig with 3 elements"},
      {R"({"radio_enabled": true, )" + ap + R"(, "networks": [null]})",
       "invalid type: null, expected struct WifiNetwork"},
      {R"({"radio_enabled": true, )" + ap + R"(, "networks": "N"})", "invalid type: string \"N\", expected a sequence"},
      {"[true]", "invalid length 1, expected struct NetworkConfig with 3 elements"},
      {"7", "invalid type: integer `7`, expected struct NetworkConfig"},
  };
  for (const auto& [text, message] : refused) {
    auto r = parse_config(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(NetworkConfigFile, NameAndPassphraseChecks) {
  // An empty second string means the name is accepted. The NUL case passes its length of 5, since
  // a plain literal would end at the NUL and test only "nul".
  const std::pair<std::string, std::string> ssids[] = {
      {"", "Network name cannot be empty"},
      {std::string(32, 'a'), ""},
      {std::string(33, 'a'), "Network name is 33 bytes, the maximum is 32"},
      {[] {
         // The limit counts bytes, not characters: € takes three bytes in UTF-8, so eleven of them
         // make 33 and are refused.
         std::string s;
         for (int i = 0; i < 11; ++i) s += "€";
         return s;
       }(),
       "Network name is 33 bytes, the maximum is 32"},
      {"tab\tname 'x' \\", ""},
      {"say \"hi\"", "Network name cannot contain quotes or line breaks"},
      {"two\nlines", "Network name cannot contain quotes or line breaks"},
      {"cr\r", "Network name cannot contain quotes or line breaks"},
      {std::string("nul\0x", 5), "Network name cannot contain quotes or line breaks"},
  };
  for (const auto& [ssid, want] : ssids) {
    auto r = validate_ssid(ssid);
    EXPECT_EQ(r ? std::string() : r.error(), want) << ssid;
  }
  // Both edges are tested from each side: 7 and 64 characters are refused, 8 and 63 accepted.
  // Blanks and single quotes are allowed, double quotes and line breaks are not.
  const std::pair<std::string, std::string> passphrases[] = {
      {std::string(7, 'p'), "Password must be between 8 and 63 characters"},
      {std::string(64, 'p'), "Password must be between 8 and 63 characters"},
      {std::string(8, 'p'), ""},
      {std::string(63, 'p'), ""},
      {"with \"quote\"", "Password cannot contain quotes or line breaks"},
      {"line\nbreak!", "Password cannot contain quotes or line breaks"},
      {"blanks and 'ticks'", ""},
  };
  for (const auto& [pass, want] : passphrases) {
    auto r = validate_passphrase(pass);
    EXPECT_EQ(r ? std::string() : r.error(), want) << pass;
  }
}

TEST(NetworkConfigFile, DefaultsNameTheHostAndDrawAPassphrase) {
  EXPECT_EQ(default_config("grav-07", "x").ap.ssid, "grav-07 Wifi");
  EXPECT_EQ(default_config(std::nullopt, "x").ap.ssid, "olvex Wifi");
  // 40 letters and the five characters of " Wifi" make 45: the host name is not shortened.
  const auto d = default_config(std::string(40, 'h'), "x");
  EXPECT_EQ(d.ap.ssid.size(), 45u);  // used unchecked
  EXPECT_TRUE(d.radio_enabled);
  EXPECT_TRUE(d.ap.enabled);
  EXPECT_TRUE(d.networks.empty());

  const auto a = random_passphrase();
  const auto b = random_passphrase();
  EXPECT_EQ(a.size(), kDefaultPassphraseLength);
  // A drawn passphrase must pass the same check as one typed in by a user, and two draws must
  // differ.
  EXPECT_TRUE(validate_passphrase(a)) << a;
  EXPECT_NE(a, b);
}

TEST(NetworkConfigFile, PassphrasesFoundWhereverTheyAre) {
  // Only strings directly under a "password" key count, at any depth. The ssid whose value is
  // "password", the number and the array are passed over. A repeated key gives both values, even
  // though parse_config refuses such a text, so neither is missed.
  EXPECT_EQ(passphrases_in(R"({"ap": {"password": "one", "password": "two"}, "networks": [{"ssid": "password",
            "password": "three"}], "x": {"password": 5}, "password": ["not", "these"]})"),
            (std::vector<std::string>{"one", "two", "three"}));
  // A broken file still gives what came before the break.
  EXPECT_EQ(passphrases_in(R"({"ap": {"password": "kept"}, "networks": [)"), (std::vector<std::string>{"kept"}));
}

// Runs the real configuration code on a temporary board root. Each accessor below holds its lock
// only while it copies the value out, so a test can call apply() or a route in between without
// blocking itself.
class NetworkBoard : public testing::BoardStateFixture {
 protected:
  fs::path file() const { return at("mnt/config/admin/network_config.json"); }
  NetworkConfig stored() const { return *state->network_config.lock_p(); }
  NetworkState published() const { return state->live_data.lock_p()->network_state.get(); }
  // The number grows when a published state changes, so tests compare it before and after a call
  // instead of relying on a fixed value.
  std::uint64_t published_count() const { return state->live_data.lock_p()->network_state.count(); }
  // The programs run, by name, in call order.
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    std::istringstream log(testing::slurp(at("var/log/board-sim/calls.log")));
    for (std::string line; std::getline(log, line);) {
      auto a = line.find('\t');
      // A log line is time, tab, program, then perhaps a tab and arguments. With a second tab the
      // name ends before it; without one, as in the line written by record_file_in_script, it runs
      // to the end of the line.
      auto b = line.find('\t', a + 1);
      out.push_back(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
    }
    return out;
  }
  void clear_calls() { fs::remove(at("var/log/board-sim/calls.log")); }
  // The saved file's text as the apply script saw it when it ran.
  void record_file_in_script() {
    // Replaces the board's script with one that first copies the saved file to seen.json. It must
    // add its own line to calls.log, because programs() knows only what is written there.
    script("/usr/bin/apply_network_config.py",
           "cp \"$KVR_ROOT/mnt/config/admin/network_config.json\" \"$KVR_ROOT/seen.json\"\n"
           "echo \"$(date +%s.%N)\tapply_network_config.py\" >> \"$KVR_ROOT/var/log/board-sim/calls.log\"\n"
           "echo '  applied  '\n");
  }
  // The routes work on the fixture's own state, so stored() and published() show what a request
  // changed.
  testing::RouteTable routes() const { return testing::RouteTable(state, network::routes(network_parts(*state))); }
};

TEST_F(NetworkBoard, FirstStartStoresTheDefaultsPrivately) {
  // The state was built on a board root without a configuration: it is there now.
  const auto first = stored();
  ASSERT_TRUE(fs::exists(file()));
  // Mode 0600, since the file holds passphrases as plain text.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(parse_config(testing::slurp(file())), first);
  EXPECT_EQ(first.ap.password.size(), kDefaultPassphraseLength);
  EXPECT_EQ(load_config(), first);  // the drawn passphrase stays from one start to the next

  // With the whole directory gone, load_config has to create the path again, with the admin
  // directory open to its owner only (0700).
  fs::remove_all(at("mnt/config"));
  const auto fresh = load_config();
  EXPECT_EQ(fs::status(at("mnt/config/admin")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(parse_config(testing::slurp(file())), fresh);
}

TEST_F(NetworkBoard, AnInvalidOrUnreadableFileGivesDefaultsAndStays) {
  // The first text is sound JSON that lacks required fields, the second contains a byte that is
  // not UTF-8. In both cases the defaults are used in memory only: writing them out would destroy
  // networks that someone could still recover from the file.
  for (const std::string& text : {std::string(R"({"radio_enabled": true})"), std::string("{\"a\": \"\xff\"}")}) {
    testing::put_file(file(), text);
    const auto c = load_config();
    EXPECT_TRUE(c.radio_enabled);
    EXPECT_TRUE(c.networks.empty());
    EXPECT_EQ(testing::slurp(file()), text);
  }
}

TEST_F(NetworkBoard, ApplyStoresThenRunsTheScriptThenPublishes) {
  record_file_in_script();
  clear_calls();
  const auto before = published_count();
  ASSERT_TRUE(apply(network_parts(*state), sample()));
  EXPECT_EQ(testing::slurp(file()), *config_text(sample()));
  EXPECT_EQ(testing::slurp(at("seen.json")), *config_text(sample()));  // stored before the script ran
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The text goes to a .new file that then replaces the real one, so after a success nothing may
  // be left beside it.
  EXPECT_FALSE(fs::exists(file().string() + ".new"));
  EXPECT_EQ(stored(), sample());
  const auto p = programs();
  ASSERT_FALSE(p.empty());
  // The script has to be the first program run. The refresh that follows reads the interfaces, and
  // would publish the old state if it came first.
  EXPECT_EQ(p.front(), "apply_network_config.py");
  EXPECT_NE(std::find(p.begin(), p.end(), "ip"), p.end());  // the refresh came after it
  const auto s = published();
  EXPECT_GT(published_count(), before);
  EXPECT_FALSE(s.radio_enabled);
  EXPECT_EQ(s.ap_ssid, "grav-07 Wifi");
  EXPECT_EQ(s.known_networks, (std::vector<std::string>{"FieldNet", "Café"}));
  EXPECT_TRUE(s.polled);
}

TEST_F(NetworkBoard, AFailingScriptComesAfterTheChangeIsInUse) {
  // The script's failure is reported but not rolled back: file, memory and published state all
  // keep the new configuration.
  fail("apply_network_config.py", 3, "cannot reach the radio\n");
  auto r = apply(network_parts(*state), sample());
  ASSERT_FALSE(r);
  // The message is built as path, arguments, "failed", so the empty argument list leaves two
  // blanks in a row. The newline at the end of the script's output is trimmed.
  EXPECT_EQ(r.error(), "/usr/bin/apply_network_config.py  failed: \ncannot reach the radio");
  EXPECT_EQ(stored(), sample());
  EXPECT_EQ(testing::slurp(file()), *config_text(sample()));
  EXPECT_EQ(published().ap_ssid, "grav-07 Wifi");
  EXPECT_EQ(published().known_networks.size(), 2u);
}

TEST_F(NetworkBoard, AFailedReplaceChangesNothing) {
  const auto before = stored();
  // Publishes the current state first, so that a difference found later can only come from the
  // failed apply().
  refresh_state(network_parts(*state));
  const auto shown = published();
  fs::remove(file());
  fs::create_directories(file() / "occupied");  // a directory in the file's place cannot be replaced
  clear_calls();
  auto r = apply(network_parts(*state), sample());
  ASSERT_FALSE(r);
  // The path is given as it is on the board, without the temporary root in front of it.
  EXPECT_TRUE(r.error().starts_with("Failed to replace /mnt/config/admin/network_config.json: ")) << r.error();
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(published(), shown);
  EXPECT_TRUE(programs().empty());                                              // the script did not run
  EXPECT_EQ(testing::slurp(file().string() + ".new"), *config_text(sample()));  // left beside the file
}

TEST_F(NetworkBoard, StoredPassphrasesAreRedactedFromTheErrorLog) {
  ASSERT_TRUE(apply(network_parts(*state), sample()));
  const auto secrets = error_log::known_secrets();
  // The access point's passphrase is compared in its decoded form, with a real tab and plain
  // quotes, not as it is escaped in the file.
  for (const auto& p : {sample().ap.password, std::string("fieldpass1")})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), p), secrets.end()) << p;
  EXPECT_EQ(redact("wpa: key fieldpass1 rejected", secrets), "wpa: key [redacted] rejected");
}

TEST_F(NetworkBoard, RefreshCountsOnlyChangesAndScansAlways) {
  // The first refresh may change the published state. The second finds the same values, so the
  // count must stay where it is.
  refresh_state(network_parts(*state));
  const auto settled = published_count();
  refresh_state(network_parts(*state));
  EXPECT_EQ(published_count(), settled);
  set_scan_state(network_parts(*state), true, std::nullopt, "");
  EXPECT_EQ(published_count(), settled + 1);
  EXPECT_TRUE(published().scanning);
}

TEST_F(NetworkBoard, ScanRequestsCoalesceIntoOnePass) {
  // sample() has the radio off, so it is switched on before scans are requested.
  auto radio_on = sample();
  radio_on.radio_enabled = true;
  ASSERT_TRUE(apply(network_parts(*state), radio_on));
  auto table = routes();
  EXPECT_EQ(table.call("/wifi_scan").status, 200u);
  EXPECT_EQ(table.call("/wifi_scan").status, 200u);
  clear_calls();
  // The first pass takes up both requests and clears them, so the second pass has no scan left to
  // run.
  poll_pass(network_parts(*state), 0ms);
  poll_pass(network_parts(*state), 0ms);
  std::size_t scans = 0;
  // Only the exact arguments of a scan are counted, because other wpa_cli calls in the same passes
  // are logged too.
  for (const auto& c : calls("wpa_cli")) scans += c == std::vector<std::string>{"-i", "wlan0", "scan"};
  EXPECT_EQ(scans, 1u);
  const auto s = published();
  EXPECT_FALSE(s.scanning);
  EXPECT_EQ(s.scan_error, "");
  ASSERT_EQ(s.scan_results.size(), 2u);
  EXPECT_EQ(s.scan_results[0], (ScanEntry{"FieldNet", -48, true, true}));
  EXPECT_EQ(s.scan_results[1], (ScanEntry{"Cafe Guest", -66, false, false}));

  // A failed scan keeps the old results and shows its error.
  fail("wpa_cli.scan", 1, "busy\n");
  // The error set above is for the scan command alone. The request itself still gets 200, since
  // the scan runs later, in the poll pass, and its failure shows only in the published state.
  EXPECT_EQ(table.call("/wifi_scan").status, 200u);
  poll_pass(network_parts(*state), 0ms);
  EXPECT_EQ(published().scan_error, "/usr/sbin/wpa_cli -i wlan0 scan failed: \nbusy");
  EXPECT_EQ(published().scan_results.size(), 2u);
}

TEST_F(NetworkBoard, ConnectReusesMovesAndChecks) {
  ASSERT_TRUE(apply(network_parts(*state), sample()));
  auto table = routes();
  // A saved network without a passphrase in the request: the saved one, moved to the front.
  auto a = table.call("/wifi_connect", R"({"ssid": "Café"})");
  EXPECT_EQ(a.status, 200u) << a.body;
  // sample() lists FieldNet first. The network connected to moves to the front and the other one
  // keeps its passphrase behind it.
  EXPECT_EQ(stored().networks, (std::vector<WifiNetwork>{{"Café", ""}, {"FieldNet", "fieldpass1"}}));
  // A null password means the same as none at all: the saved one is used again.
  a = table.call("/wifi_connect", R"({"ssid": "FieldNet", "password": null})");
  EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(stored().networks.front(), (WifiNetwork{"FieldNet", "fieldpass1"}));
  // An empty passphrase saves an open network over a saved passphrase.
  EXPECT_EQ(table.call("/wifi_connect", R"({"ssid": "FieldNet", "password": ""})").status, 200u);
  EXPECT_EQ(stored().networks.front(), (WifiNetwork{"FieldNet", ""}));
  // The entry was replaced, not added a second time.
  EXPECT_EQ(stored().networks.size(), 2u);

  // Taken before the refused requests, to show afterwards that none of them touched memory or
  // file.
  const auto before = stored();
  const auto file_before = testing::slurp(file());
  // These bodies can be read but fail a check, so the answer is 400 with the check's own text as
  // its body. A network that is not saved needs a password in the request, even an empty one.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"ssid": "Nowhere"})", "No saved password for Nowhere"},
      {R"({"ssid": "New", "password": "1234567"})", "Password must be between 8 and 63 characters"},
      {R"({"ssid": "", "password": "12345678"})", "Network name cannot be empty"},
      {R"({"ssid": "a\"b", "password": "12345678"})", "Network name cannot contain quotes or line breaks"},
  };
  for (const auto& [body, text] : refused) {
    auto r = table.call("/wifi_connect", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, text) << body;
  }
  // These cannot be read as a request at all, for a missing, mistyped or repeated ssid or for text
  // that is not JSON, and give 422 instead of 400.
  for (const auto& body : {std::string(R"({"password": "12345678"})"), std::string(R"({"ssid": 5})"),
                           std::string(R"({"ssid": "A", "ssid": "B"})"), std::string("not json")}) {
    EXPECT_EQ(table.call("/wifi_connect", body).status, 422u) << body;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(testing::slurp(file()), file_before);

  EXPECT_EQ(table.call("/wifi_connect", R"({"ssid": "New", "password": "12345678"})").status, 200u);
  EXPECT_EQ(stored().networks.front(), (WifiNetwork{"New", "12345678"}));
}

TEST_F(NetworkBoard, ForgetAccessPointAndRadio) {
  ASSERT_TRUE(apply(network_parts(*state), sample()));
  auto table = routes();
  // Drops the calls of the apply() above, so the count below belongs to the forget request alone.
  clear_calls();
  EXPECT_EQ(table.call("/wifi_forget", R"({"ssid": "not saved"})").status, 200u);
  EXPECT_EQ(calls("apply_network_config.py").size(), 1u);  // rewritten and applied all the same
  EXPECT_EQ(table.call("/wifi_forget", R"({"ssid": "FieldNet"})").status, 200u);
  EXPECT_EQ(stored().networks, (std::vector<WifiNetwork>{{"Café", ""}}));

  auto r = table.call("/wifi_access_point", R"({"enabled": false, "ssid": "Survey AP", "password": "surveypass"})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(stored().ap, (AccessPointConfig{false, "Survey AP", "surveypass"}));
  // Changing the access point leaves the radio switch and the saved networks as they were.
  EXPECT_FALSE(stored().radio_enabled);
  EXPECT_EQ(stored().networks.size(), 1u);
  // An empty password makes an open access point, although validate_passphrase alone would ask for
  // at least 8 characters.
  EXPECT_EQ(table.call("/wifi_access_point", R"({"enabled": true, "ssid": "Open AP", "password": ""})").status, 200u);
  r = table.call("/wifi_access_point", R"({"enabled": true, "ssid": "X", "password": "short"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Password must be between 8 and 63 characters");
  EXPECT_EQ(stored().ap.ssid, "Open AP");
  // Unlike in a connect request, the password may not be left out here: no saved one is taken in
  // its place, and the body counts as unreadable.
  EXPECT_EQ(table.call("/wifi_access_point", R"({"enabled": true, "ssid": "X"})").status, 422u);

  EXPECT_EQ(table.call("/wifi_radio", R"({"enabled": true})").status, 200u);
  // Seen without a poll pass, because the route's apply() publishes the new state itself.
  EXPECT_TRUE(published().radio_enabled);
  EXPECT_EQ(table.call("/wifi_radio", R"({"enabled": false})").status, 200u);
  EXPECT_FALSE(published().radio_enabled);
  EXPECT_EQ(published().client_state, "Disabled");  // the stand-in script set the kill switch

  // A page from another site changes nothing.
  EXPECT_EQ(table
                .call("/wifi_radio", R"({"enabled": true})", "127.0.0.1",
                      {{"Origin", "http://elsewhere.example"}, {"Host", "127.0.0.1:8000"}})
                .status,
            403u);
  // The radio was off before the refused request, so it would be on now if that request had been
  // carried out.
  EXPECT_FALSE(stored().radio_enabled);
}

TEST_F(NetworkBoard, ConnectionSourceNamesTheInterface) {
  // Stands for the output of ip: wlan0 has a /24 network and eth0 a /16.
  testing::put_file(at("var/lib/board-sim/out/ip"),
                    "3: wlan0    inet 192.168.4.1/24 brd 192.168.4.255 scope global wlan0\n"
                    "2: eth0    inet 10.20.0.2/16 scope global eth0\n");
  auto table = routes();
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"192.168.4.20", R"({"client_ip":"192.168.4.20","interface":"wlan0","over_wifi":true})"},
      {"10.20.5.5", R"({"client_ip":"10.20.5.5","interface":"eth0","over_wifi":false})"},
      {"172.31.0.1", R"({"client_ip":"172.31.0.1","interface":"","over_wifi":false})"},
      {"fe80::1", R"({"client_ip":"fe80::1","interface":"","over_wifi":false})"},
      {std::nullopt, R"({"client_ip":"","interface":"","over_wifi":false})"},
  };
  for (const auto& [client, want] : cases) {
    auto r = table.call("/connection_source", std::nullopt, client);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, want);
  }
}

}  // namespace
}  // namespace panelhost
