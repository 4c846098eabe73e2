// The tilt, non-linearity and drive-phase calibrations against the stand-in "calib"
// service: runs to "done", cancels, reports that are late, empty or malformed, and the
// sensor readout's log samples switched off again however a run ends.
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panelhost/commands/executor.hpp"
#include "panelhost/commands/nl_calib.hpp"
#include "panelhost/commands/phase_calib.hpp"
#include "panelhost/commands/tilt_calib.hpp"
#include "panelhost/live_state/ui_parameters.hpp"
#include "sim_support.hpp"

namespace panelhost::commands {
namespace {

using namespace std::chrono_literals;
using serdesbuf::SerdesValue;
using Json = nlohmann::json;

class CalibProcedureTest : public testing::SimStateFixture {
 protected:
  void SetUp() override {
    start(20.0);
    prepare();
  }
  // Gives the state what a run works with: a project, the same id in both places that name the
  // running command, and a paused logger, so that a test can see the run clear the pause. The
  // running id is 7 and the cancel id 0, so nothing counts as cancelled until cancel() writes 7.
  void prepare() {
    open_project();
    auto live = state_->live_data.lock_p();
    live->command_state.get_mut().command_id = kCommandId;  // the cancel id stays 0
    live->running_command = kCommandId;
    live->log_status.get_mut().logger_paused = true;
  }
  // The state again as SetUp left it, on `clock`: the loop's waits and time limits then
  // pass at once on a virtual clock, while the stand-in answers in real time.
  void remake_on(std::shared_ptr<kvr_interface::Clock> clock) {
    remake_state(std::move(clock));
    prepare();
  }
  void TearDown() override {
    // The thread works on sim_ and state_ through this, so it has to end before the base class
    // takes them down. Destroying a std::thread that is still joinable would also terminate the
    // whole test program.
    if (trigger_.joinable()) trigger_.join();
    SimStateFixture::TearDown();
  }

  void open_project() {
    auto s = state_->persistent_survey_state.lock_p();
    s->current_db_file.set("2024_05_01_grav-07_calib.wdb");
  }
  // An ofstream creates no directories, so the parent of rel must already exist under root_.
  // Earlier content of the file is dropped.
  void put_file_at(const std::string& rel, const std::string& text) {
    std::ofstream(root_.path() / rel, std::ios::trunc) << text;
  }
  void sim_state(const Json& patch) {
    auto r = sim_->instrument().set_state(patch);
    (void)r;
  }
  void calib_param(const char* member, float value) {
    auto r = state_->ui_parameters.set_parameter(kCalibParams, member, SerdesValue::float32(value));
    ASSERT_TRUE(r);
  }
  // Runs `action` on a thread of its own once the service has answered `polls` polls.
  void after_polls(const std::string& poll, int polls, std::function<void()> action) {
    // Only one trigger can be pending, as assigning to a std::thread that is still joinable calls
    // std::terminate. Tests with several cases join it in reset_between_cases() before they
    // arrange the next one.
    trigger_ = std::thread([this, poll, polls, action = std::move(action)] {
      instrument_sim::testkit::eventually(
          [&] {
            // Counted from zero at each look, over the whole record of calls. Polls of an earlier
            // case would count as well, so the record has to be cleared between cases.
            int n = 0;
            for (const auto& c : calls("calib")) n += c.at("command") == poll;
            return n >= polls;
          },
          60s);
      action();
    });
  }
  void cancel() {
    auto c = state_->cancelled_command.lock_p();
    *c = kCommandId;
  }
  void turn_read_only() {
    auto live = state_->live_data.lock_p();
    live->log_status.get_mut().logger_readonly = true;
  }
  void reset_between_cases() {
    // Joined before anything is cleared: a trigger left over from the last case could otherwise
    // cancel the next run or turn its project read only.
    if (trigger_.joinable()) trigger_.join();
    sim_->faults().clear();
    sim_->faults().clear_calls();
    sim_state({{"calib", {{"poll", "normal"}}}});
    {
      // The braces release this lock before "live_data" is taken, so the two are not held
      // together.
      auto c = state_->cancelled_command.lock_p();
      *c = 0;
    }
    auto live = state_->live_data.lock_p();
    live->log_status.get_mut().logger_readonly = false;
  }

  // Leaves out the polls, whose number depends on timing, so that the starts and stops can be
  // compared exactly and in order.
  std::vector<std::string> calib_commands_but_polls() {
    std::vector<std::string> out;
    for (const auto& c : commands("calib")) {
      if (!c.starts_with("poll_")) out.push_back(c);
    }
    return out;
  }
  // Returns a copy; the lock lasts only until the end of this expression, so a test can compare at
  // leisure.
  CommandState command_state() { return state_->live_data.lock_p()->command_state.get(); }

  static constexpr std::uint32_t kCommandId = 7;
  // Taken on the steady clock when the fixture is built. A second run in the same test, or one on
  // a virtual clock, needs a start time of its own.
  Instant start_ = std::chrono::steady_clock::now();
  std::thread trigger_;
};

TEST_F(CalibProcedureTest, TiltRunsToDoneAndIsShownLive) {
  calib_param("tilt_station_time", 0.5f);
  const auto r = run_tilt_calib(ProcedureContext::of(*state_), start_);
  ASSERT_TRUE(r) << r.error();

  const auto live = state_->live_data.lock_p()->tilt_calib_state.get();
  EXPECT_EQ(live.status, "done");
  EXPECT_TRUE(live.x_max && live.y_max && live.sf);
  EXPECT_EQ(live.reading_x_tilts.size(), 5u);
  // Only the tilt run does without the high-rate data: the logger gets nothing but start_write,
  // and below the drtu's log samples are not touched.
  EXPECT_EQ(commands("logger"), std::vector<std::string>{"start_write"});
  const auto c = calls("calib");
  // Stops the test here if there are no calls, since front() on an empty vector is undefined.
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.front().at("command"), "start_tilt_calib");
  EXPECT_EQ(c.front().at("args"), "[Float(0.5)]");
  EXPECT_EQ(calib_commands_but_polls(), std::vector<std::string>{"start_tilt_calib"});
  EXPECT_TRUE(drtu_switches().empty());
  const auto cs = command_state();
  EXPECT_EQ(cs.command, "Tilt Cal");
  EXPECT_EQ(cs.command_type, "tilt_cal");
  // prepare() had set this to true, so false shows that the run itself took the logger out of its
  // pause.
  EXPECT_FALSE(state_->live_data.lock_p()->log_status.get().logger_paused);
}

TEST_F(CalibProcedureTest, NonLinearityRunsToDoneWithHighRateDataAndSamples) {
  sim_state({{"speed", 75.0}});
  const auto r = run_nl_calib(ProcedureContext::of(*state_), start_);
  ASSERT_TRUE(r) << r.error();
  const auto live = state_->live_data.lock_p()->nl_calib_state.get();
  EXPECT_EQ(live.status, "done");
  EXPECT_NE(live.freq1_mean, 0.0);
  EXPECT_EQ(commands("logger"),
            (std::vector<std::string>{"start_write", "start_temp_highrate_data", "stop_temp_highrate_data"}));
  // One switch on and one off, in that order; a repeated switch would fail the comparison as well.
  EXPECT_EQ(drtu_switches(), (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(calib_commands_but_polls(), std::vector<std::string>{"start_nl_calib"});
  EXPECT_EQ(command_state().command, "NL Calib");
  EXPECT_EQ(command_state().command_type, "nl_calib");
}

TEST_F(CalibProcedureTest, PhaseRunsToDoneWithItsSweepFromTheCalibrationParameters) {
  calib_param("phase_step_time", 0.5f);
  calib_param("phase_angle_step", 20.0f);
  const auto r = run_phase_calib(ProcedureContext::of(*state_), start_);
  ASSERT_TRUE(r) << r.error();
  const auto live = state_->live_data.lock_p()->phase_calib_state.get();
  EXPECT_EQ(live.status, "done");
  EXPECT_TRUE(live.channel1.target_phase && live.channel2.target_phase);
  // The step time comes first and the angle step second, so swapped arguments would show up as
  // Float(20.0), Float(0.5).
  EXPECT_EQ(calls("calib").front().at("args"), "[Float(0.5), Float(20.0)]");
  EXPECT_EQ(commands("logger"),
            (std::vector<std::string>{"start_write", "start_temp_highrate_data", "stop_temp_highrate_data"}));
  EXPECT_EQ(command_state().command, "Phase Calib");
}

TEST_F(CalibProcedureTest, PhaseSweepsWithTheDefaultsWhenItsParametersCannotBeRead) {
  sim_state({{"speed", 75.0}});
  struct Case {
    const char* what;
    bool step_time_readable, angle_step_readable;
    std::string args;
  };
  // Each parameter falls back by itself: 1.0 for the step time, 10.0 for the angle step. With only
  // the angle step readable the start carries 1.0 and 20.0, so one unreadable value does not
  // discard the other. The test above covers both being readable.
  const std::vector<Case> cases = {
      {"neither", false, false, "[Float(1.0), Float(10.0)]"},
      {"no step time", false, true, "[Float(1.0), Float(20.0)]"},
      {"no angle step", true, false, "[Float(0.5), Float(10.0)]"},
  };
  for (const auto& c : cases) {
    reset_between_cases();
    // A value of another type cannot be read as a number.
    auto set = [&](const char* member, bool readable, float value) {
      auto r = state_->ui_parameters.set_parameter(kCalibParams, member,
                                                   readable ? SerdesValue::float32(value) : SerdesValue::str("fast"));
      ASSERT_TRUE(r);
    };
    set("phase_step_time", c.step_time_readable, 0.5f);
    set("phase_angle_step", c.angle_step_readable, 20.0f);
    const auto r = run_phase_calib(ProcedureContext::of(*state_), std::chrono::steady_clock::now());
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(calls("calib").front().at("command"), "start_phase_calib") << c.what;
    EXPECT_EQ(calls("calib").front().at("args"), c.args) << c.what;
  }
}

TEST_F(CalibProcedureTest, CancelSendsOneStopAndTheRunEndsAtDone) {
  sim_state({{"speed", 1.0}});  // a run of minutes: it ends only through the stop
  // Arranged before the run, which does not return until it has ended. The cancel comes after the
  // first poll, when the start has surely gone out.
  after_polls("poll_tilt_calib", 1, [this] { cancel(); });
  const auto r = run_tilt_calib(ProcedureContext::of(*state_), start_);
  // A cancelled run counts as a success: the stop is sent, polling goes on, and the run ends at
  // the "done" that follows.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(calib_commands_but_polls(), (std::vector<std::string>{"start_tilt_calib", "stop_tilt_calib"}));
  const auto live = state_->live_data.lock_p()->tilt_calib_state.get();
  EXPECT_EQ(live.status, "done");
  EXPECT_FALSE(live.x_max) << "a stopped run has no results";
}

TEST_F(CalibProcedureTest, ServiceAnswersThatEndTheRun) {
  // A Bytes value holding JSON whose "status" is a number, sent as the poll's payload.
  const std::string bad_status = R"({"status":5,"remaining_time":1})";
  std::string payload_hex = "09";
  // Turns one byte into two hex digits. v >> 4 is an index into sixteen characters, so v must not
  // exceed 255; the length is therefore split into two bytes before it comes here.
  auto hex = [](unsigned v) {
    const char* d = "0123456789abcdef";
    return std::string{d[v >> 4], d[v & 15]};
  };
  // The length goes in as two bytes, the low one first. The text has 31 characters, so this adds
  // "1f" and then "00".
  payload_hex += hex(bad_status.size() & 0xFF) + hex(bad_status.size() >> 8);
  // Read as unsigned char, since a negative char would convert to a huge unsigned and index far
  // outside the digit table.
  for (unsigned char ch : bad_status) payload_hex += hex(ch);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // The prefix of the error tells the two kinds of failure apart: "Error polling" for a report
  // that arrived but cannot be read, "Error running" for a command that was refused or timed out.
  // In the wrong-type case column 11 is the 5, after the ten characters of {"status":.
  const std::vector<Case> cases = {
      {"no report for ten seconds",
       [this] {
         sim_state({{"calib", {{"poll", "empty"}}}});
       },
       "Failed to get return from poll_tilt_calib for 10 seconds"},
      {"not JSON",
       [this] {
         sim_state({{"calib", {{"poll", "bad_json"}}}});
       },
       "Error polling tilt calib: could not deserialise: expected ident at line 1 column 2"},
      {"a member of the wrong type",
       [&] {
         fault({{"service", "calib"}, {"command", "poll_tilt_calib"}, {"mode", "raw"}, {"payload_hex", payload_hex}});
       },
       "Error polling tilt calib: could not deserialise: invalid type: integer `5`, expected a string at line 1 "
       "column 11"},
      {"a refused start",
       [this] {
         fault({{"service", "calib"}, {"command", "start_tilt_calib"}, {"mode", "error"}, {"text", "Busy"}});
       },
       "Error running tilt calib: Command failed: Busy"},
      // Last: the late answer keeps the service's connection busy for a while.
      {"an answer too late",
       [this] {
         fault({{"service", "calib"}, {"command", "poll_tilt_calib"}, {"mode", "delay"}, {"seconds", 3}});
       },
       "Error running tilt calib: Command timeout"},
  };
  sim_state({{"speed", 1.0}});
  remake_on(std::make_shared<kvr_interface::VirtualClock>());
  for (const auto& c : cases) {
    reset_between_cases();
    // After the reset, which clears the faults and sets the poll mode back to normal and so would
    // wipe out an earlier arrangement.
    c.arrange();
    // The start comes from the state's own clock, because the run measures against that one; an
    // instant of the steady clock would mean nothing on the virtual clock.
    const auto r = run_tilt_calib(ProcedureContext::of(*state_), state_->clock->now());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(calib_commands_but_polls(), std::vector<std::string>{"start_tilt_calib"}) << c.what << ": no stop";
  }
}

TEST_F(CalibProcedureTest, LogSamplesAreSwitchedOffHoweverTheRunEnds) {
  struct Case {
    const char* what;
    double speed;
    std::function<void()> arrange;
    bool ok;
    std::string error;
    std::vector<std::string> calib;   // calib commands but polls
    std::vector<std::string> logger;  // logger commands
    CalibTiming timing;
    // The steady clock only where the run's end comes from the stand-in's own progress.
    bool steady = false;
  };
  const std::vector<std::string> all_logger = {"start_write", "start_temp_highrate_data", "stop_temp_highrate_data"};
  // What the logger receives when the run ends in a refused start, a malformed report or a missing
  // "done". The drtu's log samples are checked apart from this and must be off in every case.
  const std::vector<std::string> left_on = {"start_write", "start_temp_highrate_data"};
  const std::vector<Case> cases = {
      {"done", 75.0, [] {}, true, "", {"start_nl_calib"}, all_logger, {}, true},
      {"cancelled",
       1.0,
       [this] { after_polls("poll_nl_calib", 1, [this] { cancel(); }); },
       true,
       "",
       {"start_nl_calib", "stop_nl_calib"},
       all_logger,
       {}},
      {"malformed report",
       1.0,
       [this] {
         sim_state({{"calib", {{"poll", "bad_json"}}}});
       },
       false,
       "Error polling NL calib: could not deserialise: expected ident at line 1 column 2",
       {"start_nl_calib"},
       left_on,
       {}},
      {"refused start",
       1.0,
       [this] {
         fault({{"service", "calib"}, {"command", "start_nl_calib"}, {"mode", "error"}, {"text", "Busy"}});
       },
       false,
       "Error running NL calib: Command failed: Busy",
       {"start_nl_calib"},
       left_on,
       {}},
      {"read only",
       1.0,
       [this] { after_polls("poll_nl_calib", 1, [this] { turn_read_only(); }); },
       false,
       "The open project turned read only part way through.\n",
       {"start_nl_calib", "stop_nl_calib"},
       all_logger,
       {}},
      {"stopped but never done",
       1.0,
       [this] {
         sim_state({{"calib", {{"poll", "never_done"}}}});
         after_polls("poll_nl_calib", 1, [this] { cancel(); });
       },
       false,
       "Error running NL calib: no \"done\" from poll_nl_calib within 3 seconds of the stop",
       {"start_nl_calib", "stop_nl_calib"},
       left_on,
       CalibTiming{.stop_grace = 3s}},
  };
  for (const auto& c : cases) {
    reset_between_cases();
    // Between the reset and arrange(): the reset has joined the old trigger and arrange() may
    // start a new one, so no thread is using state_ while it is replaced.
    remake_on(c.steady ? kvr_interface::Clock::steady() : std::make_shared<kvr_interface::VirtualClock>());
    sim_state({{"speed", c.speed}});
    c.arrange();
    const auto r = run_nl_calib(ProcedureContext::of(*state_), state_->clock->now(), c.timing);
    if (c.ok) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      // error() may be read only from a failed result, so a success has to end the test here. In
      // the branch above it is evaluated only when the expectation fails.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    EXPECT_EQ(drtu_switches(), (std::vector<std::string>{"on", "off"})) << c.what;
    EXPECT_EQ(calib_commands_but_polls(), c.calib) << c.what;
    EXPECT_EQ(commands("logger"), c.logger) << c.what;
  }
}

TEST_F(CalibProcedureTest, PhaseStopsTheHighRateDataWhateverTheLoopGives) {
  sim_state({{"speed", 1.0}});
  after_polls("poll_phase_calib", 1, [this] { turn_read_only(); });
  const auto r = run_phase_calib(ProcedureContext::of(*state_), start_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The open project turned read only part way through.\n");
  EXPECT_EQ(calib_commands_but_polls(), (std::vector<std::string>{"start_phase_calib", "stop_phase_calib"}));
  EXPECT_EQ(commands("logger"),
            (std::vector<std::string>{"start_write", "start_temp_highrate_data", "stop_temp_highrate_data"}));

  // A run that reaches "done" but whose high-rate data cannot be stopped.
  reset_between_cases();
  // The reset keeps the speed, and at the 1.0 from above this run would take minutes to reach
  // "done".
  sim_state({{"speed", 75.0}});
  fault({{"service", "logger"}, {"command", "stop_temp_highrate_data"}, {"mode", "error"}, {"text", "Not now"}});
  const auto s = run_phase_calib(ProcedureContext::of(*state_), std::chrono::steady_clock::now());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Error stopping highrate data logging: Command failed: Not now");
  // The calibration itself finished and its live status says so, although the run as a whole is
  // reported as failed.
  EXPECT_EQ(state_->live_data.lock_p()->phase_calib_state.get().status, "done");
}

TEST_F(CalibProcedureTest, NoProjectNoServiceCall) {
  {
    auto s = state_->persistent_survey_state.lock_p();
    s->current_db_file.set("<temp>");
  }
  using Run = ProcedureResult (*)(const ProcedureContext&, Instant);
  struct Case {
    // run_nl_calib is also called with a CalibTiming above; this pointer type picks the form with
    // two arguments, so all three fit one table.
    Run run;
    std::string label;
    float added_seconds;  // the first estimate, added to what is there
  };
  const std::vector<Case> runs = {
      {&run_tilt_calib, "Tilt Cal", 10}, {&run_nl_calib, "NL Calib", 160}, {&run_phase_calib, "Phase Calib", 60}};
  for (const auto& [run, label, added_seconds] : runs) {
    {
      auto live = state_->live_data.lock_p();
      // Put back to 5 before each run because the estimate is added to it: 15 is expected after
      // tilt, 165 after non-linearity and 65 after phase. A run that overwrote the value would
      // give 10, 160 or 60.
      live->command_state.get_mut().expected_duration = 5;
    }
    const auto r = run(ProcedureContext::of(*state_), start_);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), "There must be a project open to run this command");
    EXPECT_EQ(command_state().command, label);
    EXPECT_FLOAT_EQ(command_state().expected_duration, 5 + added_seconds) << label;
  }
  EXPECT_TRUE(calls("calib").empty());
  EXPECT_TRUE(calls("logger").empty());
}

TEST_F(CalibProcedureTest, TheExecutorRunsTheCalibrationsAndTheUpdates) {
  remake_on(std::make_shared<kvr_interface::VirtualClock>());
  sim_state({{"speed", 75.0}});
  calib_param("tilt_station_time", 0.5f);
  put_file_at("var/lib/board-sim/flash_seconds", "0\n");
  struct Case {
    Command command;
    std::string label, error;
  };
  // Only the software update fails, with the system's error 2, as there is no archive to move. Its
  // state still becomes "done": the error text, not the state, tells a failure.
  const std::vector<Case> cases = {
      {cmd::TiltCalibration{}, "Tilt Cal", ""},
      {cmd::NLCalibration{}, "NL Calib", ""},
      {cmd::PhaseCalibration{}, "Phase Calib", ""},
      {cmd::SoftwareUpdate{}, "Software update",
       "Failed to move the update archive into place: Os { code: 2, kind: NotFound, message: \"No such file or "
       "directory\" }"},
      {cmd::SoftwareUpdateReboot{}, "Rebooting", ""},
      {cmd::SoftwareUpdateFinalise{}, "Finalising", ""},
      {cmd::SoftwareUpdateRevert{}, "Revert", ""},
      {cmd::CoreUpdate{}, "Core update", ""},
  };
  // Made after remake_on(), as it is handed state_ and would otherwise keep working on the state
  // from before. The receiver is moved out, so the fixture can supply only one executor.
  Executor executor(state_, std::move(*command_rx_));
  for (const auto& c : cases) {
    executor.execute(c.command);
    const auto cs = command_state();
    EXPECT_EQ(cs.state, "done") << c.label;
    EXPECT_EQ(cs.command, c.label);
    EXPECT_EQ(cs.error, c.error) << c.label;
  }
  // The later commands have left the calibration's live result in place.
  EXPECT_EQ(state_->live_data.lock_p()->nl_calib_state.get().status, "done");
}

}  // namespace
}  // namespace panelhost::commands
