// The GNSS routes of panelhost against fixrelay driving a receiver on a pseudo-terminal, one
// that refuses a whole configuration batch when it holds a key it does not know, with a
// caster on loopback: the receiver takes every configuration item, the caster the operator
// sets gets the request, and the corrections reach the receiver; after a restart of fixrelay
// the stored settings are applied again, and accepted again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_state.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"
#include "testkit.hpp"
#include "zedf9p/rtcm.hpp"
#include "zedf9p/ubx/cfg.hpp"

namespace {

using e2e::built;
using e2e::gps_group;
using e2e::LiveState;
using nlohmann::json;
using namespace std::chrono_literals;
namespace rx_kit = zedf9p::testkit;

// Key ids of every item in the configuration batches the receiver was sent, in order.
std::vector<std::uint32_t> keys_sent(const rx_kit::ReceiverModel& model) {
  std::vector<std::uint32_t> keys;
  for (const auto& p : model.valset_payloads()) {
    std::size_t at = 4;  // version, layers, two reserved bytes
    while (at + 4 <= p.size()) {
      const std::uint32_t id = p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
      const std::size_t size = zedf9p::cfg::size_bytes(zedf9p::cfg::size_code(id));
      keys.push_back(id);
      if (size == 0) break;
      at += 4 + size;
    }
  }
  return keys;
}

// The value the receiver holds for a key, as text; "" when it took none.
std::string applied(const rx_kit::ReceiverModel& model, std::string_view name) {
  for (const auto& k : rx_kit::receiver_keys()) {
    if (k.name != name) continue;
    const auto values = model.applied();
    const auto v = values.find(k.id);
    return v == values.end() ? "" : v->second.render(k.type);
  }
  return "";
}

// RTCM 1005 frames, as a caster streams them.
std::vector<std::uint8_t> rtcm_stream(int frames) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < frames; ++i) {
    std::vector<std::uint8_t> payload(20, static_cast<std::uint8_t>(i));
    payload[0] = 0x3E;
    payload[1] = 0xD0;
    const auto frame = zedf9p::rtcm::encode(payload);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

class GnssReceiver : public e2e::System {
 protected:
  void SetUp() override {
    if (!built(PANELHOST_BIN) || !built(FIXRELAY_BIN)) GTEST_SKIP() << "panelhost or fixrelay is not built";
    System::SetUp();
    start_sim();
    start_receiver_side();
    start_panelhost();
  }
  void TearDown() override {
    if (fixrelay) fixrelay->stop();  // before the receiver and the caster go
    stop_sky = true;
    if (sky.joinable()) sky.join();
  }

  void start_receiver_side() {
    start_fixrelay({"--backend", "zedf9p", "--port", receiver.path(), "--baud", "38400"});
    if (sky.joinable()) return;
    // A fix four times a second, as a receiver under open sky reports it.
    sky = std::thread([this] {
      zedf9p::NavPvt p;
      p.year = 2024, p.month = 1, p.day = 2, p.hour = 3, p.minute = 4, p.second = 5;
      p.date_valid = p.time_valid = true;
      p.fix_type = zedf9p::FixType::Fix3D;
      p.gnss_fix_ok = true;
      p.num_sv = 21;
      p.lat_deg = 52.205338, p.lon_deg = 0.121817, p.height_m = 20.0, p.hmsl_m = -25.5;
      p.h_acc_m = 0.02, p.v_acc_m = 0.03, p.pdop = 1.3;
      const auto frame = rx_kit::ubx_frame(0x01, 0x07, rx_kit::encode_nav_pvt(p));
      while (!stop_sky) {
        receiver.inject(frame);
        std::this_thread::sleep_for(250ms);
      }
    });
  }

  // Every batch sent so far was taken whole: each of its keys holds a value, and the running
  // fixrelay was refused no item.
  void expect_every_item_taken(const char* when) {
    const auto keys = keys_sent(receiver.model());
    ASSERT_FALSE(keys.empty()) << when;
    const auto values = receiver.model().applied();
    for (auto id : keys) EXPECT_TRUE(values.contains(id)) << when << ": key 0x" << std::hex << id << " was refused";
    EXPECT_TRUE(instrument_sim::testkit::eventually(
        [&] { return fixrelay->out().find("I:Configured the GNSS module: ") != std::string::npos; }, 30s))
        << when << "\n"
        << fixrelay->out();
    EXPECT_NE(fixrelay->out().find(" items, 0 rejected\n"), std::string::npos) << when << "\n" << fixrelay->out();
  }

  test_http::Reply post(const std::string& path, const std::string& body) {
    return test_http::request(http_port, "POST", "/api" + path, {{"Content-Type", "application/json"}}, body);
  }

  rx_kit::PtyReceiver receiver;
  rx_kit::NtripCaster caster{{.mode = rx_kit::NtripCaster::Mode::Ntrip2,
                              .stream = rtcm_stream(400),
                              .piece = 100,
                              .interval = std::chrono::milliseconds(20)}};
  std::atomic<bool> stop_sky{false};
  std::thread sky;
};

TEST_F(GnssReceiver, SettingsFromTheRoutesAreTakenByAReceiverThatRefusesUnknownKeys) {
  LiveState live(dir.path(), http_port, {{"gps_state", true}});
  // Configured at start: the operator sees the receiver, configured and not simulated.
  ASSERT_TRUE(live.until(
      [](const json& v) {
        const json s = gps_group(v, "solution");
        return s.value("connected", false) && s.value("configured", false) && s.value("fix_ok", false);
      },
      60s))
      << live.values().dump() << "\n"
      << diagnostics();
  EXPECT_EQ(gps_group(live.values(), "solution")["simulated"], false);
  EXPECT_EQ(live.values()["gps_state"]["error"], "");
  expect_every_item_taken("at start");
  EXPECT_EQ(applied(receiver.model(), "CFG-RATE-MEAS"), "1000");
  EXPECT_EQ(applied(receiver.model(), "CFG-NAVSPG-INFIL_MINELEV"), "10");
  EXPECT_EQ(applied(receiver.model(), "CFG-UART1INPROT-RTCM3X"), "true");

  // The operator's caster, then corrections on.
  const std::string caster_port = std::to_string(caster.port());
  auto r = post("/gps_ntrip", R"({"host": "127.0.0.1", "port": )" + caster_port +
                                  R"(, "mountpoint": "/FIELD1", "username": "survey", "password": "p@ss:w/rd",
                                  "send_gga": true})");
  ASSERT_EQ(r.status, 200u) << r.body << "\n" << diagnostics();
  r = post("/gps_corrections", R"({"enabled": true})");
  ASSERT_EQ(r.status, 200u) << r.body << "\n" << diagnostics();

  ASSERT_TRUE(live.until(
      [](const json& v) {
        const json c = gps_group(v, "corrections");
        return c.value("running", false) && c.value("frames_injected", 0) >= 10;
      },
      60s))
      << live.values().dump() << "\n"
      << diagnostics();
  const json& gps = live.values()["gps_state"];
  EXPECT_EQ(gps["ntrip"]["source"], "ntrip://survey@127.0.0.1:" + caster_port + "/FIELD1");
  EXPECT_EQ(gps["ntrip"]["enabled"], true);
  EXPECT_EQ(gps["ntrip"]["has_password"], true);
  EXPECT_EQ(gps["corrections"]["configured"], true);
  EXPECT_EQ(gps["corrections"]["frames_rejected"], 0);
  EXPECT_EQ(gps["correction_error"], "");
  ASSERT_FALSE(caster.requests().empty());
  const std::string request = caster.requests().front();
  EXPECT_EQ(request.rfind("GET /FIELD1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Authorization: Basic " + test_http::base64("survey:p@ss:w/rd")), std::string::npos)
      << request;
  expect_every_item_taken("after the settings");

  // A restart applies the stored configuration again and pulls from the same caster.
  const auto batches = receiver.model().valset_payloads().size();
  fixrelay->stop();
  start_receiver_side();
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] { return receiver.model().valset_payloads().size() > batches && caster.connections() >= 2; }, 60s))
      << diagnostics();
  expect_every_item_taken("after the restart");
  EXPECT_EQ(caster.requests().back().rfind("GET /FIELD1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_TRUE(panelhost->running());
}

}  // namespace
