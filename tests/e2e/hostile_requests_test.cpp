// Requests meant to hurt: bodies nested far deeper than any document, a page of a foreign
// host name that resolves to the board (DNS rebinding), form bodies as curl sends them and
// the refusals of every kind, against a running panelhost on a stand-in board.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "system_fixture.hpp"

namespace e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string nested_object(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const Headers kWebSocket = {{"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Sec-WebSocket-Version", "13"}};

// A refusal as the operator sees it: plain text, one sentence or more, no page.
void expect_sentence(const test_http::Reply& r) {
  EXPECT_TRUE(r.header("Content-Type").value_or("").starts_with("text/plain")) << r.header("Content-Type").value_or("");
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
}

class HostileRequests : public System {
 protected:
  void SetUp() override {
    if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
    System::SetUp();
    start_sim();
    start_panelhost();
  }

  std::string port() const { return std::to_string(http_port); }
  // Still serving: the live values' route answers.
  bool alive() { return test_http::get(http_port, "/api/get_sdcard_downloads").status == 200; }
  void name_board(const std::string& name) {
    std::ofstream(dir.path() / "mnt/calib/admin/hostname", std::ios::trunc) << name;
  }
};

TEST_F(HostileRequests, NestedBodiesAreRefusedWithASentenceAndTheServerGoesOn) {
  const Headers text{{"Content-Type", "text/plain"}};
  const Headers json{{"Content-Type", "application/json"}};
  struct Case {
    std::string target;
    Headers headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/set_parameters", text, nested_object(20000)},
      {"/api/set_parameters", text, nested_object(100000)},
      {"/api/set_parameters", text, nested_array(100000)},
      {"/api/set_parameters", text, "{\"parameters\": " + nested_object(20000) + "}"},
      {"/api/project_defaults", json, nested_object(20000)},
      {"/api/time_sync", text, nested_array(20000)},
      {"/api/ssh_tunnel", json, nested_object(20000)},
      {"/api/wifi_radio", json, nested_object(20000)},
      {"/api/import_calibration_log", json, nested_array(100000)},
      {"/api/import_calibration_log", json, "{\"entries\": [{\"snapshot\": " + nested_object(20000) + "}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 40));
    const auto r = test_http::request(http_port, "POST", c.target, c.headers, c.body);
    EXPECT_GE(r.status, 400u);
    EXPECT_LT(r.status, 500u);
    expect_sentence(r);
    ASSERT_TRUE(alive()) << diagnostics();
  }

  // The live-state subscription: the session ends, the server does not.
  {
    test_http::WsClient ws(http_port, "/api/state_ws");
    ws.send(nested_object(20000));
  }
  EXPECT_TRUE(alive()) << diagnostics();
}

TEST_F(HostileRequests, AForeignHostNameIsRefusedBeforeTheRouteRuns) {
  const std::string evil = "evil.example:" + port();
  const Headers rebinding{{"Host", evil}, {"Origin", "http://" + evil}};
  auto with = [](Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  auto radio = test_http::request(http_port, "POST", "/api/wifi_radio",
                                  with(rebinding, {{"Content-Type", "application/json"}}), R"({"enabled": false})");
  EXPECT_EQ(radio.status, 403u);
  expect_sentence(radio);
  EXPECT_NE(radio.body.find("evil.example"), std::string::npos) << radio.body;

  auto upgrade = test_http::request(http_port, "GET", "/api/state_ws", with(rebinding, kWebSocket));
  EXPECT_EQ(upgrade.status, 403u);
  expect_sentence(upgrade);

  // Reading routes too, without an Origin (a rebinding page's GET carries none), the
  // read-only interface and a path no route has.
  for (std::string target : {"/api/get_sdcard_downloads", "/api/v1/projects", "/api/no_such_route"}) {
    SCOPED_TRACE(target);
    auto r = test_http::get(http_port, target, {{"Host", evil}});
    EXPECT_EQ(r.status, 403u);
    expect_sentence(r);
  }
  // The card's files too: a rebinding page would read the survey data.
  std::ofstream(dir.path() / "mnt/sdcard/notes.txt") << "survey";
  EXPECT_EQ(test_http::get(http_port, "/sdcard/notes.txt").body, "survey");
  for (std::string target : {"/sdcard/notes.txt", "/%73dcard/notes.txt", "/sdcard/ghost.wdb"}) {
    SCOPED_TRACE(target);
    auto card = test_http::get(http_port, target, {{"Host", evil}});
    EXPECT_EQ(card.status, 403u);
    expect_sentence(card);
  }
  // The page itself carries no state: it is served to any name, at any one-segment path too.
  EXPECT_EQ(test_http::get(http_port, "/", {{"Host", evil}}).status, 200u);
  EXPECT_EQ(test_http::get(http_port, "/sdcardx", {{"Host", evil}}).status, 200u);

  // The board's name beside a foreign one, in either order, is no name of the board.
  for (const Headers& hosts : {Headers{{"Host", "127.0.0.1:" + port()}, {"Host", evil}},
                               Headers{{"Host", evil}, {"Host", "127.0.0.1:" + port()}}}) {
    auto r = test_http::request(http_port, "POST", "/api/wifi_radio",
                                with(hosts, {{"Content-Type", "application/json"}}), R"({"enabled": false})");
    EXPECT_EQ(r.status, 400u);
    expect_sentence(r);
  }
}

TEST_F(HostileRequests, TheBoardsOwnNamesAreAccepted) {
  auto accepted = [&](const std::string& host) {
    SCOPED_TRACE(host);
    const Headers own{{"Host", host}, {"Origin", "http://" + host}};
    Headers post = own;
    post.emplace_back("Content-Type", "application/json");
    auto radio = test_http::request(http_port, "POST", "/api/wifi_radio", post, R"({"enabled": true})");
    EXPECT_EQ(radio.status, 200u) << radio.body;
    Headers up = own;
    up.insert(up.end(), kWebSocket.begin(), kWebSocket.end());
    EXPECT_EQ(test_http::request(http_port, "GET", "/api/state_ws", up).status, 101u);
  };
  for (const std::string host : {"127.0.0.1", "localhost", "grav-07.local", "grav-07", "GRAV-07.Local"}) {
    accepted(host + ":" + port());
  }
  accepted("127.0.0.1");  // no port: the scheme's own

  // Renamed while it runs: the new name is the board's at once.
  name_board("ridge-2");
  accepted("ridge-2.local:" + port());
  EXPECT_EQ(test_http::get(http_port, "/api/get_sdcard_downloads", {{"Host", "grav-07.local:" + port()}}).status,
            403u);
}

TEST_F(HostileRequests, AFormBodyWithARawSpaceReadsAsABlank) {
  // As curl -d sends it: the blank not encoded.
  auto created = create_project(site_project_form("Copy Ridge"), "Copy Ridge");
  EXPECT_EQ(created.status, 200u) << created.body;
  const auto files = nlohmann::json::parse(test_http::get(http_port, "/api/get_sdcard_downloads").body);
  bool found = false;
  for (const auto& f : files) found = found || f[0].get<std::string>().ends_with("_Copy Ridge.wdb");
  EXPECT_TRUE(found) << files.dump();

  auto broken = test_http::request(http_port, "POST", "/api/new_project",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}}, "name=%zz&read_time=3");
  EXPECT_EQ(broken.status, 400u);
  expect_sentence(broken);
}

TEST_F(HostileRequests, EveryRefusalUnderApiIsASentence) {
  const Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  const Headers json{{"Content-Type", "application/json"}};
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/no_such_route", {}, "", 404},
      {"GET", "/api/new_project", {}, "", 404},  // a POST route
      {"POST", "/api/new_project", json, "{}", 415},
      {"POST", "/api/new_project", form, "read_time=3", 422},
      {"POST", "/api/wifi_radio", json, R"({"enabled": tru)", 400},
      {"POST", "/api/wifi_radio", json, R"({"enabled": "yes"})", 422},
      {"POST", "/api/wifi_radio", {{"Content-Type", "application/json"}, {"Origin", "http://elsewhere.example"}},
       R"({"enabled": true})", 403},
      {"GET", "/api/state_ws", {}, "", 400},  // not an upgrade
      {"GET", "/api/v1/projects", {}, "", 401},
      {"GET", "/api/error_log/entry/x", {}, "", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = test_http::request(http_port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    expect_sentence(r);
  }
}

// The routes that read a plain JSON map answer a body they cannot use with 500, as before, and a
// sentence that names what was wrong, not the bare "could not complete"; nothing is done.
TEST_F(HostileRequests, ABodyARouteCannotUseIsRefusedWithWhatWasWrong) {
  const Headers text{{"Content-Type", "text/plain"}};
  struct Case {
    std::string route, body, sentence;
  };
  const std::string whole = "The body is not a JSON object of whole numbers from 0 to 4294967295: ";
  const std::vector<Case> cases = {
      {"stop_command", R"({"a":)", whole + "not JSON."},
      {"stop_command", R"({"command_id":"x"})", whole + R"(value of "command_id" has the wrong type.)"},
      {"stop_command", "{}", R"(The body has no "command_id".)"},
      {"clear_command", R"({"a":)", whole + "not JSON."},
      {"clear_command", R"({"command_id":-1})", whole + R"(value of "command_id" has the wrong type.)"},
      {"clear_command", "[1]", whole + "not a JSON object."},
      {"time_sync", R"({"a":)", "The body is not a JSON object of whole numbers: not JSON."},
      {"time_sync", R"({"time_offset":"5"})",
       R"(The body is not a JSON object of whole numbers: value of "time_offset" has the wrong type.)"},
      {"time_sync", R"({"offset":5})", R"(The body has no "time_offset".)"},
      {"rename_olvex", R"({"a":)", "The body is not a JSON object: not JSON."},
      {"rename_olvex", R"({"new_olvex_name":7})", R"("new_olvex_name" must be a text, not a number.)"},
      {"rename_olvex", R"({"command_id":"x"})", R"(The body has no "new_olvex_name".)"},
      {"calc_drift_calib", R"({"a":)", "The body is not a JSON object: not JSON."},
      {"calc_drift_calib", R"({"station_name":null})", R"("station_name" must be a text, not null.)"},
      {"calc_drift_calib", R"({"command_id":"x"})", R"(The body has no "station_name".)"},
      {"move_gimbal", R"({"a":)", "The body is not a JSON object: not JSON."},
      {"move_gimbal", R"({"axis":"X"})", R"(The body has no "move_amount".)"},
      {"move_gimbal", R"({"axis":1,"move_amount":1})", R"("axis" must be a text, not a number.)"},
      {"move_gimbal", R"({"axis":"X","move_amount":"1"})", R"("move_amount" must be a number, not a text.)"},
      {"delete_project_log", R"({"a":)", "The body is not a JSON object of texts: not JSON."},
      {"delete_project_log", R"({"project_log_name":1})",
       R"(The body is not a JSON object of texts: value of "project_log_name" has the wrong type.)"},
      {"delete_project_log", R"({"command_id":"x"})", R"(The body has no "project_log_name".)"},
      {"restore_project_log", R"({"a":)", "The body is not a JSON object of texts: not JSON."},
      {"restore_project_log", R"({"name":"x.wdb"})", R"(The body has no "project_log_name".)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto r = test_http::request(http_port, "POST", "/api/" + c.route, text, c.body);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, c.sentence);
    expect_sentence(r);
  }
  EXPECT_TRUE(alive());
}

// An operator who cancels a download, or a page closed in the middle of one, ends that
// connection only: the panel goes on serving. (panelhost ended by SIGPIPE.)
TEST_F(HostileRequests, ADownloadAbandonedHalfWayLeavesTheServerRunning) {
  std::string big(8u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 61) big[i] = '\n';
  std::ofstream(dir.path() / "mnt/sdcard/export.csv", std::ios::binary) << big;
  for (int i = 0; i < 10; ++i) {
    test_http::Socket s(http_port);
    s.send_all(test_http::build_request("GET", "/sdcard/export.csv", {}, {}));
    ASSERT_FALSE(s.recv_some(4096).empty());  // the download has begun
    const linger reset{1, 0};                 // the browser drops the connection
    ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  EXPECT_TRUE(alive());
  EXPECT_TRUE(test_http::get(http_port, "/sdcard/export.csv").body == big);
}

}  // namespace
}  // namespace e2e
