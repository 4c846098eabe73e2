// The fixture of the procedure tests: a state against the stand-in services with a
// project open, the log records captured, and helpers that act from another thread, put
// stations into the live list and gather the drtu parameters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvr_interface/clock.hpp"
#include "kvr_interface/log.hpp"
#include "panelhost/commands/station.hpp"
#include "panelhost/services/service_commands.hpp"
#include "sim_support.hpp"

namespace panelhost::commands {

using namespace std::chrono_literals;
namespace lg = kvr_interface::log;

// The pauses of a series, short enough for tests.
inline StationTiming quick() {
  StationTiming t;
  t.period = 100ms;
  t.settle = 200ms;
  t.settle_look = 50ms;
  t.before_station = 50ms;
  t.after_series = 50ms;
  t.before_write = 50ms;
  return t;
}

// Virtual time that first runs the test's step in each sleep, on the sleeping thread: what
// the test does while a procedure waits happens at a known point of the procedure, at once.
class SteppedClock final : public kvr_interface::Clock {
 public:
  explicit SteppedClock(std::function<void(duration)> step) : step_(std::move(step)) {}
  time_point now() override { return clock_.now(); }
  void sleep(duration d) override {
    step_(d);
    clock_.sleep(d);
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& ready) override {
    return clock_.wait_until(lock, cv, deadline, ready);
  }

 private:
  std::function<void(duration)> step_;
  kvr_interface::VirtualClock clock_;
};

class ProcedureTest : public testing::SimStateFixture {
 protected:
  void SetUp() override {
    start(20.0);
    log_rx_.emplace(logger_.listener());
    lg::set_logger(std::make_unique<lg::AsyncLogger>(logger_));
    prepare();
  }
  // The state again as SetUp left it, on a virtual clock: a procedure's waits and time
  // limits pass at once, while the stand-in answers in real time.
  void on_virtual_clock() { on_clock(std::make_shared<kvr_interface::VirtualClock>()); }
  // The same on a clock of the test's own.
  void on_clock(std::shared_ptr<kvr_interface::Clock> clock) {
    remake_state(std::move(clock));
    prepare();
    start_ = state_->clock->now();
  }
  void prepare() {
    {
      auto s = state_->persistent_survey_state.lock_p();
      s->current_db_file.set("/mnt/sdcard/2024_05_01_grav_07_ridge.wdb");
      auto settings = s->project_settings.get();
      settings.read_time = 1;
      s->project_settings.set(settings);
    }
    auto live = state_->live_data.lock_p();
    live->command_state.get_mut().command_id = kCommandId;  // the cancel id stays 0
    live->running_command = kCommandId;
    live->tilt_status.get_mut().x_err = 0.0f;
    live->tilt_status.get_mut().y_err = 0.0f;
  }
  void TearDown() override {
    if (trigger_.joinable()) trigger_.join();
    SimStateFixture::TearDown();
  }

  // The drtu parameters as the parameter poll would have stored them.
  void gather_drtu_parameters() {
    auto list = services::drtu::get_parameters(state_->drtu_server);
    ASSERT_TRUE(list) << list.error().display();
    auto groups = kvr_interface::params::parse_param_vals(*list);
    ASSERT_TRUE(groups) << groups.error();
    *state_->drtu_parameters.lock_p() = std::move(*groups);
  }

  // The texts of the records logged so far (each call takes the new ones).
  std::vector<lg::LogEntry> logged() {
    std::vector<lg::LogEntry> out;
    while (auto r = log_rx_->recv_for(200ms)) {
      if (const auto* e = std::get_if<lg::LogEntry>(&*r)) out.push_back(*e);
    }
    return out;
  }
  // The templates of this side's records; the stand-in in the test process logs each
  // call it serves, which is left out.
  static std::vector<std::string> templates(const std::vector<lg::LogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      const std::string& t = e.tmpl();
      if (e.level == lg::kDebug || t.starts_with("I:Got command") || t.starts_with("I:Finished command") ||
          t.starts_with("I:Setting parameter")) {
        continue;
      }
      out.push_back(t);
    }
    return out;
  }

  // Runs `f` on a thread of its own: a thread logs through the logger installed when it
  // first logged, and the test thread's goes back to an earlier test.
  template <typename F>
  auto fresh_thread(F f) {
    return std::async(std::launch::async, std::move(f)).get();
  }


  // Runs `action` on a thread of its own once `ready` holds.
  void when(std::function<bool()> ready, std::function<void()> action) {
    trigger_ = std::thread([ready = std::move(ready), action = std::move(action)] {
      EXPECT_TRUE(instrument_sim::testkit::eventually(ready, 60s));
      action();
    });
  }
  // A station in the live list as the database poll would hold it; its id orders it by `n`.
  Uuid put_station(unsigned n, StationValues v) {
    const Uuid id = testing::ordered_uuid(n);
    v.uuid = uuid_text(id);
    auto live = state_->live_data.lock_p();
    auto& map = live->stations.get_mut();
    map.erase(id);
    map.emplace(id, ChangeTracker<StationValues>(std::move(v)));
    return id;
  }
  void cancel() { *state_->cancelled_command.lock_p() = kCommandId; }
  CommandState command_state() { return state_->live_data.lock_p()->command_state.get(); }

  static constexpr std::uint32_t kCommandId = 11;
  Instant start_ = std::chrono::steady_clock::now();
  lg::AsyncLogger logger_;  // further listeners see what is logged from then on
  std::optional<lg::LogReceiver> log_rx_;
  std::thread trigger_;
};

}  // namespace panelhost::commands
