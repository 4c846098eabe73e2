// Recording calibration changes and the calibration log routes against the stand-in
// instrument: what an entry keeps, the live summaries, restore and reset through the
// parameter write path, the listing, and export then import, hostile documents included.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "panelhost/calibration_log/definitions.hpp"
#include "panelhost/calibration_log/exchange.hpp"
#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/calibration_log/routes.hpp"
#include "panelhost/calibration_log/store.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "panelhost/user_params/apply.hpp"
#include "panelhost/user_params/param_poll.hpp"
#include "panelhost/user_params/parts.hpp"
#include "sim_support.hpp"
#include "test_http.hpp"

namespace panelhost {
namespace {

namespace fs = std::filesystem;
namespace cl = calibration_log;
using nlohmann::json;
using user_params::AppliedChange;

// Fixture that serves the calibration log routes over HTTP on top of the simulated instrument.
// Tests change values through the routes, through apply_parameters or by calling cl::record
// directly, and then look at the log in memory, its files, the live summary and the commands the
// services received. The parameter poll does not run by itself here: a test calls try_pass()
// whenever later code has to see the values just written.
class CalibrationLogTest : public testing::SimStateFixture {
 protected:
  void SetUp() override {
    SimStateFixture::SetUp();
    // The order matters. The first pass fills the live parameters that writes are compared with;
    // the calls it made are then cleared so that tests count only their own; and the server comes
    // last, when there is something to serve.
    poll_ = std::make_unique<user_params::ParamPoll>(user_params::Parts::of(*state_),
                                                     testing::quiet_param_poll_environment());
    ASSERT_TRUE(poll_->try_pass());
    sim_->faults().clear_calls();
    server_ = testing::serve_api(state_, cl::routes(user_params::calibration_log_parts(*state_)), &port_);
  }
  void TearDown() override {
    // The server answers requests with parts of state_, so it must be gone before the base class
    // takes the state down.
    server_.reset();
    SimStateFixture::TearDown();
  }

  test_http::Reply post(const std::string& path, const std::string& body) {
    return test_http::request(port_, "POST", "/api" + path, {{"Content-Type", "application/json"}}, body);
  }
  test_http::Reply get(const std::string& path) { return test_http::request(port_, "GET", "/api" + path, {}, ""); }

  // A copy taken under the lock, so that a test can hold the log from before a request against the
  // one after it.
  std::vector<CalibrationLogEntry> entries() { return state_->calibration_log.lock_p()->entries; }
  // Counts the entries on disk, to compare with those in memory. A log that has not been written
  // to has no directory yet, and iterating over a missing one would throw.
  std::size_t files() {
    const auto dir = root_.config("ui/calibration_log");
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  // The value after a parameter poll pass, which the write path wakes in the running
  // program; the write path compares with what the last pass read.
  json row_value(const std::string& key) {
    // The pass comes before the lock because it writes the live values itself. Calling this also
    // brings the write path's comparison values up to date, which several tests rely on for their
    // next request.
    EXPECT_TRUE(poll_->try_pass());
    auto live = state_->live_data.lock_p();
    return live->user_parameters->at(key).value;
  }

  // One entry recorded by hand, as the parameter route would.
  std::uint64_t record_bias(double from, double to, std::string description = "by hand") {
    // Only the log learns of this change; the instrument's own bias stays as it was. Ids start at
    // 1, so the 0 returned on failure cannot be mistaken for an entry.
    auto id = cl::record(user_params::calibration_log_parts(*state_),
                         {AppliedChange{"drtu/CHIP_CALIB_PARAMS/bias", from, to}},
                         {.snapshot = std::nullopt,
                          .restored_from = std::nullopt,
                          .operator_name = "ann",
                          .source = "",
                          .description = std::move(description),
                          .reset = false});
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

  std::unique_ptr<user_params::ParamPoll> poll_;
  std::unique_ptr<webserver::Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(CalibrationLogTest, RecordKeepsCalibrationChangesInTableOrderWithTheInstrumentsIdentity) {
  // Nothing of a calibration: no entry, no live change.
  const auto count_before = state_->live_data.lock_p()->calibration_log_state.count();
  // A change that belongs to no calibration gives no id, and the count of the live summary stays,
  // so nothing is published for it.
  EXPECT_FALSE(cl::record(user_params::calibration_log_parts(*state_),
                          {AppliedChange{"ui/QA_PARAMS/fan_rpm_error_limit", 1000.0, 1500.0}}, {}));
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(state_->live_data.lock_p()->calibration_log_state.count(), count_before);

  std::optional<std::uint64_t> id;
  const auto lines = testing::logged_lines([&] {
    // A mixed batch: a gimbal range, a fan limit that is no calibration, and a tilt offset. The
    // fan limit is dropped. The two others keep their given order as changes, while the
    // calibrations they touch are listed in table order, tilt before gimbal.
    id = cl::record(user_params::calibration_log_parts(*state_),
                    {AppliedChange{"tilt/TILT_RANGE_PARAMS/range_max_y", 45.0, 40.0},
                     AppliedChange{"ui/QA_PARAMS/fan_rpm_error_limit", 1000.0, 1500.0},
                     AppliedChange{"drtu/CHIP_CALIB_PARAMS/tilt_max_x", 0.137, 0.2}},
                    {.snapshot = json{{"k", 1}},
                     .restored_from = std::nullopt,
                     .operator_name = "ann",
                     .source = "",
                     .description = "levelled",
                     .reset = false});
  });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  const auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  const auto& e = es[0];
  // The empty source given above is stored as "manual".
  EXPECT_EQ(e.source, "manual");
  EXPECT_EQ(e.calibrations, (std::vector<std::string>{"tilt", "gimbal"}));
  ASSERT_EQ(e.changes.size(), 2u);
  EXPECT_EQ(e.changes[0].path, "tilt/TILT_RANGE_PARAMS/range_max_y");
  EXPECT_EQ(e.changes[0].label, "Maximum Y gimbal tilt");
  EXPECT_EQ(e.changes[1].path, "drtu/CHIP_CALIB_PARAMS/tilt_max_x");
  EXPECT_EQ(e.device, (DeviceIdentity{"1042", "C7-2291-A"}));
  EXPECT_EQ(e.snapshot, (json{{"k", 1}}));
  // The time is in seconds since 1970, and 1.6e9 falls in September 2020, so an unset time of 0
  // would fail.
  EXPECT_GT(e.timestamp, 1.6e9);
  EXPECT_TRUE(fs::exists(cl::entry_path(1)));
  // The touched calibrations went into the project log, table order.
  std::vector<std::string> state_lines;
  // The recording may log other lines as well, so only those of the calibration state are
  // compared.
  for (const auto& l : lines) {
    if (l.starts_with("I:Calibration state: ")) state_lines.push_back(l);
  }
  ASSERT_EQ(state_lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(
      state_lines[0].starts_with(R"(I:Calibration state: tilt: {"applied":true,"calibration":"tilt",)"
                                 R"("device":{"chip_id":"C7-2291-A","core_id":"1042"},"entry":{"calibrations":)"))
      << state_lines[0];
  EXPECT_TRUE(state_lines[1].starts_with("I:Calibration state: gimbal: ")) << state_lines[1];

  // The live values hold the summary; publishing again changes no count.
  {
    auto live = state_->live_data.lock_p();
    const auto& s = live->calibration_log_state.get();
    EXPECT_EQ(s.entry_count, 1u);
    ASSERT_EQ(s.calibrations.size(), 10u);
    // The summaries stand in table order: place 0 is tilt, 2 is bias and 9 is gimbal. Bias was not
    // touched, so it has no last entry.
    EXPECT_TRUE(s.calibrations[0].applied);
    EXPECT_FALSE(s.calibrations[2].last_entry);
    EXPECT_EQ(live->device_identity.get(), (DeviceIdentity{"1042", "C7-2291-A"}));
  }
  const auto counts = [&] {
    auto live = state_->live_data.lock_p();
    return std::pair{live->calibration_log_state.count(), live->device_identity.count()};
  };
  // Publishing the same summary must not count as a change, or each publish would look like news
  // to whatever watches these counts.
  const auto before = counts();
  cl::publish(user_params::calibration_log_parts(*state_));
  cl::publish(user_params::calibration_log_parts(*state_));
  EXPECT_EQ(counts(), before);

  // All ten calibrations, as the project load writes them.
  const auto all = testing::logged_lines([&] { cl::log_calibrations(user_params::calibration_log_parts(*state_)); });
  // One line for each calibration, including those without an entry: bias, at place 2, is written
  // with a null entry.
  ASSERT_EQ(all.size(), 10u);
  EXPECT_TRUE(all[9].starts_with("I:Calibration state: gimbal: ")) << all[9];
  EXPECT_NE(all[2].find(R"("entry":null)"), std::string::npos) << all[2];
}

TEST_F(CalibrationLogTest, SnapshotsOverTheLimitAreReplacedByTheirSize) {
  // A JSON string's compact text is its length plus two quotes.
  const json exact(std::string(cl::kMaxSnapshotBytes - 2, 'x'));
  const json over(std::string(cl::kMaxSnapshotBytes - 1, 'x'));
  EXPECT_EQ(cl::stored_snapshot(exact), exact);
  std::vector<std::string> lines = testing::logged_lines([&] {
    EXPECT_EQ(cl::stored_snapshot(over),
              (json{{"bytes", 262145}, {"note", "The calibration data was too large to store in the log"}}));
  });
  EXPECT_EQ(lines, std::vector<std::string>{"W:Calibration snapshot of 262145 bytes discarded"});
  // No snapshot at all is stored as JSON null, without a note or a warning.
  EXPECT_TRUE(cl::stored_snapshot(std::nullopt).is_null());
}

TEST(CalibrationLogSummaries, IdentityMatchAndResetEntries) {
  // The length is passed in so that the string keeps its NUL characters; a plain literal would end
  // at the first one. NULs go from both ends just like blanks and tabs.
  EXPECT_EQ(cl::trimmed(std::string("\0 C7 \t\0", 7)), "C7");
  // The ideographic space and the no-break space at the ends are trimmed too, while the blank
  // inside stays.
  EXPECT_EQ(cl::trimmed("\u3000x y\u00a0"), "x y");
  // An empty id matches anything, on either side, so an entry without a chip id still belongs to
  // the instrument with the same core. Ids present on both sides must be equal: 0042 against 0043
  // fails although the chip is blank.
  EXPECT_TRUE(cl::identity_matches({"0042", ""}, {"0042", "X1"}));
  EXPECT_FALSE(cl::identity_matches({"0042", ""}, {"0043", "X1"}));
  EXPECT_TRUE(cl::identity_matches({"0043", "Y"}, {"", ""}));

  CalibrationLog log;
  CalibrationLogEntry reset;
  reset.id = 1;
  reset.timestamp = 1;
  reset.calibrations = {"bias"};
  reset.reset = true;
  log.entries.push_back(reset);
  auto s = log.summarise({"0042", "X1"});
  EXPECT_EQ(s.calibrations[2].key, "bias");
  ASSERT_TRUE(s.calibrations[2].last_entry);
  // A reset is shown as the last entry, but the calibration no longer counts as applied. The entry
  // has no device ids, so it matches this instrument.
  EXPECT_FALSE(s.calibrations[2].applied);
  CalibrationLogEntry later = reset;
  later.id = 2;
  later.timestamp = 2;
  later.reset = false;
  later.device = {"0043", "X1"};  // another instrument's: not shown here
  log.entries.push_back(later);
  // The newer entry is passed over because its core differs, even though the chip is the same; the
  // older one is still the last for this instrument.
  EXPECT_EQ(log.summarise({"0042", "X1"}).calibrations[2].last_entry->id, 1u);
  later.device = {"0042", ""};
  log.entries.back() = later;
  s = log.summarise({"0042", "X1"});
  // With a matching core and a blank chip the newer entry now counts, and as it is no reset the
  // calibration is applied again.
  EXPECT_EQ(s.calibrations[2].last_entry->id, 2u);
  EXPECT_TRUE(s.calibrations[2].applied);
  EXPECT_EQ(s.entry_count, 2u);
}

TEST_F(CalibrationLogTest, ListingIsNewestFirstWithinTheLimit) {
  for (int i = 0; i < 3; ++i) record_bias(i, i + 1, "step " + std::to_string(i));
  struct Case {
    std::string query;
    std::vector<std::uint64_t> ids;
  };
  // Only a whole number from 0 up limits the list, and 0 gives an empty one. Text, a negative
  // number or an empty value is ignored rather than refused, so all three entries come back.
  for (const auto& c : std::vector<Case>{{"", {3, 2, 1}},
                                         {"?limit=2", {3, 2}},
                                         {"?limit=0", {}},
                                         {"?limit=x", {3, 2, 1}},
                                         {"?limit=-1", {3, 2, 1}},
                                         {"?limit=", {3, 2, 1}},
                                         {"?other=1&limit=1", {3}}}) {
    SCOPED_TRACE(c.query);
    auto r = get("/calibration_log" + c.query);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    EXPECT_TRUE(r.body.starts_with(R"({"device":{"chip_id":"C7-2291-A","core_id":"1042"},"entries":[)")) << r.body;
    const auto answer = json::parse(r.body);
    std::vector<std::uint64_t> got;
    for (const auto& e : answer.at("entries")) got.push_back(e.at("id").get<std::uint64_t>());
    EXPECT_EQ(got, c.ids);
    EXPECT_GT(answer.at("now").get<double>(), 1.6e9);
  }
}

TEST_F(CalibrationLogTest, UndoAndReapplyGoThroughTheServiceAndAreLogged) {
  // The body is valid JSON but lacks the members a restore needs, hence 422 and not 400.
  ASSERT_EQ(post("/restore_calibration", "{}").status, 422u);
  // A change typed by the operator, through the write path.
  auto applied =
      user_params::apply_parameters(user_params::Parts::of(*state_), json{{"drtu/CHIP_CALIB_PARAMS/bias", 0.25}});
  ASSERT_TRUE(applied && applied->complete());
  cl::record(user_params::calibration_log_parts(*state_), applied->changes,
             {.snapshot = std::nullopt,
              .restored_from = std::nullopt,
              .operator_name = "ann",
              .source = "",
              .description = "bias from the tie",
              .reset = false});
  ASSERT_EQ(entries().size(), 1u);
  // Without this pass the undo would find the old 0.0 as the last value read, take the bias for
  // restored already and write nothing.
  ASSERT_TRUE(poll_->try_pass());
  sim_->faults().clear_calls();

  auto r = post("/restore_calibration", R"({"entry_id": 1, "mode": "undo", "operator": "bob"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "");
  // The value is set first and then saved. This is read before row_value(), whose poll pass may
  // call the services again.
  EXPECT_EQ(commands("drtu"), (std::vector<std::string>{"set_parameters", "save_parameters"}));
  EXPECT_EQ(row_value("drtu/CHIP_CALIB_PARAMS/bias"), json(0.0));
  auto es = entries();
  ASSERT_EQ(es.size(), 2u);
  // The undo is an entry of its own that points back to entry 1; the first entry stays in the log,
  // which is why it can be reapplied below.
  EXPECT_EQ(es[1].source, "revert");
  EXPECT_EQ(es[1].operator_name, "bob");
  EXPECT_EQ(es[1].description, "Undid \"bias from the tie\"");
  EXPECT_EQ(es[1].restored_from, std::optional<std::uint64_t>(1));
  EXPECT_EQ(es[1].changes.at(0).new_value, json(0.0));

  ASSERT_EQ(post("/restore_calibration", R"({"entry_id": 1, "mode": "reapply"})").status, 200u);
  EXPECT_EQ(row_value("drtu/CHIP_CALIB_PARAMS/bias"), json(0.25));
  es = entries();
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[2].description, "Restored \"bias from the tie\"");
  // The request named no operator, and the name stays empty instead of being taken over from the
  // entry restored.
  EXPECT_EQ(es[2].operator_name, "");
  // The values are in place already: nothing changes, nothing is logged.
  ASSERT_EQ(post("/restore_calibration", R"({"entry_id": 1, "mode": "reapply"})").status, 200u);
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(CalibrationLogTest, RestoreRefusesWhatItCannotPutBack) {
  // Entries as a card might hold them, including ones no recording makes.
  {
    // Appended directly, because cl::record would drop the change that is no calibration and fill
    // in this instrument's identity. The braces matter: the lock must be free again before the
    // requests below, whose handlers need the log.
    auto log = state_->calibration_log.lock_p();
    auto add = [&](std::vector<CalibrationChange> changes, DeviceIdentity device = {"1042", "C7-2291-A"}) {
      CalibrationLogEntry e;
      e.timestamp = 1;
      e.changes = std::move(changes);
      e.device = std::move(device);
      ASSERT_TRUE(log->append(std::move(e)));
    };
    // The old value is null, so undo has nothing to write back; the new value 0.5 is there, and
    // reapply works further down.
    add({{"drtu/CHIP_CALIB_PARAMS/bias", "Bias", "", nullptr, 0.5}});                 // 1
    add({});                                                                          // 2
    add({{"drtu/DRTU_LOG_PARAMS/log_samples", "Log raw samples", "", false, true}});  // 3
    add({{"drtu/CHIP_CALIB_PARAMS/bias", "Bias", "", 0.0, 0.5}}, {"0007", "other"});  // 4
  }
  struct Case {
    std::string body;
    std::string answer;
  };
  // The first case is wrong twice, and the answer shows that the mode is checked before the entry
  // is looked up. Modes are case sensitive, so "Undo" is refused.
  const std::vector<Case> cases = {
      {R"({"entry_id": 99, "mode": "Undo"})", "Undo is not a restore mode"},
      {R"({"entry_id": 99, "mode": "undo"})", "There is no calibration log entry 99"},
      {R"({"entry_id": 1, "mode": "undo"})", "Log entry 1 did not record a value for Bias"},
      {R"({"entry_id": 2, "mode": "undo"})", "Log entry 2 changed no parameters"},
      {R"({"entry_id": 3, "mode": "reapply"})",
       "Log entry 3 changed drtu/DRTU_LOG_PARAMS/log_samples, which is not a calibration parameter"},
      {R"({"entry_id": 4, "mode": "reapply"})",
       "Log entry 4 was recorded on another instrument (core 0007, chip other); send \"allow_other_device\": true "
       "to restore it on this one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post("/restore_calibration", c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, c.answer);
  }
  // None of the refused requests reached the service, and none left an entry.
  EXPECT_TRUE(commands("drtu").empty());
  EXPECT_EQ(entries().size(), 4u);
  // Reapplying entry 1 is fine: its new value is there. Entry 4 with the explicit consent.
  EXPECT_EQ(post("/restore_calibration", R"({"entry_id": 1, "mode": "reapply"})").status, 200u);
  // Reapplying set the bias to 0.5, and undoing entry 4 writes 0.0. The last value read before was
  // 0.0 too, so without this pass the undo would seem to change nothing.
  ASSERT_TRUE(poll_->try_pass());
  EXPECT_EQ(post("/restore_calibration", R"({"entry_id": 4, "mode": "undo", "allow_other_device": true})").status,
            200u);
  // The four prepared entries and one for each of the two restores that succeeded.
  EXPECT_EQ(entries().size(), 6u);
  EXPECT_EQ(row_value("drtu/CHIP_CALIB_PARAMS/bias"), json(0.0));
}

TEST_F(CalibrationLogTest, ResetWritesTheDefaultsOnce) {
  // The route takes the key of a calibration, not its label, and the case counts.
  auto r = post("/reset_calibration", R"({"calibration": "Tilt"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Tilt is not a calibration that can be reset");
  r = post("/reset_calibration", R"({"calibration": "bias"})");
  // A reset that would change nothing is refused, and the check that follows makes sure it leaves
  // no entry.
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "The Bias calibration is already at its default values");
  EXPECT_TRUE(entries().empty());

  // Moves two of the four range values off their defaults; the other two stay at theirs.
  ASSERT_TRUE(user_params::apply_parameters(
      user_params::Parts::of(*state_),
      json{{"tilt/TILT_RANGE_PARAMS/range_min_x", -30}, {"tilt/TILT_RANGE_PARAMS/range_max_y", 30}}));
  ASSERT_TRUE(poll_->try_pass());
  sim_->faults().clear_calls();
  r = post("/reset_calibration", R"({"calibration": "gimbal", "operator": "ann"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Four writes reach the tilt service, yet the entry checked below holds two changes, as only the
  // values that really moved are logged.
  EXPECT_EQ(commands("tilt"), std::vector<std::string>(4, "set_parameters"));
  EXPECT_EQ(row_value("tilt/TILT_RANGE_PARAMS/range_min_x"), json(-45.0));
  EXPECT_EQ(row_value("tilt/TILT_RANGE_PARAMS/range_max_y"), json(45.0));
  auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_TRUE(es[0].reset);
  EXPECT_EQ(es[0].source, "reset");
  EXPECT_EQ(es[0].description, "Reset Gimbal Range");
  EXPECT_EQ(es[0].changes.size(), 2u);
  // The newest entry for gimbal, at place 9, is a reset, so the summary no longer shows it as
  // applied.
  EXPECT_FALSE(state_->live_data.lock_p()->calibration_log_state->calibrations[9].applied);
  EXPECT_EQ(post("/reset_calibration", R"({"calibration": "gimbal"})").status, 400u);
}

// Every calibration's reset writes its defaults and logs it, from values moved off them: a
// choice's default (an integer the JSON reader types as signed) and a time stamp's default 0
// (no drift start, outside the row's range of dates) included. A reset that is refused names
// the row by its label.
TEST_F(CalibrationLogTest, EveryCalibrationResetWritesItsDefaultsAndLogsIt) {
  struct Case {
    std::string calibration, label;
    json moved;  // a value off the default for each of the calibration's parameters
  };
  // Each row must move every parameter of its calibration to a value that differs from the default
  // and that the write path accepts; the loop below checks both. Whole numbers stand where a row
  // holds a choice or an angle.
  const std::vector<Case> cases = {
      {"tilt",
       "Tilt Calibration",
       {{"drtu/CHIP_CALIB_PARAMS/tilt_max_x", 0.5}, {"drtu/CHIP_CALIB_PARAMS/tilt_max_y", -0.5}}},
      {"drift",
       "Drift",
       {{"drtu/CHIP_CALIB_PARAMS/drift_coeff", 1e-6}, {"drtu/CHIP_CALIB_PARAMS/drift_start_ts", 1.7e9}}},
      {"bias", "Bias", {{"drtu/CHIP_CALIB_PARAMS/bias", 0.25}}},
      {"scale_factor", "Scale Factor", {{"drtu/CHIP_CALIB_PARAMS/scale_factor", 14000.5}}},
      {"alpha_factor", "Alpha Factor", {{"drtu/CHIP_CALIB_PARAMS/alpha_factor", 1.5}}},
      {"temperature",
       "Temperature",
       {{"drtu/CHIP_CALIB_PARAMS/temp_coeff", 0.001}, {"drtu/CHIP_CALIB_PARAMS/temp_sensor", 2}}},
      {"pressure", "Pressure", {{"drtu/CHIP_CALIB_PARAMS/pressure_coeff", 0.01}}},
      {"nl",
       "Nonlinearity",
       {{"drtu/CHIP_CALIB_PARAMS/freq1_mean", 1000.5},
        {"drtu/CHIP_CALIB_PARAMS/freq1_k2", 1e-6},
        {"drtu/CHIP_CALIB_PARAMS/freq2_mean", 2000.5},
        {"drtu/CHIP_CALIB_PARAMS/freq2_k2", -1e-6}}},
      {"phase",
       "Drive Phase",
       {{"drtu/DRTU_PID_PARAMS/target_angle1", 70},
        {"drtu/DRTU_PID_PARAMS/target_angle2", 60},
        {"drtu/DRTU_IO_PARAMS/dac1_gain", 1.0},
        {"drtu/DRTU_IO_PARAMS/dac2_gain", 0.5}}},
      {"gimbal",
       "Gimbal Range",
       {{"tilt/TILT_RANGE_PARAMS/range_min_x", -30},
        {"tilt/TILT_RANGE_PARAMS/range_max_x", 30},
        {"tilt/TILT_RANGE_PARAMS/range_min_y", -20},
        {"tilt/TILT_RANGE_PARAMS/range_max_y", 20}}},
  };
  // An instrument that keeps its chip calibration in the tilt service refuses the write: the
  // answer names the parameter as the operator knows it, and nothing is logged.
  ASSERT_TRUE(
      user_params::apply_parameters(user_params::Parts::of(*state_), json{{"drtu/CHIP_CALIB_PARAMS/bias", 0.5}}));
  // The bias has to be known as 0.5 first, or the reset would be refused as already at its default
  // and the refusal meant here would not be reached.
  ASSERT_TRUE(poll_->try_pass());
  state_->chip_calibration_from_tilt.store(true);
  const auto refused = post("/reset_calibration", R"({"calibration": "bias"})");
  // Cleared at once, because the loop below writes the same chip parameters and they would all be
  // refused.
  state_->chip_calibration_from_tilt.store(false);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "Bias cannot be changed: this instrument keeps its chip calibration in the tilt service");
  EXPECT_TRUE(entries().empty());

  // A calibration added to the definitions without a row here fails at this point instead of going
  // untested.
  ASSERT_EQ(cases.size(), cl::definitions().size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calibration);
    const cl::CalibrationDef* def = cl::find_definition(c.calibration);
    ASSERT_NE(def, nullptr);
    auto moved = user_params::apply_parameters(user_params::Parts::of(*state_), c.moved);
    ASSERT_TRUE(moved && moved->complete()) << (moved ? incomplete_text(*moved) : moved.error());
    // Fewer changes mean that a value in the row equals the one in place. For bias the 0.25 is
    // compared with the 0.5 left from above, so it still counts as a change.
    ASSERT_EQ(moved->changes.size(), def->parameters.size()) << "every parameter moved off its default";
    // The reset compares with the last values read, so they must be the moved ones by now.
    ASSERT_TRUE(poll_->try_pass());
    const auto before = entries().size();

    auto r = post("/reset_calibration", json{{"calibration", c.calibration}, {"operator", "ann"}}.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    if (r.status != 200u) continue;  // the next kinds still say whether theirs works
    for (const auto& p : def->parameters) {
      // Read as double because a choice comes back as an integer and other rows as floating point.
      // Each row_value() also runs a pass, so the second reset below sees the defaults in place.
      EXPECT_NEAR(row_value(std::string(p.path)).get<double>(), p.default_value, 1e-9) << p.path;
    }
    // Exactly one entry more: the moves made through apply_parameters log nothing by themselves,
    // only the reset does.
    const auto es = entries();
    ASSERT_EQ(es.size(), before + 1);
    const auto& e = es.back();
    EXPECT_TRUE(e.reset);
    EXPECT_EQ(e.source, "reset");
    EXPECT_EQ(e.operator_name, "ann");
    EXPECT_EQ(e.description, "Reset " + c.label);
    EXPECT_EQ(e.changes.size(), def->parameters.size());
    EXPECT_NE(std::find(e.calibrations.begin(), e.calibrations.end(), c.calibration), e.calibrations.end());
    // Now at its defaults.
    r = post("/reset_calibration", json{{"calibration", c.calibration}}.dump());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "The " + c.label + " calibration is already at its default values");
  }
}

TEST_F(CalibrationLogTest, ExportThenImportIntoAnEmptyLogGivesTheSameLog) {
  record_bias(0.0, 0.5, "first");
  record_bias(0.5, 0.75, "second");
  {
    // The host name goes into the name of the download and, inside the document, tells an
    // importing instrument where the entries came from. The lock is released before the request.
    auto live = state_->live_data.lock_p();
    live->hostname.set("field-unit-3");
  }
  auto r = get("/calibration_log/download");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.header("Content-Disposition").value_or(""),
            "attachment; filename=\"olvex_calibration_log_1042_field-unit-3.json\"");
  // The format and version stand at the head of the document, which is indented for reading.
  EXPECT_TRUE(r.body.starts_with("{\n  \"format\": \"kvr-calibration-log\",\n  \"version\": 1,\n  \"exported_at\": "))
      << r.body.substr(0, 200);
  const std::string document = r.body;

  // This instrument has them all already.
  r = post("/import_calibration_log", document);
  ASSERT_EQ(r.status, 200u) << r.body;
  // Entries that are already in the log are recognised and counted instead of being added twice.
  EXPECT_EQ(r.body, R"({"added":0,"already_present":2,"offered":2})");

  const auto before = entries();
  *state_->calibration_log.lock_p() = CalibrationLog{};
  // The log in memory was just replaced by an empty one; its files have to go as well, or the
  // count of files below would not tell what the import wrote.
  fs::remove_all(root_.config("ui/calibration_log"));
  r = post("/import_calibration_log", document);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"added":2,"already_present":0,"offered":2})");
  auto after = entries();
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    // The origin is the one difference an import makes. It is checked and then cleared on the
    // copy, so that the comparison covers all the rest, ids and times included.
    EXPECT_EQ(after[i].imported_from, "field-unit-3");
    after[i].imported_from.clear();
    EXPECT_EQ(after[i], before[i]);
  }
  EXPECT_EQ(files(), 2u);
  EXPECT_EQ(state_->live_data.lock_p()->calibration_log_state->entry_count, 2u);
  // And it survives a restart of the process.
  EXPECT_EQ(CalibrationLog::load().entries, entries());
}

TEST_F(CalibrationLogTest, HostileImportsAreRefusedWholeAndChangeNothing) {
  record_bias(0.0, 0.5);
  // A valid entry that the cases below combine or spoil. Its list of calibrations is empty on
  // purpose: the import has to work it out from the changes.
  const std::string good_entry =
      R"({"id": 5, "timestamp": 10, "operator": "x", "source": "manual", "description": "d", "calibrations": [],
          "changes": [{"path": "drtu/CHIP_CALIB_PARAMS/bias", "label": "Bias", "unit": "", "old_value": 0, "new_value": 1}]})";
  const auto doc = [](const std::string& entries,
                      const std::string& head = R"("format": "kvr-calibration-log", "version": 1)") {
    return "{" + head + ", \"entries\": [" + entries + "]}";
  };
  // One more than a log can hold (the end-to-end test sends 100,000 to the real server).
  std::string many;
  // Counting from 0 up to and including the limit of 2000 makes 2001 entries, the smallest number
  // that is refused.
  for (std::size_t i = 0; i <= cl::kMaxImportEntries; ++i) {
    if (i) many += ",";
    many += R"({"id":0,"timestamp":0,"operator":"","source":"","description":"","changes":[],"calibrations":[]})";
  }
  std::string huge_snapshot = good_entry;
  // Inserted just after the opening brace. The 300000 characters and their two quotes make the
  // 300002 bytes named in the answer.
  huge_snapshot.insert(1, "\"snapshot\": \"" + std::string(300000, 'x') + "\", ");
  std::string foreign = good_entry;
  // The 27 is the length of the bias path. Only the path changes, so the entry stays well formed
  // and is refused for its parameter alone.
  foreign.replace(foreign.find("drtu/CHIP_CALIB_PARAMS/bias"), 27, "drtu/DRTU_LOG_PARAMS/log_samples");
  struct Case {
    std::string what;
    std::string body;
    unsigned status;
    std::string answer;  // empty: not checked
  };
  // Broken JSON and a log that cannot be accepted give 400, while JSON of the wrong shape gives
  // 422. The faulty entries come second, after a good one, to show that the whole document is
  // judged before anything is stored; the answers count entries from 1.
  const std::vector<Case> cases = {
      {"broken JSON", doc(good_entry).substr(0, 40), 400, ""},
      {"not a log", doc(good_entry, R"("format": "KVR-calibration-log", "version": 1)"), 400,
       "That is not a calibration log file: it says it is a \"KVR-calibration-log\""},
      {"empty format", doc(good_entry, R"("format": "", "version": 1)"), 400,
       "That is not a calibration log file: it says it is a \"\""},
      {"newer version", doc(good_entry, R"("format": "kvr-calibration-log", "version": 2)"), 400,
       "That log was written in format version 2, and this device reads up to 1"},
      {"too many entries", doc(many), 400,
       "That log holds 2001 entries, more than the 2000 a calibration log can hold"},
      {"oversized snapshot, after a good entry", doc(good_entry + "," + huge_snapshot), 400,
       "Entry 2 of that log holds 300002 bytes of calibration data, more than the 262144 an entry can keep"},
      {"a parameter that is no calibration", doc(good_entry + "," + foreign), 400,
       "Entry 2 of that log changes drtu/DRTU_LOG_PARAMS/log_samples, which is not a calibration parameter"},
      {"an unreadable entry", doc(good_entry + R"(,{"id": -1})"), 422, ""},
      {"entries missing", R"({"format": "kvr-calibration-log", "version": 1})", 422, ""},
  };
  const auto before = entries();
  const auto files_before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = post("/import_calibration_log", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    // Memory and disk are both compared, since an import that stopped half way could leave a trace
    // in either of them.
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(files(), files_before);
  }
  // Version 0 is read; what it brings is counted, the calibrations taken from its changes.
  auto r = post("/import_calibration_log",
                doc(good_entry + "," + good_entry,
                    R"("format": "kvr-calibration-log", "version": 0, "device": {"core_id": "0042", "chip_id": ""})"));
  ASSERT_EQ(r.status, 200u) << r.body;
  // The document holds the same entry twice: the first is added, and the second is then found to
  // be present already.
  EXPECT_EQ(r.body, R"({"added":1,"already_present":1,"offered":2})");
  const auto es = entries();
  ASSERT_EQ(es.size(), 2u);
  // The document names no host, so the core id stands in as the origin.
  EXPECT_EQ(es[0].imported_from, "0042");
  EXPECT_EQ(es[0].calibrations, std::vector<std::string>{"bias"});
  // The id 5 of the document is not kept: the log already has entry 1, so the new one becomes 2.
  // It still comes first, because its time of 10 seconds lies before that of the recorded entry.
  EXPECT_EQ(es[0].id, 2u);
}

TEST(CalibrationLogNames, SafeNamesAndDownloadNames) {
  // The blanks at the ends go, and each other character that is not allowed becomes an underscore:
  // one for the blank and one for the #, hence two in a row before the 2.
  EXPECT_EQ(cl::safe_name("  Gravi Meter #2 "), "Gravi_Meter__2");
  // Each accented letter is replaced like any other such character, and the underscores left at
  // the ends are removed, so only the t remains. In the same way a name of nothing but # comes out
  // empty.
  EXPECT_EQ(cl::safe_name("\u00e9t\u00e9"), "t");
  EXPECT_EQ(cl::safe_name("###"), "");
  EXPECT_EQ(cl::safe_name(""), "");
  // A part that is empty, or of which nothing remains as with " # ", is left out together with its
  // underscore, so the name has no gap and no trailing underscore.
  EXPECT_EQ(cl::download_name("0042", "field-unit-3"), "olvex_calibration_log_0042_field-unit-3.json");
  EXPECT_EQ(cl::download_name("", "field-unit-3"), "olvex_calibration_log_field-unit-3.json");
  EXPECT_EQ(cl::download_name("0042", " # "), "olvex_calibration_log_0042.json");
  EXPECT_EQ(cl::download_name("", ""), "olvex_calibration_log.json");
}

}  // namespace
}  // namespace panelhost
