// Raw values of the instrument's lines against the conversions the readers apply.
#include <gtest/gtest.h>

#include <cmath>

#include "instrument_sim/instrument.hpp"
#include "panelhost/db_polling/sensors.hpp"

using namespace instrument_sim;

namespace {

// raw is computed by the conversion under test and expected is a written-out number. The tolerance
// is in raw counts, so 0 demands an exact match.
struct RawCase {
  const char* what;
  double raw;
  double expected;
  double tolerance;
};

TEST(RawConversions, KnownPoints) {
  const RawCase cases[] = {
      {"tilt 0.137 deg", raw::tilt_raw(0.137), 159.4, 0.1},
      {"tilt 1.2 deg", raw::tilt_raw(1.2), 1396.2, 0.1},
      {"pressure 1.0 bar", raw::pressure_raw(1.0), 3019899, 1},
      {"pressure 0.85 bar", raw::pressure_raw(0.85), 2516582, 1},
      {"thermistor 25 C", raw::ntc_raw(25.0), 7885292, 1},
      {"thermistor 45 C", raw::ntc_raw(45.0), 3357098, 2},
      {"air 25 C", raw::air_adc_raw(25.0), 3942646, 30},
      {"air 28 C", raw::air_adc_raw(28.0), 3673545, 30},
      {"air ptc 28 C", raw::air_ptc_raw(28.0), 7434320, 1},
      {"drive 1.125 V", raw::amp_raw(1.125), 1165605, 1},
      {"current 0.05 A", raw::current_counts(0.05), 649, 0},
      {"current 0.2 A", raw::current_counts(0.2), 2597, 0},
      {"current 0.35 A", raw::current_counts(0.35), 4545, 0},
      {"current -0.05 A", raw::current_counts(-0.05), 65536 - 649, 0},
  };
  // Negative currents wrap as 16-bit two's complement: -0.05 A is -649 counts and is stored as
  // 65536 - 649 = 64887.
  for (const auto& c : cases) EXPECT_NEAR(c.raw, c.expected, c.tolerance) << c.what;
}

TEST(RawConversions, ReadersRecoverThePhysicalValues) {
  using panelhost::db_polling::frontend_pressure_bar;
  using panelhost::db_polling::thermistor_air_temp;
  // Air temperature and pressure go through the reader's own functions, so a change to either side
  // alone shows up here. Tilt is checked against the simulator's own inverse instead.
  for (double t : {-10.0, 0.0, 25.0, 45.0, 60.0}) EXPECT_NEAR(thermistor_air_temp(raw::air_adc_raw(t)), t, 1e-3);
  for (double p : {0.5, 1.0, 1.3}) EXPECT_NEAR(frontend_pressure_bar(raw::pressure_raw(p)), p, 1e-9);
  for (double d : {-3.0, 0.0, 0.137, 2.0}) EXPECT_NEAR(raw::tilt_deg(raw::tilt_raw(d)), d, 1e-9);
}

TEST(Tide, PlausibleSizeAndPeriod) {
  // Both start values lie far outside the expected size, so the first sample replaces each of
  // them.
  double lo = 1, hi = -1;
  // 1440 samples one minute apart cover a full day, so the range below includes the daily highs
  // and lows.
  for (int i = 0; i < 24 * 60; ++i) {
    const double v = raw::tide(1.7e9 + i * 60.0, 52.2, 0.12);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GT(hi - lo, 0.5e-6);
  EXPECT_LT(hi - lo, 3e-6);
}

TEST(State, MergeKeepsOtherMembersAndStoresNulls) {
  auto s = default_state();
  // The patch names a single member of pressure, and bar must survive. The merge therefore
  // descends into objects instead of replacing them.
  merge_state(s, nlohmann::json::parse(R"({"pressure": {"target_bar": 0.8}, "tilt": {"level": "fail"}})"));
  EXPECT_EQ(s["pressure"]["target_bar"], 0.8);
  EXPECT_EQ(s["pressure"]["bar"], 1.0);
  EXPECT_EQ(s["tilt"]["level"], "fail");
  // Null is stored as a value here. Under the usual JSON merge patch rules it would delete the
  // member.
  merge_state(s, nlohmann::json::parse(R"({"pressure": {"target_bar": null}})"));
  EXPECT_TRUE(s["pressure"]["target_bar"].is_null());
}

TEST(State, PatchesOfTheWrongKindAreNamed) {
  // Each patch is paired with the dotted path of its offending member, so an error can point
  // inside a nested group.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"noise": 1})", "noise"},
      {R"({"speed": "fast"})", "speed"},
      {R"({"pressure": 5})", "pressure"},
      {R"({"tilt": {"frame_x_deg": "1"}})", "tilt.frame_x_deg"},
      {R"({"emit": {"uptime": null}})", "emit.uptime"},
      {R"({"power": {"usb": 3}})", "power.usb"},
      {R"({"pressure": {"target_bar": "high"}})", "pressure.target_bar"},
      {R"({"logger": []})", "logger"},
  };
  for (const auto& [patch, member] : cases) {
    auto m = instrument_sim::misfit_state_member(nlohmann::json::parse(patch));
    ASSERT_TRUE(m) << patch;
    EXPECT_EQ(*m, member) << patch;
  }
  // Null is accepted for target_bar although it is refused for uptime, and a member that the state
  // does not know passes with any content.
  for (const char* ok : {R"({"pressure": {"target_bar": null}})", R"({"pressure": {"target_bar": 0.8}})",
                         R"({"power": {"fan1_rpm": 0.5}})", R"({"extra": {"any": [1]}, "noise": false})"}) {
    EXPECT_FALSE(instrument_sim::misfit_state_member(nlohmann::json::parse(ok))) << ok;
  }
}

}  // namespace
