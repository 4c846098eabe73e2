// The parameter poll against the stand-in instrument: the user-parameter table it builds
// (compared with a golden copy), the maps it stores, the logger's state, the older chip
// calibration layout, and what it does while services fail.
#include "panelhost/user_params/param_poll.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panelhost/live_state/state_dict.hpp"
#include "panelhost/user_params/table.hpp"
#include "sim_support.hpp"

namespace panelhost {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using serdesbuf::SerdesValue;
using user_params::ParamPoll;
using user_params::ParamPollEnvironment;

// The live value "user_parameters" exactly as a browser receives it.
json live_user_parameters(const UIState& state) {
  // A sent count of 0 stands for a browser that has received nothing yet. Should the value be left
  // out of the answer, at() throws and the test fails.
  SentCounts sent{{"user_parameters", 0}};
  auto dict = get_new_state_dict(sent, state);
  return json::parse(dict.values.at("user_parameters"));
}

std::string golden_path() { return std::string(PANELHOST_TEST_DATA) + "/user_parameters.json"; }

class ParamPollTest : public testing::SimStateFixture {
 protected:
  // The other modules record their calls in order; sleeps are recorded, not slept.
  ParamPollEnvironment env() {
    // The callbacks capture the fixture, so a poll built from this environment must not outlive
    // the test.
    ParamPollEnvironment e;
    auto note = [this](const char* what) { return [this, what] { calls_.push_back(what); }; };
    e.refresh_gnss_settings = note("gnss");
    e.publish_project_defaults = note("defaults");
    e.publish_calibration_log = note("calibration log");
    e.publish_export_configs = note("export configs");
    // Unlike the other callbacks, this one also announces a state change, so the poll is exercised
    // with a callback that calls back into the state.
    e.check_update_status = [this] {
      calls_.push_back("update status");
      state_->notify_state_changed();
    };
    // The poll shares the fixture's clock, which is how sleeps() can report the waits it asked
    // for.
    e.clock = clock_;
    return e;
  }

  std::vector<std::string> calls_;
  // Converted to milliseconds so that the result compares directly with literals such as 2s.
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::vector<std::chrono::milliseconds> out;
    for (auto d : clock_->sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return out;
  }
  std::shared_ptr<kvr_interface::VirtualClock> clock_ = std::make_shared<kvr_interface::VirtualClock>();
};

TEST_F(ParamPollTest, BuildsTheFiftyTwoRowsFromTheServicesListings) {
  ParamPoll poll(user_params::Parts::of(*state_), env());
  ASSERT_TRUE(poll.try_pass());

  const json live = live_user_parameters(*state_);
  ASSERT_EQ(live.at("parameters").size(), 52u);
  // With UPDATE_GOLDEN set the file is rewritten before it is read, so the comparison below then
  // matches what was just written. Look through the changed file after such a run.
  if (std::getenv("UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path()) << live.dump(2) << "\n";
  std::ifstream in(golden_path());
  ASSERT_TRUE(in) << golden_path();
  const json golden = json::parse(in);
  // Rows are compared one by one first so that a failure names its key. The whole comparison
  // afterwards catches extra rows and anything outside "parameters".
  for (const auto& [key, row] : golden.at("parameters").items()) {
    ASSERT_TRUE(live.at("parameters").contains(key)) << key;
    EXPECT_EQ(live.at("parameters").at(key), row) << key;
  }
  EXPECT_EQ(live, golden);

  // The other passes' work, in the order the readers rely on.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"gnss", "defaults", "calibration log", "export configs", "update status"}));
  EXPECT_TRUE(state_->drtu_parameters.lock_p()->contains("CHIP_CALIB_PARAMS"));
  EXPECT_TRUE(state_->tilt_parameters.lock_p()->contains("MOTOR_X_PARAMS"));
  EXPECT_TRUE(state_->logger_parameters.lock_p()->contains("DB_PARAMS"));
  EXPECT_TRUE(state_->power_board_parameters.lock_p()->contains("POWER_BOARD_VERSION"));
  // False because the chip calibration came from the drtu itself; the older layout tested further
  // down sets it.
  EXPECT_FALSE(state_->chip_calibration_from_tilt.load());
  EXPECT_EQ(commands("pwr"), std::vector<std::string>{"get_parameters"});
  // The logger is asked twice per pass: for its parameters, then whether it is writing.
  EXPECT_EQ(commands("logger"), (std::vector<std::string>{"get_parameters", "is_writing"}));
}

TEST_F(ParamPollTest, EveryPassRaisesTheCountsAndShowsTheLoggersState) {
  ParamPoll poll(user_params::Parts::of(*state_), env());
  std::uint64_t params_count = 0, status_count = 0;
  {
    // The inner block releases the lock before the passes run, since they update live_data
    // themselves.
    auto live = state_->live_data.lock_p();
    params_count = live->user_parameters.count();
    status_count = live->log_status.count();
  }
  ASSERT_TRUE(poll.try_pass());
  ASSERT_TRUE(poll.try_pass());
  auto live = state_->live_data.lock_p();
  // Each pass raises this count exactly once, even though the second finds the same parameters.
  // The log status count is only bounded from below, at two or more per pass.
  EXPECT_EQ(live->user_parameters.count(), params_count + 2);
  EXPECT_GE(live->log_status.count(), status_count + 4);
  // The shown state is the opposite of the logger's "writing": a logger that writes is not paused.
  EXPECT_EQ(live->log_status->logger_paused, !sim_->logger().status().at("writing").get<bool>());
  EXPECT_FALSE(live->log_status->logger_readonly);
}

TEST_F(ParamPollTest, TiltDownRetriesButStillShowsTheLogger) {
  ParamPoll poll(user_params::Parts::of(*state_), env());
  // The first pass succeeds and fills everything, so the checks after the failing one can tell
  // "left alone" from "never filled".
  ASSERT_TRUE(poll.try_pass());
  const auto before = state_->live_data.lock_p()->user_parameters.count();
  // No count is given, so the fault is still in force for the pass below; the retry test limits
  // its fault to two replies.
  fault({{"service", "tilt"}, {"command", "get_parameters"}, {"mode", "error"}, {"text", "tilt is down"}});
  // The project turns read-only while the tilt service is down.
  ASSERT_TRUE(sim_->logger().start("2024_01_01_grav_ro.wdb", true));
  // Drops the first pass's calls, so the list shows only what the failing pass did.
  calls_.clear();
  EXPECT_FALSE(poll.try_pass());
  // Nothing of the table was touched and nothing published ...
  EXPECT_EQ(state_->live_data.lock_p()->user_parameters.count(), before);
  EXPECT_TRUE(calls_.empty());
  // The tilt service is asked before the drtu, and its failure keeps the pass from going on to the
  // drtu.
  EXPECT_EQ(commands("drtu").size(), 1u);  // only the first pass asked the drtu
  // ... but the logger's read-only state reached the live value.
  EXPECT_TRUE(state_->live_data.lock_p()->log_status->logger_readonly);
  EXPECT_TRUE(state_->logger_parameters.lock_p()->contains("DB_PARAMS"));
}

TEST_F(ParamPollTest, PassRetriesEveryTwoSecondsUntilTiltAndDrtuAnswer) {
  // Two failing replies mean attempts one and two fail and the third succeeds, which leaves two
  // waits and none after the success.
  fault({{"service", "drtu"}, {"command", "get_parameters"}, {"mode", "error"}, {"count", 2u}});
  ParamPoll poll(user_params::Parts::of(*state_), env());
  // pass() repeats the attempt until it succeeds, so a fault without a count would keep it here
  // for good.
  poll.pass();
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{2s, 2s}));
  EXPECT_EQ(live_user_parameters(*state_).at("parameters").size(), 52u);
}

TEST_F(ParamPollTest, LoggerAndPowerBoardFailuresLeaveTheirMapsEmpty) {
  ParamPoll poll(user_params::Parts::of(*state_), env());
  // Fills both maps first, so finding them empty later shows that a failure clears them and old
  // values are not kept.
  ASSERT_TRUE(poll.try_pass());
  fault({{"service", "logger"}, {"command", "get_parameters"}, {"mode", "error"}});
  fault({{"service", "logger"}, {"command", "is_writing"}, {"mode", "empty"}});
  fault({{"service", "pwr"}, {"command", "get_parameters"}, {"mode", "error"}});
  // The pass still succeeds: only the tilt service and the drtu are required, while the logger and
  // power board may be missing.
  ASSERT_TRUE(poll.try_pass());
  EXPECT_TRUE(state_->logger_parameters.lock_p()->empty());
  EXPECT_TRUE(state_->power_board_parameters.lock_p()->empty());
  const json rows = live_user_parameters(*state_).at("parameters");
  // The table keeps its full size, with fallbacks standing in for what the logger did not report.
  EXPECT_EQ(rows.size(), 52u);
  EXPECT_EQ(rows.at("logger/LOG_PARAMS/log_highrate_data").at("value"), true);  // its fallback
  auto live = state_->live_data.lock_p();
  // No usable answer about writing counts as paused, and the project is not taken for read-only.
  EXPECT_TRUE(live->log_status->logger_paused);
  EXPECT_FALSE(live->log_status->logger_readonly);
}

class LegacyParamPollTest : public ParamPollTest {
 protected:
  // GoogleTest constructs the fixture before calling SetUp, so the flag is already in place for
  // any set-up step that depends on it.
  LegacyParamPollTest() { legacy_calib_ = true; }
};

TEST_F(LegacyParamPollTest, ChipCalibrationComesFromTheTiltServiceInTheDrtusUnits) {
  ParamPoll poll(user_params::Parts::of(*state_), env());
  ASSERT_TRUE(poll.try_pass());
  EXPECT_TRUE(state_->chip_calibration_from_tilt.load());
  const json rows = live_user_parameters(*state_).at("parameters");
  // The stand-in holds 9.81 times the drtu's scale factor of 15000.
  EXPECT_DOUBLE_EQ(rows.at("drtu/CHIP_CALIB_PARAMS/scale_factor").at("value").get<double>(), 15000.0);
  // The limit is held as a 32-bit float, whose nearest value to 0.137 differs slightly from the
  // double; hence a tolerance.
  EXPECT_NEAR(rows.at("drtu/CHIP_CALIB_PARAMS/tilt_max_x").at("value").get<double>(), 0.137, 1e-6);
  auto drtu = state_->drtu_parameters.lock_p();
  ASSERT_TRUE(drtu->contains("CHIP_CALIB_PARAMS"));
  // Read as the 32-bit float it is stored as, so exact equality holds here.
  EXPECT_EQ(kvr_interface::params::get_param<float>(*drtu, "CHIP_CALIB_PARAMS", "tilt_max_y"), -0.052f);
  // The tilt service's own map is left as it came.
  auto tilt = state_->tilt_parameters.lock_p();
  // The conversion fills the drtu's map only. Here the scale factor is still 9.81 × 15000 =
  // 147150, so a later pass will not convert a value twice.
  EXPECT_DOUBLE_EQ(*kvr_interface::params::get_param<double>(*tilt, "CHIP_CALIB_PARAMS", "scale_factor"),
                   9.81 * 15000.0);
}

// ---- the table on hand-built maps ----

kvr_interface::ParamStruct group(std::vector<std::pair<std::string, SerdesValue>> members) {
  std::vector<std::pair<std::string, kvr_interface::ParamMember>> list;
  for (auto& [name, v] : members) list.emplace_back(name, kvr_interface::ParamMember("", std::move(v)));
  return kvr_interface::ParamStruct("", list, 2);
}

TEST(LegacyChipCalibration, ConvertsFromTheTiltServicesUnits) {
  user_params::ParamGroups tilt;
  // Simple inputs make each rule visible: the scale factor is divided by 9.81 (9.81 becomes 1),
  // the two coefficients are multiplied by it (1 becomes 9.81, 2 becomes 19.62), and the bias
  // passes unchanged.
  tilt.insert("CHIP_CALIB_PARAMS", group({{"scale_factor", SerdesValue::float64(9.81)},
                                          {"bias", SerdesValue::float64(2.0)},
                                          {"temp_coeff", SerdesValue::float32(1.0f)},
                                          {"drift_coeff", SerdesValue::uint8(2)}}));
  tilt.insert("TILT_CALIB_PARAMS",
              group({{"tilt_max_x", SerdesValue::float32(0.5f)}, {"tilt_max_y", SerdesValue::float32(-0.25f)}}));
  auto chip = user_params::legacy_chip_calibration(tilt);
  ASSERT_TRUE(chip) << chip.error();
  auto value = [&](const char* m) { return chip->members.find(m)->value; };
  EXPECT_EQ(value("scale_factor"), SerdesValue::float64(1.0));
  EXPECT_EQ(value("bias"), SerdesValue::float64(2.0));
  // The input was a 32-bit float and the drift coefficient an 8-bit integer; both come out as
  // 64-bit floats.
  EXPECT_EQ(value("temp_coeff"), SerdesValue::float64(9.81));
  EXPECT_EQ(value("drift_coeff"), SerdesValue::float64(19.62));
  // The tilt limits come from the other group, TILT_CALIB_PARAMS, and keep both value and 32-bit
  // type.
  EXPECT_EQ(value("tilt_max_x"), SerdesValue::float32(0.5f));
  EXPECT_EQ(value("tilt_max_y"), SerdesValue::float32(-0.25f));
}

TEST(LegacyChipCalibration, RefusesWhatCannotBeConverted) {
  // The flags say which parts are present: with_bias one member of the chip group, with_limits the
  // whole TILT_CALIB_PARAMS group.
  struct Case {
    const char* what;
    SerdesValue scale;
    bool with_bias;
    bool with_limits;
  };
  // Each case has a single defect, so the refusal can be put down to it. The text "9.81" is
  // refused too: a string is not read as a number.
  const std::vector<Case> cases = {
      {"zero scale factor", SerdesValue::float64(0.0), true, true},
      {"infinite scale factor", SerdesValue::float64(std::numeric_limits<double>::infinity()), true, true},
      {"text scale factor", SerdesValue::str("9.81"), true, true},
      {"no bias", SerdesValue::float64(9.81), false, true},
      {"no tilt limits", SerdesValue::float64(9.81), true, false},
  };
  for (const auto& c : cases) {
    user_params::ParamGroups tilt;
    std::vector<std::pair<std::string, SerdesValue>> chip = {
        {"scale_factor", c.scale}, {"temp_coeff", SerdesValue::float64(1)}, {"drift_coeff", SerdesValue::float64(1)}};
    if (c.with_bias) chip.emplace_back("bias", SerdesValue::float64(1));
    tilt.insert("CHIP_CALIB_PARAMS", group(chip));
    if (c.with_limits)
      tilt.insert("TILT_CALIB_PARAMS",
                  group({{"tilt_max_x", SerdesValue::float32(0)}, {"tilt_max_y", SerdesValue::float32(0)}}));
    // One bad or absent input refuses the whole group; no partly converted calibration comes back.
    EXPECT_FALSE(user_params::legacy_chip_calibration(tilt)) << c.what;
  }
}

TEST(UserParameterRows, MissingMembersFallBackAndSomeRowsKeepTheirLastValue) {
  kvr_interface::ParameterStore ui("");
  user_params::ParamGroups drtu, tilt, logger;
  // Three members are present but unusable in different ways: a value that is not finite, the
  // wrong float width, and text where an integer belongs. None may stop the table from being
  // built.
  drtu.insert("CHIP_CALIB_PARAMS",
              group({{"scale_factor", SerdesValue::float64(std::numeric_limits<double>::infinity())},
                     {"tilt_max_x", SerdesValue::float64(1.0)},  // not the 32-bit float it should be
                     {"temp_sensor", SerdesValue::str("1")}}));
  drtu.insert("DRTU_PID_PARAMS", group({{"target_angle1", SerdesValue::str("80")}}));
  UserParameters table;
  // The path "earlier" marks rows from a previous pass; whether it survives shows if build_rows
  // rewrote the row or left it.
  table["drtu/DRTU_PID_PARAMS/target_angle1"] = FrontendParameter{json(12.5), "earlier", "", "", "", ""};
  table["drtu/DRTU_IO_PARAMS/dac1_gain"] = FrontendParameter{json(1.0), "earlier", "", "", "", ""};
  user_params::build_rows(table, {drtu, tilt, logger}, ui);

  // JSON has no infinity, so the value shows as null instead of a fallback that could be taken for
  // a real setting.
  EXPECT_EQ(table.at("drtu/CHIP_CALIB_PARAMS/scale_factor").value, json(nullptr));
  // The stored 1.0 is not converted from the wider type; a mismatch counts as missing and gives
  // the fallback 0.
  EXPECT_EQ(table.at("drtu/CHIP_CALIB_PARAMS/tilt_max_x").value, json(0.0));
  // This member is absent from the group altogether, and its fallback is 1, not 0.
  EXPECT_EQ(table.at("drtu/CHIP_CALIB_PARAMS/alpha_factor").value, json(1.0));
  EXPECT_EQ(table.at("drtu/CHIP_CALIB_PARAMS/temp_sensor").value, json(0u));  // present, not a u32
  EXPECT_EQ(table.at("logger/LOG_PARAMS/log_highrate_data").value, json(true));
  EXPECT_EQ(table.at("tilt/MOTOR_Y_PARAMS/FRQ2").value, json(0u));
  // No display value: the rows of an earlier pass stay.
  EXPECT_EQ(table.at("drtu/DRTU_PID_PARAMS/target_angle1").path, "earlier");
  EXPECT_EQ(table.at("drtu/DRTU_IO_PARAMS/dac1_gain").path, "earlier");
  // Nothing was there before and there is no display value, so the row stays out of the table; no
  // placeholder is made.
  EXPECT_FALSE(table.contains("drtu/DRTU_PID_PARAMS/target_angle2"));
  // The ui rows read the store (an empty one here: their fallbacks).
  EXPECT_EQ(table.at("ui/CALIB_PARAMS/pressure_temp_timeout").value, json(1800.0));
  // The four scaled rows are not written; two were there before.
  EXPECT_EQ(table.size(), 52u - 4u + 2u);

  // A drtu map without the chip group. Here temp_sensor gets no row at all, unlike above, where
  // the member was present with the wrong type and showed 0.
  user_params::ParamGroups no_sensor;
  UserParameters fresh;
  user_params::build_rows(fresh, {no_sensor, tilt, logger}, ui);
  EXPECT_FALSE(fresh.contains("drtu/CHIP_CALIB_PARAMS/temp_sensor"));
  // 52 rows less the four scaled ones and less temp_sensor: 52 - 4 - 1 = 47. Nothing is carried
  // over, as this table started empty.
  EXPECT_EQ(fresh.size(), 47u);
}

TEST(UserParameterRows, TypeTextsParse) {
  using K = user_params::Constraint::Kind;
  // Walks the real table, so a new row with a malformed type text or swapped limits fails here
  // under its own key.
  for (const auto& row : user_params::row_table()) {
    auto c = user_params::parse_param_type(row.param_type);
    ASSERT_TRUE(c) << row.key();
    if (c->kind == K::Range) {
      EXPECT_LE(c->min, c->max) << row.key();
    }
  }
  // The limits are given in exponent form. They must parse as numbers, and the lower one must also
  // be kept exactly as written.
  auto k2 = user_params::parse_param_type("f|-100e-6|100e-6|");
  ASSERT_TRUE(k2);
  EXPECT_DOUBLE_EQ(k2->max, 100e-6);
  EXPECT_EQ(k2->min_text, "-100e-6");
  auto e = user_params::parse_param_type(user_params::find_row("drtu/CHIP_CALIB_PARAMS/temp_sensor")->param_type);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, K::Choice);
  EXPECT_EQ(e->choices, 4u);
  // Extra path segments after a complete key are ignored, so both lookups return the same row
  // pointer.
  EXPECT_EQ(user_params::find_row("drtu/DRTU_PID_PARAMS/target_angle1/extra"),
            user_params::find_row("drtu/DRTU_PID_PARAMS/target_angle1"));
  // A group without a member name is not a row, and the lookup says so with a null pointer that
  // callers must check.
  EXPECT_EQ(user_params::find_row("drtu/DRTU_PID_PARAMS"), nullptr);
  EXPECT_EQ(user_params::row_table().size(), 52u);
}

}  // namespace
}  // namespace panelhost
