/*
 * Pins down how the live state counts changes, what it holds at the start, what a reset clears,
 * and the exact texts its records produce. The fields of LiveData sit in ChangeTracker wrappers,
 * which pair a value with a count that write access raises and reading leaves alone. The reset
 * test builds on that: it dirties the fields, notes their counts, resets, and then tells cleared
 * fields from untouched ones by value and count together. The remaining tests cover the JSON and
 * diagnostic text of station records and the accepted spellings of a UUID.
 */
#include "panelhost/live_state/live_data.hpp"

#include <gtest/gtest.h>

#include "panelhost/core/changetracker.hpp"
#include "state_test_support.hpp"

namespace panelhost {
namespace {

using testing::ordered_uuid;

// The count rises when write access is handed out, not when the value differs. From 999, the
// change to 6 gives 1000, the unused get_mut gives 1001, and setting 6 over 6 gives 1002.
TEST(ChangeTracker, EveryWriteAccessCounts) {
  ChangeTracker<int> t(5);
  EXPECT_EQ(t.count(), 999u);
  EXPECT_EQ(t.get(), 5);
  EXPECT_EQ(t.count(), 999u);  // reading changes nothing
  t.get_mut() = 6;
  EXPECT_EQ(t.count(), 1000u);
  (void)t.get_mut();  // a write access that changes nothing still counts
  EXPECT_EQ(t.count(), 1001u);
  t.set(6);
  EXPECT_EQ(t.count(), 1002u);
  const ChangeTracker<int> copy = t;
  EXPECT_EQ(copy.count(), 1002u);
  EXPECT_EQ(copy.get(), 6);
  EXPECT_EQ(to_json_text(t), "6");  // the value alone
}

// Most values are compared as whole JSON texts, so renaming, reordering or adding a member fails
// here, as does a default that turns from null into 0.
TEST(LiveData, InitialValues) {
  const LiveData d = LiveData::make("olvex-7");
  EXPECT_EQ(d.hostname.get(), "olvex-7");
  EXPECT_EQ(d.tilt_status.count(), 999u);
  EXPECT_EQ(
      to_json_text(d.tilt_status),
      R"({"status":"Unknown","x_err":null,"y_err":null,"x_raw":null,"y_raw":null,"sys_tilt_range":[0.0,0.0,0.0,0.0]})");
  EXPECT_EQ(to_json_text(d.battery_state),
            R"({"batt_a_charge":null,"batt_b_charge":null,"batt_a_time_rem":null,"batt_b_time_rem":null,)"
            R"("batt_a_curr":null,"batt_b_curr":null,"batt_a_time_to_full":null,"batt_b_time_to_full":null})");
  EXPECT_EQ(to_json_text(d.power_state),
            R"({"charger_a_vbat":null,"charger_b_vbat":null,"charger_a_vbus":null,"charger_b_vbus":null,)"
            R"("charger_a_iin":null,"charger_b_iin":null,"pd_seen":false,"pd_plug_present":false,"pd_charger":"",)"
            R"("pd_available_volts":null,"pd_available_amps":null,"pd_available_watts":null,"pd_status_reg":null,)"
            R"("pd_pdstat_reg":null,"pd_pdo_reg":null,"pd_pwr_stat_reg":null,"piezo_curr":null,"oem_curr":null})");
  EXPECT_EQ(to_json_text(d.storage_state), R"({"free_bytes":0,"total_bytes":0,"error":false})");
  EXPECT_EQ(to_json_text(d.log_status),
            R"({"logger_running":false,"logger_paused":false,"logger_readonly":false,"timed_out_project":""})");
  EXPECT_EQ(to_json_text(d.current_station_timeseries), "[[],[]]");
  EXPECT_EQ(to_json_text(d.pressure_state), R"({"pressure":null})");
  EXPECT_EQ(to_json_text(d.uptime_status), R"({"core_uptime":0,"system_uptime":0})");
  EXPECT_EQ(to_json_text(d.update_status),
            R"({"update_ver":"Unknown","update_state":"unknown","current_drtu_version":"unknown",)"
            R"("new_drtu_version":"unknown","current_fpga_version":"unknown","new_fpga_version":"unknown",)"
            R"("current_power_board_version":"unknown"})");
  // Only the two ends of this long text are checked. Searching backwards from position 0 can match
  // only at the start, so a result of 0 means "begins with".
  const std::string qa = to_json_text(d.qa_values);
  EXPECT_EQ(qa.rfind(R"({"box1_temp":{"status":"Unknown","error":0.0,"value":null,)", 0), 0u) << qa;
  // The second closing brace in the searched text ends the outer object, which makes hf_stddev its
  // last member.
  EXPECT_NE(
      qa.find(
          R"("hf_stddev":{"status":"Unknown","error":0.0,"value":null,"threshold_high":0.0,"threshold_low":0.0,"unit":"g"}})"),
      std::string::npos);
  EXPECT_EQ(to_json_text(d.drift_calib_state), "null");
  EXPECT_EQ(to_json_text(d.pressure_calib_state), "null");
  EXPECT_EQ(to_json_text(d.network_state),
            R"({"radio_enabled":true,"radio_blocked":false,"ap_enabled":true,"ap_ssid":"","ap_password":"",)"
            R"("client_state":"Unknown","connected_ssid":"","signal_dbm":null,"addresses":[],"known_networks":[],)"
            R"("scan_results":[],"scanning":false,"scan_error":"","polled":false})");
  EXPECT_EQ(
      to_json_text(d.gps_state),
      R"({"polled":false,"reachable":false,"error":"","correction_error":"","solution":null,"position":null,)"
      R"("satellites":null,"dop":null,"time":null,"baseline":null,"corrections":null,"link":null,"receiver":null,)"
      R"("ntrip":{"enabled":false,"host":"","port":2101,"mountpoint":"","username":"","has_password":false,)"
      R"("send_gga":true,"source":"","known":false}})");
  EXPECT_EQ(to_json_text(d.project_defaults),
            R"({"project_type":"","read_time":"","latitude":"","longitude":"","elevation":"","csv_data":"",)"
            R"("numberofstations":"","numberofrepeats":"","auto_move":"","randomise":"","known":false})");
  EXPECT_EQ(to_json_text(d.calibration_log_state),
            R"({"entry_count":0,"calibrations":[],"device":{"core_id":"","chip_id":""}})");
  EXPECT_EQ(to_json_text(d.device_identity), R"({"core_id":"","chip_id":""})");
  EXPECT_EQ(to_json_text(d.export_configs), R"({"known":false,"configs":[]})");
  EXPECT_EQ(to_json_text(d.project_list), R"({"projects":[],"trash":[]})");
  EXPECT_EQ(
      to_json_text(d.remote_debug_state),
      R"({"tunnel_state":"","tunnel_running":false,"tunnel_error":"","public_key":"","key_path":"","key_error":""})");
  // Compared with a freshly made state instead of a literal, so this shows which defaults are used
  // but does not fix their text.
  EXPECT_EQ(to_json_text(d.command_state), to_json_text(CommandState::make()));
  EXPECT_EQ(to_json_text(d.tilt_calib_state), TiltCalibState::make().to_json());
  EXPECT_EQ(to_json_text(d.user_parameters), "{}");
  EXPECT_TRUE(d.stations.get().empty());
  EXPECT_TRUE(d.raw_stations.get().empty());
}

// Reset treats the fields in three ways: project values are replaced, command, network and remote
// debug state keep both value and count, and the GPS state is cleared in part.
TEST(LiveData, ResetReplacesProjectValuesAndRaisesTheirCounts) {
  LiveData d = LiveData::make("before");
  for (int i = 0; i < 500; ++i) (void)d.tilt_status.get_mut();
  d.tilt_status.get_mut().status = "ok";
  d.tilt_status.get_mut().x_err = 0.5f;
  // 999 at the start, 500 from the loop and one for each of the two assignments above make 1501.
  ASSERT_EQ(d.tilt_status.count(), 1501u);
  for (unsigned n = 0; n < 3; ++n) {
    d.stations.get_mut().emplace(ordered_uuid(n), ChangeTracker<StationValues>(StationValues{}));
  }
  // Counts are noted after the set-up writes, so the checks below see only what reset itself adds.
  const auto stations_count = d.stations.count();
  d.drift_calib_state.set(DriftCalibState{});
  const auto drift_count = d.drift_calib_state.count();
  d.command_state.get_mut().state = "running";
  const auto command_count = d.command_state.count();
  d.network_state.get_mut().polled = true;
  const auto network_count = d.network_state.count();
  const auto remote_count = d.remote_debug_state.count();
  // The reference is fetched once, so all the writes through it count as a single change. Fetching
  // it again for each member would raise the count each time.
  auto& gps = d.gps_state.get_mut();
  gps.polled = true;
  gps.reachable = true;
  gps.error = "no fix";
  gps.position = GpsPosition{1, 2, 3, 4, 5, 6};
  gps.ntrip.host = "caster";
  gps.ntrip.known = true;
  const auto gps_count = d.gps_state.count();

  d.reset("after");

  // Reset goes on from 1501 instead of starting again at 999, so a reader that remembers the last
  // count it saw can tell that the value was replaced.
  EXPECT_EQ(d.tilt_status.count(), 1502u);
  EXPECT_EQ(d.tilt_status.get().status, "Unknown");
  // A missing reading is NaN, which is unequal even to itself, so an equality check could not be
  // used here. In JSON it appears as null.
  EXPECT_TRUE(std::isnan(d.tilt_status.get().x_err));
  EXPECT_TRUE(d.stations.get().empty());
  EXPECT_EQ(d.stations.count(), stations_count + 1);
  EXPECT_FALSE(d.drift_calib_state.get());
  EXPECT_EQ(d.drift_calib_state.count(), drift_count + 1);
  EXPECT_EQ(d.hostname.get(), "after");
  // Left alone: neither value nor count changes.
  EXPECT_EQ(d.command_state.get().state, "running");
  EXPECT_EQ(d.command_state.count(), command_count);
  EXPECT_TRUE(d.network_state.get().polled);
  EXPECT_EQ(d.network_state.count(), network_count);
  EXPECT_EQ(d.remote_debug_state.count(), remote_count);
  // GNSS: the logged half is cleared; reachability and the NTRIP settings stay.
  EXPECT_EQ(d.gps_state.count(), gps_count + 1);
  // These members share one tracker, so clearing some and keeping others still raises the count by
  // just one.
  EXPECT_FALSE(d.gps_state.get().polled);
  EXPECT_TRUE(d.gps_state.get().reachable);
  EXPECT_EQ(d.gps_state.get().error, "");
  EXPECT_FALSE(d.gps_state.get().position);
  EXPECT_EQ(d.gps_state.get().ntrip.host, "caster");
  EXPECT_TRUE(d.gps_state.get().ntrip.known);
}

// A station with only a start has null for its end and its results, while the calibration members
// are plain numbers: the unset ones show 0, except alpha_factor, which defaults to 1.0.
TEST(StationValues, JsonOfAJustStartedStationAndDiagnosticText) {
  StationValues s;
  s.uuid = "01890a5d-ac96-774b-bcce-b302099a8057";
  s.name = "A1";
  s.start_ts = 1700000000000000ull;
  s.calibration.tilt_max_x = 1.5;
  const std::string json = to_json_text(s);
  EXPECT_EQ(json,
            R"({"uuid":"01890a5d-ac96-774b-bcce-b302099a8057","name":"A1","deleted":false,"deleted_at":0,)"
            R"("loaded":false,"start_ts":1700000000000000,"end_ts":null,"intended_length":null,"ended_by":"",)" R"("grav_value":null,)"
            R"("drift_correction":null,"tilt_correction":null,"temp_correction":null,"pressure_correction":null,)"
            R"("tide_correction":null,"std_dev":null,"std_err":null,"temp":null,"pressure":null,"freq1_mean":null,)"
            R"("freq2_mean":null,"tilt_x":null,"tilt_y":null,"position":null,"calibration":{"tilt_max_x":1.5,)"
            R"("tilt_max_y":0.0,"scale_factor":0.0,"alpha_factor":1.0,"bias":0.0,"temp_coeff":0.0,"temp_sensor":0,)"
            R"("drift_start_ts":0.0,"drift_coeff":0.0,"pressure_coeff":0.0},"notes":null})");
  s.notes = "windy";
  s.grav_value = 9.81;
  // The diagnostic text differs from the JSON: optional values read Some(...) or None, and member
  // names carry no quotes. Only its start and two later pieces are checked.
  const std::string dbg = s.debug_string();
  EXPECT_EQ(dbg.rfind(R"(StationValues { uuid: "01890a5d-ac96-774b-bcce-b302099a8057", name: "A1", deleted: false, )"
                      R"(deleted_at: 0, loaded: false, start_ts: Some(1700000000000000), end_ts: None, )"
                      R"(intended_length: None, ended_by: "", grav_value: Some(9.81), )",
                      0),
            0u)
      << dbg;
  EXPECT_NE(dbg.find(R"(, position: None, calibration: StationCalibration { tilt_max_x: 1.5, )"), std::string::npos);
  EXPECT_NE(dbg.find(R"(, notes: Some("windy") })"), std::string::npos);

  // Gravity values keep a decimal point even when whole (1.0), while timestamps are printed as
  // integers (10).
  RawStationValues raw{{1.0, 2.5}, {10, 20}};
  EXPECT_EQ(to_json_text(raw), R"({"grav_10hz_timeseries":[1.0,2.5],"timeseries_10hz_timestamps":[10,20]})");
  EXPECT_EQ(raw.debug_string(),
            "RawStationValues { grav_10hz_timeseries: [1.0, 2.5], timeseries_10hz_timestamps: [10, 20] }");

  // A copy of a tracked record is not a change.
  ChangeTracker<StationValues> t(s);
  (void)t.get_mut();
  // The write access before this moves the count off its starting value, so a copy that began
  // counting afresh at 999 would be caught.
  const ChangeTracker<StationValues> copy = t;
  EXPECT_EQ(copy.count(), t.count());
}

// Parsing accepts several spellings, but uuid_text gives back the lower-case hyphenated one.
TEST(Uuid, TextForms) {
  const std::string canonical = "01890a5d-ac96-774b-bcce-b302099a8057";
  const auto u = parse_uuid(canonical);
  ASSERT_TRUE(u);
  EXPECT_EQ(uuid_text(*u), canonical);
  // Upper case, no hyphens, braces with or without hyphens, and the URN prefix all have to give
  // the same value as the canonical text.
  for (const std::string form :
       {"01890A5D-AC96-774B-BCCE-B302099A8057", "01890a5dac96774bbcceb302099a8057",
        "{01890a5d-ac96-774b-bcce-b302099a8057}", "urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057",
        "{01890a5dac96774bbcceb302099a8057}"}) {
    EXPECT_EQ(parse_uuid(form), u) << form;
  }
  // Rejected are empty and unrelated text, one digit too few or too many, hyphens present only in
  // part, an unclosed brace, and a digit outside the hexadecimal range.
  for (const std::string bad : {"", "not-a-uuid", "01890a5d-ac96-774b-bcce-b302099a805",
                                "01890a5d-ac96-774b-bcce-b302099a80577", "01890a5dac96-774b-bcce-b302099a8057",
                                "{01890a5d-ac96-774b-bcce-b302099a8057", "01890a5g-ac96-774b-bcce-b302099a8057"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
  EXPECT_LT(ordered_uuid(1), ordered_uuid(2));
  // 255 to 256 carries into the next byte. Had the low byte been stored first, ff 00 would sort
  // after 00 01 and this check would fail, though the one for 1 and 2 would still pass.
  EXPECT_LT(ordered_uuid(255), ordered_uuid(256));
}

}  // namespace
}  // namespace panelhost
