/*
 * Runs LogLed against an in-process RPC server that records each LED mode it receives, to check
 * both which mode the live state gives and when it is sent. The fixture starts that server, builds
 * a UIState connected to it, and then installs a logger whose entries can be read back. Time is
 * handed to LogLed as explicit time points, so intervals of many seconds pass without waiting.
 * Server threads and the test thread share the recorded modes and the failure switch under one
 * mutex.
 */
#include "panelhost/db_polling/log_led.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/rpc.hpp"
#include "state_test_support.hpp"

namespace panelhost {
namespace {

using namespace std::chrono_literals;
namespace rpc = kvr_interface::rpc;
namespace http = kvr_interface::http_server;

// A stand-in power board: records the mode of every "storage_status" and fails on demand.
class FakePowerBoard {
 public:
  // Port 0 lets the system choose a free port, so address() is only useful once start() has
  // succeeded.
  FakePowerBoard() : http_("127.0.0.1", 0) {
    rpc_.add_command("storage_status", [this](serdesbuf::DesBuf& args) -> rpc::CommandResult {
      const auto v = args.pop_typed_value();
      std::lock_guard g(m_);
      const auto* mode = std::get_if<std::uint8_t>(&v.storage());
      // An argument that is not a uint8 is recorded as 255, so it breaks the comparison instead of
      // vanishing. Recording comes before the failure check: failed attempts count in modes() too,
      // and the back-off test relies on that.
      modes_.push_back(mode ? *mode : 255);
      if (fail_) return std::unexpected(rpc::CommandError::failed("LED driver busy"));
      return serdesbuf::Bytes{};
    });
    auto r = rpc_;
    EXPECT_TRUE(http_.start([r](http::Connection c, http::Request req) { r.serve_connection(std::move(c), req); }));
  }
  ~FakePowerBoard() {
    // Stopped here because the command handler uses m_ and modes_, which are declared after http_
    // and so would be destroyed before it.
    rpc_.close_connections();
    http_.stop();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(http_.port()); }
  std::vector<int> modes() const {
    std::lock_guard g(m_);
    return modes_;
  }
  void set_fail(bool f) {
    std::lock_guard g(m_);
    fail_ = f;
  }

 private:
  rpc::RpcServer rpc_;
  http::HttpServer http_;
  mutable std::mutex m_;
  std::vector<int> modes_;
  bool fail_ = false;
};

class LogLedTest : public ::testing::Test {
 protected:
  // The address must be in the environment while UIState::make runs; it is removed right after, so
  // it does not leak into other tests.
  void SetUp() override {
    ::setenv("SERIAL_LINK_ADDR", board_.address().c_str(), 1);
    auto [ctx, crx] = channels::bounded<Command>(0);
    auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
    state_ = UIState::make(std::move(ctx), std::move(wtx));
    ::unsetenv("SERIAL_LINK_ADDR");
    kvr_interface::log::AsyncLogger logger;
    log_rx_.emplace(logger.listener());
    kvr_interface::log::set_logger(std::make_unique<kvr_interface::log::AsyncLogger>(logger));
    set_log(true, false, false);
  }

  void set_log(bool running, bool paused, bool readonly) {
    auto live = state_->live_data.lock_p();
    live->log_status.set(LogStatus{running, paused, readonly, {}});
  }
  void set_command(const char* state, const char* type) {
    auto live = state_->live_data.lock_p();
    auto& c = live->command_state.get_mut();
    c.state = state;
    c.command_type = type;
  }
  // Each call on a fresh thread: a thread keeps the logger it first logged through, and
  // this test installs its own.
  void update_at(LogLed::Clock::time_point t) {
    // The join ends the update before the test reads modes(), and keeps led_ on one thread at a
    // time.
    std::thread([&] { led_.update(state_->live_data, state_->power_server, t); }).join();
  }

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    // Reads until 200 ms pass without an entry. Entries are consumed, so a second call returns
    // only the warnings logged since the first.
    while (auto r = log_rx_->recv_for(200ms)) {
      if (const auto* e = std::get_if<kvr_interface::log::LogEntry>(&*r)) {
        // The stand-in's own server logs on the same bus.
        if (e->level == kvr_interface::log::kWarn) out.push_back(e->message);
      }
    }
    return out;
  }

  testing::BoardRoot root_;
  FakePowerBoard board_;
  std::shared_ptr<UIState> state_;
  std::optional<kvr_interface::log::LogReceiver> log_rx_;
  LogLed led_;
  const LogLed::Clock::time_point t0_ = LogLed::Clock::time_point{} + std::chrono::hours(1);
};

TEST(LogLedMode, DerivedFromTheLiveState) {
  struct Case {
    LogStatus log;
    const char* state;
    const char* type;
    int mode;
  };
  // LogStatus starts with running, paused, readonly. Read-only gives 2 even when paused or
  // stopped; otherwise a paused or stopped log gives 0 even during a station. A running log gives
  // 3 for a running station, drift_cal or pressure_cal, and 1 for the rest.
  const Case cases[] = {
      {{true, false, true, {}}, "running", "station", 2},       {{false, true, true, {}}, "idle", "none", 2},
      {{true, true, false, {}}, "running", "station", 0},       {{false, false, false, {}}, "idle", "none", 0},
      {{true, false, false, {}}, "running", "station", 3},      {{true, false, false, {}}, "running", "drift_cal", 3},
      {{true, false, false, {}}, "running", "pressure_cal", 3}, {{true, false, false, {}}, "done", "station", 1},
      {{true, false, false, {}}, "running", "tilt_cal", 1},     {{true, false, false, {}}, "idle", "none", 1},
  };
  for (const auto& c : cases) {
    LiveData d = LiveData::make("h");
    d.log_status.set(c.log);
    d.command_state.get_mut().state = c.state;
    d.command_state.get_mut().command_type = c.type;
    EXPECT_EQ(LogLed::mode_of(d), c.mode) << c.state << " " << c.type;
  }
}

TEST_F(LogLedTest, SendsChangesAndRepeatsEveryFourSeconds) {
  update_at(t0_);
  EXPECT_EQ(board_.modes(), (std::vector<int>{1}));
  update_at(t0_ + 1s);
  update_at(t0_ + 3900ms);
  EXPECT_EQ(board_.modes().size(), 1u);
  set_command("running", "station");
  update_at(t0_ + 3950ms);  // a changed mode goes out at once
  EXPECT_EQ(board_.modes(), (std::vector<int>{1, 3}));
  // The interval counts from the last send, not from t0_: 7900 ms is only 3950 ms after the send
  // at 3950 ms.
  update_at(t0_ + 7900ms);
  EXPECT_EQ(board_.modes().size(), 2u);
  update_at(t0_ + 7950ms);  // 4 s after the last send
  EXPECT_EQ(board_.modes(), (std::vector<int>{1, 3, 3}));
  set_log(true, false, true);
  update_at(t0_ + 8s);
  EXPECT_EQ(board_.modes().back(), 2);
}

TEST_F(LogLedTest, BacksOffAfterAFailureAndWarnsOncePerRun) {
  board_.set_fail(true);
  update_at(t0_);
  // Past the usual 4 s repeat, yet nothing goes out: after a failure the next attempt waits 15 s,
  // so 14 s is still too early.
  update_at(t0_ + 5s);
  update_at(t0_ + 14s);
  EXPECT_EQ(board_.modes().size(), 1u);
  update_at(t0_ + 15s);
  EXPECT_EQ(board_.modes().size(), 2u);
  const auto first_run = warnings();
  ASSERT_EQ(first_run.size(), 1u);
  EXPECT_EQ(first_run[0].rfind("W:Could not set the log status LED: ", 0), 0u) << first_run[0];
  EXPECT_NE(first_run[0].find("LED driver busy"), std::string::npos);

  board_.set_fail(false);
  // 15 s after the second failure. This success ends the run of failures and brings back the 4 s
  // repeat.
  update_at(t0_ + 30s);
  EXPECT_EQ(board_.modes().size(), 3u);
  update_at(t0_ + 31s);  // sent 1 s ago, same mode
  EXPECT_EQ(board_.modes().size(), 3u);
  board_.set_fail(true);
  // 5 s after the good send at 30 s, so the ordinary repeat is due and fails.
  update_at(t0_ + 35s);
  EXPECT_EQ(board_.modes().size(), 4u);
  EXPECT_EQ(warnings().size(), 1u);  // a new run of failures warns again
}

}  // namespace
}  // namespace panelhost
