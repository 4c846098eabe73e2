/*
 * Builds the live data, puts it back to its starting values when a new session begins, and manages
 * the command state that the panel shows. reset makes a fresh LiveData and moves or copies its
 * values into the existing trackers, leaving out what must outlast the reset. clear_command and
 * running_command_state work as a pair: the first may set a running command's state aside, and the
 * second brings it back. The writers below supply the JSON for the state dictionary. Nothing here
 * takes a lock, so callers must hold the one around the live data.
 */
#include "panelhost/live_state/live_data.hpp"

#include "panelhost/platform/system.hpp"

namespace panelhost {
LiveData LiveData::make() { return make(platform::read_hostname()); }

LiveData LiveData::make(std::string hostname) { return LiveData(std::move(hostname)); }

void LiveData::reset() { reset(platform::read_hostname()); }

// Values are assigned into the existing trackers because get_new_state_dict compares tracker
// counts with the counts it last sent; a replaced tracker could start below a count already sent,
// and its change would be missed. Members not named here, such as command_state, device_identity,
// user_parameters and network_state, keep their values. The parameter is called name so that it
// does not hide the hostname member assigned below.
void LiveData::reset(std::string name) {
  LiveData fresh = make(std::move(name));
  stations.get_mut() = std::move(fresh.stations.get_mut());
  raw_stations.get_mut() = std::move(fresh.raw_stations.get_mut());
  current_station_timeseries.get_mut() = fresh.current_station_timeseries.get();
  // Must follow the assignment above, so that the count passed on is the one that goes with the
  // new series.
  current_station_series_text.release(current_station_timeseries.count());  // the old series' texts go
  tilt_status.get_mut() = fresh.tilt_status.get();
  battery_state.get_mut() = fresh.battery_state.get();
  power_state.get_mut() = fresh.power_state.get();
  storage_state.get_mut() = fresh.storage_state.get();
  // Which project the logger's outage closed stays shown after the change to "<temp>" it made.
  fresh.log_status.get_mut().timed_out_project = log_status->timed_out_project;
  // The kept project name has to be in fresh before this line, because the assignment overwrites
  // the only other copy.
  log_status.get_mut() = fresh.log_status.get();
  qa_values.get_mut() = fresh.qa_values.get();
  update_status.get_mut() = fresh.update_status.get();
  connected_storage.get_mut() = fresh.connected_storage.get();
  tilt_calib_state.get_mut() = fresh.tilt_calib_state.get();
  nl_calib_state.get_mut() = fresh.nl_calib_state.get();
  phase_calib_state.get_mut() = fresh.phase_calib_state.get();
  drift_calib_state.get_mut() = fresh.drift_calib_state.get();
  pressure_calib_state.get_mut() = fresh.pressure_calib_state.get();
  pressure_state.get_mut() = fresh.pressure_state.get();
  hostname.get_mut() = fresh.hostname.get();
  // The NTRIP settings that the settings refresh put there stay.
  gps_state.get_mut().reset_logged();
}

// Code that updates the running command must come through here. If command 7 was cleared from view
// while running, its saved state is put back first, so the update continues from there and not
// from a blank state.
ChangeTracker<CommandState>& LiveData::running_command_state() {
  if (cleared_running_) {
    command_state.set(std::move(*cleared_running_));
    // A moved-from optional still counts as filled. Without this reset, the next call would
    // overwrite the current state with the emptied one.
    cleared_running_.reset();
  }
  return command_state;
}

// A request for another id is ignored, so a late clear for command 5 cannot wipe the state of
// command 6.
void LiveData::clear_command(std::uint32_t id) {
  if (command_state->command_id != id) return;
  // The copy must be made before the state is replaced below. A running_command of 0 counts as no
  // running command, so nothing is set aside then.
  if (running_command != 0 && id == running_command) cleared_running_ = command_state.get();
  command_state.set(CommandState::make());
}

void write_json(JsonWriter& w, const TiltStatus& v) {
  w.begin_object();
  w.field("status", v.status);
  w.field("x_err", v.x_err);
  w.field("y_err", v.y_err);
  w.field("x_raw", v.x_raw);
  w.field("y_raw", v.y_raw);
  w.field("sys_tilt_range", v.sys_tilt_range);
  w.end_object();
}

void write_json(JsonWriter& w, const BatteryState& v) {
  w.begin_object();
  w.field("batt_a_charge", v.batt_a_charge);
  w.field("batt_b_charge", v.batt_b_charge);
  w.field("batt_a_time_rem", v.batt_a_time_rem);
  w.field("batt_b_time_rem", v.batt_b_time_rem);
  w.field("batt_a_curr", v.batt_a_curr);
  w.field("batt_b_curr", v.batt_b_curr);
  w.field("batt_a_time_to_full", v.batt_a_time_to_full);
  w.field("batt_b_time_to_full", v.batt_b_time_to_full);
  w.end_object();
}

void write_json(JsonWriter& w, const PowerState& v) {
  w.begin_object();
  w.field("charger_a_vbat", v.charger_a_vbat);
  w.field("charger_b_vbat", v.charger_b_vbat);
  w.field("charger_a_vbus", v.charger_a_vbus);
  w.field("charger_b_vbus", v.charger_b_vbus);
  w.field("charger_a_iin", v.charger_a_iin);
  w.field("charger_b_iin", v.charger_b_iin);
  w.field("pd_seen", v.pd_seen);
  w.field("pd_plug_present", v.pd_plug_present);
  w.field("pd_charger", v.pd_charger);
  w.field("pd_available_volts", v.pd_available_volts);
  w.field("pd_available_amps", v.pd_available_amps);
  w.field("pd_available_watts", v.pd_available_watts);
  w.field("pd_status_reg", v.pd_status_reg);
  w.field("pd_pdstat_reg", v.pd_pdstat_reg);
  w.field("pd_pdo_reg", v.pd_pdo_reg);
  w.field("pd_pwr_stat_reg", v.pd_pwr_stat_reg);
  w.field("piezo_curr", v.piezo_curr);
  w.field("oem_curr", v.oem_curr);
  w.end_object();
}

void write_json(JsonWriter& w, const StorageState& v) {
  w.begin_object();
  w.field("free_bytes", v.free_bytes);
  w.field("total_bytes", v.total_bytes);
  w.field("error", v.error);
  w.end_object();
}

// timed_out_project is the one value here that survives LiveData::reset.
void write_json(JsonWriter& w, const LogStatus& v) {
  w.begin_object();
  w.field("logger_running", v.logger_running);
  w.field("logger_paused", v.logger_paused);
  w.field("logger_readonly", v.logger_readonly);
  w.field("timed_out_project", v.timed_out_project);
  w.end_object();
}

void write_json(JsonWriter& w, const PressureState& v) {
  w.begin_object();
  w.field("pressure", v.pressure);
  w.end_object();
}

// LiveData::reset does not touch the uptime, so these values carry on across it.
void write_json(JsonWriter& w, const UptimeStatus& v) {
  w.begin_object();
  w.field("core_uptime", v.core_uptime);
  w.field("system_uptime", v.system_uptime);
  w.end_object();
}

void write_json(JsonWriter& w, const UpdateStatus& v) {
  w.begin_object();
  w.field("update_ver", v.update_ver);
  w.field("update_state", v.update_state);
  w.field("current_drtu_version", v.current_drtu_version);
  w.field("new_drtu_version", v.new_drtu_version);
  w.field("current_fpga_version", v.current_fpga_version);
  w.field("new_fpga_version", v.new_fpga_version);
  w.field("current_power_board_version", v.current_power_board_version);
  w.end_object();
}

void write_json(JsonWriter& w, const QAValues& v) {
  w.begin_object();
  w.field("box1_temp", v.box1_temp);
  w.field("box2_temp", v.box2_temp);
  w.field("chip_temp", v.chip_temp);
  w.field("internal_air_temp", v.internal_air_temp);
  w.field("box1_heat", v.box1_heat);
  w.field("box2_heat", v.box2_heat);
  w.field("chip_heat", v.chip_heat);
  w.field("fan1_rpm", v.fan1_rpm);
  w.field("fan2_rpm", v.fan2_rpm);
  w.field("amp1", v.amp1);
  w.field("amp2", v.amp2);
  w.field("hf_stddev", v.hf_stddev);
  w.end_object();
}

}  // namespace panelhost
