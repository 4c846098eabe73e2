// The calibration poll loop against a scripted service and a hand-driven clock.
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panelhost/commands/tilt_calib.hpp"
#include "state_test_support.hpp"

namespace panelhost::commands {
namespace {

using namespace std::chrono_literals;
using kvr_interface::CommandError;
using services::calib::CalibReport;

// Drives calibration_poll_loop from start to end without a real service or real waiting. The
// fixture fills a CalibLoopIo with lambdas that hand out scripted replies, count polls and stops,
// and turn cancel or read-only on after a given number of polls. Reports reach the loop as JSON,
// and the tests then look at its result, the error text, the live data and the virtual time.
// Counters, clock and stop flag carry over from one run to the next, so a test that runs the loop
// twice resets those it checks.
CalibReport report_json(const std::string& json) { return {CalibReport::Kind::Report, json}; }

CalibReport tilt_report(const std::string& status, float remaining) {
  TiltCalibState s;
  s.status = status;
  s.remaining_time = remaining;
  s.reading_freqs = {1.5};
  return report_json(s.to_json());
}

// A default-constructed report stands for a poll that brought nothing yet, which the loop bears
// for a limited time.
CalibReport empty_list() { return {}; }

// A scripted service: each poll takes the next reply (the last one repeats); the clock
// (virtual) moves only when the loop sleeps.
class LoopTest : public testing::StateFixture {
 protected:
  // The lambdas read the fixture's fields when called, not now, so a test may set replies and
  // thresholds after SetUp.
  void SetUp() override {
    StateFixture::SetUp();
    io_.clock = clock_;
    start_ = clock_->now();
    io_.poll = [this]() -> std::expected<CalibReport, CommandError> {
      ++polls_;
      poll_times_.push_back(clock_->now() - start_);
      // An empty script acts as a command that timed out, not as an empty reply.
      if (replies_.empty()) return std::unexpected(CommandError::command_timeout());
      auto r = replies_.front();
      // The last reply is kept, so a script with one entry answers any number of polls.
      if (replies_.size() > 1) replies_.pop_front();
      return r;
    };
    io_.stop = [this]() -> services::Done {
      ++stops_;
      if (stop_fails_) return std::unexpected(CommandError::command_failed("stop refused"));
      return {};
    };
    // Tied to the poll count and not to time: with 2, it turns true once the second poll has been
    // made and stays true. With 0 it would hold before the first poll.
    io_.cancelled = [this] { return polls_ >= cancel_after_polls_; };
    io_.read_only = [this] { return polls_ >= read_only_after_polls_; };
  }

  ProcedureResult run(const CalibTexts& texts = kTiltCalibTexts) {
    return calibration_poll_loop<TiltCalibState>(ProcedureContext::of(*state_), start_, texts,
                                                 &LiveData::tilt_calib_state, io_, stop_sent_);
  }

  CommandState command_state() { return state_->live_data.lock_p()->command_state.get(); }
  TiltCalibState live_tilt() { return state_->live_data.lock_p()->tilt_calib_state.get(); }

  std::shared_ptr<kvr_interface::VirtualClock> clock_ = std::make_shared<kvr_interface::VirtualClock>();
  Instant start_;
  std::deque<std::expected<CalibReport, CommandError>> replies_;
  CalibLoopIo io_;
  // The loop sets this through a reference when it sends a stop after a cancel, and reads it so as
  // not to send another.
  bool stop_sent_ = false;
  bool stop_fails_ = false;
  int polls_ = 0;
  int stops_ = 0;
  // Far above any poll count reached here, so by default neither cancel nor read-only happens.
  int cancel_after_polls_ = 1 << 30;
  int read_only_after_polls_ = 1 << 30;
  std::vector<std::chrono::steady_clock::duration> poll_times_;
};

TEST_F(LoopTest, ReportsAreCopiedUntilDoneAndTimesFollowTheRemainingTime) {
  {
    auto live = state_->live_data.lock_p();
    // The enclosing block releases the lock before run(), which updates the same live data.
    live->command_state.get_mut().expected_duration = 10;
  }
  replies_ = {tilt_report("moving", 40), tilt_report("reading", 40), tilt_report("fitting", 5), tilt_report("done", 0)};
  // The count goes up with each report stored, so four more means that each of the four replies
  // was written, the final "done" included.
  const auto count_before = state_->live_data.lock_p()->tilt_calib_state.count();
  ASSERT_TRUE(run());
  EXPECT_EQ(polls_, 4);
  EXPECT_EQ(stops_, 0);
  // One poll a second, the first one a second after the start.
  EXPECT_EQ(poll_times_, (std::vector<std::chrono::steady_clock::duration>{1s, 2s, 3s, 4s}));
  // The remaining time changed at 1 s (40), 3 s (5) and 4 s (0): the last change wins.
  EXPECT_FLOAT_EQ(command_state().elapsed, 4.0f);
  // Expected duration is elapsed plus remaining at the last change: 1 + 40 = 41, then 3 + 5 = 8,
  // then 4 + 0 = 4.
  EXPECT_FLOAT_EQ(command_state().expected_duration, 4.0f);
  EXPECT_EQ(live_tilt().status, "done");
  EXPECT_EQ(live_tilt().reading_freqs, std::vector<double>{1.5});
  EXPECT_EQ(state_->live_data.lock_p()->tilt_calib_state.count(), count_before + 4);
}

TEST_F(LoopTest, RepeatedRemainingTimeLeavesTheTimesAlone) {
  {
    auto live = state_->live_data.lock_p();
    live->command_state.get_mut().expected_duration = 10;
  }
  // A first report of 0 does not count as a change either, so elapsed stays 0 and the preset 10
  // survives.
  replies_ = {tilt_report("reading", 0), tilt_report("reading", 0), tilt_report("done", 0)};
  ASSERT_TRUE(run());
  EXPECT_FLOAT_EQ(command_state().elapsed, 0.0f);
  EXPECT_FLOAT_EQ(command_state().expected_duration, 10.0f);

  // 40 at 1 s: elapsed 1, expected 41; the same 40 again changes neither.
  replies_ = {tilt_report("reading", 40), tilt_report("reading", 40), tilt_report("Done", 40), tilt_report("done", 40)};
  polls_ = 0;
  // The virtual clock is already past the first run, so a new start is needed for elapsed to come
  // out as 1.
  start_ = clock_->now();
  ASSERT_TRUE(run());
  EXPECT_EQ(polls_, 4) << "only \"done\" ends the loop, not \"Done\"";
  EXPECT_FLOAT_EQ(command_state().elapsed, 1.0f);
  EXPECT_FLOAT_EQ(command_state().expected_duration, 41.0f);
}

TEST_F(LoopTest, EmptyRepliesAreToleratedUntilTenSecondsAfterTheStart) {
  // Empty for the polls at 1..9 s, then a report, then empty again at 11 s.
  for (int i = 0; i < 9; ++i) replies_.push_back(empty_list());
  replies_.push_back(tilt_report("reading", 3));
  // The limit counts from the start, not from the last report: one good report at 10 s does not
  // buy ten more seconds, and the empty reply at 11 s ends the loop at once. The report already
  // copied stays in the live data.
  replies_.push_back(empty_list());
  const auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to get return from poll_tilt_calib for 10 seconds");
  EXPECT_EQ(polls_, 11);
  EXPECT_EQ(live_tilt().status, "reading");

  // Never a report: the poll at 10 s ends it.
  replies_ = {empty_list()};
  polls_ = 0;
  start_ = clock_->now();
  // Only the texts change, which shows that the command name in the message comes from them; the
  // state type is still the tilt one.
  const auto r2 = run(kNlCalibTexts);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "Failed to get return from poll_nl_calib for 10 seconds");
  EXPECT_EQ(polls_, 10);
}

TEST_F(LoopTest, CancelSendsOneStopAndPollsOnUntilDone) {
  // Cancel stays true from the first poll on, so the loop sees it again on later rounds; the
  // single stop counted below depends on the stop flag.
  cancel_after_polls_ = 1;
  replies_ = {tilt_report("reading", 30), tilt_report("reading", 20), tilt_report("reading", 10),
              tilt_report("done", 0)};
  ASSERT_TRUE(run());
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(stop_sent_);
  EXPECT_EQ(polls_, 4);
}

TEST_F(LoopTest, AFailedStopAfterACancelEndsTheLoop) {
  cancel_after_polls_ = 1;
  stop_fails_ = true;
  replies_ = {tilt_report("reading", 30)};
  // Unlike a stop on read-only, a refused stop after a cancel is reported, with the command's own
  // error behind the prefix from the texts.
  const auto r = run(kPhaseCalibTexts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error running phase calib: Command failed: stop refused");
}

TEST_F(LoopTest, AStoppedRunThatNeverFinishesEndsAfterTheGrace) {
  // Cancel turns true with the poll at 2 s and is noticed after the next sleep, at 3 s. The five
  // seconds of grace run from there, giving 3 + 5 = 8.
  cancel_after_polls_ = 2;
  replies_ = {tilt_report("running", 5)};
  const auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error running tilt calib: no \"done\" from poll_tilt_calib within 5 seconds of the stop");
  EXPECT_EQ(stops_, 1);
  // Stop at 3 s, the last poll at 7 s, the end at 8 s: well inside the 10 s that a project
  // change waits for the running command.
  EXPECT_EQ(poll_times_.back(), 7s);
  EXPECT_EQ(clock_->now() - start_, 8s);
}

TEST_F(LoopTest, ReadOnlyStopsTheRunUnlessAlreadyStopped) {
  int after = 0;
  io_.after_read_only_stop = [&] { ++after; };
  // Read-only is noticed before a third poll is made, so the count stays at 2.
  read_only_after_polls_ = 2;
  replies_ = {tilt_report("reading", 30)};
  const auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The open project turned read only part way through.\n");
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(polls_, 2);

  // After a cancel the stop is not sent again; a failing stop is ignored here.
  stops_ = 0;
  polls_ = 0;
  cancel_after_polls_ = 1;
  read_only_after_polls_ = 2;
  // A flag left true would make the loop take the stop as already sent, and the cancel would then
  // send none.
  stop_sent_ = false;
  const auto r2 = run();
  ASSERT_FALSE(r2);
  EXPECT_EQ(stops_, 1);
  // The hook runs again although this time the stop came from the cancel and not from the
  // read-only check.
  EXPECT_EQ(after, 2);

  stops_ = 0;
  polls_ = 0;
  stop_sent_ = false;
  stop_fails_ = true;
  cancel_after_polls_ = 1 << 30;
  // Read-only from the outset: the loop still sends a stop but makes no poll, and the refused stop
  // does not replace the read-only message.
  read_only_after_polls_ = 0;
  const auto r3 = run();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), "The open project turned read only part way through.\n");
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(polls_, 0);
}

TEST_F(LoopTest, RepliesOfTheWrongShape) {
  struct Case {
    std::string what;
    std::expected<CalibReport, CommandError> reply;
    std::string error;
  };
  // "Error polling" marks a reply that came but could not be used, "Error running" a command that
  // failed. Columns count from 1: the missing field is noticed at the closing brace, the 20th
  // character, and the 5 is the 11th.
  const std::vector<Case> cases = {
      {"first value not Bytes", CalibReport{CalibReport::Kind::Unexpected, ""},
       "Error polling tilt calib: unexpected return from poll_tilt_calib"},
      {"not JSON", report_json("not json"),
       "Error polling tilt calib: could not deserialise: expected ident at line 1 column 2"},
      {"no status", report_json(R"({"remaining_time":1})"),
       "Error polling tilt calib: could not deserialise: missing field `status` at line 1 column 20"},
      {"status of another type", report_json(R"({"status":5})"),
       "Error polling tilt calib: could not deserialise: invalid type: integer `5`, expected a string at line 1 "
       "column 11"},
      {"the command failed", std::unexpected(CommandError::command_timeout()),
       "Error running tilt calib: Command timeout"},
  };
  for (const auto& c : cases) {
    replies_ = {c.reply};
    polls_ = 0;
    const auto r = run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // One bad reply is final; unlike an empty one, it is not polled again.
    EXPECT_EQ(polls_, 1) << c.what;
  }
}

}  // namespace
}  // namespace panelhost::commands
