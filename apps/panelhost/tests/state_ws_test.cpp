// The live-state WebSocket: subscriptions, counts, gzip framing, and the session over a
// real connection against a real UIState.
#include <gtest/gtest.h>

#include <zlib.h>

#include <boost/uuid/uuid_io.hpp>

#include <sys/socket.h>

#include <atomic>
#include <random>
#include <thread>

#include "gzip_util.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/live_state/state_ws.hpp"
#include "test_http.hpp"
#include "webserver/webserver.hpp"

using namespace panelhost;
using namespace std::chrono;

namespace {

class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("state-ws-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "mnt/config/ui");
    ::setenv("KVR_ROOT", root_.c_str(), 1);
    ::setenv("SERIAL_LINK_ADDR", "127.0.0.1:1", 1);
    auto [tx, rx] = channels::bounded<Command>(0);
    auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
    state_ = UIState::make(std::move(tx), std::move(wtx));
  }
  void TearDown() override {
    server_.reset();
    state_.reset();
    std::filesystem::remove_all(root_);
  }
  std::uint16_t start(unsigned write_timeout_s = 30, milliseconds inbox_room_wait = kInboxRoomWait) {
    webserver::Config c;
    c.port = 0;
    c.workers = 2;
    c.websocket_write_timeout_s = write_timeout_s;
    server_ = std::make_unique<webserver::Server>(c);
    server_->manage(state_);
    server_->mount("/api/", {state_ws(inbox_room_wait)});
    return *server_->start();
  }
  nlohmann::json next_update(test_http::WsClient& ws) {
    auto f = ws.recv();
    EXPECT_EQ(f.opcode, 2);  // binary
    EXPECT_EQ(static_cast<unsigned char>(f.payload[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(f.payload[1]), 0x8b);
    return nlohmann::json::parse(gunzip(f.payload));
  }
  void set_command(std::string name) {
    {
      auto live = state_->live_data.lock_p();
      auto c = live->command_state.get();
      c.command = std::move(name);
      live->command_state.set(c);
    }
    state_->notify_state_changed();
  }
  bool wait_for_count(std::string_view key, std::uint64_t want, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      if (state_->subscriber_count(key) == want) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  std::filesystem::path root_;
  std::shared_ptr<UIState> state_;
  std::unique_ptr<webserver::Server> server_;
};

}  // namespace

TEST(StateWs, SubscriptionMessages) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t members;
  } cases[] = {
      {R"({"command_state": true, "battery_state": false})", true, 2},
      {R"({})", true, 0},
      {R"({"gps_state": true, "gps_state": false})", true, 1},  // the last value counts
      // Keys the live state does not have are left out, kept nowhere.
      {R"({"no_such_key": true, "gps_state": true, "station_x": true, "raw_station_": true})", true, 1},
      {R"({"station_list": true, "time_state": true, "raw_station_0b6a2a8e-5b8f-4c27-9d0e-3f1a2b3c4d5e": true,
           "station_0b6a2a8e-5b8f-4c27-9d0e-3f1a2b3c4d5e": false})",
       true, 4},
      {R"({"a": 1})", false, 0},
      {R"({"a": "true"})", false, 0},
      {R"(["a"])", false, 0},
      {R"(true)", false, 0},
      {R"({"a": tru)", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_subscription(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->size(), c.members) << c.text;
    }
  }
  EXPECT_EQ(parse_subscription(R"({"gps_state": true, "gps_state": false})")->at(0).second, false);
}

TEST(StateWs, GzipMemberAndMessage) {
  StateDict d;
  d.values["command_state"] = R"({"state":"idle"})";
  auto text = render_state_message(d);
  EXPECT_EQ(text, R"({"command_state":{"state":"idle"}})");
  auto gz = gzip_fast(text);
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[3]), 0);   // no name, comment or extra field
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));  // time 0
  EXPECT_EQ(gunzip(gz), text);
  EXPECT_EQ(render_state_message({}), "{}");
}

TEST_F(StateFixture, SubscriberCountsFollowConnections) {
  {
    ConnectionSubscriptions a(state_), b(state_);
    a.set("gps_state", true);
    a.set("gps_state", true);  // twice counts once
    EXPECT_EQ(state_->subscriber_count("gps_state"), 1u);
    b.set("gps_state", true);
    EXPECT_EQ(state_->subscriber_count("gps_state"), 2u);
    b.set("never", false);  // not subscribed: no change
    EXPECT_EQ(state_->subscriber_count("never"), 0u);
    a.set("gps_state", false);
    EXPECT_EQ(state_->subscriber_count("gps_state"), 1u);
    a.set("unknown_key", true);
    EXPECT_EQ(state_->subscriber_count("unknown_key"), 1u);
  }
  EXPECT_EQ(state_->subscriber_count("gps_state"), 0u);  // given back on drop
  EXPECT_EQ(state_->subscriber_count("unknown_key"), 0u);
  EXPECT_TRUE(state_->state_subscribers.lock_p()->empty());
}

TEST_F(StateFixture, SessionSendsOnlyChangedSubscribedKeys) {
  auto port = start();
  test_http::WsClient quiet(port, "/api/state_ws");
  test_http::WsClient ws(port, "/api/state_ws");

  ws.send(R"({"command_state": true})");
  auto first = next_update(ws);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first["command_state"]["state"], "idle");
  EXPECT_TRUE(wait_for_count("command_state", 1));

  ws.send(R"({"command_state": true})");  // already subscribed: nothing new goes out
  set_command("Station");
  auto second = next_update(ws);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second["command_state"]["command"], "Station");

  ws.send(std::string("\x01\x02", 2), 2);  // binary: logged and ignored
  set_command("Level");
  EXPECT_EQ(next_update(ws)["command_state"]["command"], "Level");

  // Unsubscribing and subscribing again sends the key in full.
  ws.send(R"({"command_state": false})");
  EXPECT_TRUE(wait_for_count("command_state", 0));
  ws.send(R"({"command_state": true})");
  EXPECT_EQ(next_update(ws)["command_state"]["command"], "Level");

  // A connection that never subscribed gets nothing however often the state changes.
  EXPECT_TRUE(quiet.quiet_for(milliseconds(300)));

  // Text that is not a subscription ends the connection and gives its counts back.
  ws.send("not json");
  EXPECT_TRUE(wait_for_count("command_state", 0));
  bool closed = false;
  for (int i = 0; i < 5 && !closed; ++i) {
    try {
      auto f = ws.recv();
      closed = f.opcode == 8;
    } catch (const std::exception&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed);
}

// Connections with the same subscriptions may share one built message; one woken by a
// later change must still get that change, however close the changes come.
TEST_F(StateFixture, ConnectionsOnTheSamePageEachSeeEveryLastChange) {
  auto port = start();
  std::vector<std::unique_ptr<test_http::WsClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<test_http::WsClient>(port, "/api/state_ws"));
    clients.back()->send(R"({"command_state": true})");
    EXPECT_EQ(next_update(*clients.back()).size(), 1u);
  }
  EXPECT_TRUE(wait_for_count("command_state", 6));
  for (int round = 0; round < 20; ++round) {
    const int steps = 1 + round % 4;  // changes in quick succession
    for (int k = 0; k < steps; ++k) set_command("Step " + std::to_string(round) + "." + std::to_string(k));
    const std::string last = "Step " + std::to_string(round) + "." + std::to_string(steps - 1);
    for (auto& c : clients) {
      nlohmann::json m;
      do {
        m = next_update(*c);
        ASSERT_EQ(m.size(), 1u);
      } while (m["command_state"]["command"] != last);
    }
  }
}

// A subscription of many keys the live state does not have costs nothing that lasts; a
// message larger than any subscription ends the connection, and the server goes on.
TEST_F(StateFixture, UnknownKeysAreIgnoredAndOversizedMessagesRefused) {
  auto port = start();
  test_http::WsClient ws(port, "/api/state_ws");
  std::string many = "{";
  for (int i = 0; i < 500; ++i) many += "\"unknown_" + std::to_string(i) + "\": true, ";
  many += "\"command_state\": true}";
  ASSERT_LT(many.size(), kSubscriptionLimit);
  ws.send(many);
  EXPECT_EQ(next_update(ws).size(), 1u);
  EXPECT_TRUE(wait_for_count("command_state", 1));
  EXPECT_EQ(state_->subscriber_count("unknown_0"), 0u);
  EXPECT_EQ(state_->state_subscribers.lock_p()->size(), 1u);

  // One byte over the limit: the stream closes with "message too big" (1009).
  std::string big = "{\"command_state\": true, \"pad\": \"";
  big += std::string(kSubscriptionLimit + 1 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), kSubscriptionLimit + 1);
  ws.send(big);
  EXPECT_EQ(ws.close_code(), 1009u);
  EXPECT_TRUE(wait_for_count("command_state", 0));

  test_http::WsClient again(port, "/api/state_ws");
  again.send(R"({"command_state": true})");
  EXPECT_EQ(next_update(again).size(), 1u);
}

TEST_F(StateFixture, RefusesRequestsThatAreNoUpgrade) {
  auto port = start();
  EXPECT_EQ(test_http::get(port, "/api/state_ws").status, 400u);
}

TEST_F(StateFixture, LargeStationChangesArriveInBatchesOfEleven) {
  auto port = start();
  {
    auto live = state_->live_data.lock_p();
    auto& map = live->stations.get_mut();
    for (int i = 0; i < 25; ++i) {
      Uuid id{};
      id.data[15] = static_cast<std::uint8_t>(i + 1);
      StationValues v;
      v.uuid = boost::uuids::to_string(id);
      v.name = "S" + std::to_string(i);
      map.emplace(id, ChangeTracker<StationValues>(v));
    }
  }
  test_http::WsClient ws(port, "/api/state_ws");
  ws.send(R"({"station_list": true})");
  std::size_t total = 0;
  std::vector<std::size_t> sizes;
  while (total < 25) {
    auto u = next_update(ws);
    ASSERT_TRUE(u.contains("updated_stations"));
    sizes.push_back(u["updated_stations"].size());
    total += sizes.back();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{11, 11, 3}));
  EXPECT_TRUE(ws.quiet_for(milliseconds(200)));
}

TEST_F(StateFixture, ReadingClientSurvivesABurstOfSubscriptions) {
  // Far more messages than the inbox holds, sent back to back: the session takes them at
  // its own pace instead of dropping a client that reads what it is sent.
  auto port = start();
  test_http::WsClient ws(port, "/api/state_ws");
  for (int i = 0; i < 500; ++i) ws.send(R"({"no_such_key": true})");
  ws.send(R"({"command_state": true})");
  auto first = next_update(ws);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first["command_state"]["state"], "idle");
  EXPECT_TRUE(wait_for_count("command_state", 1));
  EXPECT_EQ(state_->subscriber_count("no_such_key"), 0u);  // no key of the live state: kept nowhere
}

TEST_F(StateFixture, ClientThatDoesNotReadIsDropped) {
  // The session's end shows in the subscriber count: it is given back when it ends.
  struct Case {
    const char* what;
    bool flood;  // sends the largest messages taken all the while
    unsigned write_timeout_s;
    milliseconds inbox_room_wait;
  } cases[] = {
      {"stops reading", false, 1, kInboxRoomWait},
      // Only the bound on waiting messages can end this one within the test's time.
      {"floods while not reading", true, 600, milliseconds(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto port = start(c.write_timeout_s, c.inbox_room_wait);
    test_http::WsClient ws(port, "/api/state_ws");
    ws.send(R"({"command_state": true})");
    ASSERT_TRUE(wait_for_count("command_state", 1));
    // Updates the client never reads: large, so that the server's writes soon stall.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::mt19937 rng(5);
      for (int i = 0; !stop.load(); ++i) {
        std::string name(64 * 1024, ' ');
        for (auto& ch : name) ch = static_cast<char>('a' + rng() % 26);
        set_command(std::move(name));
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    std::thread flooder;
    if (c.flood) {
      flooder = std::thread([&] {
        const std::string message(kSubscriptionLimit, 'x');  // as large as the session takes
        try {
          while (!stop.load()) ws.send(message, 2);
        } catch (const std::exception&) {
        }
      });
    }
    EXPECT_TRUE(wait_for_count("command_state", 0, 1500));  // up to 30 s
    stop = true;
    writer.join();
    ::shutdown(ws.socket().fd(), SHUT_RDWR);
    if (flooder.joinable()) flooder.join();
    server_.reset();
  }
}
