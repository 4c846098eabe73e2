#include "panelhost/db_polling/stations.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "db_polling_support.hpp"
#include "instrument_sim/testkit.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/db_polling/thermistor.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/live_state/state_dict.hpp"
#include "panelhost/platform/programs.hpp"

namespace panelhost::db_polling {
namespace {

using namespace std::chrono_literals;
using M = Messages;
namespace lg = kvr_interface::log;

constexpr std::uint64_t kT0 = 1'714'500'000 * kSecond;  // a whole second
constexpr double kK = 1.4210854715202004e-07;

const char* const kU1 = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a51";
const char* const kU2 = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a52";
// A calibration's JSON text: scale factor 1, alpha 1, sensor 1, the rest 0, then `edit`.
std::string cal_json(void (*edit)(StationCalibration&) = nullptr) {
  StationCalibration c;
  c.scale_factor = 1.0;
  c.temp_sensor = 1;
  if (edit != nullptr) edit(c);
  return c.to_json();
}
const std::string kCal = cal_json();

std::string settings_json(const std::string& name, double latitude) {
  ProjectSettings p;
  p.name = name;
  p.latitude = latitude;
  return p.to_json();
}

// Stream ids: the fifteen messages from 1 in their order, then the air-temperature streams.
constexpr std::uint32_t id_of(M::Index i) { return static_cast<std::uint32_t>(i) + 1; }
constexpr std::uint32_t kTempAdcId = 16;
constexpr std::uint32_t kPtcId = 17;

// Value-stream rows: time stamp and texts.
using EventRows = std::vector<std::pair<std::uint64_t, std::vector<SerdesValue>>>;

ValueStream events(std::vector<std::uint16_t> cols, const EventRows& rows) {
  ValueStream s;
  s.columns = cols;
  s.values.resize(cols.size());
  for (const auto& [t, items] : rows) {
    s.timestamps.push_back(t);
    for (std::size_t c = 0; c < cols.size() && c < items.size(); ++c) s.values[c].push_back(items[c]);
  }
  return s;
}

SerdesValue txt(const std::string& s) { return SerdesValue::str(s); }

class StationFixture : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    lg::AsyncLogger logger;
    log_rx_.emplace(logger.listener());
    lg::set_logger(std::make_unique<lg::AsyncLogger>(logger));
    Messages all;
    for (std::size_t i = 0; i < M::kCount; ++i) {
      poller_.poll_messages(static_cast<std::uint32_t>(i) + 1, all[static_cast<M::Index>(i)].pattern);
    }
    poller_.clocks.wall_us = [this] { return wall_us_; };
    poller_.clocks.steady = clock_;
    set_activity(false, clock_->now() - 60s);
  }

  // Runs on a fresh thread, which logs through the logger installed above.
  template <typename F>
  void on_thread(F&& f) {
    std::thread(std::forward<F>(f)).join();
  }
  std::vector<std::string> log_lines(std::uint32_t level) {
    std::vector<std::string> out;
    while (auto r = log_rx_->recv_for(100ms)) {
      if (const auto* e = std::get_if<lg::LogEntry>(&*r); e != nullptr && e->level == level) {
        out.push_back(e->message);
      }
    }
    return out;
  }
  // The records logged so far, warnings and station events, with their times (µs since 1970).
  std::vector<std::pair<std::string, std::int64_t>> station_log() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    while (auto r = log_rx_->recv_for(100ms)) {
      const auto* e = std::get_if<lg::LogEntry>(&*r);
      if (e == nullptr || !(e->level == lg::kWarn || e->message.find(" station uuid: ") != std::string::npos)) continue;
      out.emplace_back(e->message,
                       std::chrono::duration_cast<std::chrono::microseconds>(e->time.time_since_epoch()).count());
    }
    return out;
  }
  void set_activity(bool running, StationPoller::SteadyClock::time_point last_end) {
    auto a = state_->station_activity.lock_p();
    if (running) {
      a->reading = Reading{};
    } else {
      a->reading.reset();
    }
    a->last_station_end = last_end;
  }
  void replay(const PollResult& r) {
    on_thread([&] { poller_.replay_events(PollContext::of(*state_), r); });
  }
  const StationValues& station(const char* uuid) {
    auto live = state_->live_data.lock_p();
    return live->stations->at(*parse_uuid(uuid)).get();
  }
  std::size_t station_count() { return state_->live_data.lock_p()->stations->size(); }

  StationPoller poller_;
  std::optional<lg::LogReceiver> log_rx_;
  std::uint64_t wall_us_ = kT0 + 3600 * kSecond;
  std::shared_ptr<kvr_interface::VirtualClock> clock_ = std::make_shared<kvr_interface::VirtualClock>();
};

TEST_F(StationFixture, ReplayAppliesTheKindsInTheirOrder) {
  PollResult r;
  // A start and its stop in one pass: starts are applied first.
  r.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 50 * kSecond, {txt(kU1)}}});
  r.value_streams[id_of(M::kStart)] = events({0, 1, 2}, {{kT0, {txt(kU1), txt("North"), txt(kCal)}},
                                                         {kT0 + 60 * kSecond, {txt(kU2), txt("South"), txt(kCal)}}});
  r.value_streams[id_of(M::kLength)] =
      events({0, 1}, {{kT0 + 1, {txt(kU1), txt("30")}}, {kT0 + 2, {txt(kU2), txt("thirty")}}});
  // Delete at 100, undelete at 90: stays deleted. Delete at 100, undelete at 150: not.
  r.value_streams[id_of(M::kDelete)] = events({0}, {{kT0 + 100, {txt(kU1)}}, {kT0 + 100, {txt(kU2)}}});
  r.value_streams[id_of(M::kUndelete)] = events({0}, {{kT0 + 90, {txt(kU1)}}, {kT0 + 150, {txt(kU2)}}});
  r.value_streams[id_of(M::kRename)] =
      events({0, 1}, {{kT0 + 3, {txt("{0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A51}"), txt("North 2")}}});
  r.value_streams[id_of(M::kNotes)] = events({0, 1}, {{kT0 + 4, {txt(kU2), txt("by the gate")}}});
  r.value_streams[id_of(M::kRecalibrate)] =
      events({0, 1}, {{kT0 + 5, {txt(kU2), txt(cal_json([](StationCalibration& c) {
                                   c.tilt_max_x = 1.5;
                                   c.scale_factor = 2.0;
                                   c.temp_sensor = 2;
                                 }))}}});
  replay(r);

  ASSERT_EQ(station_count(), 2u);
  const auto a = station(kU1);
  EXPECT_EQ(a.uuid, kU1);
  EXPECT_EQ(a.name, "North 2");  // renamed through another text form of the same UUID
  EXPECT_EQ(a.start_ts, kT0);
  EXPECT_EQ(a.end_ts, kT0 + 50 * kSecond);
  EXPECT_EQ(a.intended_length, 30.0);
  EXPECT_TRUE(a.deleted);
  EXPECT_EQ(a.deleted_at, kT0 + 100);
  EXPECT_EQ(a.calibration.scale_factor, 1.0);

  const auto b = station(kU2);
  EXPECT_FALSE(b.end_ts);
  EXPECT_FALSE(b.intended_length);
  EXPECT_FALSE(b.deleted);
  EXPECT_EQ(b.deleted_at, kT0 + 100);
  EXPECT_EQ(b.notes, "by the gate");
  EXPECT_EQ(b.calibration.tilt_max_x, 1.5);
  EXPECT_EQ(b.calibration.temp_sensor, 2u);
  EXPECT_FALSE(b.loaded);
  EXPECT_EQ(state_->live_data.lock_p()->raw_stations->size(), 2u);
  EXPECT_EQ(log_lines(lg::kWarn), (std::vector<std::string>{"W:Unreadable station length: thirty"}));
}

// Why this process ended a station early is kept beside the project: its stop read back, also
// in a project read again after a change, says so; a station this process did not end says nothing.
TEST_F(StationFixture, AStopReadBackCarriesWhyThisProcessEndedTheStation) {
  state_->station_activity.lock_p()->ended_by[*parse_uuid(kU1)] = "outage";
  PollResult r;
  r.value_streams[id_of(M::kStart)] = events({0, 1, 2}, {{kT0, {txt(kU1), txt("North"), txt(kCal)}},
                                                         {kT0 + 60 * kSecond, {txt(kU2), txt("South"), txt(kCal)}}});
  r.value_streams[id_of(M::kStop)] =
      events({0}, {{kT0 + 19 * kSecond, {txt(kU1)}}, {kT0 + 70 * kSecond, {txt(kU2)}}});
  replay(r);
  EXPECT_EQ(station(kU1).ended_by, "outage");
  EXPECT_EQ(station(kU2).ended_by, "");
}

TEST_F(StationFixture, DuplicateStartReplacesTheRecordAndEventsWithoutStationWarn) {
  PollResult first;
  first.value_streams[id_of(M::kStart)] = events({0, 1, 2}, {{kT0, {txt(kU1), txt("old"), txt(kCal)}}});
  first.value_streams[id_of(M::kNotes)] = events({0, 1}, {{kT0 + 1, {txt(kU1), txt("note")}}});
  replay(first);
  (void)log_lines(lg::kWarn);

  PollResult second;
  second.value_streams[id_of(M::kStart)] = events({0, 1, 2}, {{kT0 + 9, {txt(kU1), txt("new"), txt(kCal)}}});
  second.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 10, {txt(kU2)}}});
  second.value_streams[id_of(M::kDelete)] = events({0}, {{kT0 + 10, {txt(kU2)}}});
  second.value_streams[id_of(M::kUndelete)] = events({0}, {{kT0 + 10, {txt(kU2)}}});
  second.value_streams[id_of(M::kRename)] = events({0, 1}, {{kT0 + 10, {txt(kU2), txt("x")}}});
  second.value_streams[id_of(M::kLength)] = events({0, 1}, {{kT0 + 10, {txt(kU2), txt("1")}}});
  second.value_streams[id_of(M::kRecalibrate)] = events({0, 1}, {{kT0 + 10, {txt(kU2), txt(kCal)}}});
  replay(second);
  ASSERT_EQ(station_count(), 1u);
  EXPECT_EQ(station(kU1).name, "new");
  EXPECT_EQ(station(kU1).start_ts, kT0 + 9);
  EXPECT_FALSE(station(kU1).notes);

  const auto warnings = log_lines(lg::kWarn);
  ASSERT_EQ(warnings.size(), 8u);
  EXPECT_TRUE(warnings[0].starts_with("W:Duplicate Station start? Last value was StationValues {"));
  EXPECT_TRUE(warnings[1].starts_with("W:Duplicate Station start? Last value was RawStationValues {"));
  EXPECT_EQ(std::vector<std::string>(warnings.begin() + 2, warnings.end()),
            (std::vector<std::string>{
                "W:Length of a non-existent station? Ignoring", "W:Stop station without start? Ignoring",
                "W:Deleting non-existent station? Ignoring", "W:Undeleting non-existent station? Ignoring",
                "W:Renaming non-existent station? Ignoring", "W:Modifying non-existent station? Ignoring"}));
}

TEST_F(StationFixture, BrokenRowsAreSkippedWithAWarning) {
  PollResult r;
  r.value_streams[id_of(M::kStart)] =
      events({0, 1, 2}, {{kT0, {txt("not-a-uuid"), txt("a"), txt(kCal)}},
                         {kT0 + 1, {txt(kU1), txt("b"), txt("{broken json")}},
                         {kT0 + 2, {SerdesValue::uint32(5), txt("c"), txt(kCal)}},
                         {kT0 + 3, {txt(kU2), SerdesValue::bytes({0xff, 0xfe}), txt(kCal)}},
                         {kT0 + 4, {txt(kU2), txt("good"), txt(kCal)}},
                         {kT0 + 5, {txt(kU1)}}});  // a row whose other columns hold no value
  r.value_streams[id_of(M::kRecalibrate)] = events({0, 1}, {{kT0 + 6, {txt(kU2), txt("[1,2]")}}});
  r.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 7, {txt("")}}});
  replay(r);
  ASSERT_EQ(station_count(), 1u);
  EXPECT_EQ(station(kU2).name, "good");
  EXPECT_EQ(station(kU2).calibration.scale_factor, 1.0);
  const auto w = log_lines(lg::kWarn);
  ASSERT_EQ(w.size(), 7u);
  EXPECT_EQ(w[0], "W:Station start event in row 0 skipped: not a UUID: \"not-a-uuid\"");
  EXPECT_TRUE(w[1].starts_with("W:Station start event in row 1 skipped: unreadable calibration: ")) << w[1];
  EXPECT_EQ(w[2], "W:Station start event in row 2 skipped: the UUID is not text");
  EXPECT_EQ(w[3], "W:Station start event in row 3 skipped: column 1 is not text");
  EXPECT_EQ(w[4], "W:Station start event in row 5 skipped: column 1 is not text");
  EXPECT_EQ(w[5], "W:Station stop event in row 0 skipped: not a UUID: \"\"");
  EXPECT_TRUE(w[6].starts_with("W:Station recalibrate event in row 0 skipped: unreadable calibration: ")) << w[6];
}

TEST_F(StationFixture, StartAndStopDiagnosticsStopAfterTenRows) {
  EventRows starts;
  for (unsigned i = 0; i < 15; ++i) {
    starts.push_back({kT0 + i, {txt(uuid_text(testing::ordered_uuid(i + 1))), txt("s"), txt(kCal)}});
  }
  PollResult r;
  r.value_streams[id_of(M::kStart)] = events({0, 1, 2}, starts);
  ::testing::internal::CaptureStdout();
  replay(r);
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(station_count(), 15u);
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 11u);
  EXPECT_NE(out.find("Start uuid: " + uuid_text(testing::ordered_uuid(1)) + ", name: s @ " + std::to_string(kT0)),
            std::string::npos);
  EXPECT_TRUE(out.ends_with("(And more, 15 total)\n"));
}

TEST_F(StationFixture, SettingsTakeTheNewestRowOnly) {
  PollResult r;
  r.value_streams[id_of(M::kSettings)] =
      events({0}, {{kT0, {txt(settings_json("one", 1.0))}}, {kT0 + 1, {txt(settings_json("three", 3.5))}}});
  ::testing::internal::CaptureStdout();
  poller_.apply_settings(PollContext::of(*state_), r);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Settings messages: " + settings_json("three", 3.5) + "\n");
  auto settings = state_->persistent_survey_state.lock_p()->project_settings.get();
  EXPECT_EQ(settings.name, "three");
  EXPECT_EQ(settings.latitude, 3.5);

  // Unreadable settings leave the last good ones.
  r.value_streams[id_of(M::kSettings)] = events({0}, {{kT0 + 2, {txt("not json")}}});
  on_thread([&] { poller_.apply_settings(PollContext::of(*state_), r); });
  EXPECT_EQ(state_->persistent_survey_state.lock_p()->project_settings->name, "three");
  EXPECT_FALSE(state_->persistent_survey_state.lock_p()->settings_missing.get());
  EXPECT_EQ(log_lines(lg::kWarn).size(), 1u);

  // A project taken up whose settings were never read has none when its newest row cannot be
  // read: the operator is asked for them, rather than the project waiting for ever.
  {
    auto survey = state_->persistent_survey_state.lock_p();
    survey->project_settings.set(ProjectSettings::no_project());
    survey->settings_pending = true;
  }
  on_thread([&] { poller_.apply_settings(PollContext::of(*state_), r); });
  EXPECT_TRUE(state_->persistent_survey_state.lock_p()->settings_missing.get());
  EXPECT_EQ(log_lines(lg::kWarn).size(), 1u);
}

class AbandonedStations : public StationFixture {
 protected:
  void SetUp() override {
    StationFixture::SetUp();
    history_.value_streams[id_of(M::kStart)] = events(
        {0, 1, 2}, {{kT0, {txt(kU1), txt("ended"), txt(kCal)}}, {kT0 + 1, {txt(kU2), txt("abandoned"), txt(kCal)}}});
    history_.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 5, {txt(kU1)}}});
    replay(history_);
    (void)log_lines(lg::kWarn);
  }
  void finish(std::uint64_t reply_time) {
    on_thread([&] { poller_.finish_abandoned_stations(PollContext::of(*state_), reply_time); });
  }
  void restore() {
    on_thread([&] { poller_.restore_lost_stops(PollContext::of(*state_)); });
  }
  void open_db(const std::string& file) { state_->persistent_survey_state.lock_p()->current_db_file.set(file); }
  // The project's events read again into fresh live data, as after a load.
  void read_again() {
    state_->live_data.lock_p()->reset("board");
    replay(history_);
  }

  PollResult history_;
};

TEST_F(AbandonedStations, ClosedAndDeletedOnceTheLoggerHasHadFiveSecondsForTheStop) {
  set_activity(false, clock_->now() - 6s);
  const std::uint64_t stop_wall = wall_us_ - 6 * kSecond;
  // The logger's clock is not yet 5 s past the stop: a late stop event may still come.
  finish(stop_wall + 4 * kSecond);
  EXPECT_FALSE(station(kU2).end_ts);

  finish(stop_wall + 5 * kSecond);
  const auto s = station(kU2);
  EXPECT_EQ(s.end_ts, wall_us_);
  EXPECT_TRUE(s.deleted);
  EXPECT_EQ(s.deleted_at, wall_us_);
  EXPECT_FALSE(station(kU1).deleted);
  EXPECT_EQ(log_lines(lg::kWarn),
            (std::vector<std::string>{std::string("W:Station ") + kU2 + " was never stopped; deleting it"}));
  EXPECT_EQ(services_.start_writes(), 1);
}

TEST_F(AbandonedStations, NotWhileAStationRunsOrWithinFiveSecondsOfAStop) {
  set_activity(true, clock_->now() - 60s);
  finish(wall_us_);
  set_activity(false, clock_->now() - 5s);
  finish(wall_us_);
  EXPECT_FALSE(station(kU2).end_ts);
  EXPECT_EQ(services_.start_writes(), 0);
}

TEST_F(AbandonedStations, ReadOnlyProjectClosesThemInTheLiveStateOnly) {
  state_->live_data.lock_p()->log_status.get_mut().logger_readonly = true;
  finish(wall_us_);
  EXPECT_TRUE(station(kU2).deleted);
  EXPECT_TRUE(log_lines(lg::kWarn).empty());
  EXPECT_EQ(services_.start_writes(), 0);
}

TEST_F(AbandonedStations, AStationLeftOpenAfterAPassThatFoundNoneOpenIsClosedToo) {
  PollResult stop;
  stop.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 6, {txt(kU2)}}});
  replay(stop);
  finish(wall_us_);
  EXPECT_EQ(services_.start_writes(), 0);

  const auto u3 = uuid_text(testing::ordered_uuid(3));
  PollResult start;
  start.value_streams[id_of(M::kStart)] = events({0, 1, 2}, {{kT0 + 7, {txt(u3), txt("later"), txt(kCal)}}});
  replay(start);
  finish(wall_us_);
  EXPECT_TRUE(station(u3.c_str()).deleted);
  EXPECT_EQ(station(u3.c_str()).end_ts, wall_us_);
  EXPECT_EQ(services_.start_writes(), 1);
}

// A station whose program ended while it was read is stopped no later than its planned end
// (its start plus its planned reading time, 15 s here), nor after the instrument left level
// (its tilt rows more than "max_station_tilt_error_running", 10 m°, off its level point), nor
// after the next station of its project began,
// whenever its project is read again; never at the time it is read again while it has a plan.
// An end the logger's clock has not passed by 5 s waits, the station open; the error log says
// which span it holds.
struct Cut {
  const char* name;
  std::uint64_t read_again_after_us;  // after the station's start
  std::optional<const char*> length;  // the length event's text; none: no length event
  std::optional<std::uint64_t> leaves_level_after_us;  // its tilt rows are off level from then on
  std::uint64_t held_us;                               // the span it holds, from its start
  InterruptedEnd how;
  std::uint64_t closed_after_us;  // the logger's time it is closed at, from its start
  std::optional<std::uint64_t> next_start_after_us = {};  // the next station (read and stopped) began then
  friend void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }
};
class InterruptedStations : public StationFixture, public ::testing::WithParamInterface<Cut> {};

TEST_P(InterruptedStations, HoldOnlyTheirPlannedReadingWhileLevel) {
  const Cut c = GetParam();
  ASSERT_EQ(state_->ui_parameters.get_param_val<float>("QA_PARAMS", "max_station_tilt_error_running"), 10.0f);
  const std::uint64_t start_us = kT0 + 1;
  PollResult history;
  history.value_streams[id_of(M::kStart)] = events({0, 1, 2}, {{start_us, {txt(kU2), txt("cut"), txt(kCal)}}});
  if (c.length) history.value_streams[id_of(M::kLength)] = events({0, 1}, {{start_us, {txt(kU2), txt(*c.length)}}});
  if (c.next_start_after_us) {
    const std::uint64_t next = start_us + *c.next_start_after_us;
    history.value_streams[id_of(M::kStart)] =
        events({0, 1, 2}, {{start_us, {txt(kU2), txt("cut"), txt(kCal)}}, {next, {txt(kU1), txt("next"), txt(kCal)}}});
    history.value_streams[id_of(M::kStop)] = events({0}, {{next + 3 * kSecond, {txt(kU1)}}});
  }
  replay(history);
  (void)log_lines(lg::kWarn);
  // A tilt row every 100 ms over the first minute: at the level point (0°, 0°), or 0.05° off it.
  const double off_raw = std::sin(0.05 / 57.29577951308232) / 1.5e-5;
  for (std::uint64_t t = 0; t <= 60 * kSecond; t += 100'000) {
    const bool off = c.leaves_level_after_us && t >= *c.leaves_level_after_us;
    services_.add_float_row(id_of(M::kTiltData), start_us + t, {off ? off_raw : 0.3, off ? 0.0 : -0.2});
  }
  std::vector<InterruptedStation> told;
  poller_.record_interrupted = [&](const InterruptedStation& s) { told.push_back(s); };
  const auto finish_at = [&](std::uint64_t after_start) {
    wall_us_ = start_us + after_start;
    on_thread([&] { poller_.finish_abandoned_stations(PollContext::of(*state_), wall_us_); });
  };

  // Read again before its end has passed: it stays open, whatever was read of it so far.
  for (const std::uint64_t early : {c.read_again_after_us, c.closed_after_us - 1}) {
    if (early < c.read_again_after_us || early >= c.closed_after_us) continue;
    finish_at(early);
    EXPECT_FALSE(station(kU2).end_ts) << early;
    EXPECT_FALSE(station(kU2).deleted) << early;
    EXPECT_TRUE(told.empty()) << early;
  }
  finish_at(c.closed_after_us);

  const std::uint64_t end_us = start_us + c.held_us;
  const auto s = station(kU2);
  EXPECT_EQ(s.end_ts, end_us);
  EXPECT_TRUE(s.deleted);
  EXPECT_EQ(s.deleted_at, end_us);
  const auto kept = state_->station_activity.lock_p()->stopped.at(*parse_uuid(kU2));
  EXPECT_EQ(kept.at, std::chrono::system_clock::time_point(std::chrono::microseconds(end_us)));
  EXPECT_TRUE(kept.deleted);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].start_us, start_us);
  EXPECT_EQ(told[0].end_us, end_us);
  EXPECT_EQ(told[0].how, c.how);
  const std::string text = interrupted_station_text(told[0]);
  EXPECT_NE(text.find(std::string("Station cut (id ") + kU2 + ") was interrupted"), std::string::npos) << text;
  const auto utc = [](std::uint64_t us) {
    return platform::utc_text(std::chrono::system_clock::time_point(std::chrono::microseconds(us)));
  };
  EXPECT_NE(text.find(utc(start_us) + " to " + utc(end_us)), std::string::npos) << text;
  // Undeleting it keeps only readings of its plan; without a plan that is not offered.
  const bool plan_known = c.how == InterruptedEnd::kPlanned || (c.length && *c.length == std::string("15"));
  EXPECT_EQ(text.find("Undelete it to keep that reading.") != std::string::npos, plan_known) << text;
  EXPECT_EQ(text.find("read again") != std::string::npos, c.how == InterruptedEnd::kReadAgain) << text;
  EXPECT_EQ(text.find("left level") != std::string::npos, c.how == InterruptedEnd::kLeftLevel) << text;
  EXPECT_EQ(text.find("where the next station began") != std::string::npos, c.how == InterruptedEnd::kNextStation)
      << text;
  if (c.how == InterruptedEnd::kLeftLevel) {
    EXPECT_NE(text.find("(50.0 m° off level, more than the 10 m° allowed during a station)"), std::string::npos)
        << text;
  }
  EXPECT_EQ(text.find("what it recorded"), std::string::npos) << text;
}
constexpr std::uint64_t kS = kSecond;
INSTANTIATE_TEST_SUITE_P(
    AbandonedStations, InterruptedStations,
    ::testing::Values(
        // Level throughout: its planned end, once the logger's clock is 5 s past it.
        Cut{"read_again_at_its_first_second", kS, "15", {}, 15 * kS, InterruptedEnd::kPlanned, 20 * kS},
        Cut{"killed_5_s_in_and_back_3_s_later", 8 * kS, "15", {}, 15 * kS, InterruptedEnd::kPlanned, 20 * kS},
        Cut{"read_again_just_before_its_end", 15 * kS - 1, "15", {}, 15 * kS, InterruptedEnd::kPlanned, 20 * kS},
        Cut{"read_again_at_its_end", 15 * kS, "15", {}, 15 * kS, InterruptedEnd::kPlanned, 20 * kS},
        Cut{"read_again_just_after_its_end", 15 * kS + 1, "15", {}, 15 * kS, InterruptedEnd::kPlanned, 20 * kS},
        Cut{"read_again_27_s_on", 27 * kS, "15", {}, 15 * kS, InterruptedEnd::kPlanned, 27 * kS},
        Cut{"read_again_an_hour_on", 3600 * kS, "15", {}, 15 * kS, InterruptedEnd::kPlanned, 3600 * kS},
        Cut{"a_fraction_of_a_second_planned", 60 * kS, "2.5", {}, 2 * kS + 500'000, InterruptedEnd::kPlanned,
            60 * kS},
        // Off level before its planned end: it ends at the first row off level.
        Cut{"left_level_9_s_in_read_again_27_s_on", 27 * kS, "15", 9 * kS, 9 * kS, InterruptedEnd::kLeftLevel,
            27 * kS},
        Cut{"left_level_9_s_in_read_again_8_s_on", 8 * kS, "15", 9 * kS, 9 * kS, InterruptedEnd::kLeftLevel, 14 * kS},
        Cut{"off_level_from_its_start", 27 * kS, "15", 0, 0, InterruptedEnd::kLeftLevel, 27 * kS},
        Cut{"left_level_after_its_planned_end", 27 * kS, "15", 16 * kS, 15 * kS, InterruptedEnd::kPlanned, 27 * kS},
        // Without a usable plan: the time it is read again, or where it left level before that.
        Cut{"no_plan", 59 * kS, std::nullopt, {}, 59 * kS, InterruptedEnd::kReadAgain, 59 * kS},
        Cut{"an_unusable_plan", 59 * kS, "-4", {}, 59 * kS, InterruptedEnd::kReadAgain, 59 * kS},
        Cut{"no_plan_left_level_30_s_in", 59 * kS, std::nullopt, 30 * kS, 30 * kS, InterruptedEnd::kLeftLevel,
            59 * kS},
        // A reading ends when the next station of its project begins.
        Cut{"next_station_began_10_s_in", 27 * kS, "15", {}, 10 * kS, InterruptedEnd::kNextStation, 27 * kS, 10 * kS},
        Cut{"next_station_began_after_it_left_level", 27 * kS, "15", 9 * kS, 9 * kS, InterruptedEnd::kLeftLevel, 27 * kS,
            10 * kS},
        Cut{"next_station_began_after_its_planned_end", 27 * kS, "15", {}, 15 * kS, InterruptedEnd::kPlanned, 27 * kS,
            20 * kS},
        Cut{"no_plan_next_station_began_20_s_in", 59 * kS, std::nullopt, {}, 20 * kS, InterruptedEnd::kNextStation,
            59 * kS, 20 * kS}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop that this process logged may reach the database long after it was logged: the log
// push delivers what was logged while the service router was away only once it is back.
TEST_F(AbandonedStations, AStationThisProcessStoppedWaitsForItsStopHoweverLateItComes) {
  state_->station_activity.lock_p()->stopped.insert_or_assign(
      *parse_uuid(kU2), state_->persistent_survey_state.lock_p()->logged_stop(std::chrono::system_clock::now()));
  clock_->advance(600s);
  finish(wall_us_);
  EXPECT_FALSE(station(kU2).end_ts);
  EXPECT_FALSE(station(kU2).deleted);
  EXPECT_TRUE(log_lines(lg::kWarn).empty());
  EXPECT_EQ(services_.start_writes(), 0);

  PollResult stop;
  stop.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 9, {txt(kU2)}}});
  replay(stop);
  EXPECT_EQ(station(kU2).end_ts, kT0 + 9);
  EXPECT_FALSE(station(kU2).deleted);
}

// A stop logged into a project is on its way while the project stays open; once the logger
// was switched away from it (the log push then delivers the stop elsewhere) and the project
// is read again without it, it is logged again with its own time, once per opening.
TEST_F(AbandonedStations, AStopLostToAProjectSwitchIsLoggedAgainWithItsOwnTime) {
  const std::string project = "/mnt/sdcard/2024_05_01_grav_07_North.wdb";
  open_db(project);
  const std::uint64_t stop_us = kT0 + 8 * kSecond;
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(stop_us));
  state_->station_activity.lock_p()->stopped.insert_or_assign(
      *parse_uuid(kU2), state_->persistent_survey_state.lock_p()->logged_stop(at));
  (void)station_log();
  restore();
  EXPECT_FALSE(station(kU2).end_ts);
  EXPECT_EQ(services_.start_writes(), 0);

  // Another project's opening does not take it.
  open_db("/mnt/sdcard/2024_05_01_grav_07_South.wdb");
  read_again();
  restore();
  EXPECT_FALSE(station(kU2).end_ts);
  EXPECT_EQ(services_.start_writes(), 0);

  open_db(project);
  read_again();
  restore();
  EXPECT_EQ(station(kU2).end_ts, stop_us);
  EXPECT_FALSE(station(kU2).deleted);
  EXPECT_EQ(services_.start_writes(), 1);
  const auto logged = station_log();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].first,
            std::string("W:Station ") + kU2 + " lost its stop when its project was closed; logging it again");
  EXPECT_EQ(logged[1], std::make_pair(std::string("I:Stop station uuid: ") + kU2, static_cast<std::int64_t>(stop_us)));
  // Once per opening; and the abandoned-station rule leaves the station alone.
  read_again();
  restore();
  finish(wall_us_);
  EXPECT_FALSE(station(kU2).end_ts);
  EXPECT_EQ(services_.start_writes(), 1);
}

// A stop of the abandoned-station rule lost the same way comes back with its delete.
TEST_F(AbandonedStations, AnAbandonedStationsLostStopComesBackWithItsDelete) {
  const std::string project = "/mnt/sdcard/2024_05_01_grav_07_North.wdb";
  open_db(project);
  finish(wall_us_);
  EXPECT_EQ(services_.start_writes(), 1);
  (void)station_log();
  open_db("<temp>");
  open_db(project);
  read_again();
  restore();
  EXPECT_EQ(station(kU2).end_ts, wall_us_);
  EXPECT_TRUE(station(kU2).deleted);
  EXPECT_EQ(station(kU2).deleted_at, wall_us_);
  const auto logged = station_log();
  ASSERT_EQ(logged.size(), 3u);
  const auto at = static_cast<std::int64_t>(wall_us_);
  EXPECT_EQ(logged[1], std::make_pair(std::string("I:Stop station uuid: ") + kU2, at));
  EXPECT_EQ(logged[2], std::make_pair(std::string("I:Delete station uuid: ") + kU2, at));
  EXPECT_EQ(services_.start_writes(), 2);
}

// A stop read from a database without its station's start (an earlier process logged it,
// and the log push delivered it after the logger was switched away from the project) is
// logged again, with its own time, when the project that holds the station is read; its
// delete comes with it; a station whose project holds its stop gets nothing more.
struct StrayStop {
  const char* name;
  bool with_delete;
  bool project_holds_stop;
  friend void PrintTo(const StrayStop& c, std::ostream* os) { *os << c.name; }
};
class StrayStops : public AbandonedStations, public ::testing::WithParamInterface<StrayStop> {};

TEST_P(StrayStops, AStopFoundWithoutItsStartIsLoggedWhenItsProjectIsRead) {
  const StrayStop c = GetParam();
  {
    const std::uint64_t stop_us = kT0 + 8 * kSecond;
    // Read while the logger writes its temporary database: no start there.
    open_db("<temp>");
    state_->live_data.lock_p()->reset("board");
    PollResult temp;
    temp.value_streams[id_of(M::kStop)] = events({0}, {{stop_us, {txt(kU2)}}});
    if (c.with_delete) temp.value_streams[id_of(M::kDelete)] = events({0}, {{stop_us, {txt(kU2)}}});
    replay(temp);
    restore();
    EXPECT_EQ(services_.start_writes(), 0);
    (void)station_log();

    open_db("/mnt/sdcard/2024_05_01_grav_07_North.wdb");
    if (c.project_holds_stop) {
      history_.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 5, {txt(kU1)}}, {stop_us, {txt(kU2)}}});
    }
    read_again();
    (void)station_log();
    restore();
    EXPECT_EQ(station(kU2).end_ts, stop_us);
    EXPECT_EQ(station(kU2).deleted, c.with_delete);
    const auto logged = station_log();
    if (c.project_holds_stop) {
      EXPECT_TRUE(logged.empty());
      EXPECT_EQ(services_.start_writes(), 0);
    } else {
      ASSERT_EQ(logged.size(), c.with_delete ? 3u : 2u);
      EXPECT_EQ(logged[1],
                std::make_pair(std::string("I:Stop station uuid: ") + kU2, static_cast<std::int64_t>(stop_us)));
      if (c.with_delete) {
        EXPECT_EQ(logged[2],
                  std::make_pair(std::string("I:Delete station uuid: ") + kU2, static_cast<std::int64_t>(stop_us)));
      }
      EXPECT_EQ(services_.start_writes(), 1);
    }
    // Once; and the abandoned-station rule leaves the station alone.
    read_again();
    restore();
    clock_->advance(600s);
    finish(wall_us_ + 600 * kSecond);
    EXPECT_TRUE(station_log().empty());
    EXPECT_EQ(services_.start_writes(), c.project_holds_stop ? 0 : 1);
  }
}
INSTANTIATE_TEST_SUITE_P(AbandonedStations, StrayStops,
                         ::testing::Values(StrayStop{"stop", false, false}, StrayStop{"stop_and_delete", true, false},
                                           StrayStop{"stop_the_project_holds", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AbandonedStations, AStationIsStoppedOnceWhenReadAgainBeforeTheRulesStopIsStored) {
  finish(wall_us_);
  EXPECT_EQ(log_lines(lg::kWarn).size(), 1u);
  EXPECT_EQ(services_.start_writes(), 1);

  read_again();
  clock_->advance(60s);
  finish(wall_us_ + 60 * kSecond);
  EXPECT_FALSE(station(kU2).end_ts);
  EXPECT_TRUE(log_lines(lg::kWarn).empty());
  EXPECT_EQ(services_.start_writes(), 1);
}

// A stop owed to the project just read again may still be in the log push's backlog: it is
// logged again only once the push has delivered what was logged before, and the project has
// been listed and read once more since; when the original came meanwhile, it is not logged
// at all.
TEST_F(AbandonedStations, AnOwedStopWaitsForThePushToDeliverWhatWasLoggedBefore) {
  const std::string project = "/mnt/sdcard/2024_05_01_grav_07_North.wdb";
  const std::uint64_t stop_us = kT0 + 8 * kSecond;
  for (const bool original_arrives : {true, false}) {
    SCOPED_TRACE(original_arrives ? "the original arrives" : "the original went elsewhere");
    PushDelivery delivery;
    auto ledger = std::make_shared<RecordLedger>();
    ledger->serve();
    delivery.set_ledger(ledger);
    poller_.push_delivery = &delivery;
    open_db(project);
    const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(stop_us));
    state_->station_activity.lock_p()->stopped.insert_or_assign(
        *parse_uuid(kU2), state_->persistent_survey_state.lock_p()->logged_stop(at));
    open_db("<temp>");
    open_db(project);
    history_.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 5, {txt(kU1)}}});
    read_again();
    (void)station_log();
    const int writes = services_.start_writes();

    restore();  // asks the push
    restore();  // not answered yet
    EXPECT_FALSE(station(kU2).end_ts);
    ledger->taken_up_to(ledger->asked());  // the push took what was logged before, and has nothing to send
    if (original_arrives) {
      history_.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 5, {txt(kU1)}}, {stop_us, {txt(kU2)}}});
      read_again();
    }
    restore();  // sees the push caught up; this pass's read may predate it
    EXPECT_EQ(services_.start_writes(), writes);
    // A stop delivered into a stream new to the project is read only once a listing has
    // named that stream: no pass before the next listing tells that it is missing.
    restore();
    EXPECT_EQ(services_.start_writes(), writes);
    poller_.streams_listed();
    restore();
    EXPECT_EQ(station(kU2).end_ts, stop_us);
    const auto logged = station_log();
    if (original_arrives) {
      EXPECT_TRUE(logged.empty());
      EXPECT_EQ(services_.start_writes(), writes);
      EXPECT_FALSE(state_->station_activity.lock_p()->stopped.contains(*parse_uuid(kU2)));
    } else {
      ASSERT_EQ(logged.size(), 2u);
      EXPECT_EQ(logged[1],
                std::make_pair(std::string("I:Stop station uuid: ") + kU2, static_cast<std::int64_t>(stop_us)));
      EXPECT_EQ(services_.start_writes(), writes + 1);
    }
    poller_.push_delivery = nullptr;
  }
}

// The logger may hold the rows it was given uncommitted for a while (or, while paused, until
// a write): a stop read back from them is kept on the card as owed until a write of the log
// after that read has succeeded, so that a power cut in between does not lose it; a
// read-only project's stops stay owed without a write being asked for.
TEST_F(AbandonedStations, AStopReadBackStaysOwedUntilTheLoggerHasWrittenItOut) {
  instrument_sim::testkit::TempDir card;
  const std::string project = "/mnt/sdcard/2024_05_01_grav_07_North.wdb";
  open_db(project);
  const std::uint64_t stop_us = kT0 + 8 * kSecond;
  {
    auto activity = state_->station_activity.lock_p();
    activity->stops_file = card.path() / "stops.json";
    activity->stopped.insert_or_assign(*parse_uuid(kU2),
                                       state_->persistent_survey_state.lock_p()->logged_stop(
                                           std::chrono::system_clock::time_point(std::chrono::microseconds(stop_us))));
    activity->keep_stops();
  }
  const auto kept = [&] {
    auto text = kvr_interface::read_file(card.path() / "stops.json");
    EXPECT_TRUE(text);
    auto stops = read_kept_stops(text.value_or(""));
    EXPECT_TRUE(stops);
    return stops.value_or(std::map<Uuid, LoggedStop>{}).contains(*parse_uuid(kU2));
  };
  PollResult stop;
  stop.value_streams[id_of(M::kStop)] = events({0}, {{stop_us, {txt(kU2)}}});

  // Read-only: no write is asked for, the stop stays owed.
  state_->live_data.lock_p()->log_status.get_mut().logger_readonly = true;
  replay(stop);
  restore();
  EXPECT_EQ(services_.write_dbs(), 0);
  EXPECT_TRUE(kept());
  state_->live_data.lock_p()->log_status.get_mut().logger_readonly = false;

  // The write fails (the logger holds its commit): owed still. A write that succeeds later
  // proves nothing of the stop (a logger restarted meanwhile has lost what it held), so it
  // stays owed, neither asked about again nor logged again, in this opening.
  services_.fail_writes(true);
  restore();
  EXPECT_EQ(services_.write_dbs(), 1);
  EXPECT_TRUE(kept());
  services_.fail_writes(false);
  restore();
  restore();
  EXPECT_EQ(services_.write_dbs(), 1);
  EXPECT_TRUE(kept());
  EXPECT_EQ(station(kU2).end_ts, stop_us);
  EXPECT_EQ(services_.start_writes(), 0);  // read back: not logged again

  // The next opening of its project reads it back, and the write after that read succeeds:
  // owed no more.
  open_db("<temp>");
  open_db(project);
  replay(stop);
  restore();
  EXPECT_EQ(services_.write_dbs(), 2);
  EXPECT_FALSE(kept());
  EXPECT_FALSE(state_->station_activity.lock_p()->stopped.contains(*parse_uuid(kU2)));
  restore();
  EXPECT_EQ(services_.write_dbs(), 2);
  EXPECT_EQ(services_.start_writes(), 0);
  EXPECT_TRUE(station_log().empty());
}

// The stops still owed are kept on the card: a new process takes them up as owed to the next
// opening of their project, where each is logged again with its own time.
TEST_F(AbandonedStations, OwedStopsOutliveTheProcess) {
  instrument_sim::testkit::TempDir card;
  const std::string project = "/mnt/sdcard/2024_05_01_grav_07_North.wdb";
  open_db(project);
  state_->station_activity.lock_p()->stops_file = card.path() / "stops.json";
  set_activity(false, clock_->now() - 6s);
  finish(wall_us_);  // kU2 closed and deleted as abandoned: its stop and delete are kept
  EXPECT_TRUE(std::filesystem::exists(card.path() / "stops.json"));
  EXPECT_FALSE(std::filesystem::exists(card.path() / "stops.json.tmp"));

  StationActivity next;
  next.stops_file = card.path() / "stops.json";
  next.take_up_kept_stops();
  ASSERT_TRUE(next.stopped.contains(*parse_uuid(kU2)));
  const auto& kept = next.stopped.at(*parse_uuid(kU2));
  const auto mine = state_->station_activity.lock_p()->stopped.at(*parse_uuid(kU2));
  EXPECT_EQ(kept.at, mine.at);
  EXPECT_EQ(kept.db_file, project);
  EXPECT_TRUE(kept.deleted);
  EXPECT_NE(kept.db_switches, mine.db_switches);

  // As the new process: the project opened again lacks the stop.
  *state_->station_activity.lock_p() = std::move(next);
  read_again();
  (void)station_log();
  restore();
  EXPECT_TRUE(station(kU2).end_ts);
  EXPECT_TRUE(station(kU2).deleted);
  const auto logged = station_log();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1].first, std::string("I:Stop station uuid: ") + kU2);
  EXPECT_EQ(logged[2].first, std::string("I:Delete station uuid: ") + kU2);

  // Unreadable kept stops are said, and taken as none.
  for (const std::string text : {"not json", R"({"stops": [{"uuid": "nope", "at_us": 1, "db_file": "x"}]})"}) {
    std::ofstream(card.path() / "bad.json") << text;
    StationActivity bad;
    bad.stops_file = card.path() / "bad.json";
    bad.take_up_kept_stops();
    EXPECT_TRUE(bad.stopped.empty()) << text;
  }

  // The log records an earlier version kept in the same file come back for the ledger, also
  // beside stops it cannot read.
  std::ofstream(card.path() / "old.json")
      << R"({"stops": [{"uuid": "nope"}], "records": [{"db_file": "/mnt/sdcard/a.wdb", "payload": "x"}]})";
  StationActivity old;
  old.stops_file = card.path() / "old.json";
  EXPECT_EQ(old.take_up_kept_stops(), (std::vector<std::pair<std::string, std::string>>{{"/mnt/sdcard/a.wdb", "x"}}));
  EXPECT_TRUE(old.stopped.empty());
  StationActivity none;
  none.stops_file = card.path() / "missing.json";
  EXPECT_TRUE(none.take_up_kept_stops().empty());
}

// A stop owed to the open project follows it through a rename. One logged into the opening
// that is renamed stays logged into it (the opening goes on under the new name): it is not
// logged again. One of an earlier opening or an earlier process is owed to the renamed
// project and logged into it once, with its own time. Read back from the renamed project and
// written out, it leaves the card; the abandoned-station rule leaves the station alone.
struct StopAcrossRename {
  const char* name;
  enum class Origin { kThisOpening, kEarlierOpening, kEarlierProcess } origin;
  int renames;
  friend void PrintTo(const StopAcrossRename& c, std::ostream* os) { *os << c.name; }
};
class OwedStopsAcrossARename : public AbandonedStations, public ::testing::WithParamInterface<StopAcrossRename> {
 protected:
  // The open project renamed `to`, as the rename route does it.
  void rename_open(const std::string& to) {
    std::string from;
    std::uint64_t opening = 0;
    std::uint64_t renamed = 0;
    {
      auto survey = state_->persistent_survey_state.lock_p();
      from = survey->current_db_file.get();
      opening = survey->current_db_file.count();
      survey->rename_to(to);
      renamed = survey->current_db_file.count();
    }
    state_->station_activity.lock_p()->project_renamed(from, to, opening, renamed);
  }
};

TEST_P(OwedStopsAcrossARename, AreLoggedIntoTheRenamedProjectOnlyWhenOwed) {
  using Origin = StopAcrossRename::Origin;
  const StopAcrossRename c = GetParam();
  instrument_sim::testkit::TempDir card;
  const auto file = card.path() / "stops.json";
  const std::string project = "/mnt/sdcard/2024_05_01_grav_07_North.wdb";
  const std::uint64_t stop_us = kT0 + 8 * kSecond;
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(stop_us));
  open_db(project);
  {
    auto activity = state_->station_activity.lock_p();
    activity->stops_file = file;
    activity->stopped.insert_or_assign(
        *parse_uuid(kU2), c.origin == Origin::kEarlierProcess
                              ? LoggedStop{at, project, kNoOpening, false}
                              : state_->persistent_survey_state.lock_p()->logged_stop(at));
    activity->keep_stops();
  }
  if (c.origin == Origin::kEarlierOpening) {
    open_db("<temp>");
    open_db(project);
  }
  std::string renamed = project;
  for (int i = 1; i <= c.renames; ++i) {
    renamed = "/mnt/sdcard/2024_05_01_grav_07_South" + std::to_string(i) + ".wdb";
    rename_open(renamed);
  }
  // On the card under the new name only.
  const auto kept = [&] {
    auto text = kvr_interface::read_file(file);
    EXPECT_TRUE(text);
    auto stops = read_kept_stops(text.value_or(""));
    EXPECT_TRUE(stops);
    return stops.value_or(std::map<Uuid, LoggedStop>{});
  };
  ASSERT_TRUE(kept().contains(*parse_uuid(kU2)));
  EXPECT_EQ(kept().at(*parse_uuid(kU2)).db_file, renamed);

  // The renamed project read again, its stop not in it.
  read_again();
  (void)station_log();
  restore();
  const bool owed = c.origin != Origin::kThisOpening;
  if (owed) {
    EXPECT_EQ(station(kU2).end_ts, stop_us);
    const auto logged = station_log();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].first,
              std::string("W:Station ") + kU2 +
                  (c.origin == Origin::kEarlierProcess
                       ? " has its stop from the card: the program that stopped it ended before its project held "
                         "it; logging it again"
                       : " lost its stop when its project was closed; logging it again"));
    EXPECT_EQ(logged[1],
              std::make_pair(std::string("I:Stop station uuid: ") + kU2, static_cast<std::int64_t>(stop_us)));
  } else {
    EXPECT_FALSE(station(kU2).end_ts);
    EXPECT_TRUE(station_log().empty());
  }
  EXPECT_EQ(services_.start_writes(), owed ? 1 : 0);

  // Read back from the renamed project and written out: it leaves the card, once for all.
  history_.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 5, {txt(kU1)}}, {stop_us, {txt(kU2)}}});
  read_again();
  restore();
  EXPECT_EQ(station(kU2).end_ts, stop_us);
  EXPECT_EQ(services_.write_dbs(), 1);
  EXPECT_FALSE(state_->station_activity.lock_p()->stopped.contains(*parse_uuid(kU2)));
  EXPECT_FALSE(kept().contains(*parse_uuid(kU2)));
  clock_->advance(600s);
  finish(wall_us_ + 600 * kSecond);
  read_again();
  restore();
  EXPECT_FALSE(station(kU2).deleted);
  EXPECT_TRUE(station_log().empty());
  EXPECT_EQ(services_.start_writes(), owed ? 1 : 0);
}
INSTANTIATE_TEST_SUITE_P(
    AbandonedStations, OwedStopsAcrossARename,
    ::testing::Values(StopAcrossRename{"logged_into_the_renamed_opening", StopAcrossRename::Origin::kThisOpening, 1},
                      StopAcrossRename{"logged_into_it_renamed_twice", StopAcrossRename::Origin::kThisOpening, 2},
                      StopAcrossRename{"of_an_earlier_opening", StopAcrossRename::Origin::kEarlierOpening, 1},
                      StopAcrossRename{"of_an_earlier_process", StopAcrossRename::Origin::kEarlierProcess, 1},
                      StopAcrossRename{"of_an_earlier_process_renamed_twice",
                                       StopAcrossRename::Origin::kEarlierProcess, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// What is kept for a deleted project goes from the card: its stops, for
// that path exactly; what is kept for other projects, and stops owed to whichever project
// holds their station, stay.
TEST(KeptForAProject, GoesWithTheDeletedProjectOnly) {
  instrument_sim::testkit::TempDir card;
  const std::string gone = "/mnt/sdcard/2024_05_01_grav_07_Gone.wdb";
  const std::vector<std::string> others = {"/mnt/sdcard/2024_05_01_grav_07_Gone.wdb.wdb",
                                           "/mnt/sdcard/trash/2024_05_01_grav_07_Gone.wdb", ""};
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(kT0));
  StationActivity activity;
  activity.stops_file = card.path() / "stops.json";
  activity.stopped.insert_or_assign(*parse_uuid(kU1), LoggedStop{at, gone, 1, false});
  std::uint8_t last = 0x60;
  for (const auto& other : others) {
    auto u = *parse_uuid(kU2);
    u.data[15] = ++last;
    activity.stopped.insert_or_assign(u, LoggedStop{at, other, 1, true});
  }
  activity.project_deleted(gone);
  const auto text = kvr_interface::read_file(activity.stops_file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"" + gone + "\""), std::string::npos) << *text;
  auto stops = read_kept_stops(*text);
  ASSERT_TRUE(stops);
  EXPECT_EQ(stops->size(), others.size());
  for (const auto& [u, stop] : *stops) EXPECT_NE(stop.db_file, gone);
  EXPECT_EQ(activity.stopped.size(), others.size());
}

TEST_F(AbandonedStations, AReadOnlyProjectsStationIsStoppedOnceItCanBeWritten) {
  state_->live_data.lock_p()->log_status.get_mut().logger_readonly = true;
  finish(wall_us_);
  EXPECT_EQ(services_.start_writes(), 0);
  read_again();
  state_->live_data.lock_p()->log_status.get_mut().logger_readonly = false;
  finish(wall_us_);
  EXPECT_TRUE(station(kU2).deleted);
  EXPECT_EQ(services_.start_writes(), 1);
}

TEST(AirTempSelection, PtcPreferredThermistorFormulaWheneverItsStreamIsKnown) {
  AirTemp only_ptc;
  only_ptc.poll_messages(4, "S:pwr:TEMP_PTC1_ADC: {}");
  EXPECT_EQ(only_ptc.selected.id, 4u);
  EXPECT_DOUBLE_EQ(only_ptc.to_celsius(0), -100.0 / 0.385);

  AirTemp both;
  both.poll_messages(3, "S:pwr:TEMP ADC: {}");
  EXPECT_EQ(both.selected.id, 3u);
  both.poll_messages(4, "S:pwr:TEMP_PTC1_ADC: {}");
  EXPECT_EQ(both.selected.id, 4u);
  EXPECT_EQ(both.selected.pattern, "S:pwr:TEMP_PTC1_ADC: {}");
  EXPECT_DOUBLE_EQ(both.to_celsius(3'942'646), thermistor_air_temp(3'942'646));
  EXPECT_NEAR(thermistor_air_temp(3'942'646), 25.0, 0.01);

  both.clear_messages();
  EXPECT_FALSE(both.selected.matched());
  both.poll_messages(9, "XXXXXXXX");  // never a stored text to take
  both.poll_messages(8, "S:pwr:TEMP_PTC1_ADC: {}");
  EXPECT_EQ(both.selected.id, 8u);
}

// Position rows: time, lat, lon, msl, h_acc, v_acc; solution rows: time, fix_ok. A height the
// receiver did not give is NaN, as the logger gives back the service's null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PositionCase {
  std::string what;
  std::vector<std::array<double, 6>> positions;
  std::vector<std::pair<double, double>> solutions;
  std::optional<StationPosition> want;
};

TEST(StationPosition, FixGatedMeanWithWrappedLongitude) {
  const std::vector<PositionCase> cases = {
      {"longitude across the date line",
       {{10, 50, 179.9, 5, 0.1, 0.2}, {11, 52, -179.9, 7, 0.3, 0.4}},
       {{9, 1}},
       StationPosition{51, -180, 6, 0.2, 0.3}},
      {"rows before the first solution never count",
       {{5, 50, 1, 5, 0.1, 0.1}, {10, 52, 3, 7, 0.1, 0.1}},
       {{9, 1}},
       StationPosition{52, 3, 7, 0.1, 0.1}},
      {"a lost fix excludes rows until it is back",
       {{10, 50, 1, 1, 1, 1}, {20, 60, 1, 1, 1, 1}, {30, 70, 1, 1, 1, 1}},
       {{9, 1}, {15, 0}, {25, 1}},
       StationPosition{60, 1, 1, 1, 1}},
      {"negative accuracies do not count", {{10, 50, 1, 1, -1, 1}}, {{9, 1}}, std::nullopt},
      {"no solution at all", {{10, 50, 1, 1, 1, 1}}, {}, std::nullopt},
      // A receiver that leaves its altitude out now and then: the elevation is that of the
      // rows that gave one, the place that of all.
      {"rows without a sea-level height leave the elevation to the others",
       {{10, 50, 1, kNaN, 1, 1}, {11, 52, 3, 7, 3, 3}, {12, 54, 5, 9, 5, 5}},
       {{9, 1}},
       StationPosition{52, 3, 8, 3, 3}},
      {"no row with a sea-level height",
       {{10, 50, 1, kNaN, 1, 1}, {11, 52, 3, kNaN, 3, 3}},
       {{9, 1}},
       StationPosition{51, 2, kNaN, 2, 2}},
      // A receiver that leaves its accuracy out: the row counts for the place and the elevation,
      // the station's accuracy is that of the rows that gave one.
      {"rows without an accuracy leave it to the others",
       {{10, 50, 1, 5, kNaN, kNaN}, {11, 52, 3, 7, 3, 4}, {12, 54, 5, 9, 5, kNaN}},
       {{9, 1}},
       StationPosition{52, 3, 7, 4, 4}},
      {"no row with an accuracy",
       {{10, 50, 1, 5, kNaN, kNaN}, {11, 52, 3, 7, kNaN, kNaN}},
       {{9, 1}},
       StationPosition{51, 2, 6, kNaN, kNaN}},
  };
  for (const auto& c : cases) {
    FloatStream pos{{0, 1, 2, 3, 4, 5}, {}, std::vector<std::vector<double>>(6)};
    for (const auto& p : c.positions) {
      pos.timestamps.push_back(static_cast<std::uint64_t>(p[0]));
      pos.values[0].push_back(p[1]);
      pos.values[1].push_back(p[2]);
      pos.values[2].push_back(0);
      pos.values[3].push_back(p[3]);
      pos.values[4].push_back(p[4]);
      pos.values[5].push_back(p[5]);
    }
    FloatStream sol{{5}, {}, {{}}};
    for (const auto& [t, fix] : c.solutions) {
      sol.timestamps.push_back(static_cast<std::uint64_t>(t));
      sol.values[0].push_back(fix);
    }
    const auto got = average_position(StreamView<double>(pos), StreamView<double>(sol));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_NEAR(got->lat_deg, c.want->lat_deg, 1e-9) << c.what;
    EXPECT_NEAR(got->lon_deg, c.want->lon_deg, 1e-9) << c.what;
    // A value not known is NaN.
    auto expect_near = [&](double got_v, double want_v, const char* field) {
      if (std::isnan(want_v))
        EXPECT_TRUE(std::isnan(got_v)) << c.what << ", " << field << ": " << got_v;
      else
        EXPECT_NEAR(got_v, want_v, 1e-9) << c.what << ", " << field;
    };
    expect_near(got->elevation_m, c.want->elevation_m, "elevation");
    expect_near(got->h_acc_m, c.want->h_acc_m, "h_acc");
    expect_near(got->v_acc_m, c.want->v_acc_m, "v_acc");
  }
}

// Statistics over readings that the stand-in logger holds.
class Statistics : public StationFixture {
 protected:
  void SetUp() override {
    StationFixture::SetUp();
    poller_.poll_messages(kPtcId, "S:pwr:TEMP_PTC1_ADC: {}");
    ProjectSettings p;
    p.latitude = 52.2;
    p.longitude = 0.12;
    p.elevation = -25.5;
    state_->persistent_survey_state.lock_p()->project_settings.set(p);
  }

  // A station with rows every 100 ms from kT0 for `seconds`, gravity alternating between
  // mean - 1e-5 and mean + 1e-5, tilt `dx` raw above the level point in X.
  void readings(double seconds, double mean, double dx) {
    const auto n = static_cast<int>(seconds * 10);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t t = kT0 + static_cast<std::uint64_t>(i) * 100'000 + 1234;
      const double g = mean + (i % 2 == 0 ? -1e-5 : 1e-5);
      services_.add_float_row(id_of(M::kGravData), t, {0.0, g / kK});
      if (i % 2 == 0) services_.add_float_row(id_of(M::kTiltData), t, {dx, 0.0});
      if (i % 10 == 0) {
        services_.add_float_row(id_of(M::kFrontendAdc), t, {3'019'899, 7'000'000});
        services_.add_float_row(id_of(M::kFrontendOuterAdc), t, {7'885'292, 3'357'098});
        services_.add_float_row(kPtcId, t, {7'434'320});
      }
    }
  }
  void start_station(const char* uuid, const std::string& cal, std::optional<std::uint64_t> stop) {
    PollResult r;
    r.value_streams[id_of(M::kStart)] = events({0, 1, 2}, {{kT0, {txt(uuid), txt("s"), txt(cal)}}});
    if (stop) r.value_streams[id_of(M::kStop)] = events({0}, {{*stop, {txt(uuid)}}});
    replay(r);
  }
  bool load() {
    bool ok = false;
    on_thread([&] { ok = poller_.load_stations(PollContext::of(*state_)); });
    return ok;
  }
  bool loading_done() { return *state_->loading_done.lock_p(); }

  // Rows i in [from, to): gravity that wanders, tilt, the front-end and air temperatures.
  void wandering_rows(int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::uint64_t t = kT0 + static_cast<std::uint64_t>(i) * 100'000 + 1234;
      services_.add_float_row(id_of(M::kGravData), t, {1000.0 + i, (9.8 + 1e-6 * (i % 7)) / kK});
      if (i % 2 == 0) services_.add_float_row(id_of(M::kTiltData), t, {3.0 + i % 5, -2.0});
      if (i % 10 == 0) {
        services_.add_float_row(id_of(M::kFrontendAdc), t, {3'019'899.0 + i, 7'000'000});
        services_.add_float_row(id_of(M::kFrontendOuterAdc), t, {7'885'292, 3'357'098.0 + i});
        services_.add_float_row(kPtcId, t, {7'434'320});
      }
    }
  }
  // The stations computed by a poller that has read nothing before: each read whole.
  bool load_whole() {
    StationPoller whole;
    Messages all;
    for (std::size_t i = 0; i < M::kCount; ++i) {
      whole.poll_messages(static_cast<std::uint32_t>(i) + 1, all[static_cast<M::Index>(i)].pattern);
    }
    whole.poll_messages(kPtcId, "S:pwr:TEMP_PTC1_ADC: {}");
    bool ok = false;
    on_thread([&] { ok = whole.load_stations(PollContext::of(*state_)); });
    return ok;
  }
};

TEST_F(Statistics, StoppedStationWithEveryCorrection) {
  readings(30, 9.81, 100);
  services_.set_tide(2.5e-7);
  const std::string cal = cal_json([](StationCalibration& c) {
    c.temp_coeff = 0.001;
    c.drift_start_ts = 1714496400.0;
    c.drift_coeff = 1e-6;
    c.pressure_coeff = 0.5;
  });
  const std::uint64_t stop = kT0 + 30 * kSecond;
  start_station(kU1, cal, stop);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(load());
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(std::string("Loading Station ") + kU1), std::string::npos);
  EXPECT_TRUE(out.ends_with("Done loading new stations\n")) << out;

  const auto s = station(kU1);
  EXPECT_TRUE(s.loaded);
  const double temp = thermistor::convert_frontend_thermistor_adc(3'357'098);
  const double pressure = ((3'019'899 * 1.1920928955078125e-07 * 5.0) / 5.0 + 0.04) / 0.004 / 100.0;
  const double mid = static_cast<double>((kT0 + stop) / 2) / 1e6;
  const double drift = 1e-6 * (mid - 1714496400.0);
  const double tilt = 1.103e-09 * 100.0 * 100.0;
  ASSERT_TRUE(s.grav_value && s.std_dev && s.std_err && s.temp && s.pressure);
  EXPECT_NEAR(*s.std_dev, 1e-5, 1e-12);
  EXPECT_NEAR(*s.std_err, 1e-5 / std::sqrt(0.5 * 29.9), 1e-12);
  EXPECT_NEAR(*s.temp, temp, 1e-9);
  EXPECT_NEAR(*s.pressure, pressure, 1e-9);
  EXPECT_NEAR(*s.tilt_correction, tilt, 1e-15);
  EXPECT_NEAR(*s.drift_correction, drift, 1e-12);
  EXPECT_NEAR(*s.temp_correction, temp * 0.001, 1e-12);
  EXPECT_NEAR(*s.pressure_correction, pressure * 0.5, 1e-12);
  EXPECT_EQ(s.tide_correction, 2.5e-7);
  EXPECT_NEAR(*s.grav_value, 9.81 + tilt + drift + temp * 0.001 + pressure * 0.5 + 2.5e-7, 1e-9);
  EXPECT_NEAR(*s.freq2_mean, 9.81, 1e-9);
  EXPECT_EQ(*s.freq1_mean, 0.0);
  EXPECT_NEAR(*s.tilt_x, std::asin(100 * 1.5e-5) * 57.29577951308232, 1e-12);
  EXPECT_EQ(*s.tilt_y, 0.0);
  EXPECT_FALSE(s.position);  // no GNSS streams

  // The tide was asked for at the project's position and the middle of the rows.
  const auto tide = services_.tide_requests();
  ASSERT_EQ(tide.size(), 1u);
  EXPECT_EQ(tide[0][0], SerdesValue::float64(52.2));
  EXPECT_EQ(tide[0][2], SerdesValue::float64(-25.5));
  const std::uint64_t last_row = kT0 + 299 * 100'000 + 1234;
  EXPECT_EQ(tide[0][3], SerdesValue::float64(static_cast<double>((kT0 + 1234 + last_row) / 2) / 1e6));

  auto raw = state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1)).get();
  ASSERT_EQ(raw.timeseries_10hz_timestamps.size(), 300u);
  EXPECT_EQ(raw.timeseries_10hz_timestamps[1], kT0 + 100'000);  // cut to the 10 ms grid
  EXPECT_EQ(raw.grav_10hz_timeseries[0], std::round((9.81 - 1e-5) * 1e9) * 1e-9);

  // Loaded stations are not computed again; nothing waits any more.
  services_.clear_queries();
  ASSERT_TRUE(load());
  EXPECT_TRUE(services_.queries().empty());
  EXPECT_TRUE(loading_done());
}

// A drift start of 0 is none (the parameter's default): a coefficient applied without a start
// corrects nothing, where the time since 1970 would make 1e-9 m/s²/s about 1.7 m/s². With a
// start, the drift runs from it.
TEST_F(Statistics, ADriftCoefficientCorrectsOnlyFromADriftStart) {
  readings(30, 9.81, 0);
  services_.set_tide(0);
  const std::uint64_t stop = kT0 + 30 * kSecond;
  start_station(kU1, cal_json([](StationCalibration& c) { c.drift_coeff = 1e-9; }), stop);
  start_station(kU2, cal_json([](StationCalibration& c) {
                  c.drift_coeff = 1e-9;
                  c.drift_start_ts = 1714496400.0;
                }),
                stop);
  ASSERT_TRUE(load());
  const double mid = static_cast<double>((kT0 + stop) / 2) / 1e6;
  const struct {
    const char* uuid;
    double drift;
  } cases[] = {{kU1, 0.0}, {kU2, 1e-9 * (mid - 1714496400.0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    const auto s = station(c.uuid);
    ASSERT_TRUE(s.loaded && s.grav_value && s.drift_correction);
    EXPECT_NEAR(*s.drift_correction, c.drift, 1e-15);
    EXPECT_NEAR(*s.grav_value, 9.81 + c.drift, 1e-9);
  }
}

// A station whose program ended 5 s into its 15 s reading, its project read again 3 s later,
// while the instrument goes on recording: it stays open, without results and not holding up the
// project's loading, until the logger's clock is past its planned end, and is then computed
// once from the rows up to that end, none after it (9.7 m/s² here: the instrument no longer
// read it).
TEST_F(Statistics, AnInterruptedStationIsComputedFromItsPlannedReadingOnceThatHasPassed) {
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t t = kT0 + static_cast<std::uint64_t>(i) * 100'000;
    const double g = (t <= kT0 + 15 * kSecond ? 9.8 : 9.7) + (i % 2 == 0 ? -1e-5 : 1e-5);
    services_.add_float_row(id_of(M::kGravData), t, {0.0, g / kK});
    services_.add_float_row(id_of(M::kTiltData), t, {0.0, 0.0});
    services_.add_float_row(id_of(M::kFrontendOuterAdc), t, {7'885'292, 3'357'098});
  }
  start_station(kU1, kCal, std::nullopt);
  PollResult length;
  length.value_streams[id_of(M::kLength)] = events({0, 1}, {{kT0, {txt(kU1), txt("15")}}});
  replay(length);
  const auto pass = [&](std::uint64_t after_start) {
    wall_us_ = kT0 + after_start;
    on_thread([&] { poller_.finish_abandoned_stations(PollContext::of(*state_), wall_us_); });
    return load();
  };

  for (const std::uint64_t early : {8 * kSecond, 20 * kSecond - 1}) {
    ASSERT_TRUE(pass(early));
    EXPECT_FALSE(station(kU1).end_ts);
    EXPECT_FALSE(station(kU1).loaded);
    EXPECT_FALSE(station(kU1).grav_value);
    EXPECT_TRUE(state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1))->grav_10hz_timeseries.empty());
    EXPECT_TRUE(loading_done());
  }
  ASSERT_TRUE(pass(20 * kSecond));
  const auto s = station(kU1);
  EXPECT_EQ(s.end_ts, kT0 + 15 * kSecond);
  EXPECT_TRUE(s.deleted);
  EXPECT_TRUE(s.loaded);
  const auto raw = state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1)).get();
  ASSERT_EQ(raw.grav_10hz_timeseries.size(), 151u);
  EXPECT_EQ(raw.timeseries_10hz_timestamps.back(), kT0 + 15 * kSecond);
  for (double g : raw.grav_10hz_timeseries) EXPECT_NEAR(g, 9.8, 2e-5);
  EXPECT_NEAR(s.std_dev.value_or(0), 1e-5, 1e-7);
}

// A station of 20 s whose program ended with the whole system: the instrument recorded
// nothing from its last row until it was started again, and came back off level, its gravity
// wild (9.6 m/s²). The station ends at its last row before that break (or earlier, at its
// planned end or where it left level while the program ran), its result holds no row from
// after the break, its stop is logged at that end, and the error log says the span it holds
// and the break.
struct Break {
  const char* name;
  const char* length;                             // its planned reading time, s
  std::uint64_t last_row_us;                      // its last row before the break, from its start
  std::optional<std::uint64_t> back_us;           // rows again from then on (off level); none: none came
  std::optional<std::uint64_t> leaves_level_us;  // off level from then on, before the break
  std::uint64_t read_again_us;                    // the logger's time it is read again at
  std::uint64_t held_us;                          // the span it holds
  InterruptedEnd how;
  friend void PrintTo(const Break& c, std::ostream* os) { *os << c.name; }
};
class InterruptedStationBreaks : public Statistics, public ::testing::WithParamInterface<Break> {};

TEST_P(InterruptedStationBreaks, HoldNoRowFromAfterTheProgramEnded) {
  const Break c = GetParam();
  const double off_raw = std::sin(0.9435 / 57.29577951308232) / 1.5e-5;  // 943.5 m° off level
  const auto row = [&](std::uint64_t after_start, bool off, double g) {
    const std::uint64_t t = kT0 + after_start;
    services_.add_float_row(id_of(M::kGravData), t, {0.0, g / kK});
    services_.add_float_row(id_of(M::kTiltData), t, {off ? off_raw : 0.0, 0.0});
    services_.add_float_row(id_of(M::kFrontendOuterAdc), t, {7'885'292, 3'357'098});
  };
  for (std::uint64_t t = 0, i = 0; t <= c.last_row_us; t += 100'000, ++i) {
    row(t, c.leaves_level_us && t >= *c.leaves_level_us, 9.8 + (i % 2 == 0 ? -1e-5 : 1e-5));
  }
  if (c.back_us) {
    for (std::uint64_t t = *c.back_us; t <= c.read_again_us; t += 100'000) row(t, true, 9.6);
  }
  services_.set_tide(0);
  start_station(kU1, kCal, std::nullopt);
  PollResult length;
  length.value_streams[id_of(M::kLength)] = events({0, 1}, {{kT0, {txt(kU1), txt(c.length)}}});
  replay(length);
  (void)station_log();
  std::vector<InterruptedStation> told;
  poller_.record_interrupted = [&](const InterruptedStation& s) { told.push_back(s); };

  wall_us_ = kT0 + c.read_again_us;
  on_thread([&] { poller_.finish_abandoned_stations(PollContext::of(*state_), wall_us_); });
  ASSERT_TRUE(load());

  const std::uint64_t end_us = kT0 + c.held_us;
  const auto s = station(kU1);
  EXPECT_EQ(s.end_ts, end_us);
  EXPECT_TRUE(s.deleted);
  EXPECT_TRUE(s.loaded);
  // Its stop is logged, and kept, at that end.
  const auto logged = station_log();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].first, std::string("W:Station ") + kU1 + " was never stopped; deleting it");
  EXPECT_EQ(logged[1], std::make_pair(std::string("I:Stop station uuid: ") + kU1, static_cast<std::int64_t>(end_us)));
  EXPECT_EQ(logged[2], std::make_pair(std::string("I:Delete station uuid: ") + kU1, static_cast<std::int64_t>(end_us)));
  EXPECT_EQ(state_->station_activity.lock_p()->stopped.at(*parse_uuid(kU1)).at,
            std::chrono::system_clock::time_point(std::chrono::microseconds(end_us)));
  // Its result: the level rows of its reading, none from after the break.
  const auto raw = state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1)).get();
  ASSERT_EQ(raw.timeseries_10hz_timestamps.size(), c.held_us / 100'000 + 1);
  EXPECT_EQ(raw.timeseries_10hz_timestamps.back(), end_us);
  for (double g : raw.grav_10hz_timeseries) EXPECT_NEAR(g, 9.8, 2e-5);
  EXPECT_NEAR(s.std_dev.value_or(0), 1e-5, 1e-7);

  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].how, c.how);
  const std::string text = interrupted_station_text(told[0]);
  const auto utc = [](std::uint64_t us) {
    return platform::utc_text(std::chrono::system_clock::time_point(std::chrono::microseconds(us)));
  };
  EXPECT_NE(text.find("it holds its reading from " + utc(kT0) + " to " + utc(end_us)), std::string::npos) << text;
  if (c.how != InterruptedEnd::kRecordingBroke) {
    EXPECT_EQ(text.find("no row"), std::string::npos) << text;
  } else if (c.back_us) {
    EXPECT_NE(text.find("no row came from " + utc(end_us) + " until " + utc(kT0 + *c.back_us) +
                        ", when the instrument recorded again"),
              std::string::npos)
        << text;
  } else {
    EXPECT_NE(text.find("no row has come since " + utc(end_us)), std::string::npos) << text;
  }
}
INSTANTIATE_TEST_SUITE_P(
    Statistics, InterruptedStationBreaks,
    ::testing::Values(
        // Ended 6 s in, back off level 6 s later: not at the first row off level after the break.
        Break{"back_off_level_before_its_planned_end", "20", 6 * kS, 12 * kS, {}, 14 * kS, 6 * kS,
              InterruptedEnd::kRecordingBroke},
        Break{"back_off_level_after_its_planned_end", "20", 6 * kS, 45 * kS, {}, 47 * kS, 6 * kS,
              InterruptedEnd::kRecordingBroke},
        Break{"the_instrument_records_nothing_yet", "20", 6 * kS, {}, {}, 14 * kS, 6 * kS,
              InterruptedEnd::kRecordingBroke},
        // Its planned end, or where it left level while the program ran, came first.
        Break{"planned_end_before_the_break", "5", 8 * kS, 12 * kS, {}, 14 * kS, 5 * kS, InterruptedEnd::kPlanned},
        Break{"left_level_before_the_break", "20", 6 * kS, 12 * kS, 4 * kS, 14 * kS, 4 * kS,
              InterruptedEnd::kLeftLevel}),
    [](const auto& info) { return std::string(info.param.name); });

// A break in a station's recording is judged by its own rows: more than 20 of its row
// intervals without a row, never less than 2 s.
TEST(RecordingGap, IsJudgedByTheStationsOwnRows) {
  const auto every = [](std::uint64_t step, std::uint64_t to, std::vector<std::uint64_t> more = {}) {
    std::vector<std::uint64_t> rows;
    for (std::uint64_t t = 0; t <= to; t += step) rows.push_back(kT0 + t);
    for (auto t : more) rows.push_back(kT0 + t);
    return rows;
  };
  const struct {
    const char* what;
    std::vector<std::uint64_t> rows;
    std::uint64_t until;
    std::optional<RecordingGap> gap;
  } cases[] = {
      {"10 Hz, a stall of 2 s", every(100'000, 6 * kS, {8 * kS, 8 * kS + 100'000}), 9 * kS, {}},
      {"10 Hz, 2.1 s without a row", every(100'000, 6 * kS, {8'100'000, 8'200'000}), 9 * kS,
       RecordingGap{kT0 + 6 * kS, kT0 + 8'100'000}},
      {"10 Hz, none since", every(100'000, 6 * kS), 9 * kS, RecordingGap{kT0 + 6 * kS, std::nullopt}},
      {"10 Hz, up to the present", every(100'000, 6 * kS), 6 * kS + 50'000, {}},
      {"1 Hz, 15 s without a row", every(kS, 10 * kS, {25 * kS, 26 * kS}), 27 * kS, {}},
      {"1 Hz, 25 s without a row", every(kS, 10 * kS, {35 * kS, 36 * kS}), 37 * kS,
       RecordingGap{kT0 + 10 * kS, kT0 + 35 * kS}},
      {"none from its start", {kT0 + 12 * kS, kT0 + 12 * kS + 100'000}, 13 * kS, RecordingGap{kT0, kT0 + 12 * kS}},
      {"no row at all", {}, 60 * kS, {}},
  };
  for (const auto& c : cases) {
    const auto gap = recording_gap(kT0, c.rows, kT0 + c.until);
    EXPECT_EQ(gap.has_value(), c.gap.has_value()) << c.what;
    if (!gap || !c.gap) continue;
    EXPECT_EQ(gap->last_row_us, c.gap->last_row_us) << c.what;
    EXPECT_EQ(gap->next_row_us, c.gap->next_row_us) << c.what;
  }
}

TEST_F(Statistics, RunningStationPublishesItsSeriesAndStaysWaiting) {
  readings(2, 9.8, 0);
  start_station(kU1, kCal, std::nullopt);
  ASSERT_TRUE(load());
  EXPECT_FALSE(station(kU1).loaded);
  EXPECT_FALSE(loading_done());
  const auto q = services_.queries().at(0).streams.at(id_of(M::kGravData));
  EXPECT_EQ(q.first, kT0);
  EXPECT_EQ(q.last, kNoUpperBound);
  auto series = state_->live_data.lock_p()->current_station_timeseries.get();
  ASSERT_EQ(series.first.size(), 20u);
  EXPECT_EQ(series.first[0], static_cast<double>(kT0));
  EXPECT_EQ(series.second.size(), 20u);
}

TEST_F(Statistics, ARunningStationsSeriesTextIsGivenBackWhenItStops) {
  readings(60, 9.8, 0);
  start_station(kU1, kCal, std::nullopt);
  ASSERT_TRUE(load());
  SentCounts sent{{"current_station_timeseries", 0}};
  const auto running = get_new_state_dict(sent, *state_).values.at("current_station_timeseries");
  const auto kept = [&] { return state_->live_data.lock_p()->current_station_series_text.kept_bytes(); };
  EXPECT_GT(kept(), 2 * 600 * sizeof(double));

  PollResult stop;
  stop.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 60 * kSecond, {txt(kU1)}}});
  replay(stop);
  ASSERT_TRUE(load());
  ASSERT_TRUE(station(kU1).loaded);
  const std::size_t nothing = 64;  // what empty texts hold in themselves
  EXPECT_LT(kept(), nothing);
  // The series stays on show, and a page that subscribes now gets it as it was.
  SentCounts later{{"current_station_timeseries", 0}};
  EXPECT_EQ(get_new_state_dict(later, *state_).values.at("current_station_timeseries"), running);
  EXPECT_LT(kept(), nothing);
}

// An older station loaded again in the pass that reads the running one stopped (here a
// recalibration; a due tide retry does the same) must not keep the stopped series' text.
TEST_F(Statistics, ARunningStationsSeriesTextIsGivenBackWhenAnOlderStationIsLoadedBeforeItsStop) {
  readings(60, 9.8, 0);
  start_station(kU1, kCal, kT0 + 2 * kSecond);
  start_station(kU2, kCal, std::nullopt);
  ASSERT_TRUE(load());
  ASSERT_TRUE(station(kU1).loaded);
  SentCounts sent{{"current_station_timeseries", 0}};
  const auto running = get_new_state_dict(sent, *state_).values.at("current_station_timeseries");
  const auto kept = [&] { return state_->live_data.lock_p()->current_station_series_text.kept_bytes(); };
  EXPECT_GT(kept(), 2 * 600 * sizeof(double));

  PollResult r;
  r.value_streams[id_of(M::kRecalibrate)] =
      events({0, 1}, {{kT0 + 5, {txt(kU1), txt(cal_json([](StationCalibration& c) { c.scale_factor = 2; }))}}});
  r.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 60 * kSecond, {txt(kU2)}}});
  replay(r);
  ASSERT_TRUE(load());
  ASSERT_TRUE(station(kU1).loaded);
  ASSERT_TRUE(station(kU2).loaded);
  const std::size_t nothing = 64;
  EXPECT_LT(kept(), nothing);
  SentCounts later{{"current_station_timeseries", 0}};
  EXPECT_EQ(get_new_state_dict(later, *state_).values.at("current_station_timeseries"), running);
}

TEST_F(Statistics, ARunningStationIsStillReadFromItsNewestRowsWhenAnOlderStationIsLoadedAgain) {
  services_.set_tide(1e-7);
  start_station(kU1, kCal, kT0 + 2 * kSecond);
  start_station(kU2, kCal, std::nullopt);
  wandering_rows(0, 400);
  ASSERT_TRUE(load());
  ASSERT_TRUE(station(kU1).loaded);
  wandering_rows(400, 600);
  PollResult r;
  r.value_streams[id_of(M::kRecalibrate)] =
      events({0, 1}, {{kT0 + 5, {txt(kU1), txt(cal_json([](StationCalibration& c) { c.scale_factor = 2; }))}}});
  replay(r);
  services_.clear_queries();
  ASSERT_TRUE(load());
  ASSERT_TRUE(station(kU1).loaded);
  ASSERT_EQ(services_.queries().size(), 2u);
  const auto q = services_.queries().back().streams.at(id_of(M::kGravData));
  EXPECT_EQ(q.first, kT0 + 399 * 100'000 + 1234 - 20 * kSecond);
}

TEST_F(Statistics, ARunningStationIsReadFromItsNewestRowsWithTheResultsOfAWholeRead) {
  const auto rows = [&](int from, int to) { wandering_rows(from, to); };
  services_.set_tide(1e-7);
  start_station(kU1, kCal, std::nullopt);
  rows(0, 400);
  ASSERT_TRUE(load());
  // 20 s more, and a row stored late, behind rows that were already read.
  rows(400, 600);
  services_.add_float_row(id_of(M::kGravData), kT0 + 35'050'000, {1.0, 9.9 / kK});
  services_.clear_queries();
  ASSERT_TRUE(load());
  const auto q = services_.queries().at(0).streams.at(id_of(M::kGravData));
  EXPECT_EQ(q.first, kT0 + 399 * 100'000 + 1234 - 20 * kSecond);
  EXPECT_EQ(q.last, kNoUpperBound);
  const StationValues step = station(kU1);
  const auto step_series = state_->live_data.lock_p()->current_station_timeseries.get();
  const auto step_raw = state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1)).get();
  ASSERT_EQ(step_raw.grav_10hz_timeseries.size(), 601u);

  // A poller that reads the whole station at once publishes the very same values.
  ASSERT_TRUE(load_whole());
  const StationValues read_whole = station(kU1);
  EXPECT_EQ(step.grav_value, read_whole.grav_value);
  EXPECT_EQ(step.std_dev, read_whole.std_dev);
  EXPECT_EQ(step.std_err, read_whole.std_err);
  EXPECT_EQ(step.freq1_mean, read_whole.freq1_mean);
  EXPECT_EQ(step.freq2_mean, read_whole.freq2_mean);
  EXPECT_EQ(step.temp, read_whole.temp);
  EXPECT_EQ(step.pressure, read_whole.pressure);
  EXPECT_EQ(step.tilt_x, read_whole.tilt_x);
  EXPECT_EQ(step.tilt_correction, read_whole.tilt_correction);
  EXPECT_EQ(step_series, state_->live_data.lock_p()->current_station_timeseries.get());
  const auto whole_raw = state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1)).get();
  EXPECT_EQ(step_raw.grav_10hz_timeseries, whole_raw.grav_10hz_timeseries);
  EXPECT_EQ(step_raw.timeseries_10hz_timestamps, whole_raw.timeseries_10hz_timestamps);

  // Once stopped, the station is read whole for its final results.
  PollResult stop;
  stop.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 60 * kSecond, {txt(kU1)}}});
  replay(stop);
  services_.clear_queries();
  ASSERT_TRUE(load());
  EXPECT_EQ(services_.queries().at(0).streams.at(id_of(M::kGravData)).first, kT0);
  EXPECT_TRUE(station(kU1).loaded);
}

// A running station read pass after pass, its newest rows only: the sums carried from pass
// to pass, the series stored in place and the position walked on must give the very numbers
// of a whole read, also across a row stored late, a recalibration and a fix that comes and
// goes, over many times the rows read again in a pass.
TEST_F(Statistics, ARunningStationKeepsTheResultsOfAWholeReadPassAfterPass) {
  services_.set_tide(1e-7);
  start_station(kU1, kCal, std::nullopt);
  const auto gnss = [&](int from, int to) {
    for (int i = from; i < to; i += 10) {
      const std::uint64_t t = kT0 + static_cast<std::uint64_t>(i) * 100'000 + 5'000;
      services_.add_float_row(id_of(M::kGpsSolution), t, {1, 1, 0, 4, 3, (i / 300) % 3 == 2 ? 0.0 : 1.0, 1, 2, 20});
      services_.add_float_row(id_of(M::kGpsPosition), t,
                              {52.2 + 1e-7 * (i % 13), 179.99995 + 1e-5 * (i % 17), 60, 45.5 + 0.01 * (i % 5),
                               i % 50 == 0 ? -1.0 : 0.02, 0.03});
    }
  };
  struct Seen {
    std::string station;
    RawStationValues raw;
    StationTimeseries series;
  };
  const auto seen = [&] {
    auto live = state_->live_data.lock_p();
    return Seen{live->stations->at(*parse_uuid(kU1))->debug_string(), live->raw_stations->at(*parse_uuid(kU1)).get(),
                live->current_station_timeseries.get()};
  };
  int rows = 0;
  for (int pass = 1; pass <= 48; ++pass) {
    wandering_rows(rows, rows + 60);
    gnss(rows, rows + 60);
    rows += 60;
    if (pass % 7 == 0) {  // stored late, among rows read before
      services_.add_float_row(id_of(M::kGravData), kT0 + static_cast<std::uint64_t>(rows - 90) * 100'000 + 50'000,
                              {1.0, 9.81 / kK});
      services_.add_float_row(id_of(M::kTiltData), kT0 + static_cast<std::uint64_t>(rows - 90) * 100'000 + 50'000,
                              {4.0, -1.0});
    }
    if (pass == 20) {
      PollResult r;
      r.value_streams[id_of(M::kRecalibrate)] =
          events({0, 1}, {{kT0 + 1, {txt(kU1), txt(cal_json([](StationCalibration& c) {
                                       c.alpha_factor = 1.25;
                                       c.bias = 1e-6;
                                     }))}}});
      replay(r);
    }
    ASSERT_TRUE(load()) << pass;
    if (pass % 4 != 0) continue;  // the passes between go on from what the last one stored
    const Seen step = seen();
    ASSERT_TRUE(load_whole());
    const Seen whole = seen();
    EXPECT_EQ(step.station, whole.station) << pass;
    EXPECT_EQ(step.raw.grav_10hz_timeseries, whole.raw.grav_10hz_timeseries) << pass;
    EXPECT_EQ(step.raw.timeseries_10hz_timestamps, whole.raw.timeseries_10hz_timestamps) << pass;
    EXPECT_EQ(step.series, whole.series) << pass;
  }
  EXPECT_GT(seen().raw.grav_10hz_timeseries.size(), 2'800u);
  EXPECT_TRUE(station(kU1).position);
}

// A pass that cannot compute the running station stores nothing: the series it leaves stands
// for the pass before, and the next pass that can must not take rows of it as already
// stored under the gravity it computed meanwhile (here a new calibration, first with a
// sensor that has no readings, then with one that has).
TEST_F(Statistics, ARunningStationsSeriesFollowsARecalibrationMadeWhileAPassCouldNotCompute) {
  start_station(kU1, kCal, std::nullopt);
  const auto recalibrate = [&](std::uint64_t at, std::uint32_t sensor) {
    static std::uint32_t chosen;
    chosen = sensor;
    PollResult r;
    r.value_streams[id_of(M::kRecalibrate)] = events({0, 1}, {{at, {txt(kU1), txt(cal_json([](StationCalibration& c) {
                                                                      c.alpha_factor = 1.25;
                                                                      c.temp_sensor = chosen;
                                                                    }))}}});
    replay(r);
  };
  int rows = 0;
  for (int pass = 1; pass <= 6; ++pass) {
    wandering_rows(rows, rows + 200);
    rows += 200;
    if (pass == 4) recalibrate(kT0 + 1, 9);
    if (pass == 5) recalibrate(kT0 + 2, 1);
    ASSERT_TRUE(load()) << pass;
    // Passes 1 to 3 store, pass 4 has no temperature and computes nothing (a whole read
    // here would write the series anew and hide what the poller kept).
    if (pass < 5) continue;
    const auto step = state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1)).get();
    const auto series = state_->live_data.lock_p()->current_station_timeseries.get();
    ASSERT_TRUE(load_whole());
    const auto whole = state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1)).get();
    EXPECT_EQ(step.grav_10hz_timeseries, whole.grav_10hz_timeseries) << pass;
    EXPECT_EQ(series, state_->live_data.lock_p()->current_station_timeseries.get()) << pass;
  }
}

// A recalibration that changes a factor only in its sign bit (0 to -0) is a new
// calibration: a scale factor of -0 turns every gravity value's sign.
TEST_F(Statistics, ARunningStationsGravityFollowsARecalibrationToMinusZero) {
  start_station(kU1, cal_json([](StationCalibration& c) { c.scale_factor = 0.0; }), std::nullopt);
  int rows = 0;
  for (int pass = 1; pass <= 3; ++pass) {
    wandering_rows(rows, rows + 200);
    rows += 200;
    if (pass == 3) {
      PollResult r;
      r.value_streams[id_of(M::kRecalibrate)] =
          events({0, 1}, {{kT0 + 1, {txt(kU1), txt(cal_json([](StationCalibration& c) { c.scale_factor = -0.0; }))}}});
      replay(r);
    }
    ASSERT_TRUE(load()) << pass;
  }
  const auto step = state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1)).get();
  const std::string values = station(kU1).debug_string();
  ASSERT_TRUE(load_whole());
  EXPECT_EQ(step.grav_10hz_timeseries,
            state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1))->grav_10hz_timeseries);
  EXPECT_EQ(values, station(kU1).debug_string());
}

TEST_F(Statistics, ARunningStationWhoseNewestRowsComeBackWithAShortColumnIsReadWhole) {
  start_station(kU1, kCal, std::nullopt);
  wandering_rows(0, 400);
  ASSERT_TRUE(load());
  // From here on the tilt stream's second column lacks its last value: its rows cannot be
  // put together with the ones read before.
  services_.cut_last_column(id_of(M::kTiltData));
  wandering_rows(400, 600);
  ASSERT_TRUE(load());
  const StationValues step = station(kU1);
  const auto step_raw = state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1)).get();

  ASSERT_TRUE(load_whole());
  const StationValues read_whole = station(kU1);
  const auto whole_raw = state_->live_data.lock_p()->raw_stations->at(*parse_uuid(kU1)).get();
  EXPECT_EQ(step_raw.grav_10hz_timeseries.size(), 600u);
  EXPECT_EQ(step_raw.timeseries_10hz_timestamps, whole_raw.timeseries_10hz_timestamps);
  EXPECT_EQ(step.grav_value, read_whole.grav_value);
  EXPECT_EQ(step.std_dev, read_whole.std_dev);
  EXPECT_EQ(step.tilt_x, read_whole.tilt_x);
}

TEST_F(Statistics, AFailedTideRequestIsRetriedLaterInsteadOfTakenAsZero) {
  readings(3, 9.8, 0);
  services_.set_tide(0, true);
  start_station(kU1, kCal, kT0 + 3 * kSecond);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(load());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                std::string("Failed to get tide correction value for station ") + kU1),
            std::string::npos);
  auto s = station(kU1);
  EXPECT_TRUE(s.loaded);
  EXPECT_FALSE(s.tide_correction);
  EXPECT_FALSE(s.grav_value);
  EXPECT_TRUE(s.std_dev);

  // Not again before the back-off has passed; then with the service back.
  services_.set_tide(1e-7);
  ASSERT_TRUE(load());
  EXPECT_EQ(services_.tide_requests().size(), 1u);
  EXPECT_TRUE(loading_done());  // the project does not wait for the tide
  clock_->advance(11s);
  ASSERT_TRUE(load());
  EXPECT_EQ(services_.tide_requests().size(), 2u);
  s = station(kU1);
  EXPECT_EQ(s.tide_correction, 1e-7);
  ASSERT_TRUE(s.grav_value);
  EXPECT_NEAR(*s.grav_value, 9.8 + 1e-7 + *s.temp_correction + *s.drift_correction, 1e-9);
}

TEST_F(Statistics, StationsThatCannotBeComputedAreDoneWithTheirResultsMissing) {
  readings(2, 9.8, 0);
  // A calibration naming no known temperature sensor.
  start_station(kU1, cal_json([](StationCalibration& c) { c.temp_sensor = 4; }), kT0 + 2 * kSecond);
  for (unsigned i = 0; i < 12; ++i) {
    // Twelve stations without any readings in their span: the batch of ten is not starved.
    PollResult r;
    const auto u = uuid_text(testing::ordered_uuid(i + 1));
    r.value_streams[id_of(M::kStart)] = events({0, 1, 2}, {{kT0 + 100 * kSecond, {txt(u), txt("x"), txt(kCal)}}});
    r.value_streams[id_of(M::kStop)] = events({0}, {{kT0 + 101 * kSecond, {txt(u)}}});
    replay(r);
  }
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(load());
  ASSERT_TRUE(load());
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("No temperature for station? sensor 4"), std::string::npos);
  EXPECT_NE(out.find("No data for station "), std::string::npos);
  auto s = station(kU1);
  EXPECT_TRUE(s.loaded);
  EXPECT_FALSE(s.grav_value || s.std_dev || s.temp);
  {
    auto live = state_->live_data.lock_p();
    for (const auto& [u, st] : live->stations.get()) EXPECT_TRUE(st->loaded) << st->uuid;
  }
  ASSERT_TRUE(load());
  EXPECT_TRUE(loading_done());
}

// Once every station is loaded a pass finds nothing to do without looking at each station
// again; any change to a station afterwards is still seen.
TEST_F(Statistics, StationsChangedAfterEveryOneWasLoadedAreComputedAgain) {
  readings(2, 9.8, 0);
  start_station(kU1, kCal, kT0 + 2 * kSecond);
  const auto u2 = uuid_text(testing::ordered_uuid(2));
  const struct {
    const char* change;
    std::function<void()> make;
    std::string computed;  // the station that is to be computed next
  } cases[] = {
      {"a station started and stopped", [&] { start_station(u2.c_str(), kCal, kT0 + 2 * kSecond); }, u2},
      {"a recalibration",
       [&] {
         PollResult r;
         r.value_streams[id_of(M::kRecalibrate)] =
             events({0, 1}, {{kT0 + 5, {txt(kU1), txt(cal_json([](StationCalibration& c) { c.scale_factor = 2; }))}}});
         replay(r);
       },
       kU1},
      {"a change outside the poll",
       [&] { state_->live_data.lock_p()->stations.get_mut().at(*parse_uuid(u2)).get_mut().loaded = false; }, u2},
  };
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(load());
  ASSERT_TRUE(load());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    services_.clear_queries();
    ASSERT_TRUE(load());
    EXPECT_TRUE(services_.queries().empty());
    EXPECT_TRUE(loading_done());
    c.make();
    ASSERT_TRUE(load());
    EXPECT_EQ(services_.queries().size(), 1u);
    EXPECT_TRUE(station(c.computed.c_str()).loaded);
    EXPECT_TRUE(station(c.computed.c_str()).std_dev);
  }
  (void)::testing::internal::GetCapturedStdout();
}

TEST_F(Statistics, NothingWaitingSetsLoadingDoneWithoutAQuery) {
  ASSERT_TRUE(load());
  EXPECT_TRUE(loading_done());
  EXPECT_TRUE(services_.queries().empty());
}

TEST_F(Statistics, AFailedQueryFailsTheCall) {
  readings(2, 9.8, 0);
  start_station(kU1, kCal, kT0 + 2 * kSecond);
  services_.fail_queries("query_float", 1);
  EXPECT_FALSE(load());
  EXPECT_FALSE(station(kU1).loaded);
}

}  // namespace
}  // namespace panelhost::db_polling
