/*
 * Drives get_new_state_dict against a real UIState and checks which keys go out, with which text,
 * and when they stay silent. A SentCounts stands for one connection: its keys are the
 * subscriptions and its numbers the change counts last sent, and each call updates it, so the
 * order of calls within a test matters. Changes are made under the state's lock in a scope of
 * their own, which must end before the next call takes that lock. The last groups check the
 * number-list texts that are kept between calls against a plain full write.
 */
#include "panelhost/live_state/state_dict.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panelhost/core/series_text.hpp"
#include "state_test_support.hpp"

namespace panelhost {
namespace {

using nlohmann::json;
using testing::ordered_uuid;

class StateDictTest : public testing::StateFixture {
 protected:
  // Reaches the map through get_mut, so the station list counts as changed even when the station
  // already exists. An existing station is overwritten through its tracker, which keeps its count
  // running instead of starting a new one.
  void add_station(unsigned n, bool deleted = false) {
    auto live = state_->live_data.lock_p();
    StationValues s;
    s.uuid = uuid_text(ordered_uuid(n));
    s.name = "S" + std::to_string(n);
    s.deleted = deleted;
    auto [it, inserted] = live->stations.get_mut().try_emplace(ordered_uuid(n), s);
    if (!inserted) it->second.set(s);
  }

  // Changes no value: reaching a tracked value through get_mut is enough to count as a change,
  // here for both the map and the station.
  void touch_station(unsigned n) {
    auto live = state_->live_data.lock_p();
    (void)live->stations.get_mut().at(ordered_uuid(n)).get_mut();
  }

  // Gives an empty list when the key is absent, so callers can't tell that from an empty update.
  // Names are sorted as text, which puts "S10" before "S2"; compare whole lists only where that
  // order is meant.
  static std::vector<std::string> updated_names(const StateDict& d) {
    std::vector<std::string> out;
    auto it = d.values.find("updated_stations");
    if (it == d.values.end()) return out;
    const json parsed = json::parse(it->second);
    for (const auto& [key, rec] : parsed.items()) out.push_back(rec["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StateDictTest, EmptySubscriptionsTakeNoLock) {
  SentCounts sent;
  auto held = state_->live_data.lock_p();
  // Another thread asks while "live_data" is held here: it must not wait for it.
  auto fut = std::async(std::launch::async, [&] { return get_new_state_dict(sent, *state_); });
  // A call that did wait for the lock would not be ready in time, as the lock is held until the
  // test ends.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const StateDict d = fut.get();
  EXPECT_TRUE(d.values.empty());
  EXPECT_FALSE(d.more_pending);
}

TEST_F(StateDictTest, TimeStateTravelsOnlyWithOtherChanges) {
  SentCounts only_time{{"time_state", 0}};
  // Asked for alone, the time gives no message, not even the first time; otherwise a clock that
  // always moves would cause endless updates.
  EXPECT_TRUE(get_new_state_dict(only_time, *state_).values.empty());
  EXPECT_TRUE(get_new_state_dict(only_time, *state_).values.empty());

  SentCounts sent{{"time_state", 0}, {"hostname", 0}};
  auto first = get_new_state_dict(sent, *state_);
  ASSERT_EQ(first.values.size(), 2u);
  const auto now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto t = json::parse(first.values.at("time_state"));
  EXPECT_EQ(t.size(), 1u);
  // The value is in microseconds, so 60e6 allows a minute between the two clock readings.
  EXPECT_NEAR(static_cast<double>(t["system_time"].get<std::uint64_t>()), static_cast<double>(now_us), 60e6);
  EXPECT_TRUE(sent.contains("time_state"));
  EXPECT_EQ(sent["time_state"], 0u);  // no count is kept for it

  // With the hostname already sent, only the time is left, and that is no reason for a message.
  EXPECT_TRUE(get_new_state_dict(sent, *state_).values.empty());
  {
    auto live = state_->live_data.lock_p();
    live->hostname.set("renamed");
  }
  auto again = get_new_state_dict(sent, *state_);
  EXPECT_EQ(again.values.size(), 2u);
  EXPECT_EQ(again.values.at("hostname"), "\"renamed\"");
}

// A count of 0 marks a key as not yet sent. A fresh tracker stands at 999, so the two differ and
// the key goes out; the sent count then becomes 999 and the next call finds nothing new.
TEST_F(StateDictTest, NewKeysAreSentOnceWithTheirCurrentValue) {
  SentCounts sent{{"drift_calib_state", 0}, {"tilt_status", 0}, {"command_state", 0}};
  auto d = get_new_state_dict(sent, *state_);
  EXPECT_EQ(d.values.at("drift_calib_state"), "null");
  EXPECT_NE(d.values.at("tilt_status").find("\"x_err\":null"), std::string::npos);
  EXPECT_EQ(sent["command_state"], 999u);
  EXPECT_TRUE(get_new_state_dict(sent, *state_).values.empty());
  {
    auto live = state_->live_data.lock_p();
    // One get_mut raises the count by one, from 999 to 1000, whatever is written through it.
    live->command_state.get_mut().command = "Station";
  }
  d = get_new_state_dict(sent, *state_);
  ASSERT_EQ(d.values.size(), 1u);
  EXPECT_EQ(json::parse(d.values.at("command_state"))["command"], "Station");
  EXPECT_EQ(sent["command_state"], 1000u);
}

TEST_F(StateDictTest, EveryFixedKeyIsSentAsJson) {
  const char* keys[] = {"tilt_status",       "battery_state",
                        "power_state",       "storage_state",
                        "command_state",     "qa_values",
                        "user_parameters",   "update_status",
                        "device_identity",   "current_station_timeseries",
                        "project_settings",  "current_db_file",
                        "hostname",          "log_status",
                        "connected_storage", "tilt_calib_state",
                        "nl_calib_state",    "phase_calib_state",
                        "drift_calib_state", "pressure_calib_state",
                        "pressure_state",    "uptime_status",
                        "network_state",     "gps_state",
                        "project_defaults",  "calibration_log_state",
                        "export_configs",    "project_list",
                        "remote_debug_state"};
  SentCounts sent;
  for (const char* k : keys) sent[k] = 0;
  // An unknown key must neither appear in the result nor stop the others from being sent.
  sent["no_such_key"] = 0;
  {
    auto live = state_->live_data.lock_p();
    // Gives the parameter list one entry, so that the nested form can be checked below and not
    // just an empty list.
    live->user_parameters.get_mut()["ui/QA_PARAMS/chip_error_limit"] =
        FrontendParameter{json(0.001), "ui/QA_PARAMS/chip_error_limit", "QA limits", "Chip limit", "C", "f|0|1|"};
  }
  const auto d = get_new_state_dict(sent, *state_);
  // Equal sizes, together with the lookup of each key in the loop, prove that nothing beyond the
  // listed keys was sent.
  EXPECT_EQ(d.values.size(), std::size(keys));
  for (const char* k : keys) {
    ASSERT_TRUE(d.values.contains(k)) << k;
    EXPECT_TRUE(json::accept(d.values.at(k))) << k;
  }
  EXPECT_EQ(d.values.at("current_db_file"), "\"<temp>\"");
  EXPECT_EQ(d.values.at("project_settings"), ProjectSettings::no_project().to_json());
  // This key is asked for with counts of its own, since it is not among the listed ones.
  SentCounts missing;
  missing["project_settings_missing"] = 0;
  EXPECT_EQ(get_new_state_dict(missing, *state_).values.at("project_settings_missing"), "false");
  EXPECT_EQ(json::parse(d.values.at("user_parameters"))["parameters"]["ui/QA_PARAMS/chip_error_limit"]["unit"], "C");
  // The count stays at 0 because nothing was sent for the key.
  EXPECT_EQ(sent["no_such_key"], 0u);
}

TEST_F(StateDictTest, StationsGoOutElevenAtATimeInUuidOrder) {
  // Added from 25 down to 1, so the ascending order checked below can't come from the order of
  // insertion.
  for (unsigned n = 25; n >= 1; --n) add_station(n);
  SentCounts sent{{"station_list", 0}};
  auto d1 = get_new_state_dict(sent, *state_);
  // The 25 stations take three calls, 11 + 11 + 3. The flag tells the caller to ask again without
  // waiting for another change.
  EXPECT_TRUE(d1.more_pending);
  const auto list = json::parse(d1.values.at("station_list"));
  ASSERT_EQ(list.size(), 25u);
  EXPECT_EQ(list[0], uuid_text(ordered_uuid(1)));
  EXPECT_EQ(list[24], uuid_text(ordered_uuid(25)));
  auto names = updated_names(d1);
  ASSERT_EQ(names.size(), 11u);
  // A station gets its entry in the sent counts only once it has gone out. That is how the next
  // call knows to go on with station 12.
  EXPECT_TRUE(sent.contains("station_" + uuid_text(ordered_uuid(11))));
  EXPECT_FALSE(sent.contains("station_" + uuid_text(ordered_uuid(12))));

  auto d2 = get_new_state_dict(sent, *state_);
  EXPECT_TRUE(d2.more_pending);
  EXPECT_EQ(updated_names(d2).size(), 11u);
  // The list of all UUIDs went out whole with the first batch and has not changed since, so later
  // batches leave it out.
  EXPECT_FALSE(d2.values.contains("station_list"));
  EXPECT_TRUE(sent.contains("station_" + uuid_text(ordered_uuid(22))));

  auto d3 = get_new_state_dict(sent, *state_);
  EXPECT_FALSE(d3.more_pending);
  EXPECT_EQ(updated_names(d3), (std::vector<std::string>{"S23", "S24", "S25"}));
  EXPECT_TRUE(get_new_state_dict(sent, *state_).values.empty());
}

TEST_F(StateDictTest, ExactlyElevenSetTheFlagOnce) {
  for (unsigned n = 1; n <= 11; ++n) add_station(n);
  SentCounts sent{{"station_list", 0}};
  auto d1 = get_new_state_dict(sent, *state_);
  // A full batch sets the flag even when nothing is left behind it, so the caller makes one more
  // call, which comes back empty and clears the flag.
  EXPECT_TRUE(d1.more_pending);
  EXPECT_EQ(updated_names(d1).size(), 11u);
  auto d2 = get_new_state_dict(sent, *state_);
  EXPECT_FALSE(d2.more_pending);
  EXPECT_TRUE(d2.values.empty());
}

TEST_F(StateDictTest, ChangedAndDeletedStations) {
  add_station(1);
  add_station(2);
  SentCounts sent{{"station_list", 0}};
  (void)get_new_state_dict(sent, *state_);
  {
    auto live = state_->live_data.lock_p();
    // Two trackers rise here, the map's and that of station 2, while station 1 keeps its count.
    live->stations.get_mut().at(ordered_uuid(2)).get_mut().deleted = true;
  }
  auto d = get_new_state_dict(sent, *state_);
  // The station list count rose (the map was reached for writing): the list is sent again
  // and the deleted station stays in it.
  EXPECT_EQ(json::parse(d.values.at("station_list")).size(), 2u);
  const auto updated = json::parse(d.values.at("updated_stations"));
  // Station 1 stays out although the list is sent again: each station is judged by its own count.
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_TRUE(updated["station_" + uuid_text(ordered_uuid(2))]["deleted"].get<bool>());
}

TEST_F(StateDictTest, ANewProjectClearsTheStationsOfEveryConnection) {
  for (unsigned n = 1; n <= 3; ++n) add_station(n);
  SentCounts sent{{"station_list", 0}};
  (void)get_new_state_dict(sent, *state_);
  {
    auto live = state_->live_data.lock_p();
    // Empties the stations while the connection's counts still name the three it was sent.
    live->reset("host");
  }
  ::testing::internal::CaptureStdout();
  auto d = get_new_state_dict(sent, *state_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(d.values.at("station_list"), "[]");
  EXPECT_FALSE(d.values.contains("updated_stations"));
  for (unsigned n = 1; n <= 3; ++n) {
    EXPECT_NE(out.find("Clearing " + uuid_text(ordered_uuid(n)) + " gen\n"), std::string::npos) << out;
    // A count of 0 reads as not sent, so the station goes out in full if it is ever added again.
    EXPECT_EQ(sent["station_" + uuid_text(ordered_uuid(n))], 0u);
  }
  // Nothing more to clear.
  ::testing::internal::CaptureStdout();
  (void)get_new_state_dict(sent, *state_);
  // Stations already at 0 are passed over, so a connection reports each clearing once and not on
  // every later call.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The same station added again is sent in full.
  add_station(2);
  EXPECT_EQ(updated_names(get_new_state_dict(sent, *state_)), (std::vector<std::string>{"S2"}));
}

TEST_F(StateDictTest, CopiesOfTheSentCountsKeepTheirOwnStationEntries) {
  for (unsigned n = 1; n <= 3; ++n) add_station(n);
  SentCounts a{{"station_list", 0}};
  (void)get_new_state_dict(a, *state_);
  // The copy must be independent: from here on, a change to the entries of one may not show in the
  // other.
  SentCounts b = a;
  EXPECT_EQ(a, b);
  // b forgets station 2 (the browser unsubscribed its key): only b sends it again, also
  // though no station changed.
  b.erase("station_" + uuid_text(ordered_uuid(2)));
  EXPECT_FALSE(b.contains("station_" + uuid_text(ordered_uuid(2))));
  EXPECT_TRUE(a.contains("station_" + uuid_text(ordered_uuid(2))));
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(get_new_state_dict(a, *state_).values.empty());
  EXPECT_EQ(updated_names(get_new_state_dict(b, *state_)), (std::vector<std::string>{"S2"}));
  // Sending station 2 again stores the same count that a still holds, so the two compare equal
  // once more.
  EXPECT_EQ(a, b);
  // A change of one station reaches both, each once.
  touch_station(3);
  for (auto* sent : {&a, &b}) {
    auto d = get_new_state_dict(*sent, *state_);
    EXPECT_EQ(updated_names(d), (std::vector<std::string>{"S3"}));
    // touch_station also reached the map for writing, so the list travels along with the station.
    EXPECT_TRUE(d.values.contains("station_list"));
    EXPECT_TRUE(get_new_state_dict(*sent, *state_).values.empty());
  }
}

TEST_F(StateDictTest, RawStationSeries) {
  add_station(1);
  const std::string key = "raw_station_" + uuid_text(ordered_uuid(1));
  // Three keys that can't be served yet: a series that does not exist, a name without a valid
  // UUID, and a station key that only works along with "station_list".
  SentCounts sent{{key, 0}, {"raw_station_nonsense", 5}, {"station_" + uuid_text(ordered_uuid(1)), 0}};
  // No series yet, and a station key without "station_list" sends nothing.
  EXPECT_TRUE(get_new_state_dict(sent, *state_).values.empty());
  // The made-up 5 is set back to 0, so no count is kept for a key that names no station.
  EXPECT_EQ(sent["raw_station_nonsense"], 0u);
  {
    auto live = state_->live_data.lock_p();
    live->raw_stations.get_mut().emplace(ordered_uuid(1),
                                         ChangeTracker<RawStationValues>(RawStationValues{{9.5}, {100}}));
  }
  auto d = get_new_state_dict(sent, *state_);
  // Only the raw series goes out; the station itself exists but still sends nothing.
  ASSERT_EQ(d.values.size(), 1u);
  EXPECT_EQ(d.values.at(key), R"({"grav_10hz_timeseries":[9.5],"timeseries_10hz_timestamps":[100]})");
  EXPECT_TRUE(get_new_state_dict(sent, *state_).values.empty());
}

// The kept text of a list is the text of the list as it is now, whatever changed since.
TEST(NumberListText, WritesWhatTheWriterWritesAfterEveryKindOfChange) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> steps = {
      {},
      {1.5},
      {1.5, 2.0, 1e16, 1e-7},
      {1.5, 2.0, 1e16, 1e-7, 9.80665, 0.1},  // grown at its end
      {1.5, 2.0, 3.0, 1e-7, 9.80665, 0.1},   // changed in the middle
      {1.5, 2.0, 3.0},                       // shortened
      {1.5, 2.0, 3.0, inf, std::nan(""), -0.0},
      {1.5, 2.0, 3.0, inf, std::nan(""), 0.0},  // -0.0 and 0.0 are written apart
      {7.0, 2.0, 3.0},                          // changed at its first
      {},
      {4.25, 1.0},
  };
  // One object goes through all the steps, so each text is built on what the step before left
  // behind. A fresh object per step would not test the reuse.
  NumberListText kept;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The kept text leaves the closing bracket off, so it is added here before comparing with the
    // full write.
    EXPECT_EQ(kept.text(steps[i]) + "]", to_json_text(steps[i])) << "step " << i;
  }
}

// A 30-minute series keeps megabytes of text while it grows; released, or replaced by a new
// one, it gives them back and is still written as the writer writes it.
TEST(SeriesText, GivesTheKeptTextsBackWhenReleasedOrReplaced) {
  StationTimeseries series;
  std::uint64_t count = 999;
  SeriesText text;
  // The count is how the text learns of a change, so it has to rise whenever the series does.
  const auto write = [&] { return text.json(series.first, series.second, count); };
  const auto grow = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      series.first.push_back(1.7e15 + 1e5 * static_cast<double>(series.first.size()));
      series.second.push_back(9.8 + 1e-9 * static_cast<double>(series.second.size() % 977));
    }
    // Rises once for each batch, not for each row, as one stored update would.
    ++count;
  };
  // 30 passes of 600 rows make 18,000 rows, with two numbers in each: 36,000 numbers.
  const std::size_t numbers = 2 * 18'000;
  for (int pass = 0; pass < 30; ++pass) {
    grow(600);
    ASSERT_EQ(write(), to_json_text(series)) << pass;
  }
  // At 20 bytes a number the bound is 720,000 bytes.
  EXPECT_GT(text.kept_bytes(), numbers * 20);  // every number's text and where it ends

  const std::size_t nothing = 64;  // what empty texts hold in themselves
  // Released at the current count: a later write of the same series is built in full but not kept,
  // as the next checks show.
  text.release(count);
  EXPECT_LT(text.kept_bytes(), nothing);
  EXPECT_EQ(write(), to_json_text(series));  // a subscriber that comes after the end
  EXPECT_LT(text.kept_bytes(), nothing);

  // The new count lifts the release, and the whole series is kept again, not just the ten new
  // rows.
  grow(10);  // changed again: kept again
  EXPECT_EQ(write(), to_json_text(series));
  EXPECT_GT(text.kept_bytes(), numbers * 20);

  // The next station's series: nothing of the old one stays reserved.
  series = {{1.8e15}, {9.79}};
  ++count;
  EXPECT_EQ(write(), to_json_text(series));
  // One row leaves room for only 64 bytes more than empty texts, so memory reserved for the long
  // series would show here.
  EXPECT_LT(text.kept_bytes(), nothing + 64);
}

TEST_F(StateDictTest, TheRunningSeriesIsSentAsWrittenWhileItGrows) {
  SentCounts sent{{"current_station_timeseries", 0}};
  StationTimeseries series;
  for (int pass = 0; pass < 5; ++pass) {
    for (int i = 0; i < 7; ++i) {
      series.first.push_back(1.7e15 + 1e5 * static_cast<double>(series.first.size()));
      series.second.push_back(9.8 + 1e-9 * (pass * 7 + i));
    }
    // In this pass 21 rows have been sent before and 7 are new, so a change at index 2 and growth
    // at the end arrive in one update. Text kept for the early rows must not be used as it was.
    if (pass == 3) series.second[2] = 9.7;  // an early row read again with another value
    state_->live_data.lock_p()->current_station_timeseries.set(series);
    const StateDict dict = get_new_state_dict(sent, *state_);
    ASSERT_TRUE(dict.values.contains("current_station_timeseries"));
    EXPECT_EQ(dict.values.at("current_station_timeseries"), to_json_text(series)) << pass;
  }
}

TEST_F(StateDictTest, PersistentSurveyStateKeys) {
  SentCounts sent{{"project_settings", 0}, {"current_db_file", 0}};
  (void)get_new_state_dict(sent, *state_);
  {
    // This state has a lock of its own, apart from "live_data", yet its keys are counted and sent
    // in the same way.
    auto p = state_->persistent_survey_state.lock_p();
    p->current_db_file.set("survey.wdb");
  }
  auto d = get_new_state_dict(sent, *state_);
  // The project settings live beside the file name but did not change, so they are not sent again.
  ASSERT_EQ(d.values.size(), 1u);
  EXPECT_EQ(d.values.at("current_db_file"), "\"survey.wdb\"");
}

}  // namespace
}  // namespace panelhost
