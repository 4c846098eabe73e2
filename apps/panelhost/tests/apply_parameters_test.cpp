// The parameter write path against the stand-in instrument: each kind of owner, keys it
// passes over, the checks that refuse a request before anything is applied, a service
// that fails half-way, and the route's answers.
#include "panelhost/user_params/apply.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "panelhost/user_params/param_poll.hpp"
#include "panelhost/user_params/parts.hpp"
#include "sim_support.hpp"
#include "test_http.hpp"

namespace panelhost {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using serdesbuf::SerdesValue;
using user_params::apply_parameters;

class ApplyParametersTest : public testing::SimStateFixture {
 protected:
  void SetUp() override {
    SimStateFixture::SetUp();
    poll_ = std::make_unique<user_params::ParamPoll>(user_params::Parts::of(*state_),
                                                     testing::quiet_param_poll_environment());
    // The first pass fills the parameter rows that row_value() reads. Later passes are made by the
    // tests themselves when they want to see what the services hold.
    ASSERT_TRUE(poll_->try_pass());
    // The pass itself talks to the services, so its calls are dropped here. The exact command
    // lists in the tests then hold only what apply_parameters() caused.
    sim_->faults().clear_calls();
  }

  // Gives the row as of the last poll pass, not as of the last apply: call try_pass() before
  // reading back a value that was just set.
  json row_value(const std::string& key) {
    auto live = state_->live_data.lock_p();
    return live->user_parameters->at(key).value;
  }
  // Adds up the set_parameters commands of the three services. Keys of the ui are not covered, as
  // they go to the store in state_ and not to a service, so a test has to look there separately.
  std::size_t set_calls() {
    std::size_t n = 0;
    for (const char* s : {"tilt", "drtu", "logger"}) {
      for (const auto& c : commands(s)) n += c == "set_parameters" ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<user_params::ParamPoll> poll_;
};

TEST_F(ApplyParametersTest, EachOwnerTakesItsKeysAndOnlyTheDrtuSaves) {
  // A JSON object keeps its keys sorted, so the order written here does not matter. The keys are
  // taken as drtu, logger, tilt, ui, and the indexes into report->changes below follow that order.
  const json params = {{"tilt/MOTOR_X_PARAMS/FREQ", 90000},
                       {"drtu/DRTU_PID_PARAMS/target_angle1", 45.0},
                       {"logger/LOG_PARAMS/log_highrate_data", false},
                       {"ui/QA_PARAMS/fan_rpm_error_limit", 1500}};
  auto report = apply_parameters(user_params::Parts::of(*state_), params);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->complete());
  EXPECT_EQ(report->applied.size(), 4u);
  // One set_parameters for each service that owns a key, but only the drtu is then told to save.
  EXPECT_EQ(commands("tilt"), std::vector<std::string>{"set_parameters"});
  EXPECT_EQ(commands("drtu"), (std::vector<std::string>{"set_parameters", "save_parameters"}));
  // The logged lines are then written out, with the logging turned back on.
  EXPECT_EQ(commands("logger"), (std::vector<std::string>{"set_parameters", "start_write"}));
  // The ui store holds the value and its file was written.
  EXPECT_EQ(state_->ui_parameters.get_param_val<float>("QA_PARAMS", "fan_rpm_error_limit").value_or(0), 1500.0f);
  std::ifstream file(root_.config("ui/ui_parameters.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(json::parse(file).at("QA_PARAMS").at("fan_rpm_error_limit"), 1500.0);
  // The wake-up is pending for the parameter poll.
  EXPECT_TRUE(wake_rx_->try_recv());

  // The change records, the drive phase in degrees.
  ASSERT_EQ(report->changes.size(), 4u);
  const auto& phase = report->changes[0];
  EXPECT_EQ(phase.key, "drtu/DRTU_PID_PARAMS/target_angle1");
  // The angle is held as a fixed-point number and turned back into degrees, hence a tolerance
  // instead of an exact comparison.
  EXPECT_NEAR(phase.old_value.get<double>(), 80.0, 1e-9);
  EXPECT_NEAR(phase.new_value.get<double>(), 45.0, 1e-9);
  EXPECT_EQ(report->changes[1].new_value, json(false));
  EXPECT_EQ(report->changes[2].new_value, json(90000u));
  // The limit was sent as the integer 1500, but the ui stores it as a float, so old and new values
  // are recorded as floating-point numbers.
  EXPECT_EQ(report->changes[3].old_value, json(1000.0));

  // The next pass shows what the services now hold.
  ASSERT_TRUE(poll_->try_pass());
  EXPECT_NEAR(row_value("drtu/DRTU_PID_PARAMS/target_angle1").get<double>(), 45.0, 1e-9);
  EXPECT_EQ(row_value("tilt/MOTOR_X_PARAMS/FREQ"), json(90000u));
  EXPECT_EQ(row_value("logger/LOG_PARAMS/log_highrate_data"), json(false));
  EXPECT_EQ(row_value("ui/QA_PARAMS/fan_rpm_error_limit"), json(1500.0));
}

TEST_F(ApplyParametersTest, AFixedPointKeyWithAnExtraSegmentTakesAndRecordsTheRawValue) {
  // Only the exact key of a fixed-point parameter is in display units; with a further
  // segment the same parameter is set, but with the value as given.
  const std::uint64_t raw_45_degrees = std::uint64_t{1} << 44;
  auto report = apply_parameters(user_params::Parts::of(*state_),
                                 json{{"drtu/DRTU_PID_PARAMS/target_angle1/raw", raw_45_degrees}});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->applied, std::vector<std::string>{"drtu/DRTU_PID_PARAMS/target_angle1/raw"});
  ASSERT_EQ(report->changes.size(), 1u);
  EXPECT_EQ(report->changes[0].key, "drtu/DRTU_PID_PARAMS/target_angle1/raw");
  EXPECT_EQ(report->changes[0].new_value, json(raw_45_degrees));
  // The old value has to be in the same raw units as the new one. Degrees would show up here as a
  // floating-point number.
  EXPECT_TRUE(report->changes[0].old_value.is_number_unsigned()) << report->changes[0].old_value;

  ASSERT_TRUE(poll_->try_pass());
  // The row under the exact key shows 45 degrees, so the longer key did set the same parameter.
  EXPECT_NEAR(row_value("drtu/DRTU_PID_PARAMS/target_angle1").get<double>(), 45.0, 1e-9);
}
TEST_F(ApplyParametersTest, KeysOfOtherServicesAndUnknownMembersArePassedOver) {
  // The first three keys end up in the ignored list: a service that takes no parameters here, a
  // key without an owner, and a group the drtu does not have. None of them makes the report
  // incomplete.
  const json params = {{"pwr/POWER_BOARD_VERSION/version", "9"},
                       {"nothing", 1},
                       {"drtu/NO_SUCH_GROUP/x", 1},
                       {"tilt/MOTOR_Y_PARAMS/FREQ", 85000}};  // the value it has
  auto report = apply_parameters(user_params::Parts::of(*state_), params);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->complete());
  EXPECT_EQ(report->ignored.size(), 3u);
  EXPECT_EQ(report->applied, std::vector<std::string>{"tilt/MOTOR_Y_PARAMS/FREQ"});
  // A parameter counts as applied once its service took it, and as changed only when old and new
  // values differ.
  EXPECT_TRUE(report->changes.empty());  // sent, but nothing changed
  EXPECT_EQ(commands("tilt"), std::vector<std::string>{"set_parameters"});
  // A drtu key was given: the drtu is asked to save although none was set.
  EXPECT_EQ(commands("drtu"), std::vector<std::string>{"save_parameters"});
  EXPECT_TRUE(commands("pwr").empty());

  auto empty = apply_parameters(user_params::Parts::of(*state_), json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->changes.empty());
  // Still the one save from the request above: an empty request has no drtu key and so asks for
  // none.
  EXPECT_EQ(commands("drtu").size(), 1u);
}

TEST_F(ApplyParametersTest, NewProjectDefaultsPassTheirOwnChecksAndAreStoredTrimmed) {
  // These defaults are texts, not numbers. The spaces are removed before the value is stored, and
  // the change record shows the trimmed text as well.
  auto r = apply_parameters(user_params::Parts::of(*state_), json{{"ui/PROJ_DEFAULT_PARAMS/read_time", " 45 "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->applied.size(), 1u);
  EXPECT_EQ(state_->ui_parameters.get_param_val<std::string>("PROJ_DEFAULT_PARAMS", "read_time").value_or(""), "45");
  ASSERT_EQ(r->changes.size(), 1u);
  EXPECT_EQ(r->changes[0].old_value, "30");
  EXPECT_EQ(r->changes[0].new_value, "45");
}

TEST_F(ApplyParametersTest, ARefusedKeyStopsTheWholeRequestBeforeAnythingIsSent) {
  struct Case {
    std::string key;
    json value;
    std::string message;
  };
  // Each message is compared in full. Numbers have to arrive as JSON numbers of the right kind:
  // "1" is refused for a gain, 1.0 for a choice although it is whole, and 1 for a true or false.
  // 1e39 is a valid double but lies above the largest float, about 3.4e38. NaN and infinity get
  // past no check, whether the key belongs to the ui or to a service.
  const std::vector<Case> cases = {
      {"drtu/CHIP_CALIB_PARAMS/scale_factor", 40000.0,
       "drtu/CHIP_CALIB_PARAMS/scale_factor must be a number from -30000.0 to 30000.0"},
      {"drtu/CHIP_CALIB_PARAMS/freq1_k2", -0.5,
       "drtu/CHIP_CALIB_PARAMS/freq1_k2 must be a number from -100e-6 to 100e-6"},
      {"drtu/DRTU_IO_PARAMS/dac1_gain", "1", "drtu/DRTU_IO_PARAMS/dac1_gain must be a number from 0 to 2.25"},
      {"drtu/PID_TEC1_PARAMS/setpoint", 1e39, "drtu/PID_TEC1_PARAMS/setpoint is too large for a 32-bit number"},
      {"ui/QA_PARAMS/boxtemp_error_limit", std::numeric_limits<double>::quiet_NaN(),
       "ui/QA_PARAMS/boxtemp_error_limit must be a finite number"},
      {"tilt/TILT_RANGE_PARAMS/range_max_x", std::numeric_limits<double>::infinity(),
       "tilt/TILT_RANGE_PARAMS/range_max_x must be a finite number"},
      {"tilt/MOTOR_X_PARAMS/FREQ", 1.5, "tilt/MOTOR_X_PARAMS/FREQ must be a whole number from 0 to 4294967295"},
      {"drtu/CHIP_CALIB_PARAMS/temp_sensor", 4, "drtu/CHIP_CALIB_PARAMS/temp_sensor must be a choice from 0 to 3"},
      {"drtu/CHIP_CALIB_PARAMS/temp_sensor", -1, "drtu/CHIP_CALIB_PARAMS/temp_sensor must be a choice from 0 to 3"},
      {"drtu/CHIP_CALIB_PARAMS/temp_sensor", 1.0, "drtu/CHIP_CALIB_PARAMS/temp_sensor must be a choice from 0 to 3"},
      // 0 is no drift start; any other time outside the range is refused.
      {"drtu/CHIP_CALIB_PARAMS/drift_start_ts", 1.0,
       "drtu/CHIP_CALIB_PARAMS/drift_start_ts must be a date from 2003-01-17 23:58:20 UTC to 2056-11-30 22:11:40 UTC"},
      // The drift start is 0 (none): a coefficient without it would correct nothing.
      {"drtu/CHIP_CALIB_PARAMS/drift_coeff", 1e-9,
       "Nothing was changed: drtu/CHIP_CALIB_PARAMS/drift_coeff would be 1e-09 m/s²/s while "
       "drtu/CHIP_CALIB_PARAMS/drift_start_ts is not set, and without a drift start no drift is corrected. Apply a "
       "drift start with the coefficient, or set the coefficient to 0."},
      {"drtu/TILT_ACCEL_PARAMS/sphere_inverted", 1, "drtu/TILT_ACCEL_PARAMS/sphere_inverted must be true or false"},
      {"ui/QA_PARAMS", 1, "ui/QA_PARAMS does not name a parameter"},
      {"drtu/CHIP_CALIB_PARAMS", 1, "drtu/CHIP_CALIB_PARAMS does not name a parameter"},
      {"ui/QA_PARAMS/no_such_limit", 1, "ui/QA_PARAMS/no_such_limit: Unknown param member: QA_PARAMS/no_such_limit"},
      {"ui/PROJ_DEFAULT_PARAMS/read_time", "0", "ui/PROJ_DEFAULT_PARAMS/read_time: read_time must be at least 1"},
      {"ui/PROJ_DEFAULT_PARAMS/latitude", 52.2, "ui/PROJ_DEFAULT_PARAMS/latitude must be a text"},
      // A time stamp's bounds are the dates they stand for.
      {"drtu/CHIP_CALIB_PARAMS/drift_start_ts", 1e10,
       "drtu/CHIP_CALIB_PARAMS/drift_start_ts must be a date from 2003-01-17 23:58:20 UTC to 2056-11-30 22:11:40 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A good key beside it, first in the map's order, is not applied either.
    const json params = {{"a_first/ignored", 1}, {"drtu/CHIP_CALIB_PARAMS/bias", 0.5}, {c.key, c.value}};
    // The keys are taken in sorted order, so for the tilt and ui cases the valid bias comes before
    // the bad key. Checking each key just before sending it would already have set the bias; all
    // checks have to be done before the first command goes out.
    auto r = apply_parameters(user_params::Parts::of(*state_), params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // Checked once after the loop, so this covers all the refused requests together: no set, no
  // save, no ui value stored and no wake-up for the poll.
  EXPECT_EQ(set_calls(), 0u);
  EXPECT_TRUE(commands("drtu").empty());
  EXPECT_EQ(state_->ui_parameters.get_param_val<float>("QA_PARAMS", "boxtemp_error_limit").value_or(0), 0.001f);
  EXPECT_FALSE(wake_rx_->try_recv());
}

TEST_F(ApplyParametersTest, AServiceThatFailsHalfWayLeavesTheEarlierKeysSavedAndReported) {
  fault({{"service", "logger"}, {"command", "set_parameters"}, {"mode", "error"}, {"text", "logger broke"}});
  // In sorted order the drtu key is applied, the logger key fails, and the tilt and ui keys are
  // left alone. That gives one entry each in applied and failures, and two in not_tried.
  const json params = {{"drtu/CHIP_CALIB_PARAMS/bias", 0.5},
                       {"logger/LOG_PARAMS/log_highrate_data", false},
                       {"tilt/MOTOR_X_PARAMS/FREQ", 90000},
                       {"ui/QA_PARAMS/fan_rpm_error_limit", 1200}};
  auto report = apply_parameters(user_params::Parts::of(*state_), params);
  // A failure while applying is not an error result, because part of the request has taken effect.
  // An error means that nothing was applied; otherwise the caller has to look at complete().
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->complete());
  EXPECT_EQ(report->applied, std::vector<std::string>{"drtu/CHIP_CALIB_PARAMS/bias"});
  ASSERT_EQ(report->failures.size(), 1u);
  EXPECT_EQ(report->failures[0].key, "logger/LOG_PARAMS/log_highrate_data");
  EXPECT_EQ(report->failures[0].message, "logger/LOG_PARAMS/log_highrate_data: Command failed: logger broke");
  EXPECT_EQ(report->not_tried,
            (std::vector<std::string>{"tilt/MOTOR_X_PARAMS/FREQ", "ui/QA_PARAMS/fan_rpm_error_limit"}));
  ASSERT_EQ(report->changes.size(), 1u);
  EXPECT_EQ(report->changes[0].new_value, json(0.5));
  // What reached the drtu is saved there.
  EXPECT_EQ(commands("drtu"), (std::vector<std::string>{"set_parameters", "save_parameters"}));
  EXPECT_TRUE(commands("tilt").empty());
  // The poll is woken after a partial success too, since the bias did change and the rows are out
  // of date.
  EXPECT_TRUE(wake_rx_->try_recv());

  // A failed save is reported as well.
  fault({{"service", "drtu"}, {"command", "save_parameters"}, {"mode", "error"}, {"text", "card full"}});
  auto unsaved = apply_parameters(user_params::Parts::of(*state_), json{{"drtu/CHIP_CALIB_PARAMS/bias", 0.25}});
  ASSERT_TRUE(unsaved);
  // The drtu took the value before the save failed, so the key stays in applied and the save
  // appears only among the failures.
  EXPECT_EQ(unsaved->applied.size(), 1u);
  ASSERT_EQ(unsaved->failures.size(), 1u);
  // The key is empty because the save concerns the drtu's parameters as a whole and not one of
  // them.
  EXPECT_EQ(unsaved->failures[0].key, "");
  EXPECT_EQ(unsaved->failures[0].message, "The drtu did not save its parameters: Command failed: card full");
}

class LegacyApplyTest : public ApplyParametersTest {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp(), so the flag is already in place
  // when the base class sets up the instrument.
  LegacyApplyTest() { legacy_calib_ = true; }
};

TEST_F(LegacyApplyTest, TheChipCalibrationHeldByTheTiltServiceIsReadOnly) {
  auto r = apply_parameters(user_params::Parts::of(*state_), json{{"drtu/CHIP_CALIB_PARAMS/bias", 0.5}});
  // The key is refused as a whole request, before any command, so the drtu is not even asked to
  // save. The restriction is on this one group, as the second request shows.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "drtu/CHIP_CALIB_PARAMS/bias cannot be changed: this instrument keeps its chip calibration in the tilt "
            "service");
  EXPECT_TRUE(commands("drtu").empty());
  // The drtu's other groups are written as usual.
  auto ok = apply_parameters(user_params::Parts::of(*state_), json{{"drtu/DRTU_IO_PARAMS/dac2_gain", 1.0}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->applied.size(), 1u);
}

TEST(TryCoerceIntoSerdes, TheStoredTypeDecides) {
  // An empty expected value means the JSON value is refused for the stored type.
  struct Case {
    SerdesValue stored;
    json value;
    std::optional<SerdesValue> expected;
  };
  // Integers have to fit and must not be written as a fraction: 255 fits a uint8, 256 and 1.0 do
  // not pass. 18446744073709551615 is 2^64 - 1 and has to arrive without a detour through a
  // double, which would round it. Floats accept integers (3 becomes 3.0f) and narrow doubles (0.1
  // becomes 0.1f), but take no texts. For an unknown stored type the result is unknown again,
  // whereas a list is refused even for an empty array.
  const std::vector<Case> cases = {
      {SerdesValue::uint8(0), 255, SerdesValue::uint8(255)},
      {SerdesValue::uint8(0), 256, std::nullopt},
      {SerdesValue::uint8(0), 1.0, std::nullopt},
      {SerdesValue::uint16(0), -1, std::nullopt},
      {SerdesValue::int16(0), -32768, SerdesValue::int16(-32768)},
      {SerdesValue::uint64(0), 18446744073709551615ull, SerdesValue::uint64(18446744073709551615ull)},
      {SerdesValue::float32(0), 0.1, SerdesValue::float32(0.1f)},
      {SerdesValue::float32(0), 3, SerdesValue::float32(3.0f)},
      {SerdesValue::float32(0), "0.1", std::nullopt},
      {SerdesValue::float64(0), 1e300, SerdesValue::float64(1e300)},
      {SerdesValue::boolean(false), true, SerdesValue::boolean(true)},
      {SerdesValue::boolean(false), 1, std::nullopt},
      {SerdesValue::str(""), "text", SerdesValue::str("text")},
      {SerdesValue::unknown(), json::array(), SerdesValue::unknown()},
      {SerdesValue::list({}), json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = user_params::try_coerce_into_serdes(c.stored, c.value);
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.stored.debug_string() << " " << c.value.dump();
    // The check above only records a mismatch and goes on, so both sides are tested before they
    // are dereferenced.
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected) << c.stored.debug_string() << " " << c.value.dump();
    }
  }
}

TEST(RecordChange, OnlyChangesAreRecordedAndFixedPointValuesInDisplayUnits) {
  std::vector<user_params::AppliedChange> changes;
  // Equal values leave no record, so the three calls here give two changes and index 0 is the
  // gain.
  user_params::record_change(changes, "tilt/A/b", SerdesValue::uint32(5), SerdesValue::uint32(5));
  user_params::record_change(changes, "drtu/DRTU_IO_PARAMS/dac1_gain", SerdesValue::uint16(16384),
                             SerdesValue::uint16(8192));
  user_params::record_change(changes, "ui/QA_PARAMS/x", SerdesValue::float32(1.0f), SerdesValue::float32(0.1f));
  ASSERT_EQ(changes.size(), 2u);
  // A count of the gain is worth 2.25 / 32768, so 16384 gives 1.125 and 8192 gives 0.5625. Both
  // are exact in binary and can be compared without a tolerance.
  EXPECT_EQ(changes[0].old_value, json(1.125));
  EXPECT_EQ(changes[0].new_value, json(0.5625));
  // The float is widened as it is, to about 0.10000000149, and is not rounded back to 0.1.
  EXPECT_EQ(changes[1].new_value, json(static_cast<double>(0.1f)));
}

// ---- the route ----

class SetParametersRouteTest : public ApplyParametersTest {
 protected:
  void SetUp() override {
    ApplyParametersTest::SetUp();
    // The server comes after the base SetUp(), because its route is built from state_. The second
    // argument is the hook that is handed the changes of a request, and here it writes them to the
    // calibration log. Its parts are made once and kept inside the lambda.
    server_ = testing::serve_api(
        state_,
        {user_params::set_parameters(
            user_params::Parts::of(*state_),
            [parts = user_params::calibration_log_parts(*state_)](const auto& changes, const auto& record) {
              calibration_log::record_manual_change(parts, changes, record);
            })},
        &port_);
  }
  void TearDown() override {
    // The server goes first: its handlers work on parts of state_, which the base class takes down
    // afterwards.
    server_.reset();
    ApplyParametersTest::TearDown();
  }
  // Sends a real HTTP request to the test server and waits for the reply. A test that has to act
  // while the request is still running must call this from another thread.
  test_http::Reply post(const std::string& body) {
    return test_http::request(port_, "POST", "/api/set_parameters", {{"Content-Type", "application/json"}}, body);
  }

  std::unique_ptr<webserver::Server> server_;
  // Filled in through the pointer given to serve_api(), so it is usable only after SetUp().
  std::uint16_t port_ = 0;
};

TEST_F(SetParametersRouteTest, AnswersByWhatHappened) {
  struct Case {
    std::string what;
    std::string body;
    unsigned status;
    std::string answer;  // the whole body, or its beginning when it ends in "..."
  };
  // The parameters may come inside a "parameters" object or as the bare body. With a numeric
  // operator the first form does not apply: the body is read as a bare object whose keys
  // "parameters" and "operator" name nothing, which gives 200 and sets nothing. 1e400 is beyond
  // the range of a double (about 1.8e308), so it already fails while the JSON is parsed.
  const std::vector<Case> cases = {
      {"request", R"({"parameters": {"tilt/MOTOR_X_PARAMS/FRQ2": 96000}, "operator": "ann", "snapshot": null})", 200,
       ""},
      {"bare object", R"({"tilt/MOTOR_X_PARAMS/FRQ2": 97000})", 200, ""},
      {"operator is a number: a bare object of two unknown keys",
       R"({"parameters": {"tilt/MOTOR_X_PARAMS/FRQ2": 1}, "operator": 5})", 200, ""},
      {"empty", "{}", 200, ""},
      {"not JSON", "parameters", 400, "The body is not a JSON object of parameters: ..."},
      {"too large to read", R"({"parameters": {"ui/QA_PARAMS/hf_stddev_warn_limit": 1e400}})", 400,
       "The body is not a JSON object of parameters: number out of range..."},
      {"out of bounds", R"({"parameters": {"ui/QA_PARAMS/hf_stddev_warn_limit": 2}})", 400,
       "ui/QA_PARAMS/hf_stddev_warn_limit must be a number from 0 to 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Cuts off the three dots and compares only the beginning, since the rest of such a message is
    // the JSON parser's own wording.
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  ASSERT_TRUE(poll_->try_pass());
  // 97000 comes from the bare object, the last request that set FRQ2. Had the case with the
  // numeric operator been applied, the row would show 1.
  EXPECT_EQ(row_value("tilt/MOTOR_X_PARAMS/FRQ2"), json(97000u));
}

TEST_F(SetParametersRouteTest, AHalfDoneRequestNamesWhatWasAppliedAndWhatFailed) {
  fault({{"service", "tilt"}, {"command", "set_parameters"}, {"mode", "error"}, {"text", "motor fault"}});
  // The sorted order is drtu, tilt, ui, so the fault falls in the middle and the answer has
  // something to name under each of its three headings.
  auto r = post(R"({"parameters": {"drtu/CHIP_CALIB_PARAMS/bias": 0.5, "tilt/MOTOR_X_PARAMS/FREQ": 1,
                   "ui/CALIB_PARAMS/tilt_station_time": 40}})");
  // A request that took effect in part is a 500, while one refused by the checks is a 400 and
  // changed nothing.
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body,
            "Not every parameter was applied. Applied: drtu/CHIP_CALIB_PARAMS/bias. Failed: "
            "tilt/MOTOR_X_PARAMS/FREQ: Command failed: motor fault. Not tried: ui/CALIB_PARAMS/tilt_station_time.");
  EXPECT_EQ(commands("drtu"), (std::vector<std::string>{"set_parameters", "save_parameters"}));
}

// A change logged while Ridge was open, whose project was closed while the instrument took it
// (before the wait for its line to reach the card began). When the push could not deliver the
// line before the close, it is kept on the card for Ridge: the answer says so, and no write is
// asked of the logger that records the temporary database now. When it had delivered it (Ridge
// holds it, nothing is kept for Ridge), the change is answered as stored.
TEST_F(SetParametersRouteTest, AChangeWhoseProjectClosedWhileTheInstrumentTookItIsAnsweredByWhereItsLineIs) {
  struct Case {
    const char* what;
    // Decides whether the ledger starts with a line for Ridge. This is the only difference between
    // the two cases; the request and the order of events are the same.
    bool kept_for_ridge;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"kept on the card for Ridge", true, 202,
       "Not stored in Ridge.wdb yet: that project was closed before the logger took the record. panelhost keeps it "
       "on the card and stores it into Ridge.wdb when that project is open again"},
      {"delivered into Ridge before its close", false, 200, ""},
  };
  // A reference to the delivery object that the route's code also uses, so what is set here
  // reaches the handler and has to be undone at the end of the test.
  auto& delivery = push_delivery();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh ledger for each case, so that the line kept in the first one is not found in the
    // second.
    auto ledger = std::make_shared<RecordLedger>();
    if (c.kept_for_ridge) {
      (void)ledger->append({NewRecord{0, "/mnt/sdcard/Ridge.wdb", "the change's line", true}}, {});
    }
    delivery.set_ledger(ledger);
    // The inner call runs first and its result is handed to logger_started(). The pair stands for
    // the logger changing over to Ridge, and is used again below for the change to the temporary
    // database.
    delivery.logger_started(delivery.logger_stopped("/mnt/sdcard/Ridge.wdb"));
    sim_->faults().clear_calls();
    // Holds the next set_parameters of the drtu, and only that one, so the request stops after its
    // start and before the instrument has answered.
    fault({{"service", "drtu"}, {"command", "set_parameters"}, {"mode", "hang"}, {"count", 1}});
    // post() returns only with the reply, and the reply waits for the held command. The request
    // therefore runs on its own thread while this one closes the project.
    auto answer = std::async(std::launch::async,
                             [&] { return post(R"({"parameters": {"drtu/CHIP_CALIB_PARAMS/bias": 0.5}})"); });
    // Without this wait the project could be closed before the request had reached the drtu, and
    // the test would no longer show a close in the middle of a change.
    ASSERT_TRUE(testing::eventually([&] { return sim_->faults().held() == json::array({"drtu/set_parameters"}); }));
    // Ridge is closed: the logger records the temporary database.
    delivery.logger_started(delivery.logger_stopped("<temp>"));
    // Lifts the hang so that the held command can finish. It has to come after the close above,
    // since the handler must find Ridge already closed when it goes on.
    sim_->faults().clear();
    const auto r = answer.get();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.answer);
    const auto logger = commands("logger");
    // With the line kept for Ridge, a start_write would go to a logger that is recording another
    // database, so none is expected. In the other case the usual single write follows.
    EXPECT_EQ(std::count(logger.begin(), logger.end(), "start_write"), c.kept_for_ridge ? 0 : 1);
  }
  // Takes the ledger out of the delivery object again, so that tests running later in the same
  // process do not see it.
  delivery.set_ledger(nullptr);
}

}  // namespace
}  // namespace panelhost
