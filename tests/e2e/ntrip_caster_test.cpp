// Corrections from casters that answer each of the ways real ones do, through fixrelay to a
// receiver on a pseudo-terminal: every accepted reply reaches the receiver byte for byte, and
// a refusal reaches the operator (the log stream, panelhost's GNSS state) without the password
// in any text. The log stream's WebSocket answers its client's Ping and Close.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_state.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"
#include "testkit.hpp"
#include "zedf9p/rtcm.hpp"

namespace {

using e2e::built;
using e2e::LiveState;
using nlohmann::json;
using namespace std::chrono_literals;
namespace rx_kit = zedf9p::testkit;

constexpr const char* kPassword = "Wq7-field-Zp";

// RTCM 1005 frames of 26 bytes: a caster's writes of 100 bytes (and its chunks) end inside them.
std::vector<std::uint8_t> seeded_rtcm_stream(int frames, std::uint8_t seed) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < frames; ++i) {
    std::vector<std::uint8_t> payload(20, static_cast<std::uint8_t>(seed + i));
    payload[0] = 0x3E;
    payload[1] = 0xD0;
    const auto frame = zedf9p::rtcm::encode(payload);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

json gps(const json& values) {
  if (!values.contains("gps_state") || !values["gps_state"].is_object()) return json::object();
  return values["gps_state"];
}

class NtripCasters : public e2e::System {
 protected:
  void SetUp() override {
    if (!built(PANELHOST_BIN) || !built(FIXRELAY_BIN)) GTEST_SKIP() << "panelhost or fixrelay is not built";
    System::SetUp();
    start_sim();
    start_fixrelay({"--backend", "zedf9p", "--port", receiver.path(), "--baud", "38400"});
    start_panelhost();
  }
  void TearDown() override {
    if (fixrelay) fixrelay->stop();  // before the receiver and the casters go
  }

  test_http::Reply post(const std::string& path, const std::string& body) {
    return test_http::request(http_port, "POST", "/api" + path, {{"Content-Type", "application/json"}}, body);
  }

  // Points fixrelay at a caster; a new mountpoint is a changed setting, so it connects at once.
  void use_caster(const rx_kit::NtripCaster& caster, const std::string& mount) {
    auto r = post("/gps_ntrip", R"({"host": "127.0.0.1", "port": )" + std::to_string(caster.port()) +
                                    R"(, "mountpoint": "/)" + mount + R"(", "username": "survey", "password": ")" +
                                    kPassword + R"(", "send_gga": false})");
    ASSERT_EQ(r.status, 200u) << r.body << "\n" << diagnostics();
  }

  rx_kit::PtyReceiver receiver;
};

TEST_F(NtripCasters, EachReplyReachesTheReceiverOrTheOperator) {
  LiveState live(dir.path(), http_port, {{"gps_state", true}});
  using Mode = rx_kit::NtripCaster::Mode;
  struct Case {
    const char* name;
    Mode mode;
    std::string error;  // "" when the stream is accepted
  };
  const Case cases[] = {
      {"ICY with data at once", Mode::IcyAtOnce, ""},
      {"refused login", Mode::Unauthorized, "caster refused the request: HTTP/1.1 401 Unauthorized"},
      {"ICY and an empty line", Mode::Icy, ""},
      {"unknown mountpoint", Mode::Sourcetable, "caster refused the request: SOURCETABLE 200 OK"},
      {"HTTP/1.1 200 with headers", Mode::Ntrip2, ""},
      {"HTTP/1.1 200 chunked", Mode::Ntrip2Chunked, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stream = seeded_rtcm_stream(60, static_cast<std::uint8_t>(n * 60));
    rx_kit::NtripCaster caster{
        {.mode = c.mode, .stream = stream, .piece = 100, .interval = 10ms, .first_piece_with_head = true}};
    const auto before = receiver.model().rtcm_received().size();
    use_caster(caster, "CASE" + std::to_string(++n));
    if (n == 1) {
      ASSERT_EQ(post("/gps_corrections", R"({"enabled": true})").status, 200u) << diagnostics();
    }
    if (c.error.empty()) {
      ASSERT_TRUE(instrument_sim::testkit::eventually(
          [&] { return receiver.model().rtcm_received().size() >= before + stream.size(); }, 30s))
          << diagnostics();
      const auto got = receiver.model().rtcm_received();
      EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()), stream);
      // A refusal shown before is cleared once data flows again.
      EXPECT_TRUE(live.until([](const json& v) { return gps(v).value("correction_error", "x").empty(); }, 30s))
          << gps(live.values()).dump();
    } else {
      ASSERT_TRUE(live.until([&](const json& v) { return gps(v).value("correction_error", "") == c.error; }, 30s))
          << gps(live.values()).dump() << "\n"
          << diagnostics();
      EXPECT_EQ(receiver.model().rtcm_received().size(), before);
    }
  }
  EXPECT_EQ(fixrelay->out().find(kPassword), std::string::npos);
  EXPECT_EQ(fixrelay->err().find(kPassword), std::string::npos);
  EXPECT_EQ(live.values().dump().find(kPassword), std::string::npos);
}

// The log stream carries the correction error as its status record, and answers the client's
// Ping and Close while it streams.
TEST_F(NtripCasters, LogStreamShowsTheRefusalAndAnswersItsClient) {
  rx_kit::NtripCaster::Options refusing;
  refusing.mode = rx_kit::NtripCaster::Mode::Unauthorized;
  rx_kit::NtripCaster caster(refusing);
  test_http::WsClient pull(gps_port, "/debug/pull");
  use_caster(caster, "LOCKED");
  ASSERT_EQ(post("/gps_corrections", R"({"enabled": true})").status, 200u) << diagnostics();
  bool seen = false;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!seen && std::chrono::steady_clock::now() < end) {
    const auto f = pull.recv();
    if (f.opcode != 1) continue;
    const json record = json::parse(f.payload);
    EXPECT_EQ(f.payload.find(kPassword), std::string::npos) << f.payload;
    seen = record["string"] == "S:gps:GNSS correction error: {}" &&
           record["items"] == json::array({"caster refused the request: HTTP/1.1 401 Unauthorized"});
  }
  ASSERT_TRUE(seen);

  // The first frame that is no record (records go on meanwhile), within 30 s.
  auto answer = [&]() -> std::optional<test_http::WsClient::Frame> {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto f = pull.recv();
      if (f.opcode != 0x1) return f;
    }
    return std::nullopt;
  };
  pull.send("still there?", 0x9);
  const auto pong = answer();
  ASSERT_TRUE(pong) << "only records came for 30 s after the Ping";
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "still there?");
  pull.send(std::string("\x03\xe8", 2), 0x8);
  const auto close = answer();
  ASSERT_TRUE(close) << "only records came for 30 s after the Close";
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload, std::string("\x03\xe8", 2));
}

}  // namespace
