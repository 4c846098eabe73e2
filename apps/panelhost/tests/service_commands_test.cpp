// The typed service calls against the stand-in instrument: what goes out on the wire,
// what the replies become, and how failures and odd layouts come back.
#include "panelhost/services/service_commands.hpp"

#include <chrono>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvr_interface/clock.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "sim_support.hpp"

namespace panelhost {
namespace {

using namespace std::chrono_literals;
using namespace panelhost::services;

class ServiceCommandsTest : public testing::SimStateFixture {};

// One call per row; the stand-in records the command and the debug text of its arguments.
TEST_F(ServiceCommandsTest, SendsEachCommandWithItsArguments) {
  struct Row {
    std::string service, command, args;
    std::function<bool(const UIState&)> call;
  };
  // The expected args are debug text, so a row fixes the type on the wire as well as the value:
  // Float(0.25) or Uint8(3) would not match another numeric type.
  const std::vector<Row> rows = {
      {"logger", "start_write", "[]",
       [](const UIState& s) { return logger::start_write(s.logger_server).has_value(); }},
      {"logger", "start_temp_highrate_data", "[]",
       [](const UIState& s) { return logger::start_temp_highrate_data(s.logger_server).has_value(); }},
      {"logger", "stop_temp_highrate_data", "[]",
       [](const UIState& s) { return logger::stop_temp_highrate_data(s.logger_server).has_value(); }},
      {"drtu", "set_parameters",
       "[Bytes([68, 82, 84, 85, 95, 76, 79, 71, 95, 80, 65, 82, 65, 77, 83]), "
       "List([Bytes([108, 111, 103, 95, 115, 97, 109, 112, 108, 101, 115]), Bool(true)])]",
       [](const UIState& s) { return drtu::set_log_samples_with_retries(s.drtu_server, true).has_value(); }},
      {"tilt", "step_motor_y", "[Float(0.25)]",
       [](const UIState& s) { return tilt::step_motor(s.tilt_server, tilt::Axis::Y, 0.25f).has_value(); }},
      {"calib", "start_tilt_calib", "[Float(2.0)]",
       [](const UIState& s) { return calib::start_tilt_calib(s.calib_server, 2.0f).has_value(); }},
      {"calib", "stop_tilt_calib", "[]",
       [](const UIState& s) { return calib::stop_tilt_calib(s.calib_server).has_value(); }},
      {"pwr", "storage_status", "[Uint8(3)]",
       [](const UIState& s) { return pwr::storage_status(s.power_server, 3).has_value(); }},
  };
  for (const auto& row : rows) {
    // Several rows share a service. Without clearing, a row that sent nothing could still find the
    // call of the row before it.
    sim_->faults().clear_calls();
    EXPECT_TRUE(row.call(*state_)) << row.command;
    const auto c = calls(row.service);
    ASSERT_FALSE(c.empty()) << row.command;
    // The last recorded call is the one compared, so a helper that sends its command more than
    // once is judged by its final attempt.
    EXPECT_EQ(c.back().at("command"), row.command);
    EXPECT_EQ(c.back().at("args").get<std::string>(), row.args) << row.command;
  }
}

TEST(ServiceCommandArgs, StreamQueryFramesEachStream) {
  // The second query has no items and the largest end value: its inner Nest and Denest must still
  // be sent as a pair, and UINT64_MAX must go out unchanged. With no queries at all there are no
  // arguments, not an empty Nest.
  const std::vector<logger::StreamQuery> q = {{7, 10, 20, {0, 2}}, {9, 0, UINT64_MAX, {}}};
  const auto args = logger::query_args(q);
  EXPECT_EQ(serdesbuf::debug_string(args),
            "[Nest, Uint32(7), Uint64(10), Uint64(20), Nest, Uint16(0), Uint16(2), Denest, Denest, "
            "Nest, Uint32(9), Uint64(0), Uint64(18446744073709551615), Nest, Denest, Denest]");
  EXPECT_TRUE(logger::query_args({}).empty());
}

TEST_F(ServiceCommandsTest, GetMessagesListsTheOpenDatabasesStreams) {
  ASSERT_TRUE(logger::start_write(state_->logger_server));
  // The stand-in stores the status lines it writes; some appear within a few seconds.
  std::vector<logger::StreamFormat> streams;
  // A failed query is reported by the EXPECT but does not end the polling. The last good reply is
  // kept in streams, outside the lambda, so the formats can be checked after the wait.
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] {
        auto r = logger::get_messages(state_->logger_query_server);
        EXPECT_TRUE(r) << r.error().display();
        if (r) streams = *r;
        return !streams.empty();
      },
      20s));
  for (const auto& s : streams) EXPECT_FALSE(s.format.empty());

  // A reply that cannot be read as a stream list has to come back as an error; taken as an empty
  // list it would look like a database without streams.
  fault({{"service", "logger"}, {"command", "get_messages"}, {"mode", "raw"}, {"payload_hex", "0e05"}});
  auto bad = logger::get_messages(state_->logger_query_server);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CommandError::Kind::CommandFailed);
}

TEST_F(ServiceCommandsTest, LevellingPollsUntilFinished) {
  sim_->instrument().set_state({{"speed", 10.0}});
  ASSERT_TRUE(tilt::start_level(state_->tilt_server));
  bool finished = false;
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] {
        auto r = tilt::poll_level(state_->tilt_server);
        EXPECT_TRUE(r) << r.error().display();
        // The test on r comes first because an error holds no progress to read; such a poll counts
        // as not finished and the wait goes on, up to 60 s.
        finished = r && *r == tilt::LevelProgress::Finished;
        return finished;
      },
      60s));
}

// A reply of another type than a List is no "still running" or "no report yet": the
// procedures end on it with their unexpected-return text.
TEST(PollReplies, AReplyThatIsNoListIsUnexpected) {
  using tilt::LevelProgress;
  using Kind = calib::CalibReport::Kind;
  const auto list = [](SerdesValue::List l) { return SerdesValue::list(std::move(l)); };
  struct Case {
    const char* what;
    SerdesValue reply;
    LevelProgress level;
    Kind report;
  };
  // Both readers get the same replies but judge a list differently. For levelling two values mean
  // finished, while none or three mean still running. For a calibration none means no report, two
  // give a report and three are unexpected.
  const std::vector<Case> cases = {
      {"empty list", list({}), LevelProgress::Running, Kind::None},
      {"two values", list({SerdesValue::str("{}"), SerdesValue::uint8(1)}), LevelProgress::Finished, Kind::Report},
      {"three values", list({SerdesValue::uint8(1), SerdesValue::uint8(2), SerdesValue::uint8(3)}),
       LevelProgress::Running, Kind::Unexpected},
      {"bytes, no list", SerdesValue::str("{}"), LevelProgress::Unexpected, Kind::Unexpected},
      {"a number, no list", SerdesValue::uint32(2), LevelProgress::Unexpected, Kind::Unexpected},
      {"unknown", SerdesValue::unknown(), LevelProgress::Unexpected, Kind::Unexpected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tilt::level_progress(c.reply), c.level) << c.what;
    EXPECT_EQ(calib::read_report(c.reply).kind, c.report) << c.what;
  }
  // A list of one string is a report too, and its text is passed on unchanged as json.
  EXPECT_EQ(calib::read_report(list({SerdesValue::str("{\"status\":\"done\"}")})).json, "{\"status\":\"done\"}");
}

TEST_F(ServiceCommandsTest, CalibPollTellsNoReportReportAndOddLayoutApart) {
  auto none = calib::poll_nl_calib(state_->calib_server);
  ASSERT_TRUE(none) << none.error().display();
  // Before any start the stand-in has no report or an idle one; either is a valid layout.
  EXPECT_NE(none->kind, calib::CalibReport::Kind::Unexpected);

  ASSERT_TRUE(calib::start_tilt_calib(state_->calib_server, 30.0f));
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] {
        auto r = calib::poll_tilt_calib(state_->calib_server);
        // The order of the conditions matters: the kind is checked before the text is parsed,
        // since json::parse throws on text that is not JSON and would end the test instead of
        // polling again.
        return r && r->kind == calib::CalibReport::Kind::Report && nlohmann::json::parse(r->json).contains("status");
      },
      20s));
  ASSERT_TRUE(calib::stop_tilt_calib(state_->calib_server));

  // Unlike an unreadable get_messages reply, an odd layout here is a successful call whose kind is
  // Unexpected, so callers must look at the kind as well as at the error.
  fault({{"service", "calib"}, {"command", "poll_phase_calib"}, {"mode", "raw"}, {"payload_hex", "0a07"}});
  auto odd = calib::poll_phase_calib(state_->calib_server);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->kind, calib::CalibReport::Kind::Unexpected);

  // An empty reply is the ordinary "no report yet", neither an error nor an odd layout.
  fault({{"service", "calib"}, {"command", "poll_nl_calib"}, {"mode", "empty"}});
  auto empty = calib::poll_nl_calib(state_->calib_server);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, calib::CalibReport::Kind::None);
}

TEST_F(ServiceCommandsTest, TideAndLoggerWritingStateAreTyped) {
  auto tide = calib::calculate_tide_correction(state_->calib_server, 52.2, 0.12, 20.0, 1.7e9);
  ASSERT_TRUE(tide) << tide.error().display();
  // The typed value is optional beside the raw reply; the raw text is printed when the reply could
  // not be typed. The test asks for a finite number, not for a particular correction.
  ASSERT_TRUE(tide->value.has_value()) << tide->raw.debug_string();
  EXPECT_TRUE(std::isfinite(*tide->value));

  auto writing = logger::is_writing(state_->logger_server);
  ASSERT_TRUE(writing) << writing.error().display();
  EXPECT_TRUE(writing->value.has_value());

  // An empty reply succeeds without a value. A caller that checks just for an error would then
  // read a missing value, and must not take it for "not writing".
  fault({{"service", "logger"}, {"command", "is_writing"}, {"mode", "empty"}});
  auto empty = logger::is_writing(state_->logger_server);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->value.has_value());
}

TEST_F(ServiceCommandsTest, FailuresComeBackAsCommandErrors) {
  fault({{"service", "tilt"}, {"command", "start_level"}, {"mode", "error"}, {"text", "Gimbal jammed"}});
  auto failed = tilt::start_level(state_->tilt_server);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Command failed: Gimbal jammed");

  // A service that is down: connection attempts back off until the 2 s time-out runs out
  // (on virtual time, which only the back-off moves on).
  fault({{"service", "calib"}, {"mode", "down"}});
  auto clock = std::make_shared<kvr_interface::VirtualClock>();
  state_->calib_server.lock_p()->set_clock(clock);
  auto down = calib::stop_tilt_calib(state_->calib_server);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().display(), "Command timeout");
  // The bound is on virtual time and leaves 100 ms of slack under the time-out; it shows that the
  // call kept trying instead of giving up at the first refused connection.
  EXPECT_GE(clock->elapsed(), 1900ms);
}

// What an operator's record answered by store_on_card is told, from what the ledger holds of
// it: turned away at the ledger's bound (refused: neither stored nor kept), not yet taken
// onto the card, kept while not stored, stored and written.
TEST_F(ServiceCommandsTest, AnOperatorsRecordIsAnsweredWithWhatBecameOfIt) {
  auto& delivery = push_delivery();
  struct Case {
    const char* what;
    std::size_t bound;
    bool intake;   // an intake answers the asks
    bool stored;   // the record is proven stored by the logger
    bool other;    // the ledger holds one record of another project before
    std::string begins;  // "": answered as stored and written
    int status;
  };
  // In the first row the other project's record fills a ledger bound to 1, so the operator's
  // record finds no room: 503. The two 202 rows differ in the intake alone. The last row's status
  // of 0 is not compared, because the loop moves on before that check.
  const std::vector<Case> cases{
      {"turned away", 1, true, false, true, "Not stored and not kept: the card already holds 1 log records", 503},
      {"not yet taken", 10, false, false, false, "Not stored yet: the record was not yet on the card", 202},
      {"kept, not stored", 10, true, false, false,
       "Not stored yet: the router has not confirmed it. panelhost keeps the record on the card", 202},
      {"stored and written", 10, true, true, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string open = delivery.project_of(delivery.logger_stops());
    auto ledger = std::make_shared<RecordLedger>(std::filesystem::path(), c.bound);
    ledger->serve();
    delivery.set_ledger(ledger);
    if (c.other) (void)ledger->append({NewRecord{0, std::string("/mnt/sdcard/other.wdb"), "earlier", true}}, {});
    // Taken before the append, so that the operator's record comes after this mark when
    // store_on_card is given it.
    const auto made = delivery.made_now();
    const auto appended = ledger->append({NewRecord{0, open, "the operator's", true}}, {});
    if (c.stored) {
      // The records are marked as sent before the proof, and both steps use the same logger_stops
      // value.
      for (const auto n : appended.numbers) ledger->sent(n, delivery.logger_stops());
      ledger->proven(delivery.logger_stops(), false);
    }
    // Written by the test and read by the intake thread, hence atomic. No ASSERT may stand between
    // the thread's start and its join: leaving early would destroy a joinable thread and terminate
    // the program.
    std::atomic<bool> done{false};
    std::thread intake([&] {
      // Without an intake the thread ends at once, nobody answers the ask, and store_on_card is
      // left to run out its 200 ms: the "not yet taken" row.
      while (c.intake && !done) {
        ledger->taken_up_to(ledger->asked());
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto answered = logger::store_on_card(state_->logger_server, made, logger::start_write, 200ms);
    // Set before the join, or the intake loop would never end.
    done = true;
    intake.join();
    // The ledger is detached before the first ASSERT that can leave the test, so a failing row
    // does not leave it set in the delivery. The local pointer keeps it alive for the check on its
    // records.
    delivery.set_ledger(nullptr);
    if (c.begins.empty()) {
      EXPECT_TRUE(answered) << answered.error().text;
      EXPECT_TRUE(ledger->records().empty()) << "the write did not let the stored record go";
      continue;
    }
    ASSERT_FALSE(answered);
    // Just the beginning is compared, as the message may go on after it.
    EXPECT_TRUE(answered.error().text.starts_with(c.begins)) << answered.error().text;
    EXPECT_EQ(answered.error().status(), c.status);
  }
}

}  // namespace
}  // namespace panelhost
