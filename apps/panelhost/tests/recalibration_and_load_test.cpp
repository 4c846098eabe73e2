// Retroactive recalibration (the changed stations, the batches of event lines, the wait
// for the reload), project loading with its progress, and the copy of a project file to
// USB storage with good and hostile targets.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/commands/project.hpp"
#include "panelhost/commands/retroactive_cal.hpp"
#include "panelhost/user_params/parts.hpp"
#include "procedure_fixture.hpp"

namespace panelhost::commands {
namespace {

namespace fs = std::filesystem;
// Entries are picked by their template, not by the filled-in text, so this must match what the
// procedure logs character for character.
constexpr const char* kRecalibrate = "I:Station recalibrate uuid: {}, calibration: {}";

// Shortens only the pause between looks; the other timings keep their defaults.
RecalibrationTiming quick_recalibration() {
  RecalibrationTiming t;
  t.look = 100ms;
  return t;
}

class RecalibrationTest : public ProcedureTest {
 protected:
  // The base class goes first because the later steps use state_. The present calibration is taken
  // last, once the parameters have been gathered.
  void SetUp() override {
    ProcedureTest::SetUp();
    gather_drtu_parameters();
    present_ = present_calibration(ProcedureContext::of(*state_));
  }
  // The state again on virtual time whose sleeps run `step` first.
  void on_stepped_clock(std::function<void(kvr_interface::Clock::duration)> step) {
    // The state is set up anew here, so the parameters have to be gathered again, and tests put
    // their stations in only after this call.
    on_clock(std::make_shared<SteppedClock>(std::move(step)));
    gather_drtu_parameters();
  }
  // A station read with an older scale factor.
  StationValues old_station(bool ended = true) {
    // Differs from the present calibration in the scale factor alone, so only a choice with
    // apply_sf gives it something to change. Without end_ts the station counts as not yet ended.
    StationValues v;
    v.name = "A";
    v.loaded = true;
    v.start_ts = 1'000'000;
    if (ended) v.end_ts = 2'000'000;
    v.calibration = present_;
    v.calibration.scale_factor = 14000.0;
    return v;
  }
  // What the database poll does once it has replayed the lines: every station shows the
  // present scale factor and has reloaded.
  void reload_all() {
    // The tests run this from inside a sleep of the procedure. It takes the live data lock, so it
    // can return only if the procedure sleeps without holding that lock.
    auto live = state_->live_data.lock_p();
    for (auto& [id, st] : live->stations.get_mut()) {
      st.get_mut().calibration.scale_factor = present_.scale_factor;
      st.get_mut().calibration.alpha_factor = present_.alpha_factor;
    }
  }

  // Taken once in SetUp, and the yardstick for both the old stations and the expected log lines.
  StationCalibration present_;
};

TEST_F(RecalibrationTest, TwentyFiveStationsGoOutInThreeBatchesAndAreWaitedFor) {
  // Each pause with the lines logged before it; the stations reload during the second look.
  const RecalibrationTiming timing;
  // Taken before the run starts, so that the count in the clock step covers the run from its first
  // line.
  auto lines_rx = logger_.listener();
  std::size_t lines_logged = 0;
  std::vector<std::pair<kvr_interface::Clock::duration, std::size_t>> pauses;
  int looks = 0;
  on_stepped_clock([&](kvr_interface::Clock::duration d) {
    // Drains whatever has arrived since the last pause, so lines_logged is a running total and not
    // the size of one batch.
    while (auto r = lines_rx.try_recv()) {
      if (const auto* e = std::get_if<lg::LogEntry>(&*r); e != nullptr && e->tmpl() == kRecalibrate) ++lines_logged;
    }
    pauses.emplace_back(d, lines_logged);
    // The length of the sleep tells a look from a batch pause. The count goes up only when the
    // length matches, because && stops at the first false operand.
    if (d == timing.look && ++looks == 2) reload_all();
  });
  for (unsigned i = 1; i <= 24; ++i) put_station(i, old_station());
  put_station(25, old_station(false));  // logged, but not waited for
  state_->live_data.lock_p()->log_status.get_mut().logger_paused = true;
  RetroactiveCalibrations choice;
  choice.apply_sf = true;
  const auto r =
      fresh_thread([&] { return run_retroactive_station_cal(ProcedureContext::of(*state_), start_, choice, timing); });
  ASSERT_TRUE(r) << r.error();

  std::vector<lg::LogEntry> lines;
  for (const auto& e : logged()) {
    if (e.tmpl() == kRecalibrate) lines.push_back(e);
  }
  ASSERT_EQ(lines.size(), 25u);
  // Station numbers begin at 1, so line i belongs to station i + 1; the lines must come in the
  // order of the uuids.
  for (unsigned i = 0; i < 25; ++i) {
    EXPECT_EQ(lines[i].args().at(0), uuid_text(testing::ordered_uuid(i + 1)));
    // The second argument is a string that itself holds JSON, so it is parsed once more. It must
    // carry the present scale factor, not the 14000 the station had.
    auto cal = StationCalibration::from_json(lines[i].args().at(1).get<std::string>());
    ASSERT_TRUE(cal);
    EXPECT_EQ(cal->scale_factor, present_.scale_factor);
  }
  // A 100 ms pause after each batch of ten, then looks until every ended station has reloaded.
  using P = decltype(pauses)::value_type;
  // The second number of each pair is the running total: 10, 20 and then 25 after the short last
  // batch. Two looks follow, because the stations reload during the second sleep and the check
  // after it finds all 24 ended ones done.
  EXPECT_EQ(pauses, (std::vector<P>{{100ms, 10}, {100ms, 20}, {100ms, 25}, {timing.look, 25}, {timing.look, 25}}));
  EXPECT_EQ(commands("logger"), std::vector<std::string>{"start_write"});
  const auto cs = command_state();
  EXPECT_EQ(cs.command, "Recalibrate");
  EXPECT_EQ(cs.command_type, "retroactive_cal");
}

TEST_F(RecalibrationTest, NothingToChangeLogsNothing) {
  put_station(1, old_station());
  auto same = old_station();
  same.calibration = present_;
  // NaN is unequal to itself, so a plain comparison would take this station for changed even
  // though nothing about it is.
  same.calibration.bias = std::numeric_limits<double>::quiet_NaN();
  put_station(2, same);
  // Station 1 has an older scale factor, yet neither choice may touch it: the first selects
  // nothing and the second sets only its sixth flag.
  for (auto choice : {RetroactiveCalibrations{}, RetroactiveCalibrations{false, false, false, false, false, true}}) {
    const auto r = fresh_thread([&] {
      return run_retroactive_station_cal(ProcedureContext::of(*state_), start_, choice, quick_recalibration());
    });
    ASSERT_TRUE(r) << r.error();
  }
  // With nothing to change the logger is not called at all, not even to start writing.
  EXPECT_TRUE(calls("logger").empty());
  for (const auto& t : templates(logged())) {
    EXPECT_NE(t, kRecalibrate);
  }
}

TEST_F(RecalibrationTest, NaNValuesMatchEachOther) {
  StationCalibration a = present_;
  a.bias = std::numeric_limits<double>::quiet_NaN();
  StationCalibration b = a;
  EXPECT_TRUE(same_calibration(a, b));
  // NaN against a number is still a difference; only NaN against NaN counts as equal.
  b.bias = 0;
  EXPECT_FALSE(same_calibration(a, b));
  RetroactiveCalibrations bias_only;
  bias_only.apply_bias = true;
  // Applying a NaN bias to a station whose bias is already NaN must not look like a change, or
  // every run would log that station again.
  EXPECT_TRUE(same_calibration(recalibrated(a, a, bias_only), a));
}

// Nothing reloads the station in this test, so the run can succeed only if a station without an
// end is left out of the wait.
TEST_F(RecalibrationTest, AnUnendedStationIsLoggedButNotWaitedFor) {
  put_station(1, old_station(false));
  RetroactiveCalibrations choice;
  choice.apply_sf = true;
  const auto r = fresh_thread([&] {
    return run_retroactive_station_cal(ProcedureContext::of(*state_), start_, choice, quick_recalibration());
  });
  ASSERT_TRUE(r) << r.error();
  const auto t = templates(logged());
  EXPECT_EQ(std::count(t.begin(), t.end(), kRecalibrate), 1);
}

TEST_F(RecalibrationTest, TheWaitEndsByCancelOrWhenNothingMoreReloads) {
  // A deleted station counts as done at the third look; the other one never reloads, and
  // the sixth look finds the command cancelled, when a cancel is asked for.
  bool act = false;
  int looks = 0;
  RecalibrationTiming t;  // a look longer than the batch pause tells the two apart
  on_stepped_clock([&](kvr_interface::Clock::duration d) {
    // During the first run act is false, so its sleeps neither count as looks nor change anything,
    // and that run ends by the stall limit.
    if (!act || d != t.look) return;
    ++looks;
    if (looks == 3) state_->live_data.lock_p()->stations.get_mut().erase(testing::ordered_uuid(1));
    if (looks == 6) cancel();
  });
  put_station(1, old_station());
  put_station(2, old_station());
  RetroactiveCalibrations choice;
  choice.apply_sf = true;
  t.stall_limit = 1s;
  auto r = fresh_thread([&] { return run_retroactive_station_cal(ProcedureContext::of(*state_), start_, choice, t); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Only 0 of 2 recalibrated stations had reloaded, and none more for 1 s; the recalibration is logged and "
            "applies when the stations next load");
  EXPECT_FLOAT_EQ(command_state().expected_duration, 60.0f);  // no station done: no estimate

  // The first run only logged its lines, and no poll replays them here, so both stations still
  // have the old scale factor and the second run again waits for two.
  act = true;
  // Long enough that the cancel at the sixth look ends the wait before the stall limit does.
  t.stall_limit = std::chrono::minutes(10);
  // Clears the 60 s left by the first run, so that the check at the end sees an estimate made by
  // the second.
  state_->live_data.lock_p()->command_state.get_mut().expected_duration = 0;
  r = fresh_thread([&] { return run_retroactive_station_cal(ProcedureContext::of(*state_), start_, choice, t); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Recalibration cancelled");
  EXPECT_EQ(looks, 6);
  const auto cs = command_state();
  // The deleted station counts as done, which makes one of two: elapsed divided by 1/2 is twice
  // the elapsed time.
  EXPECT_FLOAT_EQ(cs.expected_duration, cs.elapsed * 2.0f);
}

TEST_F(RecalibrationTest, NoProjectOrNoLogWritingMeansNoLines) {
  put_station(1, old_station());
  RetroactiveCalibrations choice;
  choice.apply_sf = true;
  // A project is open for this first run, so the run gets as far as starting the log and passes on
  // the text of the logger's error.
  fault({{"service", "logger"}, {"command", "start_write"}, {"mode", "error"}, {"text", "card full"}});
  auto r = fresh_thread([&] {
    return run_retroactive_station_cal(ProcedureContext::of(*state_), start_, choice, quick_recalibration());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error starting log: Command failed: card full");
  // The name "<temp>" stands for no project being open, and the run is refused for that reason.
  state_->persistent_survey_state.lock_p()->current_db_file.set("<temp>");
  r = fresh_thread([&] {
    return run_retroactive_station_cal(ProcedureContext::of(*state_), start_, choice, quick_recalibration());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "There must be a project open to run this command");
  // Looked at after both runs: each must fail before its first recalibration line.
  for (const auto& t : templates(logged())) {
    EXPECT_NE(t, kRecalibrate);
  }
}

// ---- project loading ----------------------------------------------------------------

class LoadTest : public ProcedureTest {
 protected:
  LoadTiming quick_load() {
    LoadTiming t;
    t.look = 100ms;
    return t;
  }
  // The two kinds of station differ only in freq2_mean, and the progress counts expected below
  // rest on that.
  StationValues station(bool loaded) {
    StationValues v;
    v.name = "A";
    if (loaded) v.freq2_mean = 177000.0;
    return v;
  }
};

TEST_F(LoadTest, ProgressFollowsTheLoadedStationsUntilTheProjectIsLoaded) {
  // The project finishes loading during the first look after 0.3 s.
  on_clock(std::make_shared<SteppedClock>([this](kvr_interface::Clock::duration) {
    // Runs within the procedure's own sleep, and elapsed is the time the load has reported so far.
    // The load therefore has to pass several looks, updating its progress, before it can end.
    if (command_state().elapsed > 0.3f) *state_->loading_done.lock_p() = true;
  }));
  *state_->loading_done.lock_p() = false;
  // Stations 1 and 2 are loaded, 3 and 4 are not, which gives the ratio of one half behind the
  // estimate checked below.
  for (unsigned i = 1; i <= 4; ++i) put_station(i, station(i <= 2));
  const auto r = fresh_thread([&] {
    return run_load_project(ProcedureContext::of(*state_), user_params::calibration_log_parts(*state_), start_,
                            quick_load());
  });
  ASSERT_TRUE(r) << r.error();
  const auto cs = command_state();
  EXPECT_EQ(cs.command, "Load");
  EXPECT_EQ(cs.command_type, "load");
  EXPECT_FLOAT_EQ(cs.expected_duration, cs.elapsed * 2.0f);  // half the stations loaded
  // The calibration state goes into the new project's log, which is then written out.
  std::vector<std::string> keys;
  for (const auto& e : logged()) {
    if (e.tmpl() == "I:Calibration state: {}: {}") keys.push_back(e.args().at(0).get<std::string>());
  }
  // The order of the keys is checked as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"tilt", "drift", "bias", "scale_factor", "alpha_factor", "temperature",
                                            "pressure", "nl", "phase", "gimbal"}));
  EXPECT_EQ(commands("logger"), std::vector<std::string>{"write_db"});
}

// With no stations there is no ratio to work from, so the estimate stays at 60 s. The project
// counts as loaded from the outset, so the run ends without any progress.
TEST_F(LoadTest, NoStationsKeepTheFirstEstimateAndATempDatabaseWritesNothing) {
  state_->persistent_survey_state.lock_p()->current_db_file.set("<temp>");
  *state_->loading_done.lock_p() = true;
  const auto r = fresh_thread([&] {
    return run_load_project(ProcedureContext::of(*state_), user_params::calibration_log_parts(*state_), start_,
                            quick_load());
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_FLOAT_EQ(command_state().expected_duration, 60.0f);
  EXPECT_TRUE(calls("logger").empty());
  for (const auto& t : templates(logged())) {
    // Searching backwards from position 0 can match only at the very start, so a result of 0 would
    // mean the template begins with "W:".
    EXPECT_NE(t.rfind("W:", 0), 0u) << t;
  }
}

TEST_F(LoadTest, CancelOrAStalledLoadEndsIt) {
  // The stall limits are counted in virtual time, so the test does not have to sit through them.
  on_virtual_clock();
  *state_->loading_done.lock_p() = false;
  put_station(1, station(false));
  LoadTiming t = quick_load();
  t.stall_limit = 1s;
  auto r = fresh_thread([&] {
    return run_load_project(ProcedureContext::of(*state_), user_params::calibration_log_parts(*state_), start_, t);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The project did not finish loading: 0 of 1 stations loaded, none more for 1 s");
  // None of one station is loaded, so the elapsed time is divided by zero, which in floating point
  // gives infinity rather than an error.
  EXPECT_TRUE(std::isinf(command_state().expected_duration));  // nothing loaded to divide by

  t.stall_limit = std::chrono::minutes(10);
  // Set before the second run starts, so the run must honour a cancel that is already there. The
  // long stall limit leaves that as the only way for it to end.
  cancel();
  r = fresh_thread([&] {
    return run_load_project(ProcedureContext::of(*state_), user_params::calibration_log_parts(*state_), start_, t);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Loading cancelled");
}

TEST_F(LoadTest, AStopThatComesWithTheProjectReadStillEndsTheLoadAsCancelled) {
  // While the load sleeps, the operator stops it and the database poll finishes reading the
  // project: the load sees both at its next look. It says it was cancelled (the executor marks
  // the command cancelled whatever it returns) and logs no calibration state.
  on_clock(std::make_shared<SteppedClock>([this](kvr_interface::Clock::duration) {
    // Both changes fall within one sleep, so the load cannot see one without the other, and the
    // result depends only on which of them it lets decide.
    cancel();
    *state_->loading_done.lock_p() = true;
  }));
  *state_->loading_done.lock_p() = false;
  const auto r = fresh_thread([&] {
    return run_load_project(ProcedureContext::of(*state_), user_params::calibration_log_parts(*state_), start_,
                            quick_load());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Loading cancelled");
  for (const auto& t : templates(logged())) EXPECT_NE(t, "I:Calibration state: {}: {}");
  EXPECT_TRUE(calls("logger").empty());
}

// ---- copy to USB storage --------------------------------------------------------------

class CopyTest : public ProcedureTest {
 protected:
  // Takes a path relative to the test root, makes the folders it needs and replaces any earlier
  // content.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root_.path() / rel).parent_path());
    std::ofstream(root_.path() / rel, std::ios::binary | std::ios::trunc) << text;
  }
  // An empty file at the device path is enough for the stick to count as plugged in.
  void plug_in() { put("dev/disk/by-path/platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1", ""); }
  fs::path stick(const std::string& name) { return root_.path() / "mnt/data_usb_drive" / name; }
};

TEST_F(CopyTest, AProjectFileOfTheCardIsCopiedToTheStick) {
  plug_in();
  // A project database: the copy is read through SQLite.
  put("mnt/sdcard/2024_05_01_grav_07_ridge.wdb", "");
  sqlite3* db = nullptr;
  // SQLite accepts the empty file made above as a new, empty database.
  ASSERT_EQ(sqlite3_open((root_.path() / "mnt/sdcard/2024_05_01_grav_07_ridge.wdb").c_str(), &db), SQLITE_OK);
  // Creating a table makes SQLite write its first pages, so the file has a real size to compare
  // with the copy.
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE rows(items)", nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the copy, so that no connection of the test still has the file open.
  sqlite3_close(db);
  // The storage name is matched with its case: "usb" is not found although the stick is plugged
  // in, while "USB" works.
  EXPECT_EQ(run_copy_project_file(ProcedureContext::of(*state_), start_, "2024_05_01_grav_07_ridge.wdb", "usb").error(),
            "Could not find storage!");
  const auto r = run_copy_project_file(ProcedureContext::of(*state_), start_, "2024_05_01_grav_07_ridge.wdb", "USB");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::file_size(stick("2024_05_01_grav_07_ridge.wdb")),
            fs::file_size(root_.path() / "mnt/sdcard/2024_05_01_grav_07_ridge.wdb"));
}

TEST_F(CopyTest, HostileTargetsCopyNothing) {
  plug_in();
  // This file and the one under mnt/config exist, so the paths that point to them must be refused
  // for their form and not because nothing is there.
  put("mnt/sdcard/keep.wdb", "x");
  put("mnt/sdcard/notes.txt", "x");
  put("mnt/config/ui/ui_parameters.wdb", "x");
  // A folder with a well-formed project name gets past the name check and must be caught by the
  // check on the card.
  fs::create_directories(root_.path() / "mnt/sdcard/folder.wdb");
  // The first five targets fail as names, before the card matters; the last two are proper names
  // with no regular file behind them. The two messages keep these cases apart.
  const std::pair<const char*, const char*> cases[] = {
      {"../config/ui/ui_parameters.wdb", "../config/ui/ui_parameters.wdb is not a project file name"},
      {"/mnt/sdcard/keep.wdb", "/mnt/sdcard/keep.wdb is not a project file name"},
      {"notes.txt", "notes.txt is not a project file name"},
      {"..", ".. is not a project file name"},
      {"", " is not a project file name"},
      {"missing.wdb", "missing.wdb is not a project file on the card"},
      {"folder.wdb", "folder.wdb is not a project file on the card"},
  };
  for (const auto& [target, error] : cases) {
    const auto r = run_copy_project_file(ProcedureContext::of(*state_), start_, target, "USB");
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error(), error);
  }
  // The folder has to exist for this check, as is_empty throws on a missing path. It looks for
  // leftovers of any name, not just the targets above.
  EXPECT_TRUE(fs::is_empty(root_.path() / "mnt/data_usb_drive"));
}

}  // namespace
}  // namespace panelhost::commands
