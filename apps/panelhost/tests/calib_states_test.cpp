/*
 * Pins the JSON form of the calibration records that hold the state of a tilt, drift, pressure,
 * non-linearity or phase calibration. The tests write records with to_json and compare the text,
 * so member order, the ".0" of whole numbers and null for an absent value all count. They read
 * records with from_json, both as objects and as arrays in member order, and check the exact
 * message of a refusal. Reading is stricter than writing: a number that is not finite is written
 * as null, while null is refused wherever a plain number is required.
 */
#include "panelhost/core/calib_states.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "state_test_support.hpp"

namespace panelhost {
namespace {

// Absent values are written as null and empty lists as [], so a reader finds the same 14 members
// in every record.
TEST(TiltCalibState, InitialRecord) {
  EXPECT_EQ(TiltCalibState::make().to_json(),
            R"({"status":"idle","remaining_time":0.0,"start_time":0.0,"x_max":null,"y_max":null,"bias":null,)"
            R"("sf":null,"old_x_max":null,"old_y_max":null,"x_uncertainty":null,"y_uncertainty":null,)"
            R"("reading_x_tilts":[],"reading_y_tilts":[],"reading_freqs":[]})");
}

TEST(TiltCalibState, ReadingOptionalsAndFloatWidths) {
  // 1e39 is beyond the largest float, about 3.4e38, so it is read as infinity, which JSON cannot
  // express and to_json writes as null. 1.1 must come back as 1.1 and not with the extra digits of
  // a float widened to double. A y_max of 0 is a present value, unlike the null of x_max or the
  // missing bias.
  const auto t = TiltCalibState::from_json(
      R"({"status":"running","remaining_time":1.1,"start_time":42,"reading_x_tilts":[0.1,2],)"
      R"("reading_y_tilts":[],"reading_freqs":[0.1],"x_max":null,"y_max":0,"old_x_max":1e39})");
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_FALSE(t->x_max);
  ASSERT_TRUE(t->y_max);
  EXPECT_FALSE(t->bias);
  const std::string out = t->to_json();
  EXPECT_NE(out.find(R"("remaining_time":1.1,"start_time":42.0,"x_max":null,"y_max":0.0,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("old_x_max":null)"), std::string::npos) << out;  // infinity
  EXPECT_NE(out.find(R"("reading_x_tilts":[0.1,2.0])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("reading_freqs":[0.1])"), std::string::npos) << out;
  EXPECT_TRUE(std::isinf(*t->old_x_max));
}

using testing::expect_refusals;

TEST(TiltCalibState, Refusals) {
  // Optional members may be missing but lists may not. Members are checked as they are read, so
  // the null remaining_time is reported before the members that are missing after it.
  expect_refusals<TiltCalibState>({
      {"", R"({"status":"s","remaining_time":1,"start_time":0,"reading_x_tilts":[],"reading_y_tilts":[]})",
       "missing field `reading_freqs`"},
      {"", R"(["s",1,0,null,null])", "invalid length 5, expected struct TiltCalibState with 14 elements"},
      {"", R"({"status":"s","remaining_time":null})", "invalid type: null, expected f32"},
      {"", R"({"status":"s","remaining_time":1,"start_time":0,"reading_x_tilts":[1,null]})",
       "invalid type: null, expected f32"},
  });
  // The array form needs all 14 places: three plain values, eight optionals given as null, and
  // three lists.
  const auto arr = TiltCalibState::from_json(R"(["s",1,0,null,null,null,null,null,null,null,null,[],[],[]])");
  ASSERT_TRUE(arr) << arr.error().display();
}

TEST(DriftCalibState, DefaultsAndRefusals) {
  const auto d = DriftCalibState::from_json(
      R"({"drift_coeff":1,"drift_start_ts":2,"temp_coeff":3,"offset":4,"last_drift_coeff":5,"last_temp_coeff":6,)"
      R"("drift_coeff_only":7,"drift_coeff_only_offset":8,"drift_station_name":"drift","start_time":9})");
  ASSERT_TRUE(d) << d.error().display();
  // temp_sensor is the one member left out of the input above, and it is filled with 0 and written
  // out again.
  EXPECT_EQ(d->temp_sensor, 0u);
  EXPECT_EQ(d->to_json(),
            R"({"drift_coeff":1.0,"drift_start_ts":2.0,"temp_coeff":3.0,"temp_sensor":0,"offset":4.0,)"
            R"("last_drift_coeff":5.0,"last_temp_coeff":6.0,"drift_coeff_only":7.0,"drift_coeff_only_offset":8.0,)"
            R"("drift_station_name":"drift","start_time":9.0})");
  // The array [1,2,3] is reported as length 4 because temp_sensor, the fourth place, is filled
  // from its default; offset, the fifth, is the first that is really missing.
  expect_refusals<DriftCalibState>({
      {"",
       R"({"drift_coeff":1,"drift_start_ts":2,"temp_coeff":3,"offset":4,"last_drift_coeff":5,"last_temp_coeff":6,)"
       R"("drift_coeff_only":7,"drift_coeff_only_offset":8,"start_time":9})",
       "missing field `drift_station_name`"},
      {"", "[1,2,3]", "invalid length 4, expected struct DriftCalibState with 11 elements"},
  });
}

TEST(PressureCalibState, NewRun) {
  // A new run begins at "readings", not "idle", and the one time passed in fills both run_start_ts
  // and start_time.
  EXPECT_EQ(PressureCalibState::make("pressure", 1700000000.5).to_json(),
            R"({"status":"readings","run_start_ts":1700000000.5,"set_count":0,"set_max_pressures":[],)"
            R"("reading_count":0,"pressure_station_name":"pressure","pressure_coeff":0.0,"offset":0.0,)"
            R"("last_pressure_coeff":0.0,"fit_error":"","alpha_estimate":0.0,"alpha_estimate_stderr":0.0,)"
            R"("last_alpha_factor":0.0,"alpha_error":"","start_time":1700000000.5})");
  PressureCalibState s = PressureCalibState::make("pressure", 1);
  // JSON has no NaN, so the entry becomes null; it keeps its place, and the list still has two
  // elements.
  s.set_max_pressures = {0.5, std::nan("")};
  EXPECT_NE(s.to_json().find(R"("set_max_pressures":[0.5,null])"), std::string::npos);
}

// Builds the array form with n places: the status, then numbers at 1 to 14, then lists from 15 on.
// With 21 this is a full record, and with 20 only the last list is missing.
std::string nl_array(int n) {
  std::string s = R"(["idle")";
  for (int i = 1; i < n; ++i) s += i < 15 ? ",1" : ",[]";
  return s + "]";
}

TEST(NLCalibState, InitialRecordArrayFormAndRefusals) {
  EXPECT_EQ(NLCalibState::make().to_json(),
            R"({"status":"idle","remaining_time":0.0,"start_time":0.0,"freq1_mean":0.0,"freq1_k2":0.0,)"
            R"("freq2_mean":0.0,"freq2_k2":0.0,"prev_freq1_mean":0.0,"prev_freq1_k2":0.0,"prev_freq2_mean":0.0,)"
            R"("prev_freq2_k2":0.0,"freq1_stddev_before":0.0,"freq1_stddev_after":0.0,"freq2_stddev_before":0.0,)"
            R"("freq2_stddev_after":0.0,"ts_narrow1":[],"uncorrected1":[],"corrected1":[],"ts_narrow2":[],)"
            R"("uncorrected2":[],"corrected2":[]})");
  const auto full = NLCalibState::from_json(nl_array(21));
  ASSERT_TRUE(full) << full.error().display();
  // This is place 14, the last of the numbers, so the value shows that the array's places and the
  // members line up.
  EXPECT_EQ(full->freq2_stddev_after, 1.0f);
  // A member given twice is refused at its second appearance, even with the same value and before
  // the missing ones are noticed.
  expect_refusals<NLCalibState>({
      {"", "{}", "missing field `status`"},
      {"", nl_array(20), "invalid length 20, expected struct NLCalibState with 21 elements"},
      {"", R"({"status":"x","status":"x"})", "duplicate field `status`"},
  });
}

TEST(PhaseCalibState, InitialRecordAndChannels) {
  // Used for both channels, which start out alike. It has 20 members: six lists, thirteen
  // optionals and the fit error.
  const std::string channel =
      R"({"swept_freqs":[],"swept_phases":[],"swept_amps":[],"fit_freqs":[],"fit_phases":[],"fit_amps":[],)"
      R"("max_amp":null,"phase_offset":null,"phase_offset_uncertainty":null,"center_freq":null,)"
      R"("center_freq_uncertainty":null,"q_factor":null,"q_factor_uncertainty":null,"nonlinearity":null,)"
      R"("nonlinearity_uncertainty":null,"prev_target_phase":null,"prev_drive_amp":null,"target_phase":null,)"
      R"("optimal_drive_amp":null,"fit_error":""})";
  EXPECT_EQ(PhaseCalibState::make().to_json(), R"({"status":"idle","remaining_time":0.0,"start_time":0.0,"channel1":)" +
                                                   channel + R"(,"channel2":)" + channel + "}");

  // The lists need not have equal lengths: three swept frequencies go with no phases. Unknown
  // members are skipped on reading and so do not come back in the output.
  const auto c = PhaseChannelState::from_json(
      R"({"swept_freqs":[1,2,3],"swept_phases":[],"swept_amps":[],"fit_freqs":[1,2,3,4,5],"fit_phases":[],)"
      R"("fit_amps":[],"fit_error":"","max_amp":0,"unknown":1})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->max_amp, 0.0);
  EXPECT_FALSE(c->q_factor);
  const std::string out = c->to_json();
  EXPECT_NE(out.find(R"("swept_freqs":[1.0,2.0,3.0])"), std::string::npos);
  EXPECT_NE(out.find(R"("max_amp":0.0,"phase_offset":null)"), std::string::npos);
  EXPECT_EQ(out.find("unknown"), std::string::npos);

  expect_refusals<PhaseChannelState>({
      {"", "{}", "missing field `swept_freqs`"},
      {"", "[[],[],[],[],[],[],null,null,null,null]",
       "invalid length 10, expected struct PhaseChannelState with 20 elements"},
      {"", R"({"swept_freqs":[null]})", "invalid type: null, expected f64"},
  });
  // The error of a nested record comes through unchanged: the empty channel1 names its own first
  // missing member, before the absent channel2 is noticed.
  expect_refusals<PhaseCalibState>({
      {"", "{}", "missing field `status`"},
      {"", R"({"status":"s","remaining_time":0,"start_time":0,"channel1":{}})", "missing field `swept_freqs`"},
      {"", R"(["s",0,0])", "invalid length 3, expected struct PhaseCalibState with 5 elements"},
  });
}

}  // namespace
}  // namespace panelhost
