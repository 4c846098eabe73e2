// The remote-support tunnel: its state from the key file and the unit, the poll thread's
// refresh rule, and the two routes, against the stand-in board.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "kvr_interface/log.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "panelhost/remote_debug/remote_debug.hpp"
#include "state_test_support.hpp"
#include "test_http.hpp"

namespace panelhost::remote_debug {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Arguments;
using testing::put_file;

// Has to equal the key the fixture's board starts with: tests that never call `key` still expect
// this text back as the public key.
const std::string kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHv0b2FyZHNpbXN0YW5kaW5rZXkwMDAwMDAwMDAwMDAw support@olvex";

// Adds a log listener and an on-demand web server to the board fixture. Tests steer the simulated
// unit and the key file by writing files below the fixture's root, and judge the outcome by the
// recorded `systemctl` calls, the live value and the log.
class RemoteDebug : public testing::BoardStateFixture {
 protected:
  void SetUp() override {
    BoardStateFixture::SetUp();
    kvr_interface::log::AsyncLogger logger;
    // The listener is taken before a copy of the logger is installed as the global one. Entries
    // sent through that copy arrive here, which `log_lines` depends on.
    log_rx_.emplace(logger.listener());
    kvr_interface::log::set_logger(std::make_unique<kvr_interface::log::AsyncLogger>(logger));
  }
  void TearDown() override {
    // The server works on the fixture's state, so it has to be gone before the base class takes
    // that state down.
    server_.reset();
    BoardStateFixture::TearDown();
  }
  void tunnel(const std::string& word) { put_file(at("var/lib/board-sim/ssh-support-tunnel"), word + "\n"); }
  void key(const std::string& text) { put_file(at("mnt/config/admin/ssh-tunnel-key.pub"), text); }
  // Compares the complete argument list, so start and stop calls do not count. One state reading
  // makes one such call, which lets tests count refreshes.
  std::size_t state_queries() {
    std::size_t n = 0;
    for (const auto& c : calls("systemctl"))
      if (c == Arguments{"is-active", "ssh-support-tunnel"}) ++n;
    return n;
  }
  RemoteDebugState live() { return state->live_data.lock_p()->remote_debug_state.get(); }
  // Rises when a new value is stored, so an unchanged count shows that the live value was left
  // alone.
  std::uint64_t live_count() { return state->live_data.lock_p()->remote_debug_state.count(); }
  // Sets the number of watchers directly, so the poll rule can be tested without opening a real
  // subscription.
  void subscribers(std::uint64_t n) { (*state->state_subscribers.lock_p())["remote_debug_state"] = n; }

  // Fills in `port_`, so it must run before `post` or any other request.
  void serve() { server_ = testing::serve_api(state, routes(remote_debug_parts(*state)), &port_); }
  test_http::Reply post(const std::string& body) {
    return test_http::request(port_, "POST", "/api/ssh_tunnel", {{"Content-Type", "application/json"}}, body);
  }
  // Reads until 200 ms pass without an entry, so every call costs at least that long. Entries of
  // other levels are taken out and dropped, so a second call cannot find them.
  std::vector<std::string> log_lines(std::uint32_t level) {
    std::vector<std::string> out;
    while (auto r = log_rx_->recv_for(200ms)) {
      if (const auto* e = std::get_if<kvr_interface::log::LogEntry>(&*r))
        if (e->level == level) out.push_back(e->message);
    }
    return out;
  }

  std::uint16_t port_ = 0;

 private:
  std::unique_ptr<webserver::Server> server_;
  std::optional<kvr_interface::log::LogReceiver> log_rx_;
};

TEST_F(RemoteDebug, KeyFileRules) {
  const std::string path = "/mnt/config/admin/ssh-tunnel-key.pub";
  struct Case {
    std::string content;
    std::string public_key;
    std::string key_error;
  };
  // The length limit applies after trimming: the second file has 4100 bytes with its blanks and
  // line end, but 4096 remain and are accepted. One more is refused. In each refused case the key
  // stays empty and only the error is set.
  const Case cases[] = {
      {kKey + "\n", kKey, ""},
      {"  " + std::string(4096, 'k') + "\r\n", std::string(4096, 'k'), ""},
      {std::string(4097, 'k'), "", path + " is 4097 bytes long, which is not a public key"},
      {" \n\t \n", "", path + " is empty"},
      {"ssh-ed25519 \xFF\xFE", "", "Could not read the key from " + path + ": the file is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    key(c.content);
    auto s = current_state();
    EXPECT_EQ(s.public_key, c.public_key);
    EXPECT_EQ(s.key_error, c.key_error);
    EXPECT_EQ(s.key_path, path);
  }
  // The messages name the path as the board knows it, not the place below the fixture's root where
  // the file really lies.
  fs::remove(at("mnt/config/admin/ssh-tunnel-key.pub"));
  EXPECT_EQ(current_state().key_error,
            "Could not read the key from " + path + ": No such file or directory (os error 2)");
}

TEST_F(RemoteDebug, UnitStateWords) {
  // A unit that is starting or reloading counts as running, but one on its way down does not.
  const std::pair<std::string, bool> cases[] = {{"active", true},    {"activating", true}, {"reloading", true},
                                                {"inactive", false}, {"failed", false},    {"deactivating", false}};
  for (const auto& [word, running] : cases) {
    tunnel(word);
    auto s = current_state();
    EXPECT_EQ(s.tunnel_state, word);
    EXPECT_EQ(s.tunnel_running, running) << word;
    EXPECT_EQ(s.tunnel_error, "");
  }
  // The fixed program, whatever SYSTEMCTL_PATH says.
  ::setenv("SYSTEMCTL_PATH", "/nowhere/systemctl", 1);
  // Makes the state query itself fail. That gives an empty state word and an error text with the
  // line end trimmed, and does not pass for a stopped tunnel.
  fail("systemctl.is-active", 1, "Failed to connect to bus: No such file or directory\n");
  auto s = current_state();
  ::unsetenv("SYSTEMCTL_PATH");
  EXPECT_EQ(s.tunnel_state, "");
  EXPECT_FALSE(s.tunnel_running);
  EXPECT_EQ(
      s.tunnel_error,
      "systemctl did not say what ssh-support-tunnel is doing: Failed to connect to bus: No such file or directory");
  // The two halves are read independently: a failed unit query does not cost the key.
  EXPECT_EQ(s.public_key, kKey);
}

// The first refresh replaces the initial value, so the count goes up by one. The second finds the
// same state and stores nothing, but subscribers are still signalled, hence the `mark_seen`
// between the two.
TEST_F(RemoteDebug, RefreshStoresOnlyAChangeAndAlwaysSignals) {
  auto rx = state->subscribe_state_changed();
  rx.mark_seen();
  const auto before = live_count();
  refresh_state(remote_debug_parts(*state));
  EXPECT_EQ(live_count(), before + 1);
  EXPECT_EQ(live().tunnel_state, "inactive");
  EXPECT_TRUE(rx.has_changed());
  rx.mark_seen();
  refresh_state(remote_debug_parts(*state));
  EXPECT_EQ(live_count(), before + 1);
  EXPECT_TRUE(rx.has_changed());
}

TEST_F(RemoteDebug, PollRefreshesOnlyWhileSomeoneWatches) {
  Poller poller;
  const auto parts = remote_debug_parts(*state);
  // The poller is given the time as an argument, so the test steps through more than half a minute
  // on a made-up clock without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // Half a minute of ticks without a subscriber runs nothing.
  for (auto t = t0; t < t0 + 30s; t += kPollTick) poller.tick(parts, t);
  EXPECT_EQ(state_queries(), 0u);

  subscribers(1);
  auto t = t0 + 30s;
  poller.tick(parts, t);  // at the first tick
  EXPECT_EQ(state_queries(), 1u);
  // Leaves the loop with `t` on the first tick at or after 33 s, three seconds after the refresh
  // at 30 s. The ticks before it must not query again.
  for (t += kPollTick; t < t0 + 33s; t += kPollTick) poller.tick(parts, t);
  EXPECT_EQ(state_queries(), 1u);
  poller.tick(parts, t);  // 3 s after the last refresh
  EXPECT_EQ(state_queries(), 2u);

  // Nobody watching: the last refresh is forgotten, so a new subscriber sees one at once.
  subscribers(0);
  // This tick without watchers is what clears the remembered time. The next refresh then comes
  // just two ticks after the last one, without waiting out the interval.
  poller.tick(parts, t + kPollTick);
  subscribers(2);
  poller.tick(parts, t + 2 * kPollTick);
  EXPECT_EQ(state_queries(), 3u);
}

// The route works out the state on request, so it reports `active` although no poll has run since
// the word changed. It stores nothing, so the count stays the same.
TEST_F(RemoteDebug, GetAnswersTheFreshStateWithoutTouchingTheLiveValue) {
  serve();
  tunnel("active");
  const auto before = live_count();
  auto r = test_http::request(port_, "GET", "/api/remote_debug");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"tunnel_state\":\"active\",\"tunnel_running\":true,\"tunnel_error\":\"\",\"public_key\":\"" +
                        kKey + "\",\"key_path\":\"/mnt/config/admin/ssh-tunnel-key.pub\",\"key_error\":\"\"}");
  EXPECT_EQ(live_count(), before);
}

TEST_F(RemoteDebug, PostStartsAndStopsTheUnit) {
  serve();
  auto r = post(R"({"enabled": true, "comment": "ignored"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "");
  // No poller runs in this test, so the live value can only have changed because the route
  // refreshed it after the command.
  EXPECT_EQ(live().tunnel_state, "active");
  EXPECT_TRUE(live().tunnel_running);
  r = post(R"({"enabled": false})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(live().tunnel_state, "inactive");
  // State queries are filtered out, leaving the commands that change the unit, in the order they
  // were given.
  std::vector<Arguments> actions;
  for (const auto& c : calls("systemctl"))
    if (c[0] != "is-active") actions.push_back(c);
  EXPECT_EQ(actions, (std::vector<Arguments>{{"start", "ssh-support-tunnel"}, {"stop", "ssh-support-tunnel"}}));
  EXPECT_EQ(log_lines(kvr_interface::log::kInfo),
            (std::vector<std::string>{"I:Remote support tunnel: start", "I:Remote support tunnel: stop"}));
}

TEST_F(RemoteDebug, FailedStartAnswers400AndStillRefreshes) {
  serve();
  // The presence of this file makes the simulated start fail.
  put_file(at("var/lib/board-sim/ssh-support-tunnel.fail"), "");
  auto r = post(R"({"enabled": true})");
  EXPECT_EQ(r.status, 400u);
  const std::string text =
      "/usr/bin/systemctl start ssh-support-tunnel failed: \nJob for ssh-support-tunnel.service failed because the "
      "control process exited with error code.";
  EXPECT_EQ(r.body, text);
  // The refresh also runs after a failed command, so watchers see `failed` and not the state from
  // before the request.
  EXPECT_EQ(live().tunnel_state, "failed");
  EXPECT_EQ(log_lines(kvr_interface::log::kWarn),
            (std::vector<std::string>{"W:Remote support tunnel start failed: " + text}));
}

TEST_F(RemoteDebug, BodyWithoutEnabledIsRefusedBeforeAnythingRuns) {
  serve();
  // All four are valid JSON with a missing or wrongly typed member and get 422, while text that is
  // not JSON gets 400. The number 1 is not taken for true.
  for (const char* body : {R"({})", R"({"enabled": "yes"})", R"([true])", R"({"enabled": 1})"}) {
    auto r = post(body);
    EXPECT_EQ(r.status, 422u) << body;
  }
  EXPECT_EQ(post("{not json").status, 400u);
  for (const auto& c : calls("systemctl")) EXPECT_EQ(c[0], "is-active");
  // Together with the loop above, this shows that a refused body neither starts nor stops the
  // unit, nor triggers the refresh that follows a real command.
  EXPECT_EQ(state_queries(), 0u);
}

}  // namespace
}  // namespace panelhost::remote_debug
