// Device administration as an operator's browser drives it: the Wi-Fi routes against the
// stand-in board's Wi-Fi programs, and the GNSS routes against the real fixrelay with its
// simulated receiver, each change seen in the live state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_state.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::built;
using e2e::LiveState;
using e2e::System;
using nlohmann::json;
using namespace instrument_sim::testkit;
using namespace std::chrono_literals;

// The post helper sends this header with each request, including those with an empty body such as
// the Wi-Fi scan.
const std::vector<std::pair<std::string, std::string>> kJsonType = {{"Content-Type", "application/json"}};

// A live value, or an empty object until the first one arrives.
json live_value(const json& values, const std::string& key) {
  // The key is tested first because operator[] on a const json must not be given a missing key.
  // The empty object lets callers chain value(name, default), so a condition reads its default
  // until the state arrives.
  return values.contains(key) ? values[key] : json::object();
}

class DeviceAdmin : public System {
 protected:
  // Prepends "/api", so "/wifi_scan" goes to "/api/wifi_scan"; a GET goes through
  // test_http::request with its full path.
  test_http::Reply post(const std::string& path, const std::string& body = "") {
    return test_http::request(http_port, "POST", "/api" + path, kJsonType, body);
  }
  // Parsing runs with exceptions off: malformed text gives a discarded value, which fails the
  // callers' is_object() check instead of throwing.
  json board_json(const std::string& rel) { return json::parse(read_file(dir.path() / rel), nullptr, false); }
  std::string diagnostics() { return panelhost ? panelhost->out() + panelhost->err() : ""; }
};

// The steps share one board and build on each other: the network joined first is the one expected
// in the file afterwards, and the radio is switched off only after the connect and scan steps.
TEST_F(DeviceAdmin, WifiRoutesChangeTheBoardAndTheLiveState) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_panelhost();
  LiveState live(dir.path(), http_port, {{"network_state", true}});
  // The first start stored a drawn access-point passphrase, the one the browser shows.
  ASSERT_TRUE(live.until([](const json& v) { return live_value(v, "network_state").value("polled", false); }, 30s))
      << diagnostics();
  const json stored = board_json("mnt/config/admin/network_config.json");
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["ap"]["password"].get<std::string>().size(), 9u);
  EXPECT_EQ(live.values()["network_state"]["ap_password"], stored["ap"]["password"]);
  // Masking with perms::all keeps the nine read, write and execute bits, so the file holding the
  // passphrases must be exactly 0600, with nothing for group or others.
  EXPECT_EQ(fs::status(dir.path() / "mnt/config/admin/network_config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto r = post("/wifi_connect", R"({"ssid": "Survey Net", "password": "survey-pass-1"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The three members must hold in the same live value; the 200 alone does not show that the board
  // has joined the network.
  EXPECT_TRUE(live.until(
      [](const json& v) {
        const json n = live_value(v, "network_state");
        return n["connected_ssid"] == "Survey Net" && n["client_state"] == "Connected" &&
               n["known_networks"] == json::array({"Survey Net"});
      },
      30s))
      << live.values().dump();
  EXPECT_EQ(board_json("mnt/config/admin/network_config.json")["networks"][0]["password"], "survey-pass-1");

  // No password is sent and this network was never joined, so there is no stored one to fall back
  // on.
  r = post("/wifi_connect", R"({"ssid": "Elsewhere"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "No saved password for Elsewhere");
  // "short" has 5 characters, below the lower limit of 8.
  r = post("/wifi_access_point", R"({"enabled": true, "ssid": "Field AP", "password": "short"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Password must be between 8 and 63 characters");

  ASSERT_EQ(post("/wifi_scan").status, 200u);
  EXPECT_TRUE(live.until(
      [](const json& v) {
        const json n = live_value(v, "network_state");
        const json results = n.value("scan_results", json::array());
        // A missing "scanning" counts as still scanning. The flag is also false when no scan is
        // running, so the two results are needed to show that one has finished.
        return n.value("scanning", true) == false && results.size() == 2 && results[0]["ssid"] == "FieldNet";
      },
      60s))
      << live.values().dump();

  ASSERT_EQ(post("/wifi_radio", R"({"enabled": false})").status, 200u);
  EXPECT_TRUE(live.until(
      [](const json& v) {
        const json n = live_value(v, "network_state");
        return n["radio_enabled"] == false && n["radio_blocked"] == true && n["client_state"] == "Disabled";
      },
      30s))
      << live.values().dump();

  // Over loopback no interface of the board holds the browser's address.
  auto source = test_http::request(http_port, "GET", "/api/connection_source");
  ASSERT_EQ(source.status, 200u);
  // Compared as text, so the order of the keys and the spacing count as well as the values.
  EXPECT_EQ(source.body, R"({"client_ip":"127.0.0.1","interface":"","over_wifi":false})");
}

TEST_F(DeviceAdmin, GnssRoutesDriveTheGnssService) {
  if (!built(PANELHOST_BIN) || !built(FIXRELAY_BIN)) GTEST_SKIP() << "panelhost or fixrelay is not built";
  start_sim();
  start_fixrelay();
  start_panelhost();
  LiveState live(dir.path(), http_port, {{"gps_state", true}});
  // This file may not exist yet, which is why the reads around the refusals test for it first.
  const fs::path params = dir.path() / "mnt/config/gps/parameters.json";

  // Refused before anything is stored.
  auto r = post("/gps_ntrip", R"({"host": "caster\n.example", "port": 2101, "mountpoint": "M", "username": "u",
                                   "send_gga": true})");
  // In the raw string, \n stays an escape for the JSON parser, so the host arrives with a real
  // line break in it.
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "The caster address cannot contain spaces or line breaks");
  // An absent file counts as "", so the comparison after the next two refusals also notices
  // settings written to a new file.
  const std::string params_before = fs::exists(params) ? read_file(params) : "";
  r = post("/gps_ntrip",
           R"({"host": "caster.example", "port": 0, "mountpoint": "M", "username": "", "send_gga": true})");
  EXPECT_EQ(r.body, "The port must be between 1 and 65535");
  r = post("/gps_ntrip", R"({"host": "caster.example", "port": 2101, "mountpoint": "M", "username": "",
                              "password": "secret", "send_gga": true})");
  EXPECT_EQ(r.body, "A password needs a username to go with it");
  EXPECT_EQ(fs::exists(params) ? read_file(params) : "", params_before);

  // The input is untidy on purpose: " caster.example " must be stored without its spaces and
  // "/FIELD1" without its slash, while the "@", ":" and "/" in the password must survive
  // unchanged.
  r = post("/gps_ntrip", R"({"host": " caster.example ", "port": 2102, "mountpoint": "/FIELD1", "username": "survey",
                              "password": "p@ss:w/rd", "send_gga": false})");
  ASSERT_EQ(r.status, 200u) << r.body << diagnostics();
  const json stored = board_json("mnt/config/gps/parameters.json");
  ASSERT_TRUE(stored.is_object()) << read_file(params);
  const json& ntrip = stored["NTRIP_PARAMS"];
  EXPECT_EQ(ntrip["host"], "caster.example");
  EXPECT_EQ(ntrip["port"], 2102);
  EXPECT_EQ(ntrip["mountpoint"], "FIELD1");
  EXPECT_EQ(ntrip["username"], "survey");
  EXPECT_EQ(ntrip["password"], "p@ss:w/rd");
  EXPECT_EQ(ntrip["send_gga"], false);
  EXPECT_TRUE(live.until(
      [](const json& v) {
        const json n = live_value(v, "gps_state").value("ntrip", json::object());
        // The source is put together from the stored settings and carries the username but no
        // password.
        return n.value("known", false) && n.value("source", "") == "ntrip://survey@caster.example:2102/FIELD1";
      },
      30s))
      << live.values().dump();
  const json shown = live.values()["gps_state"]["ntrip"];
  EXPECT_EQ(shown["has_password"], true);
  // The whole object is searched as text, so the password is noticed in whichever member it might
  // appear.
  EXPECT_EQ(shown.dump().find("p@ss"), std::string::npos);

  // Without a password the stored one stays in use.
  r = post("/gps_ntrip", R"({"host": "caster.example", "port": 2102, "mountpoint": "FIELD2", "username": "survey",
                              "send_gga": true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Only the mountpoint and send_gga differ from the earlier request; the username is the same.
  EXPECT_EQ(board_json("mnt/config/gps/parameters.json")["NTRIP_PARAMS"]["password"], "p@ss:w/rd");

  ASSERT_EQ(post("/gps_corrections", R"({"enabled": true})").status, 200u);
  // The file is read right after the reply with no waiting, so the setting has to be stored before
  // the route answers. The live state may follow later and is polled.
  EXPECT_EQ(board_json("mnt/config/gps/parameters.json")["NTRIP_PARAMS"]["enabled"], true);
  EXPECT_TRUE(live.until(
      [](const json& v) { return live_value(v, "gps_state").value("ntrip", json::object()).value("enabled", false); },
      30s))
      << live.values().dump();
  ASSERT_EQ(post("/gps_corrections", R"({"enabled": false})").status, 200u);
  EXPECT_EQ(board_json("mnt/config/gps/parameters.json")["NTRIP_PARAMS"]["enabled"], false);
  // Valid JSON without the "enabled" member gets 422, unlike the 400 for a caster address that is
  // refused.
  EXPECT_EQ(post("/gps_corrections", R"({"on": true})").status, 422u);

  // The clock is stepped by the offset the service reports, through the board's recorder.
  r = post("/gps_time_sync");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string steps = read_file(dir.path() / "var/lib/board-sim/clock_steps");
  EXPECT_FALSE(steps.empty());
  // Each recorded step ends in a line break, so a count of 1 means that one request stepped the
  // clock exactly once.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), '\n'), 1);
}

}  // namespace
