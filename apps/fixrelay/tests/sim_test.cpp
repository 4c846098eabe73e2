/*
 * Checks a simulated receiver on three levels: SimState with its JSON form, the conversion of a
 * state into a FixReport, and the Simulator that holds a state and changes it on request.
 * report_from_state gets the state and both times as arguments, so the report tests work with
 * fixed numbers and need no Simulator. The Simulator tests change the state through patch_state
 * and the receiver and NTRIP operations, then read the outcome from state_json or report. Changes
 * add up within one test, so the order of its calls matters.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "fixrelay/sim.hpp"

namespace fixrelay {
namespace {

using nlohmann::json;

// Registers the parameter structs before the simulator starts on the store. Each call builds a
// separate simulator, so the patches of one test do not reach another.
std::shared_ptr<Simulator> make_sim() {
  ParameterStore store{std::filesystem::path{}};
  params::add_param_structs(store);
  return Simulator::start(store);
}

TEST(SimState, DefaultsAndJsonForm) {
  const SimState s = SimState::defaults();
  EXPECT_DOUBLE_EQ(s.h_acc_m, 0.014);
  EXPECT_DOUBLE_EQ(s.v_acc_m, 0.021);
  EXPECT_EQ(s.sats_rtcm_corrected, 24u);
  const json j = s.to_json();
  // A member added to the JSON form changes this count, and the full texts in the next test with
  // it.
  EXPECT_EQ(j.size(), 25u);
  // Members in ascending byte order of their names.
  EXPECT_EQ(j.begin().key(), "configured");
  // The 41 characters are 19 for the first member, 17 for the second and 5 for the start of the
  // third name. They fix the order and the absence of spaces.
  EXPECT_EQ(j.dump().substr(0, 41), R"({"configured":true,"connected":true,"fix_)");
  EXPECT_TRUE(j["ntrip_error"].is_null());
  EXPECT_EQ(j["ntrip_rate_bps"], 800);
  auto back = SimState::from_json(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// The whole written object of a default and an edited state, and the reader's exact texts:
// a missing member keeps its default, the first wrong member in the list's order fails.
TEST(SimState, WrittenTextAndExactRefusals) {
  SimState edited = SimState::defaults();
  edited.quality = "float";
  edited.lat_deg = -33.5;
  edited.sats_used = 0;
  edited.ntrip_error = "refused";
  // An empty text is written as "" and an absent one as null, and the two must stay distinct when
  // read back.
  edited.last_error = "";
  // This is 2^64 - 1. Passing through a signed integer or a double would change it, so the round
  // trip shows that the value stays unsigned throughout.
  edited.ntrip_rate_bps = 18446744073709551615u;
  const std::pair<SimState, std::string> written[] = {
      {SimState::defaults(),
       R"({"configured":true,"connected":true,"fix_stalled":false,"geoid_separation_m":45.5,"h_acc_m":0.014,)"
       R"("hdop":0.7,"height_m":20.0,"last_error":null,"lat_deg":52.205338,"lon_deg":0.121817,"ntrip_configured":true,)"
       R"("ntrip_enabled":true,"ntrip_error":null,"ntrip_rate_bps":800,"ntrip_running":true,"ntrip_supported":true,)"
       R"("pdop":1.2,"quality":"fixed","sats_rtcm_corrected":24,"sats_tracked":34,"sats_used":28,"time_offset_s":0.0,)"
       R"("v_acc_m":0.021,"vdop":1.0,"wander_m":0.01})"},
      {edited,
       R"({"configured":true,"connected":true,"fix_stalled":false,"geoid_separation_m":45.5,"h_acc_m":0.014,)"
       R"("hdop":0.7,"height_m":20.0,"last_error":"","lat_deg":-33.5,"lon_deg":0.121817,"ntrip_configured":true,)"
       R"("ntrip_enabled":true,"ntrip_error":"refused","ntrip_rate_bps":18446744073709551615,"ntrip_running":true,)"
       R"("ntrip_supported":true,"pdop":1.2,"quality":"float","sats_rtcm_corrected":24,"sats_tracked":34,)"
       R"("sats_used":0,"time_offset_s":0.0,"v_acc_m":0.021,"vdop":1.0,"wander_m":0.01})"},
  };
  for (const auto& [s, want] : written) {
    EXPECT_EQ(s.to_json().dump(), want);
    EXPECT_EQ(SimState::from_json(s.to_json()), s);
  }
  SimState sparse = SimState::defaults();
  sparse.quality = "3d";
  // from_json passes over a name it does not know, while patch_state refuses one.
  EXPECT_EQ(SimState::from_json(json{{"quality", "3d"}, {"extra", 1}}), sparse);

  // The integer rows separate a wrong type from a wrong range: 1.5 is an invalid type for a u32,
  // while -1 and 4294967296, which is 2^32 and one above the maximum, are invalid values.
  const std::pair<json, std::string> refused[] = {
      {json{{"connected", 1}}, "invalid type: integer `1`, expected a boolean"},
      {json{{"quality", nullptr}}, "invalid type: null, expected a string"},
      {json{{"lat_deg", "1"}}, "invalid type: string \"1\", expected f64"},
      {json{{"sats_used", -1}}, "invalid value: integer `-1`, expected u32"},
      {json{{"sats_used", 4294967296u}}, "invalid value: integer `4294967296`, expected u32"},
      {json{{"sats_used", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {json{{"ntrip_rate_bps", -2}}, "invalid value: integer `-2`, expected u64"},
      {json{{"ntrip_error", 5}}, "invalid type: integer `5`, expected a string"},
      // Both wrong: the first of the list's order counts.
      {json{{"ntrip_rate_bps", "x"}, {"connected", "y"}}, "invalid type: string \"y\", expected a boolean"},
      {json::array(), "invalid type: sequence, expected struct SimState"},
  };
  for (const auto& [j, message] : refused) {
    const auto r = SimState::from_json(j);
    ASSERT_FALSE(r) << j.dump();
    EXPECT_EQ(r.error(), message) << j.dump();
  }
}

TEST(Simulator, FreshReport) {
  const SimState s = SimState::defaults();
  const FixReport r = sim::report_from_state(s, 10.0, 1'700'000'000.0);
  EXPECT_TRUE(r.simulated);
  EXPECT_TRUE(r.connected);
  EXPECT_TRUE(r.configured);
  EXPECT_EQ(r.quality, 4);
  EXPECT_EQ(r.fix_type, 3);
  EXPECT_TRUE(r.fix_ok);
  EXPECT_TRUE(r.differential);
  EXPECT_EQ(r.carrier, 2);
  EXPECT_EQ(r.sv, 28);
  ASSERT_TRUE(r.satellites);
  EXPECT_EQ(*r.satellites, (Satellites{28, 34, 24}));
  ASSERT_TRUE(r.position);
  EXPECT_DOUBLE_EQ(*r.position->h_acc, 0.014);
  EXPECT_DOUBLE_EQ(*r.position->v_acc, 0.021);
  // The height above mean sea level is the height less the geoid separation: 20.0 - 45.5 = -25.5.
  EXPECT_EQ(r.position->msl, std::optional(-25.5));
  EXPECT_NEAR(r.position->lat, 52.205338, 0.01 * 0.5e-5 + 1e-12);
  // The latitude swings by half of wander_m, taken as 0.00001 degrees per metre: 0.01 * 0.5 *
  // 0.00001 = 5e-8 degrees at most. The sine of 6.0 is about -0.28, so here the shift is about
  // -1.4e-8. The line above checks the bound, this one the value.
  EXPECT_NEAR(r.position->lat, 52.205338 + 0.01 * 0.5 * 0.00001 * std::sin(6.0), 1e-12);
  EXPECT_EQ(r.corrections.station, 4321);
  EXPECT_EQ(r.corrections.data_age, 0.4);
  // The default rate of 800 times the 10.0 passed in gives 8000. The frames follow by integer
  // division: 8000 / 8 = 1000, and 1000 / 15 = 66 with the remainder dropped.
  EXPECT_EQ(r.corrections.bytes, 8000u);
  EXPECT_EQ(r.corrections.frames, 8000u / 8 / 15);
  EXPECT_EQ(r.corrections.received, r.corrections.frames);
  EXPECT_EQ(r.corrections.age, (CorrectionAge{1, 2}));
  ASSERT_TRUE(r.utc);
  ASSERT_TRUE(r.fix_age);
  // This is the offset the time record publishes. It is zero because the default time_offset_s is
  // zero.
  EXPECT_DOUBLE_EQ(*r.utc + *r.fix_age - r.local_clock, 0.0);
  ASSERT_TRUE(r.receiver);
  EXPECT_EQ(r.receiver->module, "ZED-F9P-01B");
  EXPECT_FALSE(r.link);
  EXPECT_FALSE(r.baseline);
}

// One quality text and what the report must show for it. The last two flags say whether a position
// and a UTC time are present, not what they hold.
struct QualityRow {
  const char* quality;
  std::uint8_t report_quality, fix_type;
  bool fix_ok, position, utc;
};

TEST(Simulator, SolutionTable) {
  // Position and time do not simply follow fix_ok: "time_only" has a time but no position, and
  // "2d" has both although its codes equal those of "no_fix".
  const QualityRow rows[] = {
      {"fixed", 4, 3, true, true, true}, {"float", 5, 3, true, true, true},       {"dgnss", 2, 3, true, true, true},
      {"3d", 1, 3, true, true, true},    {"time_only", 0, 5, false, false, true}, {"no_fix", 0, 0, false, false, false},
      {"2d", 0, 0, false, true, true},
  };
  for (const auto& row : rows) {
    SimState s = SimState::defaults();
    s.quality = row.quality;
    const FixReport r = sim::report_from_state(s, 1.0, 1000.0);
    EXPECT_EQ(r.quality, row.report_quality) << row.quality;
    EXPECT_EQ(r.fix_type, row.fix_type) << row.quality;
    EXPECT_EQ(r.fix_ok, row.fix_ok) << row.quality;
    EXPECT_EQ(r.position.has_value(), row.position) << row.quality;
    EXPECT_EQ(r.utc.has_value(), row.utc) << row.quality;
  }
}

// A lost connection overrides the state: configured and the corrections' running flag are true in
// the defaults but reported as false, and the byte count is 0. The NTRIP settings and both error
// texts still come through.
TEST(Simulator, DisconnectedReport) {
  SimState s = SimState::defaults();
  s.connected = false;
  s.sats_used = 300;
  s.last_error = "gone";
  s.ntrip_error = "caster";
  const FixReport r = sim::report_from_state(s, 5.0, 1000.0);
  EXPECT_TRUE(r.simulated);
  EXPECT_FALSE(r.connected);
  EXPECT_FALSE(r.configured);
  EXPECT_EQ(r.quality, 0);
  EXPECT_EQ(r.sv, 255);
  EXPECT_FALSE(r.position || r.dop || r.satellites || r.utc || r.fix_age || r.receiver);
  EXPECT_FALSE(r.corrections.running);
  EXPECT_EQ(r.corrections.bytes, 0u);
  EXPECT_TRUE(r.corrections.supported && r.corrections.configured && r.corrections.enabled);
  EXPECT_EQ(r.error, "gone");
  EXPECT_EQ(r.corrections.error, "caster");
}

TEST(Simulator, SatelliteCountBeyond255) {
  SimState s = SimState::defaults();
  s.sats_used = 300;
  const FixReport r = sim::report_from_state(s, 1.0, 1000.0);
  // The count is held at the top of its 8-bit field. Plain truncation would give 300 - 256 = 44,
  // while the satellites section keeps the full 300.
  EXPECT_EQ(r.sv, 255);
  EXPECT_EQ(r.satellites->used, 300u);
}

TEST(Simulator, PatchAppliesQualityDefaultsUnlessGivenExplicitly) {
  auto sim = make_sim();
  auto j = sim->patch_state(R"({"quality":"float"})");
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ((*j)["h_acc_m"], 0.35);
  EXPECT_EQ((*j)["v_acc_m"], 0.55);
  EXPECT_EQ((*j)["sats_rtcm_corrected"], 22);
  j = sim->patch_state(R"({"quality":"dgnss","sats_used":5})");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["sats_rtcm_corrected"], 0);
  j = sim->patch_state(R"({"quality":"3d","h_acc_m":2.5})");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["h_acc_m"], 2.5);
  EXPECT_EQ((*j)["v_acc_m"], 2.2);
  EXPECT_EQ((*j)["sats_rtcm_corrected"], 0);
  // Without "quality" nothing is recomputed.
  j = sim->patch_state(R"({"sats_used":40})");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["sats_rtcm_corrected"], 0);
  // An empty patch is accepted, changes nothing and returns the whole state.
  EXPECT_EQ(*sim->patch_state("{}"), *sim->state_json());
}

TEST(Simulator, PatchErrorsLeaveTheStateAlone) {
  auto sim = make_sim();
  const json before = *sim->state_json();
  // A patch applies as a whole or not at all. In the first row sats_used is valid, yet it must not
  // be stored, because the other name is unknown.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"sats_used":3,"zz_top":1})", "unknown simulator field 'zz_top'"},
      {R"({"sats_used":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"sats_used":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"sats_used":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"connected":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"lat_deg":"north"})", "invalid type: string \"north\", expected f64"},
      {R"({"last_error":5})", "invalid type: integer `5`, expected a string"},
      {"[1,2]", "expected a JSON object"},
      {"{\"connected\":true", "not valid JSON: EOF while parsing an object at line 1 column 17"},
      {"{} x", "not valid JSON: trailing characters at line 1 column 4"},
      {"", "not valid JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"lat_deg":1e400})", "not valid JSON: number out of range at line 1 column 16"},
  };
  for (const auto& [text, error] : cases) {
    auto r = sim->patch_state(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
    EXPECT_EQ(*sim->state_json(), before) << text;
  }
  // Two hundred open brackets reach the nesting limit before the text runs out. The check below
  // compares the start of the message, so the reported position is left open.
  std::string deep(200, '[');
  auto r = sim->patch_state(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("not valid JSON: recursion limit exceeded", 0), 0u) << r.error();
}

TEST(Simulator, NullClearsOptionalTexts) {
  auto sim = make_sim();
  ASSERT_TRUE(sim->patch_state(R"({"last_error":"x","ntrip_error":"y"})"));
  EXPECT_EQ(sim->report().error, "x");
  // A null clears the text, while a member left out of the patch keeps its value, so the NTRIP
  // error is still there afterwards.
  ASSERT_TRUE(sim->patch_state(R"({"last_error":null})"));
  EXPECT_FALSE(sim->report().error);
  EXPECT_EQ(sim->report().corrections.error, "y");
}

TEST(Simulator, ConfigureAndNtripOperations) {
  auto sim = make_sim();
  // Both flags are cleared so that the refusal can be seen to leave configured alone, and the
  // later success to set it.
  ASSERT_TRUE(sim->patch_state(R"({"connected":false,"configured":false})"));
  auto c = sim->configure();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "the receiver is not connected");
  EXPECT_EQ((*sim->state_json())["configured"], false);
  ASSERT_TRUE(sim->patch_state(R"({"connected":true})"));
  c = sim->configure();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->to_json().dump(), R"({"applied":64,"rejected":[],"layers":"ram+bbr+flash","bands":"L1/L2"})");
  EXPECT_EQ((*sim->state_json())["configured"], true);

  // The old error is planted to follow it through the operations: stopping keeps it, and a
  // successful start clears it.
  ASSERT_TRUE(sim->patch_state(R"({"ntrip_supported":false,"ntrip_error":"old"})"));
  auto started = sim->start_ntrip();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "this receiver cannot use RTCM corrections");
  // Stopping works even on a receiver that does not support corrections, and it clears both the
  // enabled and the running flag.
  ASSERT_TRUE(sim->stop_ntrip());
  auto state = *sim->state_json();
  EXPECT_EQ(state["ntrip_enabled"], false);
  EXPECT_EQ(state["ntrip_running"], false);
  EXPECT_EQ(state["ntrip_error"], "old");
  // Support is restored and the caster removed, so this refusal can come from the missing
  // configuration alone.
  ASSERT_TRUE(sim->patch_state(R"({"ntrip_supported":true,"ntrip_configured":false})"));
  started = sim->start_ntrip();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no NTRIP caster configured");
  ASSERT_TRUE(sim->patch_state(R"({"ntrip_configured":true})"));
  ASSERT_TRUE(sim->start_ntrip());
  state = *sim->state_json();
  EXPECT_EQ(state["ntrip_running"], true);
  EXPECT_TRUE(state["ntrip_error"].is_null());
  EXPECT_TRUE(sim->take_raw().bytes.empty());
}

TEST(Simulator, ReloadFollowsTheStore) {
  ParameterStore store{std::filesystem::path{}};
  params::add_param_structs(store);
  auto sim = Simulator::start(store);
  // With the parameters as registered, the reload turns the NTRIP flags off, although all three
  // are true in SimState::defaults.
  ASSERT_TRUE(sim->reload_settings());
  auto state = *sim->state_json();
  EXPECT_EQ(state["ntrip_enabled"], false);
  EXPECT_EQ(state["ntrip_configured"], false);
  EXPECT_EQ(state["ntrip_running"], false);
  // The host, the mountpoint and the enabled flag are written to the store after the simulator
  // started, so the next reload has to read current values.
  ASSERT_TRUE(store.set_parameter("NTRIP_PARAMS", "host", serdesbuf::SerdesValue::str("caster")));
  ASSERT_TRUE(store.set_parameter("NTRIP_PARAMS", "mountpoint", serdesbuf::SerdesValue::str("M")));
  ASSERT_TRUE(store.set_parameter("NTRIP_PARAMS", "enabled", serdesbuf::SerdesValue::boolean(true)));
  ASSERT_TRUE(sim->reload_settings());
  state = *sim->state_json();
  EXPECT_EQ(state["ntrip_running"], true);
  // The store accepts a boolean here, so the wrong type comes to light in the reload, whose error
  // must begin with the struct and parameter name.
  ASSERT_TRUE(store.set_parameter("GNSS_PARAMS", "rate_hz", serdesbuf::SerdesValue::boolean(true)));
  auto reloaded = sim->reload_settings();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().rfind("parameter GNSS_PARAMS/rate_hz: ", 0), 0u);
}

// Moves the quality, the values that come with it and the latitude away from their defaults, then
// compares the whole state, so a member that reset left behind would show.
TEST(Simulator, ResetRestoresDefaults) {
  auto sim = make_sim();
  ASSERT_TRUE(sim->patch_state(R"({"quality":"no_fix","lat_deg":1.0})"));
  ASSERT_TRUE(sim->reset());
  EXPECT_EQ(*sim->state_json(), SimState::defaults().to_json());
}

}  // namespace
}  // namespace fixrelay
