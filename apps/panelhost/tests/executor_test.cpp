// The executor with commands handed over the rendezvous channel, against the stand-in
// services: a levelling that finishes, one cancelled, one whose service vanishes, the
// idle pause on a virtual clock, and the gimbal moves by axis text.
#include "panelhost/commands/executor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvr_interface/clock.hpp"
#include "kvr_interface/log.hpp"
#include "panelhost/commands/common.hpp"
#include "panelhost/commands/gimbal.hpp"
#include "panelhost/error_log/store.hpp"
#include "sim_support.hpp"

namespace panelhost {
namespace {

using namespace std::chrono_literals;
using commands::Executor;
using instrument_sim::testkit::eventually;
namespace lg = kvr_interface::log;

class ExecutorTest : public testing::SimStateFixture {
 protected:
  void SetUp() override {
    SimStateFixture::SetUp();
    lg::AsyncLogger logger;
    log_rx_.emplace(logger.listener());
    lg::set_logger(std::make_unique<lg::AsyncLogger>(logger));
    // Levelling and motor moves at ten times the instrument's pace.
    sim_->instrument().set_state({{"speed", 10.0}});
  }

  void TearDown() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    executor_.reset();
    SimStateFixture::TearDown();
  }

  // The executor on its own thread, stepping until the test ends.
  void run_executor() {
    executor_ = std::make_unique<Executor>(state_, std::move(*command_rx_));
    thread_ = std::thread([this] {
      executor_->start();
      while (!stop_) executor_->step();
    });
  }

  CommandState command_state() {
    auto live = state_->live_data.lock_p();
    return live->command_state.get();
  }

  // Hands the command over (retrying while the executor is busy) and returns the id the
  // executor gave it.
  std::uint32_t hand_over(Command c) {
    const std::uint32_t before = command_state().command_id;
    EXPECT_TRUE(eventually([&] { return command_tx_->try_send(c).has_value(); }, 30s));
    std::uint32_t id = before;
    EXPECT_TRUE(eventually(
        [&] {
          const auto cs = command_state();
          id = cs.command_id;
          return cs.command_id != before && cs.state != "idle";
        },
        30s));
    return id;
  }

  CommandState wait_done(std::uint32_t id, std::chrono::milliseconds timeout = 60s) {
    EXPECT_TRUE(eventually(
        [&] {
          const auto cs = command_state();
          return cs.command_id == id && cs.state == "done";
        },
        timeout));
    return command_state();
  }

  // The error-log entry of a failed command, once its recorder thread has written it.
  error_log::ErrorLogEntry wait_recorded(const std::string& command) {
    error_log::ErrorLogEntry found;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& e : error_log::read_summaries()) {
            if (e.command == command) {
              found = e;
              return true;
            }
          }
          return false;
        },
        30s))
        << command;
    return found;
  }

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    while (auto r = log_rx_->recv_for(100ms)) {
      if (const auto* e = std::get_if<lg::LogEntry>(&*r)) {
        if (e->level == lg::kWarn) out.push_back(e->message);
      }
    }
    return out;
  }

  std::optional<lg::LogReceiver> log_rx_;
  std::unique_ptr<Executor> executor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

TEST_F(ExecutorTest, LevelRunsToTheEndAndShowsAFullBar) {
  run_executor();
  const auto id = hand_over(cmd::Level{});
  const auto cs = wait_done(id);
  EXPECT_EQ(cs.error, "");
  EXPECT_FALSE(cs.cancelled);
  EXPECT_EQ(cs.command, "Level");
  EXPECT_EQ(cs.command_type, "level");
  EXPECT_GT(cs.elapsed, 0.0f);
  EXPECT_EQ(cs.expected_duration, cs.elapsed);
  EXPECT_FALSE(state_->live_data.lock_p()->log_status.get().logger_paused);

  const auto tilt = commands("tilt");
  ASSERT_GE(tilt.size(), 2u);
  EXPECT_EQ(tilt.front(), "start_level");
  EXPECT_EQ(tilt.back(), "poll_level");
  EXPECT_EQ(std::count(tilt.begin(), tilt.end(), "stop_level"), 0);
  const auto logger = commands("logger");
  EXPECT_NE(std::find(logger.begin(), logger.end(), "start_write"), logger.end());
  // The executor stopped any tilt calibration once at its start.
  const auto calib = commands("calib");
  EXPECT_EQ(std::count(calib.begin(), calib.end(), "stop_tilt_calib"), 1);
}

TEST_F(ExecutorTest, CancelledLevelSendsOneStopAndEndsCancelled) {
  sim_->instrument().set_state({{"tilt", {{"level", "never_finishes"}}}});
  run_executor();
  const auto id = hand_over(cmd::Level{});
  ASSERT_TRUE(eventually([&] { return command_state().command == "Level"; }, 10s));
  *state_->cancelled_command.lock_p() = id;
  const auto cs = wait_done(id);
  EXPECT_EQ(cs.error, "");
  EXPECT_TRUE(cs.cancelled);
  const auto tilt = commands("tilt");
  EXPECT_EQ(std::count(tilt.begin(), tilt.end(), "stop_level"), 1);
  EXPECT_EQ(tilt.back(), "poll_level");
}

TEST_F(ExecutorTest, VanishedServiceFailsTheCommandAndTheExecutorTakesTheNext) {
  sim_->instrument().set_state({{"tilt", {{"level", "never_finishes"}}}});
  // The calls' reconnect pauses and time limit on virtual time: once the service has
  // vanished, a call gives up at once instead of after its seconds of retries.
  state_->tilt_server.lock_p()->set_clock(std::make_shared<kvr_interface::VirtualClock>());
  run_executor();
  const auto id = hand_over(cmd::Level{});
  ASSERT_TRUE(eventually([&] { return !commands("tilt").empty(); }, 10s));
  // A second long action while one runs is refused at once.
  EXPECT_FALSE(command_tx_->try_send(cmd::Level{}));
  fault({{"service", "tilt"}, {"mode", "down"}});

  const auto cs = wait_done(id);
  EXPECT_EQ(cs.error, "Error levelling: Command timeout");
  EXPECT_FALSE(cs.cancelled);
  const auto recorded = wait_recorded("Level");
  EXPECT_EQ(recorded.command_type, "level");
  EXPECT_EQ(recorded.error, "Error levelling: Command timeout");
  EXPECT_EQ(recorded.project, "");

  sim_->faults().clear();
  const auto next = hand_over(cmd::MoveGimbalMotor{"X", 0.1f});
  const auto done = wait_done(next);
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(done.command, "Move Gimbal X");
}

TEST_F(ExecutorTest, ProjectClosedUnderTheCommandReplacesItsResult) {
  sim_->instrument().set_state({{"tilt", {{"level", "never_finishes"}}}});
  run_executor();
  const auto id = hand_over(cmd::Level{});
  state_->project_closed_command.lock_p()->id = id;
  *state_->cancelled_command.lock_p() = id;
  const auto cs = wait_done(id);
  EXPECT_EQ(cs.error, "The project was closed while the command was running.");
  EXPECT_TRUE(cs.cancelled);
  // A cancelled command is not recorded as a failure; the one after it is.
  const auto next = hand_over(cmd::MoveGimbalMotor{"Q", 1.0f});
  EXPECT_EQ(wait_done(next).error, "Unknown gimbal axis \"Q\": the axis must be X or Y");
  wait_recorded("Move Gimbal Q");
  for (const auto& e : panelhost::error_log::read_summaries()) EXPECT_NE(e.command, "Level");
}

TEST_F(ExecutorTest, NullIsSwallowedAndANewCommandStartsWithEmptyType) {
  run_executor();
  std::uint64_t count;
  {
    auto live = state_->live_data.lock_p();
    live->command_state.get_mut().command = "Earlier";
    count = live->command_state.count();
  }
  ASSERT_TRUE(eventually([&] { return command_tx_->try_send(cmd::Null{}).has_value(); }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state_->live_data.lock_p()->command_state.count(), count);

  // A copy that fails at its first check is reported under its own labels, not the earlier ones.
  const auto id = hand_over(cmd::CopyProjectFileTo{"missing.wdb", "USB"});
  const auto cs = wait_done(id);
  EXPECT_EQ(cs.command, "Copying");
  EXPECT_EQ(cs.command_type, "copy");
  EXPECT_EQ(cs.error, "missing.wdb is not a project file on the card");
  const auto recorded = wait_recorded("Copying");
  EXPECT_EQ(recorded.command_type, "copy");
}

// The pause after a minute without commands, on a clock the test moves.
// Each step that finds no command waits out the channel's second on the virtual clock.
TEST_F(ExecutorTest, IdlePausesTheLoggerOncePerMinute) {
  remake_state(std::make_shared<kvr_interface::VirtualClock>());
  Executor executor(state_, std::move(*command_rx_));
  auto pauses = [&] {
    const auto l = commands("logger");
    return std::count(l.begin(), l.end(), "stop_write");
  };
  for (int i = 0; i < 60; ++i) executor.step();
  EXPECT_EQ(pauses(), 0) << "not after exactly a minute";

  executor.step();
  EXPECT_EQ(pauses(), 1);
  const auto l = commands("logger");
  EXPECT_EQ(l.back(), "stop_temp_highrate_data");
  EXPECT_TRUE(state_->live_data.lock_p()->log_status.get().logger_paused);
  for (int i = 0; i < 60; ++i) executor.step();
  EXPECT_EQ(pauses(), 1);  // not every second

  executor.step();
  EXPECT_EQ(pauses(), 2);
}

TEST_F(ExecutorTest, IdlePauseFailuresAreWarnings) {
  fault({{"service", "logger"}, {"command", "stop_write"}, {"mode", "error"}, {"text", "busy"}});
  auto clock = std::make_shared<kvr_interface::VirtualClock>();
  remake_state(clock);
  Executor executor(state_, std::move(*command_rx_));
  clock->advance(61s);
  // On a fresh thread: a thread keeps the logger it first logged through, and this test
  // installs its own.
  std::thread([&] { executor.step(); }).join();
  EXPECT_TRUE(state_->live_data.lock_p()->log_status.get().logger_paused);
  const auto w = warnings();
  EXPECT_NE(std::find(w.begin(), w.end(), "W:Error pausing log: Error stopping log: Command failed: busy"), w.end());
}

// Only "X" and "Y" name a motor; any other text moves nothing.
TEST_F(ExecutorTest, MoveAxisByAxisText) {
  struct Row {
    std::string axis;
    std::string command;  // sent to "tilt"; empty when refused
  };
  const std::vector<Row> rows = {
      {"X", "step_motor_x"}, {"Y", "step_motor_y"}, {"x", ""}, {"Z", ""}, {"", ""}, {"XY", ""}};
  for (const auto& row : rows) {
    sim_->faults().clear_calls();
    const auto r = commands::run_move_axis(commands::ProcedureContext::of(*state_), std::chrono::steady_clock::now(),
                                           row.axis, 0.2f);
    const auto tilt = commands("tilt");
    EXPECT_EQ(command_state().command, "Move Gimbal " + row.axis);
    EXPECT_EQ(command_state().command_type, "move_gimbal");
    if (row.command.empty()) {
      ASSERT_FALSE(r) << row.axis;
      EXPECT_EQ(r.error(), "Unknown gimbal axis \"" + row.axis + "\": the axis must be X or Y");
      EXPECT_TRUE(tilt.empty()) << row.axis;
    } else {
      EXPECT_TRUE(r) << row.axis << ": " << (r ? "" : r.error());
      EXPECT_EQ(tilt, std::vector<std::string>{row.command});
    }
  }
}

TEST_F(ExecutorTest, MoveFailureNamesTheServiceError) {
  fault({{"service", "tilt"}, {"command", "step_motor_x"}, {"mode", "error"}, {"text", "Motor stalled"}});
  const auto r =
      commands::run_move_axis(commands::ProcedureContext::of(*state_), std::chrono::steady_clock::now(), "X", 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error levelling: Command failed: Motor stalled");
}

TEST_F(ExecutorTest, ProjectChecksAndTheirTexts) {
  struct Row {
    std::string db_file;
    bool read_only;
    std::string error;  // empty: success
  };
  const std::string no_project = "There must be a project open to run this command";
  const std::string read_only =
      "The open project is read only.\nStart a new project or close and reopen the current one to carry on "
      "recording.";
  const std::vector<Row> rows = {{"<temp>", false, no_project},
                                 {"<temp>", true, no_project},
                                 {"2024_05_01_grav_North.wdb", true, read_only},
                                 {"2024_05_01_grav_North.wdb", false, ""}};
  for (const auto& row : rows) {
    state_->persistent_survey_state.lock_p()->current_db_file.set(row.db_file);
    state_->live_data.lock_p()->log_status.get_mut().logger_readonly = row.read_only;
    EXPECT_EQ(commands::project_read_only(commands::ProcedureContext::of(*state_)), row.read_only);
    const auto r = commands::check_have_project(commands::ProcedureContext::of(*state_));
    EXPECT_EQ(r ? std::string() : r.error(), row.error) << row.db_file << " " << row.read_only;
  }

  {
    auto live = state_->live_data.lock_p();
    live->command_state.get_mut().command_id = 42;
    live->running_command = 42;
  }
  *state_->cancelled_command.lock_p() = 41;
  EXPECT_FALSE(commands::command_cancelled(commands::ProcedureContext::of(*state_)));
  *state_->cancelled_command.lock_p() = 42;
  EXPECT_TRUE(commands::command_cancelled(commands::ProcedureContext::of(*state_)));
}

}  // namespace
}  // namespace panelhost
