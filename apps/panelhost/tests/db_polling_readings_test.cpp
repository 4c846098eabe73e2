// The GNSS, power, quality-check and system pollers on hand-built query results: each
// conversion and verdict as a table of cases (fresh, stale, NaN, missing column).
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_polling_support.hpp"
#include "panelhost/db_polling/gps.hpp"
#include "panelhost/db_polling/power.hpp"
#include "panelhost/db_polling/readings.hpp"
#include "panelhost/db_polling/stddev.hpp"
#include "panelhost/db_polling/temperature.hpp"
#include "panelhost/db_polling/tilt.hpp"

namespace panelhost::db_polling {
namespace {

// NaN compares unequal to everything, itself included, so results that may hold it are checked
// with isnan.
constexpr double kNaN64 = std::numeric_limits<double>::quiet_NaN();

// A pass's result built by hand: a matched entry gets a stream id, its rows and its age.
class Result {
 public:
  // Rows given row by row; one value per asked column.
  Result& floats(MsgID& m, std::vector<std::uint16_t> columns, std::vector<std::vector<double>> rows,
                 std::optional<std::uint64_t> age_us = 0) {
    return add(r.float_streams, m, std::move(columns), rows, age_us, [](double v) { return v; });
  }
  Result& texts(MsgID& m, std::vector<std::uint16_t> columns, std::vector<std::vector<std::string>> rows,
                std::optional<std::uint64_t> age_us = 0) {
    return add(r.value_streams, m, std::move(columns), rows, age_us,
               [](const std::string& t) { return SerdesValue::str(t); });
  }
  // A matched stream that brought no rows in this pass, last seen `age_us` ago.
  Result& quiet(MsgID& m, std::uint64_t age_us) {
    // Leaves float_streams and value_streams without an entry for the id, so a poller has to look
    // at the age before it looks for rows. An id given by an earlier Result is kept.
    if (!m.id) m.id = next_id_++;
    r.stream_ages[*m.id] = age_us;
    return *this;
  }

  PollResult r;

 private:
  // Turns rows into the column-wise form of a decoded reply and files it under the message's id.
  // The message is taken by reference because the id written into it is what lets the poller find
  // the stream afterwards.
  template <typename Streams, typename Row, typename Convert>
  Result& add(Streams& streams, MsgID& m, std::vector<std::uint16_t> columns, const std::vector<Row>& rows,
              std::optional<std::uint64_t> age_us, Convert convert) {
    if (!m.id) m.id = next_id_++;
    typename Streams::mapped_type s;
    s.columns = columns;
    // Makes a vector for each asked column up front, so a column that gets no values is present
    // but empty.
    s.values.resize(columns.size());
    for (const auto& row : rows) {
      // The size is read before the push, so row n gets the base plus n µs and the stamps rise
      // strictly.
      s.timestamps.push_back(1'700'000'000'000'000 + s.timestamps.size());
      // Stops at the shorter of the row and the column list. A row of four values for six columns
      // leaves columns 4 and 5 empty, which is how a test builds a reply with missing columns.
      for (std::size_t c = 0; c < columns.size() && c < row.size(); ++c) s.values[c].push_back(convert(row[c]));
    }
    streams[*m.id] = std::move(s);
    // Without an age the stream has rows but no entry in stream_ages.
    if (age_us) r.stream_ages[*m.id] = *age_us;
    return *this;
  }

  std::uint32_t next_id_ = 1;
};

// Gives the column numbers 0 to n - 1, so first(3) is {0, 1, 2}.
std::vector<std::uint16_t> first(std::uint16_t n) {
  std::vector<std::uint16_t> c(n);
  for (std::uint16_t i = 0; i < n; ++i) c[i] = i;
  return c;
}

// ---- conversions ----

TEST(Readings, IntegerConversionsDropTheFractionAndSaturate) {
  // Casting a double that does not fit the integer type is undefined behaviour in C++, so values
  // out of range go to the nearest limit: 300 becomes 255 and -3 becomes 0. NaN has no nearest
  // limit and becomes 0.
  EXPECT_EQ(saturating<std::uint8_t>(300), 255);
  EXPECT_EQ(saturating<std::uint8_t>(-3), 0);
  EXPECT_EQ(saturating<std::uint8_t>(kNaN64), 0);
  // The fraction is cut towards zero and not rounded: 7.9 gives 7, and -2.7 further down gives -2.
  EXPECT_EQ(saturating<std::uint8_t>(7.9), 7);
  EXPECT_EQ(saturating<std::uint16_t>(70000), 65535);
  EXPECT_EQ(saturating<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating<std::uint64_t>(12345.9), 12345u);
  EXPECT_EQ(saturating<std::int64_t>(-1e30), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating<std::int64_t>(-2.7), -2);
  // Negative values and NaN both mean that nothing is known. 0 is a real reading and is kept.
  EXPECT_EQ(when_not_negative(-1), std::nullopt);
  EXPECT_EQ(when_not_negative(kNaN64), std::nullopt);
  EXPECT_EQ(when_not_negative(0), 0.0);
}

// ---- GNSS ----

TEST(GpsPoller, GroupsFollowTheAgeOfTheirLines) {
  struct Case {
    std::string what;
    std::optional<std::uint64_t> age;  // of the solution line; nothing: unmatched
    // Tells a line that brought a row in this pass from one that was matched and recently seen but
    // had nothing new.
    bool rows;
    bool reachable;
    bool present;
    std::uint8_t sv;  // when present
  };
  // The ages of 4.9 s and 5.1 s lie on either side of the limit up to which a group without new
  // rows is kept.
  const std::vector<Case> cases = {
      {"fresh with rows", 0, true, true, true, 12},
      {"4.9 s old, no rows: kept", 4'900'000, false, true, true, 9},
      {"5.1 s old: absent", 5'100'000, false, false, false, 0},
      {"never seen", std::nullopt, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto msgs = gnss_messages();
    GpsState s;
    // The state starts with 9 satellites and the row carries 12, so the count shows whether the
    // group was kept or read anew.
    s.solution = GpsSolution{};
    s.solution->num_sv = 9;
    Result res;
    auto& sol = msgs[static_cast<std::size_t>(GnssLine::Solution)];
    // When the case has no age, neither call is made and the message stays without an id, as if
    // the logger had not listed it.
    if (c.age && c.rows) res.floats(sol, first(9), {{1, 1, 0, 4, 3, 1, 1, 2, 12}}, c.age);
    if (c.age && !c.rows) res.quiet(sol, *c.age);
    update_gps_state(s, msgs, res.r);
    // polled tells that a pass took place, even one that found nothing; reachable tells whether
    // the solution line is recent.
    EXPECT_TRUE(s.polled);
    EXPECT_EQ(s.reachable, c.reachable);
    ASSERT_EQ(s.solution.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(s.solution->num_sv, c.sv);
    }
  }
}

TEST(GpsPoller, ConversionsOfEachLine) {
  auto msgs = gnss_messages();
  // The return type must be a reference. With plain auto the lambda would return a copy, the id
  // given by Result would be lost with it, and the lines would look unmatched to the poller.
  auto at = [&](GnssLine l) -> MsgID& { return msgs[static_cast<std::size_t>(l)]; };
  Result res;
  res.floats(at(GnssLine::Solution), first(9), {{1, 0, 1, -3, 3, kNaN64, 0, 2, 300}})
      .floats(at(GnssLine::Time), first(3), {{1.7e9, 0.5, 0.0025}})
      .floats(at(GnssLine::Baseline), first(5), {{12.5, 70000, 1, 2, 0}})
      // As the GNSS service writes it without corrections: -1 for what it does not have.
      .floats(at(GnssLine::Corrections), first(13), {{0, 0, 0, 10, 2, 1, 3, 2, -1, -1, -1, -1, 1}})
      .floats(at(GnssLine::Position), first(6), {{52.2, 0.12, 20, -25.5}});  // two columns missing
  GpsState s;
  update_gps_state(s, msgs, res.r);
  ASSERT_TRUE(s.solution);
  EXPECT_TRUE(s.solution->connected);
  EXPECT_FALSE(s.solution->configured);
  EXPECT_EQ(s.solution->gnss_quality, 0);
  EXPECT_TRUE(s.solution->fix_ok);  // NaN is not 0
  EXPECT_EQ(s.solution->num_sv, 255);
  ASSERT_TRUE(s.time);
  // The line gives the offset in seconds and the state holds microseconds: 0.0025 s becomes 2500.
  EXPECT_EQ(s.time->offset_us, 2500);
  ASSERT_TRUE(s.baseline);
  // 70000 does not fit 16 bits and ends at the limit of 65535 instead of wrapping to 4464.
  EXPECT_EQ(s.baseline->ref_station_id, 65535);
  ASSERT_TRUE(s.corrections);
  EXPECT_EQ(s.corrections->reference_station_id, std::nullopt);
  EXPECT_EQ(s.corrections->seconds_since_data, std::nullopt);
  EXPECT_EQ(s.corrections->age_min_s, std::nullopt);
  EXPECT_EQ(s.corrections->age_max_s, std::nullopt);
  EXPECT_EQ(s.corrections->bytes_injected, 10u);
  EXPECT_TRUE(s.corrections->supported);
  // A line without all its columns leaves its group as it was (absent here).
  EXPECT_FALSE(s.position);
}

// A receiver that leaves its geoid separation, altitude, accuracy or satellite count out: the
// service writes null, which the logger gives back as NaN; the value is then not known, and stays
// so pass after pass.
TEST(GpsPoller, ValuesTheReceiverDidNotGiveStayUnknown) {
  struct Case {
    std::string what;
    GnssLine line;
    std::vector<double> row;
    // The whole JSON text is compared, so a case also fixes the order of the keys and that an
    // unknown value is written as null and not left out.
    const char* json;
  };
  const std::vector<Case> cases = {
      {"all given",
       GnssLine::Position,
       {52.2, 0.12, 154.8, 109.0, 3.3, 6.6},
       R"({"lat_deg":52.2,"lon_deg":0.12,"height_m":154.8,"height_msl_m":109.0,"h_acc_m":3.3,"v_acc_m":6.6})"},
      {"no separation",
       GnssLine::Position,
       {52.2, 0.12, kNaN64, 109.0, 3.3, 6.6},
       R"({"lat_deg":52.2,"lon_deg":0.12,"height_m":null,"height_msl_m":109.0,"h_acc_m":3.3,"v_acc_m":6.6})"},
      {"no altitude",
       GnssLine::Position,
       {52.2, 0.12, kNaN64, kNaN64, 3.3, 6.6},
       R"({"lat_deg":52.2,"lon_deg":0.12,"height_m":null,"height_msl_m":null,"h_acc_m":3.3,"v_acc_m":6.6})"},
      {"no HDOP",
       GnssLine::Position,
       {52.2, 0.12, 154.8, 109.0, kNaN64, kNaN64},
       R"({"lat_deg":52.2,"lon_deg":0.12,"height_m":154.8,"height_msl_m":109.0,"h_acc_m":null,"v_acc_m":null})"},
      {"no HDOP, a VDOP",
       GnssLine::Position,
       {52.2, 0.12, 154.8, 109.0, kNaN64, 6.3},
       R"({"lat_deg":52.2,"lon_deg":0.12,"height_m":154.8,"height_msl_m":109.0,"h_acc_m":null,"v_acc_m":6.3})"},
      {"satellite counts given", GnssLine::Satellites, {12, 20, 0}, R"({"used":12,"tracked":20,"rtcm_corrected":0})"},
      {"no count used, some in view",
       GnssLine::Satellites,
       {kNaN64, 20, 0},
       R"({"used":null,"tracked":20,"rtcm_corrected":0})"},
      {"no satellite count",
       GnssLine::Satellites,
       {kNaN64, kNaN64, 0},
       R"({"used":null,"tracked":null,"rtcm_corrected":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto msgs = gnss_messages();
    Result res;
    // The column list is as long as the row, so the line counts as complete and NaN is the only
    // way in which a value is missing.
    res.floats(msgs[static_cast<std::size_t>(c.line)], first(static_cast<std::uint16_t>(c.row.size())), {c.row});
    GpsState s;
    update_gps_state(s, msgs, res.r);
    if (c.line == GnssLine::Position) {
      ASSERT_TRUE(s.position);
      EXPECT_EQ(to_json_text(*s.position), c.json);
    } else {
      ASSERT_TRUE(s.satellites);
      EXPECT_EQ(to_json_text(*s.satellites), c.json);
    }
    // The next pass with the same row changes nothing, so the browsers are sent nothing.
    GpsState next = s;
    update_gps_state(next, msgs, res.r);
    // A NaN stored in the state and compared field by field would differ from itself on each pass
    // and look like a change. Unknown values therefore need a form that compares equal.
    EXPECT_EQ(next, s);
  }
}

TEST(GpsPoller, ReceiverAndErrorTexts) {
  struct Case {
    std::string what;
    std::vector<std::string> receiver;
    bool present;
    std::optional<std::string> firmware;
  };
  // An empty text means not given: a single one leaves its field without a value, as with the
  // firmware here, and only when all five are empty does the whole receiver group go.
  const std::vector<Case> cases = {
      {"no receiver: every text empty", {"", "", "", "", ""}, false, std::nullopt},
      {"hardware only", {"ZED-F9P", "", "", "", ""}, true, std::nullopt},
      {"full", {"00190000", "EXT CORE 1.00", "HPG 1.32", "27.31", "ZED-F9P"}, true, "HPG 1.32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto msgs = gnss_messages();
    GpsState s;
    // The old values have to disappear in each case, either replaced by the new row or removed
    // with the group.
    s.receiver = GpsReceiverInfo{"old", "old", "old", "old", "old"};
    s.error = "old error";
    Result res;
    // The receiver's row is 60 s old, far past the age at which the solution group is dropped, and
    // is still used.
    res.texts(msgs[static_cast<std::size_t>(GnssLine::Receiver)], first(5), {c.receiver}, 60 * kSecond)
        .texts(msgs[static_cast<std::size_t>(GnssLine::Error)], {0}, {{""}});
    update_gps_state(s, msgs, res.r);
    ASSERT_EQ(s.receiver.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(s.receiver->hardware, c.receiver[0]);
      EXPECT_EQ(s.receiver->firmware, c.firmware);
    }
    EXPECT_EQ(s.error, "");  // an empty error line clears it
  }
}

// ---- power ----

TEST(PowerPoller, ReadingsAndTheirConversions) {
  EXPECT_FLOAT_EQ(battery_volts(25), 4.48f);
  EXPECT_FLOAT_EQ(bus_volts(52), 4.992f);
  EXPECT_FLOAT_EQ(input_amps(20), 1.0f);
  // The raw value is read as a signed 16-bit number: 65535 stands for -1 and gives one negative
  // step of about 7.7e-5 A, while 16384 steps give about 1.26 A.
  EXPECT_NEAR(supply_amps(65535), -7.7e-5, 1e-6);
  EXPECT_NEAR(supply_amps(16384), 1.2618, 1e-4);
  EXPECT_TRUE(std::isnan(supply_amps(std::numeric_limits<float>::quiet_NaN())));
  // A register is a set of bits and not a quantity, so -1 keeps its bit pattern and is not clamped
  // to 0.
  EXPECT_EQ(register_value(-1), 0xFFFFFFFFu);
  EXPECT_EQ(register_value(kNaN64), 0u);
}

TEST(PowerPoller, PowerDeliverySummary) {
  struct Case {
    std::uint32_t status, pdstat, pdo, pwr;
    std::string charger;
    float volts, amps, watts;
  };
  // A fixed-supply entry of USB Power Delivery holds the voltage in bits 10 and up in steps of 50
  // mV and the current in the low bits in steps of 10 mA: 100 gives 5 V and 300 gives 3 A, so 15
  // W.
  const std::uint32_t pdo_5v_3a = (100u << 10) | 300u;
  // The cases go down the order of decisions. A usable supply entry wins, and without power
  // flowing only the text changes. With an entry of 0, or one whose top two bits are set, the
  // USB-C current level in pdstat decides, 1.5 A for 0x08 and 3 A for 0x0C. Sourcing, an
  // unconnected plug and no plug offer nothing, so their figures are 0.
  const std::vector<Case> cases = {
      {0x0D, 0x08, pdo_5v_3a, 0x01, "USB-PD", 5, 3, 15},
      {0x0D, 0x08, pdo_5v_3a, 0x00, "USB-PD (no power)", 5, 3, 15},
      {0x0D, 0x08, 0, 0x01, "USB-C 1.5 A", 5, 1.5f, 7.5f},
      {0x0D, 0x0C, 0xC0000000u | pdo_5v_3a, 0x01, "USB-C 3.0 A", 5, 3, 15},
      {0x0D, 0x48, 0, 0x01, "Sourcing power", 0, 0, 0},
      {0x01, 0x08, 0, 0x01, "Plug detected, not connected", 0, 0, 0},
      {0x00, 0x08, 0, 0x01, "No plug detected", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charger);
    PowerState p;
    derive_power_delivery(p, c.status, c.pdstat, c.pdo, c.pwr);
    EXPECT_TRUE(p.pd_seen);
    // Bit 0 of the status register says that a plug is there; a connection needs more bits, so
    // 0x01 alone reads as not connected.
    EXPECT_EQ(p.pd_plug_present, (c.status & 1) != 0);
    EXPECT_EQ(p.pd_charger, c.charger);
    EXPECT_FLOAT_EQ(p.pd_available_volts, c.volts);
    EXPECT_FLOAT_EQ(p.pd_available_amps, c.amps);
    EXPECT_FLOAT_EQ(p.pd_available_watts, c.watts);
  }
}

TEST(PowerPoller, FreshStaleAndMissingReadings) {
  PowerPoller poller;
  // The poller finds its readings by the message text, and each text is bound here to the stream
  // id used in the result below.
  poller.poll_messages(1, "S:pwr:BATT_A_CHARGE: {}");
  poller.poll_messages(2, "S:pwr:BATT_B_CHARGE: {}");
  poller.poll_messages(3, "S:pwr:CHARGER_A_V_BAT: {}");
  poller.poll_messages(15, "S:pwr:USB_PD_STAT: {}");
  LiveData live = LiveData::make("host");
  // Both charges get a value beforehand, so keeping the old one and overwriting it with NaN can be
  // told apart.
  live.battery_state.get_mut().batt_b_charge = 50;
  live.battery_state.get_mut().batt_a_charge = 60;

  PollResult r;
  // Streams 1 and 2 have the same empty rows and differ only in age, 9 s against 11 s, so the age
  // alone decides between them.
  r.stream_ages = {{1, 9 * kSecond}, {2, 11 * kSecond}, {3, 0}, {15, 0}};
  r.float_streams[1] = FloatStream{{0}, {}, {{}}};  // fresh, no new row
  r.float_streams[2] = FloatStream{{0}, {}, {{}}};
  r.float_streams[3] = FloatStream{{0}, {1}, {{25}}};
  r.float_streams[15] = FloatStream{{0}, {1}, {{13}}};
  // Read after the set-up and just before the update, so only changes made by the update can raise
  // it.
  const auto power_count = live.power_state.count();
  poller.update(live, r);
  EXPECT_FLOAT_EQ(live.battery_state->batt_a_charge, 60);      // 9 s old: kept
  EXPECT_TRUE(std::isnan(live.battery_state->batt_b_charge));  // 11 s old
  EXPECT_FLOAT_EQ(live.power_state->charger_a_vbat, 4.48f);
  EXPECT_TRUE(std::isnan(live.power_state->charger_b_vbat));  // never seen
  // One register of four: stored, no summary yet.
  EXPECT_EQ(live.power_state->pd_status_reg, 13u);
  EXPECT_FALSE(live.power_state->pd_seen);
  EXPECT_GT(live.power_state.count(), power_count);
}

// ---- quality checks ----

TEST(QualityChecks, TemperatureControlAndHeater) {
  struct Case {
    std::string what;
    std::optional<double> temp;  // nothing: no rows this pass
    double output;
    std::uint64_t age;
    TempLimits limits;
    std::string temp_status, heat_status;
    float temp_error, heat_error;
  };
  // The target is 40, the clamp maximum 100 and the allowed deviation 0.5. So 40.6 is off by 0.6
  // and an error, while 40.4 is off by 0.4 and ok. The last two numbers bound the heater's output
  // from above and below.
  const TempLimits l{40.0f, 100.0f, 0.5f, 90.0f, 10.0f};
  const std::vector<Case> cases = {
      {"too warm", 40.6, 50, 0, l, "error", "ok", 0.6f, 0},
      {"within", 40.4, 50, 0, l, "ok", "ok", 0.4f, 0},
      {"heater above", 40.0, 50, 0, {40, 100, 0.5f, 20, 10}, "ok", "warn", 0, 5},
      {"no clamp maximum, output on",
       40.0,
       50,
       0,
       {40, 0, 0.5f, 90, 10},
       "ok",
       "warn",
       0,
       std::numeric_limits<float>::infinity()},
      // A temperature that is not a number never reads "ok".
      {"NaN temperature", kNaN64, 50, 0, l, "error", "ok", std::numeric_limits<float>::quiet_NaN(), 0},
      {"no clamp maximum, output off", 40.0, 0, 0, {40, 0, 0.5f, 90, 10}, "ok", "warn", 0, 0},
      {"quiet 9 s: kept", std::nullopt, 0, 9 * kSecond, l, "ok", "ok", 0.1f, 0},
      {"quiet 11 s: unknown", std::nullopt, 0, 11 * kSecond, l, "Unknown", "Unknown", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QAStatus temp = QAStatus::make("C"), heat = QAStatus::make("%");
    // The earlier verdict is ok with an error of 0.1, which no row of the table would produce, so
    // finding it again proves that it was kept.
    temp.status = "ok";
    temp.error = 0.1f;
    heat.status = "ok";
    MsgID m{"S:drtu:TEC1 TEMP Control raw: {} temp: {} output: {} output_raw: {}"};
    Result res;
    if (c.temp) {
      // Columns count the placeholders from 0, so 1 and 2 are the temperature and the output, and
      // the raw value in column 0 is left out.
      res.floats(m, {1, 2}, {{*c.temp, c.output}}, c.age);
    } else {
      res.quiet(m, c.age);
    }
    check_temp_status(temp, heat, m, res.r, c.limits);
    EXPECT_EQ(temp.status, c.temp_status);
    EXPECT_EQ(heat.status, c.heat_status);
    // The unit must survive a reset to Unknown as well as a normal verdict.
    EXPECT_EQ(temp.unit, "C");
    // EXPECT_NEAR cannot pass for NaN, nor for two equal infinities, whose difference is NaN, so
    // both are checked on their own.
    if (std::isnan(c.temp_error)) {
      EXPECT_TRUE(std::isnan(temp.error));
    } else {
      EXPECT_NEAR(temp.error, c.temp_error, 1e-4);
    }
    if (std::isinf(c.heat_error)) {
      EXPECT_TRUE(std::isinf(heat.error));
    } else {
      EXPECT_NEAR(heat.error, c.heat_error, 1e-4);
    }
  }
}

TEST(QualityChecks, LimitChecks) {
  struct Case {
    std::string what;
    // A plain function pointer is enough because the lambdas capture nothing; each one carries its
    // limits in its body.
    void (*check)(QAStatus&, float);
    float value;
    std::string status;
    float error;
  };
  // The error is signed for the fan, 900 - 1000 = -100, and is the excess over the limit for the
  // noise, 0.03 - 0.02. An amplitude of 1.5 is exactly 0.5 from its target of 1.0 and still
  // passes, so that limit is inclusive. Values that are not finite read Unknown for the fan and
  // the noise, but NaN warns for the air, whose check leaves the error at 0.
  const std::vector<Case> cases = {
      {"fan below", [](QAStatus& v, float x) { check_min_status(v, x, 1000); }, 900, "error", -100},
      {"fan fine", [](QAStatus& v, float x) { check_min_status(v, x, 1000); }, 3000, "ok", 0},
      {"fan stale", [](QAStatus& v, float x) { check_min_status(v, x, 1000); }, kNaN, "Unknown", 0},
      {"noise above", [](QAStatus& v, float x) { check_stddev_status(v, x, 0.02f); }, 0.03f, "warn", 0.01f},
      {"noise infinite", [](QAStatus& v, float x) { check_stddev_status(v, x, 0.02f); },
       std::numeric_limits<float>::infinity(), "Unknown", 0},
      {"amplitude at the limit", [](QAStatus& v, float x) { check_amplitude_status(v, x, 1.0f, 0.5f); }, 1.5f, "ok",
       0.5f},
      {"amplitude past it", [](QAStatus& v, float x) { check_amplitude_status(v, x, 1.0f, 0.5f); }, 1.51f, "error",
       0.51f},
      {"air too warm", [](QAStatus& v, float x) { check_air_status(v, x, 60, 10); }, 61, "warn", 0},
      {"air fine", [](QAStatus& v, float x) { check_air_status(v, x, 60, 10); }, 25, "ok", 0},
      {"air not a number", [](QAStatus& v, float x) { check_air_status(v, x, 60, 10); }, kNaN, "warn", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QAStatus v = QAStatus::make("u");
    c.check(v, c.value);
    EXPECT_EQ(v.status, c.status);
    EXPECT_NEAR(v.error, c.error, 1e-5);
  }
}

TEST(QualityChecks, InsideAirFollowsTheAgeOfItsStream) {
  struct Case {
    std::string what;
    std::optional<double> raw;  // nothing: no rows this pass
    std::uint64_t age;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"fresh and warm enough", 0.0, 0, "ok"},  // PTC formula: -100 / 0.385, far below 10 °C
      {"quiet 9 s: kept", std::nullopt, 9 * kSecond, "previous"},
      {"quiet 11 s: unknown", std::nullopt, 11 * kSecond, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AirTemp air;
    air.poll_messages(7, "S:pwr:TEMP_PTC1_ADC: {}");
    QAStatus v = QAStatus::make("C");
    // No check writes this word, so finding it afterwards proves that the verdict was not touched.
    v.status = "previous";
    Result res;
    if (c.raw) {
      res.floats(air.selected, {0}, {{*c.raw}}, c.age);
    } else {
      res.quiet(air.selected, c.age);
    }
    // The lower limit is -300 because a raw value of 0 converts to about -259.7 °C, which would
    // fail against the usual 10.
    update_air_status(v, air, res.r, 60, -300);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.unit, "C");
  }
  // Before any air line was listed the verdict stays as the reset left it.
  AirTemp none;
  QAStatus v = QAStatus::make("C");
  v.status = "previous";
  update_air_status(v, none, PollResult{}, 60, 10);
  EXPECT_EQ(v.status, "previous");
}

TEST(QualityChecks, TiltSmoothingZeroingAndStaleness) {
  MsgID sensor{"S:drtu:TILT2-ST: X:{} Y:{} T:{} TS:{}"};
  MsgID frame{"S:pwr:FP adjusted tilt: {} X {} Y"};
  // The first two numbers are the zero offsets of the two axes in degrees, followed by the range
  // of the frame.
  const TiltLimits l{0.1f, -0.05f, {-45, 45, -45, 45}};
  ChangeTracker<TiltStatus> status{TiltStatus{}};
  Result res;
  res.floats(sensor, {0, 1}, {{100, -3000}, {300, -3000}}).floats(frame, {0, 1}, {{0, 0}});
  update_tilt_status(status, sensor, frame, res.r, l);
  // The X angle comes from the Y reading with its sign turned: -3000 gives asin(0.003), about
  // 0.172 degrees, and less the offset of 0.1 about 0.072.
  const float ax = static_cast<float>(std::asin(0.003) * 57.29577951308232);
  const float nx = ax - 0.1f;
  // Two rows with the same Y reading must give the angle itself, so the first row starts the
  // average; one that began at 0 would fall short. The factor 0.19999999f is 1 - 0.8 in float
  // arithmetic.
  EXPECT_FLOAT_EQ(status->x_err, 0.8f * nx + 0.19999999f * nx);
  EXPECT_EQ(status->status, "Not Zeroed");
  // The lower end of the range moves by the offset: -45 - 0.1 = -45.1.
  EXPECT_FLOAT_EQ(status->sys_tilt_range[0], -45.1f);
  // Fixes the number of counted changes of one update at nine, so adding or merging writes to the
  // status shows up here.
  EXPECT_EQ(status.count(), ChangeTracker<TiltStatus>::kInitialCount + 9);

  // Both axes must be strictly less than 0.01 from zero: -0.0099 passes and -0.01 does not. NaN
  // fails the comparison and so cannot read as zeroed.
  EXPECT_EQ(zeroing_verdict(0.009f, -0.0099f), "OK");
  EXPECT_EQ(zeroing_verdict(0.009f, -0.01f), "Not Zeroed");
  EXPECT_EQ(zeroing_verdict(kNaN, 0), "Not Zeroed");

  Result stale;
  // The sensor keeps the id from the first result and is now too old. The frame has neither rows
  // nor an age in this result.
  stale.quiet(sensor, 11 * kSecond);
  update_tilt_status(status, sensor, frame, stale.r, l);
  EXPECT_EQ(status->status, "Unknown");
  EXPECT_TRUE(std::isnan(status->x_err));
  EXPECT_FLOAT_EQ(status->sys_tilt_range[0], -45.1f);  // the frame's range is kept
}

TEST(QualityChecks, ReadingNoiseAndAmplitudes) {
  MsgID m{"S:drtu:DRTU filtered log: F1: {} F2: {} A1: {} A2: {} P1: {} P2: {}"};
  const ReadingLimits l{15000.0, 0.02f, 1.125f, 0.5f};
  struct Case {
    std::string what;
    std::optional<std::uint64_t> quiet_age;  // nothing: one row this pass
    double scale_factor;
    std::string noise, amp;
  };
  // A scale factor of 0 makes only the noise unknown; the amplitudes do not depend on it. Silence
  // is tolerated for far less time than with the other checks, the limit lying between 0.8 s and
  // 1.2 s.
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, 15000, "ok", "ok"},
      {"no scale factor", std::nullopt, 0, "Unknown", "ok"},
      {"quiet 0.8 s: kept", 800'000, 15000, "warn", "error"},
      {"quiet 1.2 s: unknown", 1'200'000, 15000, "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QAValues start;
    // Fresh rows would give ok for both, so warn and error can only be left over from before the
    // update.
    start.hf_stddev.status = "warn";
    start.amp1.status = "error";
    ChangeTracker<QAValues> qa{start};
    Result res;
    if (c.quiet_age) {
      res.quiet(m, *c.quiet_age);
    } else {
      // Columns 2 and 3 are the amplitudes A1 and A2. The message has six placeholders, numbered 0
      // to 5, so column 6 is one past the last of them.
      res.floats(m, {2, 3, 6}, {{1165605, 1165605, 211106}});
    }
    // A copy per case, so that only the scale factor differs and the shared limits stay as they
    // are.
    ReadingLimits lim = l;
    lim.scale_factor = c.scale_factor;
    update_reading_checks(qa, m, res.r, lim);
    EXPECT_EQ(qa->hf_stddev.status, c.noise);
    EXPECT_EQ(qa->amp1.status, c.amp);
    EXPECT_EQ(qa->amp1.unit, "V");
  }
}

TEST(QualityChecks, PressureFromTheFrontEndReading) {
  EXPECT_NEAR(pressure_bar(3019899), 1.0, 1e-6);
  // A raw reading of 0 gives 0.1 bar and not 0, so the conversion has an offset as well as a
  // slope. NaN stays NaN and cannot pass for that lowest pressure.
  EXPECT_NEAR(pressure_bar(0), 0.1, 1e-6);
  EXPECT_TRUE(std::isnan(pressure_bar(kNaN64)));
}

}  // namespace
}  // namespace panelhost::db_polling
