// Bodies and live-state messages larger than their routes take, sent to the real program:
// every reader refuses them with 413 and a sentence that gives the limit (a live-state
// message with the close code "message too big"), nothing is changed, and the server goes
// on answering.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::built;
using e2e::System;

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string too_large(std::uint64_t limit) {
  return "The request is too large: this address takes at most " + std::to_string(limit) + " bytes.";
}

// A JSON array of zeros of exactly `size` bytes (odd sizes get one space).
std::string zeros(std::size_t size) {
  std::string s = "[0";
  while (s.size() + 3 <= size) s += ",0";
  if (s.size() + 2 == size) s += ' ';
  return s + "]";
}

// A multipart body of one text field `name` holding `size` bytes.
std::pair<std::string, Headers> multipart_field(const std::string& name, std::size_t size) {
  const std::string boundary = "kvr-e2e-7d1f";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                     std::string(size, 'x') + "\r\n--" + boundary + "--\r\n";
  return {body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}};
}

class OversizedRequests : public System {};

TEST_F(OversizedRequests, EveryReaderRefusesWithASentenceAndTheServerGoesOn) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  const Headers json{{"Content-Type", "application/json"}};
  const Headers text{{"Content-Type", "text/plain"}};
  const Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  auto [fields, multipart] = multipart_field("name", 16 * 1024);
  auto [update_text, update_type] = multipart_field("update_file", 1'000'001);
  struct Case {
    const char* what;
    std::string target;
    Headers headers;
    std::string body;
    std::uint64_t limit;  // 0: not refused for its size
  } cases[] = {
      {"raw JSON map, one byte over", "/api/rename_station", text, std::string(16 * 1024 + 1, ' '), 16 * 1024},
      {"raw JSON map with a snapshot, one byte over", "/api/set_parameters", text, zeros(384 * 1024 + 1),
       384 * 1024},
      {"station notes, one byte over", "/api/modify_station_notes", text, std::string(64 * 1024 + 1, ' '),
       64 * 1024},
      {"typed JSON at its limit: read", "/api/gps_ntrip", json, zeros(16 * 1024), 0},
      {"typed JSON, one byte over", "/api/gps_ntrip", json, zeros(16 * 1024 + 1), 16 * 1024},
      {"export configurations, one byte over", "/api/export_configs", json, zeros(256 * 1024 + 1), 256 * 1024},
      {"calibration log, one byte over", "/api/import_calibration_log", json, zeros(1024 * 1024 + 1), 1024 * 1024},
      {"URL-encoded form, one byte over", "/api/new_project", form, "name=" + std::string(16 * 1024 - 4, 'x'),
       16 * 1024},
      {"multipart fields over", "/api/new_project", multipart, fields, 16 * 1024},
      {"software update as a text field over", "/api/software_update", update_type, update_text, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = test_http::request(http_port, "POST", c.target, c.headers, c.body);
    if (c.limit == 0) {
      EXPECT_NE(r.status, 413u) << r.body;
    } else {
      EXPECT_EQ(r.status, 413u);
      EXPECT_EQ(r.body, too_large(c.limit));
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(test_http::get(http_port, "/api/calibration_log").status, 200u) << diagnostics();
  }
  // Nothing was taken from the refused bodies.
  EXPECT_FALSE(fs::exists(dir.path() / "mnt/config/ui/calibration_log"));
  EXPECT_FALSE(fs::exists(dir.path() / "mnt/config/ui/export_configs.json"));

  // A length over the limit is answered before any of the body is sent.
  test_http::Socket s(http_port);
  s.send_all("POST /api/import_calibration_log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: 50000000\r\n\r\n");
  std::string pending;
  auto r = test_http::read_reply(s, pending);
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, too_large(1024 * 1024));
}

// A client that holds its body back until asked ("Expect: 100-continue", as curl does for a
// larger body) is refused at once when the headers already say no, and the connection ends;
// a body the route will read is asked for and read.
TEST_F(OversizedRequests, ARefusalKnownFromTheHeadersComesBeforeTheBody) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  const Headers json{{"Content-Type", "application/json"}};
  struct Case {
    const char* what;
    Headers headers;
    std::string body;
    bool asked;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"too large", json, zeros(20000), false, 413, too_large(16 * 1024)},
      {"cross-site", {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
       R"({"enabled": true})", false, 403, "This request comes from a page of another site."},
      {"read after 100 Continue", json, R"({"enabled": true})", true, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_http::Socket s(http_port);
    std::string pending;
    auto r = test_http::post_held_back(s, pending, "/api/wifi_radio", c.headers, c.body);
    EXPECT_EQ(r.asked, c.asked);
    EXPECT_EQ(r.reply.status, c.status) << diagnostics();
    EXPECT_EQ(r.reply.body, c.answer);
    if (!c.asked) {
      EXPECT_EQ(r.reply.header("Connection"), "close");
      EXPECT_EQ(pending + s.recv_some(), "");
    }
  }
  {
    // An HTTP/1.0 client sends its body with the header whatever it expects: the first
    // answer it reads is the final one.
    SCOPED_TRACE("HTTP/1.0");
    test_http::Socket s(http_port);
    std::string request = test_http::build_request(
        "POST", "/api/wifi_radio", {{"Content-Type", "application/json"}, {"Expect", "100-continue"}},
        R"({"enabled": true})");
    request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    s.send_all(request);
    std::string pending;
    EXPECT_EQ(test_http::read_reply(s, pending, true).status, 200u) << diagnostics();
  }
  EXPECT_EQ(test_http::get(http_port, "/api/calibration_log").status, 200u) << diagnostics();
}

TEST_F(OversizedRequests, LiveStateTakesSubscriptionsOnlyOfItsSizeAndKeys) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  // Keys the live state does not have are ignored; the known one is sent.
  test_http::WsClient ws(http_port, "/api/state_ws");
  std::string subscription = "{";
  for (int i = 0; i < 300; ++i) subscription += "\"no_such_key_" + std::to_string(i) + "\": true, ";
  subscription += "\"hostname\": true}";
  ws.send(subscription);
  auto update = nlohmann::json::parse(e2e::gunzip_file(dir.path(), ws.recv().payload));
  EXPECT_EQ(update.size(), 1u) << update.dump();
  EXPECT_TRUE(update.contains("hostname"));

  // A message larger than any subscription ends the connection with "message too big".
  ws.send("{\"hostname\": true, \"pad\": \"" + std::string(16 * 1024, 'x') + "\"}");
  EXPECT_EQ(ws.close_code(), 1009u);

  test_http::WsClient again(http_port, "/api/state_ws");
  again.send(R"({"hostname": true})");
  EXPECT_TRUE(nlohmann::json::parse(e2e::gunzip_file(dir.path(), again.recv().payload)).contains("hostname"));
}

}  // namespace
