// The remote-support tunnel through a running panelhost on a stand-in board: the poll
// thread asks the service manager once a browser watches the tunnel, and the two routes
// show and switch the unit.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "instrument_sim/testkit.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace instrument_sim::testkit;

class RemoteSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(PANELHOST_BIN).empty() || !fs::exists(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
    auto r = run({std::string(BOARD_SIM_DIR) + "/make-root", dir.str()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    port = free_port();
    EnvChanges env = {{"KVR_ROOT", dir.str()},
                      {"SERIAL_LINK_ADDR", "127.0.0.1:" + std::to_string(free_port())},
                      {"PANELHOST_ADDRESS", "127.0.0.1"},
                      {"PANELHOST_PORT", std::to_string(port)},
                      {"PANELHOST_WORKERS", "2"}};
    // Started only after make-root has succeeded, since KVR_ROOT in `env` points panelhost at that
    // tree.
    panelhost =
        std::make_unique<Child>(std::vector<std::string>{PANELHOST_BIN}, env, dir.path(), "panelhost", SOURCE_DIR);
    ASSERT_TRUE(wait_for_port(port, 20s)) << panelhost->err();
  }
  // GoogleTest calls this even when SetUp skipped or failed, so `panelhost` may still be null
  // here; reset() accepts that. The process is ended before its root is removed.
  void TearDown() override {
    panelhost.reset();
    run({std::string(BOARD_SIM_DIR) + "/remove-root", dir.str()});
  }
  // Counts exact calls only: the closing newline in the pattern rules out a call with further
  // arguments. Two such lines in the log give 2, none gives 0.
  std::size_t state_queries() {
    const auto log = read_file(dir.path() / "var/log/board-sim/calls.log");
    std::size_t n = 0;
    for (auto at = log.find("\tsystemctl\tis-active\tssh-support-tunnel\n"); at != std::string::npos;
         at = log.find("\tsystemctl\tis-active\tssh-support-tunnel\n", at + 1))
      ++n;
    return n;
  }
  // EXPECT rather than ASSERT, because ASSERT needs a void function. With exceptions off, a body
  // that is not JSON comes back as a discarded value.
  nlohmann::json shown() {
    auto r = test_http::request(port, "GET", "/api/remote_debug");
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  test_http::Reply post(const std::string& body) {
    return test_http::request(port, "POST", "/api/ssh_tunnel", {{"Content-Type", "application/json"}}, body);
  }

  TempDir dir{"kvr-e2e-remote"};
  unsigned short port = 0;
  std::unique_ptr<Child> panelhost;
};

TEST_F(RemoteSupport, WatchingTheTunnelMakesThePollThreadAsk) {
  test_http::WsClient ws(port, "/api/state_ws");
  ws.send(R"({"remote_debug_state": true})");
  // Two queries, not one, show that the asking repeats; `ws` stays open throughout the wait.
  EXPECT_TRUE(eventually([&] { return state_queries() >= 2; }, 60s)) << panelhost->err();
}

TEST_F(RemoteSupport, RoutesShowAndSwitchTheUnit) {
  auto before = shown();
  EXPECT_EQ(before["tunnel_state"], "inactive");
  EXPECT_EQ(before["tunnel_running"], false);
  EXPECT_EQ(before["key_path"], "/mnt/config/admin/ssh-tunnel-key.pub");
  EXPECT_EQ(before["public_key"],
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHv0b2FyZHNpbXN0YW5kaW5rZXkwMDAwMDAwMDAwMDAw support@olvex");

  auto started = post(R"({"enabled": true})");
  EXPECT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(shown()["tunnel_running"], true);
  // Read from the board's own file, so the switch is confirmed apart from what panelhost reports.
  EXPECT_EQ(read_file(dir.path() / "var/lib/board-sim/ssh-support-tunnel"), "active\n");

  EXPECT_EQ(post(R"({"enabled": false})").status, 200u);
  EXPECT_EQ(shown()["tunnel_state"], "inactive");

  EXPECT_EQ(post(R"({"on": true})").status, 422u);
  // A state-changing request from another site does nothing.
  auto foreign = test_http::request(port, "POST", "/api/ssh_tunnel",
                                    {{"Content-Type", "application/json"}, {"Origin", "http://elsewhere.example"}},
                                    R"({"enabled": true})");
  EXPECT_EQ(foreign.status, 403u);
  // The unit was switched off above, so a foreign request that took effect would show here.
  EXPECT_EQ(shown()["tunnel_state"], "inactive");
}

}  // namespace
