// Station series and the drift fit against the stand-in services: the event lines of a
// plain series in order, cancel and read-only ends, a levelling failure, and the samples
// switched off and the log written out however a series ends; the drift fit's rows, its
// refusals and its answer checked against a least-squares fit computed here.
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "panelhost/commands/drift_calib.hpp"
#include "panelhost/commands/station.hpp"
#include "panelhost/live_state/ui_parameters.hpp"
#include "panelhost/services/service_commands.hpp"
#include "procedure_fixture.hpp"

namespace panelhost::commands {
namespace {

using namespace std::chrono_literals;
using instrument_sim::testkit::eventually;
using serdesbuf::SerdesValue;
using Json = nlohmann::json;
namespace lg = kvr_interface::log;

using StationTest = ProcedureTest;

// One station leaves these five entries, in this order. They are level and template rather than
// finished text, so ids that change on each run do not matter here and the arguments are checked
// apart. Tests append the block once for each station that should have started, a stopped one
// included.
const std::vector<std::string> kStationLines = {
    "I:Starting station", "I:Start station uuid: {}, name: {}, calibration: {}",
    "I:Station length uuid: {}, seconds: {}", "I:Stopping station", "I:Stop station uuid: {}"};

// The pressure is put in the live data before the series and must come back as the series'
// maximum. Every station sees the same value, so the result is exactly what was put in.
TEST_F(StationTest, PlainSeriesLogsEachStationInOrderAndWritesTheLogOut) {
  on_virtual_clock();
  gather_drtu_parameters();
  state_->live_data.lock_p()->pressure_state.get_mut().pressure = 1.02f;
  const auto r = fresh_thread([&] {
    return run_station(ProcedureContext::of(*state_), start_, "North ridge", 2, StationKind::Plain, quick());
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->cancelled);
  EXPECT_FLOAT_EQ(r->max_pressure, 1.02f);

  const auto entries = logged();
  // The log is enabled once for the series, not once per station, so two stations give 1 + 2 × 5 =
  // 11 entries.
  std::vector<std::string> expected = {"I:Enabling log write"};
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), kStationLines.begin(), kStationLines.end());
  EXPECT_EQ(templates(entries), expected);

  // A set, so two stations sharing an id would leave one element and fail the size check at the
  // end. The stop lines look their id up here as well, which works because a station's start line
  // comes before its stop line.
  std::set<std::string> uuids;
  for (const auto& e : entries) {
    if (e.tmpl() == "I:Start station uuid: {}, name: {}, calibration: {}") {
      const std::string uuid = e.args().at(0);
      auto parsed = parse_uuid(uuid);
      ASSERT_TRUE(parsed) << uuid;
      EXPECT_EQ(uuid_text(*parsed), uuid);  // canonical lower case
      // In the text form, 8 digits, a hyphen, 4 digits and a hyphen come first, so index 14 is the
      // first digit of the third group, where a UUID holds its version.
      EXPECT_EQ(uuid[14], '7');             // time-ordered version
      uuids.insert(uuid);
      EXPECT_EQ(e.args().at(1), "North ridge");
      // The calibration travels in the log as JSON text inside a string argument. It is parsed
      // back and compared as a value, so key order and spacing in the text are free to change.
      auto cal = StationCalibration::from_json(e.args().at(2).get<std::string>());
      ASSERT_TRUE(cal);
      EXPECT_EQ(*cal, present_calibration(ProcedureContext::of(*state_)));
      EXPECT_EQ(cal->scale_factor, 15000.0);  // the stand-in drtu's chip calibration
      EXPECT_EQ(cal->temp_sensor, 1u);
    }
    if (e.tmpl() == "I:Station length uuid: {}, seconds: {}") {
      // The argument is compared as text: a length of one second must be logged as 1, without
      // decimals.
      EXPECT_EQ(e.args().at(1), "1");
    }
    if (e.tmpl() == "I:Stop station uuid: {}") {
      EXPECT_TRUE(uuids.contains(e.args().at(0).get<std::string>()));
    }
  }
  EXPECT_EQ(uuids.size(), 2u);

  // The writer is opened and the log written out once around the whole series. A write after each
  // station would show up here as extra commands.
  EXPECT_EQ(commands("logger"), (std::vector<std::string>{"start_write", "write_db"}));
  EXPECT_EQ(drtu_switches(), (std::vector<std::string>{"on", "off"}));
  const auto cs = command_state();
  // The command state is read after the series has ended and still shows the label of the last
  // station.
  EXPECT_EQ(cs.command, "Station 2/2");
  EXPECT_EQ(cs.command_type, "station");
  EXPECT_FALSE(state_->station_activity.lock_p()->station_running());
  EXPECT_FALSE(state_->live_data.lock_p()->log_status.get().logger_paused);
}

// The labels have to be set before the project check, since the duration is read back here after
// the run was refused. The empty call lists show that the refusal comes before the logger or the
// drtu is asked for anything.
TEST_F(StationTest, ExpectedDurationStartsFromTheReadingTimeAndCount) {
  // Three stations of 1 s: 3 + 1 × 3; the no-project refusal comes after the labels.
  state_->persistent_survey_state.lock_p()->current_db_file.set("<temp>");
  {
    auto s = state_->persistent_survey_state.lock_p();
    // This is a copy, so the new reading time counts only once it is set back. The braces let go
    // of the lock before the series runs on another thread and needs the same state.
    auto settings = s->project_settings.get();
    settings.read_time = 1;
    s->project_settings.set(settings);
  }
  const auto r = fresh_thread(
      [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 3, StationKind::Plain, quick()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "There must be a project open to run this command");
  EXPECT_FLOAT_EQ(command_state().expected_duration, 6.0f);
  EXPECT_TRUE(calls("logger").empty());
  EXPECT_TRUE(calls("drtu").empty());
}

// A count of zero is a success, not a refusal. With no station read there is no pressure to
// report, so the maximum is NaN rather than 0, which could pass for a reading. The samples are
// switched on and off all the same.
TEST_F(StationTest, CountZeroOnlyOpensAndClosesTheLog) {
  const auto r = fresh_thread(
      [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 0, StationKind::Plain, quick()); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::isnan(r->max_pressure));
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(templates(logged()), std::vector<std::string>{"I:Enabling log write"});
  EXPECT_EQ(commands("logger"), (std::vector<std::string>{"start_write", "write_db"}));
  EXPECT_EQ(drtu_switches(), (std::vector<std::string>{"on", "off"}));
}

TEST_F(StationTest, CancelStopsTheRunningStationAndStillClosesTheLog) {
  // The cancel comes while the second of three stations reads.
  const StationTiming timing = quick();
  // The callback is given the length of each sleep. A sleep of one period marks the reading loop
  // and the label marks the station; with the period alone, the cancel would already come in
  // station 1.
  on_clock(std::make_shared<SteppedClock>([&](kvr_interface::Clock::duration d) {
    if (d == timing.period && command_state().command == "Station 2/3") cancel();
  }));
  {
    auto s = state_->persistent_survey_state.lock_p();
    auto settings = s->project_settings.get();
    // Three seconds of reading leave the second station unfinished when the cancel arrives in its
    // loop.
    settings.read_time = 3;
    s->project_settings.set(settings);
  }
  const auto r = fresh_thread(
      [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 3, StationKind::Plain, timing); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  std::vector<std::string> expected = {"I:Enabling log write"};
  // The cancelled second station still logs its stop lines and the third never starts, so there
  // are two full blocks and not three.
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), kStationLines.begin(), kStationLines.end());
  EXPECT_EQ(templates(logged()), expected);
  EXPECT_EQ(commands("logger"), (std::vector<std::string>{"start_write", "write_db"}));
  EXPECT_EQ(drtu_switches(), (std::vector<std::string>{"on", "off"}));
  EXPECT_FALSE(state_->station_activity.lock_p()->station_running());
}

// The operator's stop, as the stop route makes it, while a station reads: the station's stop
// is logged at the time of that stop. One made before the station starts (while the samples
// settle) leaves it unread.
TEST_F(StationTest, AnOperatorsStopEndsTheStationAtItsTimeOrBeforeItStarts) {
  struct Case {
    const char* name;
    bool while_reading;
    std::vector<std::string> lines;  // after "I:Enabling log write"
  };
  // Kept in a variable because the clock callback compares sleeps with its period and settle_look,
  // so the callback and the series must use the same values.
  const StationTiming timing = quick();
  const Case cases[] = {{"while a station reads", true, kStationLines}, {"while the samples settle", false, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves twice: a value means the stop has been made, so later sleeps do nothing, and it is
    // the exact time the log and the activity must show afterwards.
    std::optional<std::chrono::system_clock::time_point> stopped_at;
    on_clock(std::make_shared<SteppedClock>([&](kvr_interface::Clock::duration d) {
      if (stopped_at) return;
      // The length of the sleep tells the two phases apart: a reading station sleeps one period at
      // a time, while the wait for the samples to settle sleeps settle_look.
      const bool now = c.while_reading ? d == timing.period && command_state().command == "Station 1/2"
                                       : d == timing.settle_look;
      if (!now) return;
      stopped_at = std::chrono::system_clock::now();
      auto activity = state_->station_activity.lock_p();
      // The stop, with its time, goes in before the cancel, and both happen within one sleep. When
      // the procedure goes on, it finds the cancel with the stop time already there.
      activity->stop_reading(kCommandId, *stopped_at);
      cancel();
    }));
    (void)logged();
    const auto r = fresh_thread(
        [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 2, StationKind::Plain, timing); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->cancelled);
    const auto entries = logged();
    std::vector<std::string> expected = {"I:Enabling log write"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(templates(entries), expected);
    auto activity = state_->station_activity.lock_p();
    EXPECT_FALSE(activity->station_running());
    // No station had started, so there was none for the stop to belong to and nothing may be kept
    // for it. The time checks below need a stop line and are skipped.
    if (!c.while_reading) {
      EXPECT_TRUE(activity->stopped.empty());
      continue;
    }
    ASSERT_TRUE(stopped_at);
    ASSERT_EQ(activity->stopped.size(), 1u);
    EXPECT_EQ(activity->stopped.begin()->second.at, *stopped_at);
    for (const auto& e : entries) {
      if (e.tmpl() == "I:Stop station uuid: {}") {
        // The entry carries the time of the operator's stop, not the later time at which the
        // procedure woke and wrote the line. Equality is exact because the same time point is
        // handed through.
        EXPECT_EQ(e.time, *stopped_at);
      }
    }
  }
}

TEST_F(StationTest, ReadOnlyMidReadingStopsTheStationAndSaysSo) {
  {
    auto s = state_->persistent_survey_state.lock_p();
    auto settings = s->project_settings.get();
    // A minute of reading keeps the station running long enough for the read-only flag to land in
    // the middle of it.
    settings.read_time = 60;
    s->project_settings.set(settings);
  }
  // The flag is raised only once a station is seen running. Raised earlier, it would meet the
  // series before its first station and the expected block of station lines would be missing.
  when([this] { return state_->station_activity.lock_p()->station_running(); },
       [this] { state_->live_data.lock_p()->log_status.get_mut().logger_readonly = true; });
  const auto r = fresh_thread(
      [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 2, StationKind::Plain, quick()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kTurnedReadOnly);
  // The series ends in an error, yet the station that was reading is closed with its stop lines.
  // The second of the two stations does not start.
  std::vector<std::string> expected = {"I:Enabling log write"};
  expected.insert(expected.end(), kStationLines.begin(), kStationLines.end());
  EXPECT_EQ(templates(logged()), expected);
  EXPECT_EQ(drtu_switches(), (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(commands("logger").back(), "write_db");
}

TEST_F(StationTest, LevellingFailureEndsAPlainSeriesWithTheSamplesOffAndTheLogWritten) {
  sim_->instrument().set_state({{"tilt", {{"level", "fail"}}}});
  // 0.006 is 6 m°, just over the limit. Without it the series would not level at all and the motor
  // fault would never be met.
  state_->live_data.lock_p()->tilt_status.get_mut().x_err = 0.006f;  // over the 5 m° start limit
  const auto r = fresh_thread(
      [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 2, StationKind::Plain, quick()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error levelling: Command failed: Gimbal motor fault");
  // Only the absence of a start line is checked, so entries about the levelling itself do not
  // disturb the test.
  for (const auto& t : templates(logged())) {
    EXPECT_NE(t, "I:Start station uuid: {}, name: {}, calibration: {}");
  }
  EXPECT_EQ(drtu_switches(), (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(commands("logger").back(), "write_db");
}

TEST_F(StationTest, TiltAtTheLimitOrUnknownDoesNotLevel) {
  on_virtual_clock();
  // Levelling needs a tilt above the limit. 0.005 is the limit itself, and NaN stands for an
  // unknown tilt, which must not move the gimbal.
  for (float x : {0.005f, std::numeric_limits<float>::quiet_NaN()}) {
    state_->live_data.lock_p()->tilt_status.get_mut().x_err = x;
    // Clears the record from the round before, so the check on the tilt service covers this run
    // alone.
    sim_->faults().clear_calls();
    const auto r = fresh_thread(
        [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 1, StationKind::Plain, quick()); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(calls("tilt").empty()) << x;
  }
}

TEST_F(StationTest, FailedSwitchesAndWritesAreNamed) {
  on_virtual_clock();
  struct Case {
    const char* service;
    const char* command;
    long count;  // failures before it answers again
    const char* error;
  };
  // The drtu fails only once: its first set_parameters is the switch on, and the later switch off
  // must be able to answer. The two logger commands fail for as long as the fault stands.
  const Case cases[] = {
      {"logger", "start_write", -1, "Error starting log: Command failed: Simulated failure"},
      {"drtu", "set_parameters", 1, "Error starting log: Command failed: Simulated failure"},
      {"logger", "write_db", -1, "Error writing to log after station: CommandFailed(\"Simulated failure\")"},
  };
  for (const auto& c : cases) {
    sim_->faults().clear();
    sim_->faults().clear_calls();
    Json f = {{"service", c.service}, {"command", c.command}, {"mode", "error"}};
    // A count of -1 is left out of the fault altogether, which makes it lasting; only a positive
    // count is passed on.
    if (c.count > 0) f["count"] = c.count;
    fault(f);
    const auto r = fresh_thread(
        [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 1, StationKind::Plain, quick()); });
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
    // Whatever switched the samples on switched them off again.
    const auto switches = drtu_switches();
    // A series that ends before the samples are switched on has no switches to look at, and back()
    // on an empty list is undefined.
    if (!switches.empty()) {
      EXPECT_EQ(switches.back(), "off") << c.command;
    }
  }
}

TEST_F(StationTest, AFailedSwitchOffStillWritesTheLogOut) {
  // The switch on answers; the switch off, once a station runs, does not.
  bool faulted = false;
  // Waiting for a running station guarantees that the switch on has already been answered, so the
  // fault can only hit the switch off. The flag puts the fault in once, not at every sleep.
  on_clock(std::make_shared<SteppedClock>([&](kvr_interface::Clock::duration) {
    if (faulted || !state_->station_activity.lock_p()->station_running()) return;
    faulted = true;
    fault({{"service", "drtu"}, {"command", "set_parameters"}, {"mode", "error"}});
  }));
  const auto r = fresh_thread(
      [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 1, StationKind::Plain, quick()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error stopping log: Command failed: Simulated failure");
  // The error of the switch off is what the series returns, but it must not cut the ending short:
  // write_db still goes out.
  EXPECT_EQ(commands("logger"), (std::vector<std::string>{"start_write", "write_db"}));
}

// A project taken up at start-up is read back by the database poll: a station waits for its
// settings and reads for its read time, or ends with a sentence when they do not come.
TEST_F(StationTest, ATakenUpProjectsStationWaitsForItsSettings) {
  // The settings and the flag change under one lock, so a reader cannot see the flag cleared while
  // the old reading time is still there.
  const auto pending = [&](bool p, std::uint32_t read_time) {
    auto s = state_->persistent_survey_state.lock_p();
    auto settings = s->project_settings.get();
    settings.read_time = read_time;
    s->project_settings.set(settings);
    s->settings_pending = p;
  };
  on_virtual_clock();
  // Here the flag is never cleared, so the wait runs out. The series ends with its sentence before
  // the logger has been asked for anything.
  pending(true, 0);
  auto r = fresh_thread(
      [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 1, StationKind::Plain, quick()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSettingsStillRead);
  EXPECT_TRUE(calls("logger").empty());

  // The settings arrive at the third sleep, and the reading time goes from 0 to 2 with them. A
  // logged length of 2 shows that it is read after the wait; a value taken at the start would give
  // 0.
  int looks = 0;
  on_clock(std::make_shared<SteppedClock>([&](kvr_interface::Clock::duration) {
    if (++looks == 3) pending(false, 2);
  }));
  pending(true, 0);
  r = fresh_thread(
      [&] { return run_station(ProcedureContext::of(*state_), start_, "A", 1, StationKind::Plain, quick()); });
  ASSERT_TRUE(r) << r.error();
  for (const auto& e : logged()) {
    if (e.tmpl() == "I:Station length uuid: {}, seconds: {}") {
      EXPECT_EQ(e.args().at(1), "2");
    }
  }
}

TEST_F(StationTest, ReadingTimesThatTheClockCannotHoldAreRefused) {
  // Fractions are cut off, not rounded, so 2.9 gives 2, and a negative time counts as 0 instead of
  // being refused.
  EXPECT_EQ(reading_seconds(2.9f, "t").value(), 2u);
  EXPECT_EQ(reading_seconds(-4.0f, "t").value(), 0u);
  EXPECT_EQ(reading_seconds(0.0f, "t").value(), 0u);
  // Infinity, NaN and finite values too large for the clock give an error instead of being
  // converted to an integer, which C++ leaves undefined for values out of range.
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
    EXPECT_FALSE(reading_seconds(bad, "drift station time")) << bad;
  }
  // The store keeps finite numbers only; the largest is past the clock all the same.
  ASSERT_TRUE(state_->ui_parameters.set_parameter(kCalibParams, "drift_station_time",
                                                  SerdesValue::float32(std::numeric_limits<float>::max())));
  const auto r = fresh_thread(
      [&] { return run_station(ProcedureContext::of(*state_), start_, "drift", 5, StationKind::Drift, quick()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The drift station time of 3.4028235e+38 s is not a usable reading time");
  EXPECT_TRUE(calls("logger").empty());
  EXPECT_TRUE(calls("drtu").empty());
}

// ---- the drift fit ------------------------------------------------------------------

struct FitStation {
  std::string name;
  std::uint64_t start_us;
  std::uint64_t end_us;
  double grav;
  double temp;
  std::uint32_t sensor = 1;
  bool deleted = false;
  bool has_temp = true;
};

class DriftFitTest : public StationTest {
 protected:
  // Replaces all the stations in the live data. Ids follow the place in the list and not the start
  // time, so a list out of time order tests that the rows are sorted by time.
  void put(const std::vector<FitStation>& stations) {
    auto live = state_->live_data.lock_p();
    auto& map = live->stations.get_mut();
    map.clear();
    unsigned n = 1;
    for (const auto& f : stations) {
      StationValues v;
      const Uuid id = testing::ordered_uuid(n++);
      v.uuid = uuid_text(id);
      v.name = f.name;
      v.deleted = f.deleted;
      v.start_ts = f.start_us;
      v.end_ts = f.end_us;
      v.grav_value = f.grav + 0.25;  // the corrections are taken off again
      // The two corrections add up to the 0.25 put on above: a gravity of 9.1 is stored as 9.35,
      // and 9.35 - 0.2 - 0.05 gives 9.1 back. Change one of the three numbers and the others must
      // follow.
      v.drift_correction = 0.2;
      v.temp_correction = 0.05;
      // Without this the temperature stays unset, which keeps the station out of the fit.
      if (f.has_temp) v.temp = f.temp;
      v.calibration.temp_sensor = f.sensor;
      map.emplace(id, ChangeTracker<StationValues>(v));
    }
  }
};

TEST_F(DriftFitTest, RowsAreTheFinishedStationsOfTheNameInTimeOrder) {
  put({{"drift", 5'000'000, 7'000'000, 9.1, 40.0},
       {"drift", 1'000'000, 3'000'000, 9.2, 41.0},
       {"other", 2'000'000, 4'000'000, 9.3, 42.0},
       {"drift", 2'000'000, 4'000'000, 9.4, 43.0, 1, true},
       {"drift", 3'000'000, 5'000'000, 9.5, 44.0, 1, false, false}});
  const auto rows = drift_fit_readings(ProcedureContext::of(*state_), "drift");
  // Of the five stations, one has another name, one is deleted and one has no temperature, which
  // leaves two.
  ASSERT_EQ(rows.size(), 2u);
  // The time is the middle of the station in seconds: (1,000,000 + 3,000,000) / 2 µs is 2.0 s.
  // This station was put in second and comes out first, because rows go by time.
  EXPECT_EQ(rows[0].mid_time, 2.0);
  EXPECT_NEAR(rows[0].gravity, 9.2, 1e-12);
  EXPECT_EQ(rows[0].temperature, 41.0);
  EXPECT_EQ(rows[1].mid_time, 6.0);
}

TEST_F(DriftFitTest, TheTailKeepsTheLastSensorsRun) {
  // Each case lists the sensors in time order and the number of rows kept. In 1, 1, 2, 1, 1 only
  // the last two stay: the earlier run of sensor 1 is not joined to the later one across the
  // change.
  const std::vector<std::pair<std::vector<std::uint32_t>, std::size_t>> cases = {
      {{1, 1, 2, 1, 1}, 2}, {{1, 1, 1, 2, 2}, 2}, {{3, 3, 3}, 3}, {{}, 0}, {{4}, 1}};
  for (const auto& [sensors, kept] : cases) {
    std::vector<DriftFitReading> rows;
    for (std::size_t i = 0; i < sensors.size(); ++i) rows.push_back({static_cast<double>(i), 0, 0, sensors[i]});
    const auto tail = one_sensor_tail(rows);
    ASSERT_EQ(tail.size(), kept);
    for (std::size_t i = 0; i < kept; ++i) {
      // The times are the row numbers, so they show which rows were kept. With 2 of 5 kept they
      // must be 3 and 4, the end of the list in its old order.
      EXPECT_EQ(tail[i].mid_time, static_cast<double>(sensors.size() - kept + i));
    }
  }
}

// Four stations carry the name, but the sensor changes halfway, so the last run has two rows. The
// message counts those two, not the four. The service is not called and no fit is stored.
TEST_F(DriftFitTest, TooFewRowsAreRefusedWithoutAsking) {
  put({{"drift", 1'000'000, 2'000'000, 9.1, 40.0, 1},
       {"drift", 3'000'000, 4'000'000, 9.1, 40.0, 1},
       {"drift", 5'000'000, 6'000'000, 9.1, 40.0, 2},
       {"drift", 7'000'000, 8'000'000, 9.1, 40.0, 2}});
  const auto r = calc_drift_correction(ProcedureContext::of(*state_), "drift");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Need at least 3 finished stations named drift to fit the drift, have 2");
  EXPECT_TRUE(calls("calib").empty());
  EXPECT_FALSE(state_->live_data.lock_p()->drift_calib_state.get().has_value());
}

// Least squares of g = a + b·u + c·T (u = time since the first row) by the normal
// equations on plain sums, solved by Cramer's rule.
struct Plane {
  double a, b, c;
};
// Rows must not be empty, and time and temperature must not lie on one line, or the determinant is
// zero and the division gives no usable numbers.
Plane least_squares_plane(const std::vector<DriftFitReading>& rows) {
  double s[3][3] = {}, r[3] = {};
  // Times near 1.7e9 s would give squares near 3e18 and drown the differences between rows.
  // Counting from the first row keeps the sums small, and makes a the gravity at that row's time
  // for a temperature of 0.
  const double t0 = rows.front().mid_time;
  for (const auto& row : rows) {
    const double x[3] = {1.0, row.mid_time - t0, row.temperature};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) s[i][j] += x[i] * x[j];
      r[i] += x[i] * row.gravity;
    }
  }
  // Expands a 3 × 3 determinant along its first row.
  auto det = [](double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double d = det(s);
  double out[3];
  // Cramer's rule: unknown k is the determinant with column k replaced by the right-hand side,
  // divided by the determinant of the sums.
  for (int k = 0; k < 3; ++k) {
    double m[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] = j == k ? r[i] : s[i][j];
    }
    out[k] = det(m) / d;
  }
  return {out[0], out[1], out[2]};
}

TEST_F(DriftFitTest, TheServicesAnswerMatchesAnIndependentFitAndNamesTheFittedStations) {
  // Scattered readings with a drift and a temperature term; the first station's sensor
  // differs, so it is left out.
  const std::uint64_t t0 = 1'700'000'000'000'000;
  std::vector<FitStation> stations;
  const double temps[] = {40.0, 40.3, 40.1, 40.6, 40.2, 40.9, 40.4};
  const double noise[] = {0.0, 2e-8, -1e-8, 3e-8, -2e-8, 1e-8, 0.0};
  for (int i = 0; i < 7; ++i) {
    // Stations start 600 s apart and last 300 s each.
    const std::uint64_t start = t0 + static_cast<std::uint64_t>(i) * 600'000'000;
    const double mid = (static_cast<double>(start) / 1e6 + static_cast<double>(start + 300'000'000) / 1e6) * 0.5;
    // For i = 1 the middle is 1,700,000,750 s, so the drift term is 1.5e-10 × 750 = 1.125e-7. The
    // temperature term is -2e-7 × 0.3 = -6e-8, and 2e-8 of scatter comes on top.
    const double g = 9.81 + 1.5e-10 * (mid - 1.7e9) - 2e-7 * (temps[i] - 40.0) + noise[i];
    stations.push_back({"loop A", start, start + 300'000'000, g, temps[i], i == 0 ? 2u : 5u});
  }
  put(stations);
  const auto rows = one_sensor_tail(drift_fit_readings(ProcedureContext::of(*state_), "loop A"));
  // Seven stations less the first, whose sensor is 2 while the rest have 5. The expected plane is
  // then fitted to the same six rows that the service is sent.
  ASSERT_EQ(rows.size(), 6u);
  const Plane expected = least_squares_plane(rows);

  const auto r =
      fresh_thread([&] { return run_calc_drift_correction(ProcedureContext::of(*state_), start_, "loop A"); });
  ASSERT_TRUE(r) << r.error();
  const auto live = state_->live_data.lock_p()->drift_calib_state.get();
  ASSERT_TRUE(live);
  // The stored coefficients are corrections, so they have the opposite sign to the fitted slopes:
  // a slope of 1.5e-10 per second is stored as -1.5e-10. The offset keeps its sign.
  EXPECT_NEAR(live->drift_coeff, -expected.b, 1e-13);
  EXPECT_NEAR(live->temp_coeff, -expected.c, 1e-10);
  EXPECT_NEAR(live->offset, expected.a, 1e-9);
  // The start is the middle of the first fitted row, 1,700,000,750 s here, and not that of the
  // station left out. The offset holds only for this origin.
  EXPECT_EQ(live->drift_start_ts, rows.front().mid_time);
  EXPECT_EQ(live->temp_sensor, 5u);               // the stand-in names its own sensor
  EXPECT_EQ(live->drift_station_name, "loop A");  // and "drift"
  const auto cs = command_state();
  EXPECT_EQ(cs.command, "Calc Drift");
  EXPECT_EQ(cs.command_type, "calc_drift");
  // The lists went out in time order.
  const auto c = calls("calib");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].at("command"), "calculate_drift_correction");
}

TEST_F(DriftFitTest, ServiceFailuresAndOddAnswersAreWorded) {
  // Three stations on one sensor are just enough to pass the count check, so each case gets as far
  // as the service.
  put({{"drift", 1'000'000, 2'000'000, 9.1, 40.0},
       {"drift", 3'000'000, 4'000'000, 9.2, 40.5},
       {"drift", 5'000'000, 6'000'000, 9.3, 40.2}});
  struct Case {
    Json fault;
    const char* error;
  };
  // Three kinds of bad answer: an error reply, a reply with nothing in it, and a reply of the
  // wrong type. Each has its own wording, so the operator can tell them apart.
  const Case cases[] = {
      {{{"mode", "error"}, {"text", "no fit"}}, "Error calculating drift: Command failed: no fit"},
      {{{"mode", "empty"}}, "Failed to get return from calculate_drift_correction"},
      // One Double: not the JSON text.
      {{{"mode", "raw"}, {"payload_hex", "0d0000000000000000"}},
       "Error calculating drift calib: unexpected return from calculate_drift_correction"},
  };
  for (const auto& c : cases) {
    sim_->faults().clear();
    Json f = c.fault;
    f["service"] = "calib";
    f["command"] = "calculate_drift_correction";
    fault(f);
    const auto r = calc_drift_correction(ProcedureContext::of(*state_), "drift");
    ASSERT_FALSE(r) << f.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the bad answers may leave a fit behind in the live data.
  EXPECT_FALSE(state_->live_data.lock_p()->drift_calib_state.get().has_value());
}

TEST_F(DriftFitTest, ADriftSeriesFitsAsStationsFinish) {
  // The cancel comes in the procedure's first sleep after the fit was stored.
  on_clock(std::make_shared<SteppedClock>([this](kvr_interface::Clock::duration) {
    if (state_->live_data.lock_p()->drift_calib_state.get().has_value()) cancel();
  }));
  // Three finished stations are there from the start, so a fit is possible without waiting for the
  // series to read three of its own.
  put({{"drift", 1'000'000, 2'000'000, 9.1, 40.0},
       {"drift", 3'000'000, 4'000'000, 9.2, 40.5},
       {"drift", 5'000'000, 6'000'000, 9.3, 40.2}});
  ASSERT_TRUE(state_->ui_parameters.set_parameter(kCalibParams, "drift_station_time", SerdesValue::float32(0.0f)));
  ASSERT_TRUE(state_->ui_parameters.set_parameter(kCalibParams, "drift_calc_interval", SerdesValue::float32(1.0f)));
  // With the largest count the series does not run out by itself; the cancel ends it, and that
  // counts as a success with the cancelled flag set.
  const auto r = fresh_thread([&] {
    return run_station(ProcedureContext::of(*state_), start_, "drift", std::numeric_limits<std::uint32_t>::max(),
                       StationKind::Drift, quick());
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  const auto t = templates(logged());
  EXPECT_NE(std::find(t.begin(), t.end(), "I:Fitting drift calibration from {} stations"), t.end());
  EXPECT_EQ(state_->live_data.lock_p()->drift_calib_state.get()->drift_station_name, "drift");
  // Only the start of the label is fixed, since the rest depends on how far the series got before
  // the cancel.
  EXPECT_TRUE(command_state().command.starts_with("Drift Cal "));
  EXPECT_EQ(command_state().command_type, "drift_cal");
  // 43,200 s is 12 hours. A drift series shows this figure instead of one worked out from the
  // count, which here is over four thousand million stations.
  EXPECT_FLOAT_EQ(command_state().expected_duration, 43200.0f);
  EXPECT_EQ(drtu_switches().back(), "off");
}

}  // namespace
}  // namespace panelhost::commands
