// Everything the browser can watch live, one ChangeTracker per state key, behind the
// lock "live_data" of UIState. Writers take write access through the tracker (the count
// rises) and then send UIState's state-changed signal.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "panelhost/calibration_log/calibration_log_state.hpp"
#include "panelhost/core/calib_states.hpp"
#include "panelhost/core/changetracker.hpp"
#include "panelhost/core/command.hpp"
#include "panelhost/core/project_list.hpp"
#include "panelhost/core/records.hpp"
#include "panelhost/core/series_text.hpp"
#include "panelhost/core/station_values.hpp"
#include "panelhost/export_config/store.hpp"
#include "panelhost/gps/gps_state.hpp"
#include "panelhost/network/network_state.hpp"
#include "panelhost/project_defaults/state.hpp"
#include "panelhost/remote_debug/remote_debug_state.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost {

// Readings that are not known yet.
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The value types below start at their initial live values.
struct TiltStatus {
  std::string status = "Unknown";
  float x_err = kNaN;
  float y_err = kNaN;
  float x_raw = kNaN;
  float y_raw = kNaN;
  std::array<float, 4> sys_tilt_range{};
  bool operator==(const TiltStatus&) const = default;
};

struct BatteryState {
  float batt_a_charge = kNaN;
  float batt_b_charge = kNaN;
  float batt_a_time_rem = kNaN;
  float batt_b_time_rem = kNaN;
  float batt_a_curr = kNaN;
  float batt_b_curr = kNaN;
  float batt_a_time_to_full = kNaN;
  float batt_b_time_to_full = kNaN;
  bool operator==(const BatteryState&) const = default;
};

struct PowerState {
  float charger_a_vbat = kNaN;
  float charger_b_vbat = kNaN;
  float charger_a_vbus = kNaN;
  float charger_b_vbus = kNaN;
  float charger_a_iin = kNaN;
  float charger_b_iin = kNaN;
  bool pd_seen = false;
  bool pd_plug_present = false;
  std::string pd_charger;
  float pd_available_volts = kNaN;
  float pd_available_amps = kNaN;
  float pd_available_watts = kNaN;
  std::optional<std::uint32_t> pd_status_reg;
  std::optional<std::uint32_t> pd_pdstat_reg;
  std::optional<std::uint32_t> pd_pdo_reg;
  std::optional<std::uint32_t> pd_pwr_stat_reg;
  float piezo_curr = kNaN;
  float oem_curr = kNaN;
  bool operator==(const PowerState&) const = default;
};

struct StorageState {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool error = false;
  bool operator==(const StorageState&) const = default;
};

struct LogStatus {
  bool logger_running = false;
  bool logger_paused = false;
  bool logger_readonly = false;
  // The database file of the project that the database poll closed because the logger
  // stopped answering (loading it again carries on with it); empty once a project is open
  // again, or when none was closed so.
  std::string timed_out_project;
  bool operator==(const LogStatus&) const = default;
};

struct PressureState {
  float pressure = kNaN;
  bool operator==(const PressureState&) const = default;
};

struct UptimeStatus {
  std::uint64_t core_uptime = 0;
  std::uint64_t system_uptime = 0;
  bool operator==(const UptimeStatus&) const = default;
};

struct UpdateStatus {
  std::string update_ver = "Unknown";
  std::string update_state = "unknown";
  std::string current_drtu_version = "unknown";
  std::string new_drtu_version = "unknown";
  std::string current_fpga_version = "unknown";
  std::string new_fpga_version = "unknown";
  std::string current_power_board_version = "unknown";
  bool operator==(const UpdateStatus&) const = default;
};

struct QAValues {
  QAStatus box1_temp = QAStatus::make("C");
  QAStatus box2_temp = QAStatus::make("C");
  QAStatus chip_temp = QAStatus::make("C");
  QAStatus internal_air_temp = QAStatus::make("C");
  QAStatus box1_heat = QAStatus::make("%");
  QAStatus box2_heat = QAStatus::make("%");
  QAStatus chip_heat = QAStatus::make("%");
  QAStatus fan1_rpm = QAStatus::make("RPM");
  QAStatus fan2_rpm = QAStatus::make("RPM");
  QAStatus amp1 = QAStatus::make("V");
  QAStatus amp2 = QAStatus::make("V");
  QAStatus hf_stddev = QAStatus::make("g");
  bool operator==(const QAValues&) const = default;
};

// The two series of the running station, in the tracker's order.
using StationTimeseries = std::pair<std::vector<double>, std::vector<double>>;

using StationMap = std::map<Uuid, ChangeTracker<StationValues>>;
using RawStationMap = std::map<Uuid, ChangeTracker<RawStationValues>>;
// Parameter path -> row of the browser's parameter table.
using UserParameters = std::map<std::string, FrontendParameter>;

struct LiveData {
  // "station_list" and "station_" + UUID; the count of this tracker is the station-list
  // count: any write access to the map (to add a station or to reach one for changing)
  // raises it.
  ChangeTracker<StationMap> stations;
  ChangeTracker<RawStationMap> raw_stations;  // "raw_station_" + UUID
  ChangeTracker<TiltStatus> tilt_status;
  ChangeTracker<BatteryState> battery_state;
  ChangeTracker<PowerState> power_state;
  ChangeTracker<StorageState> storage_state;
  ChangeTracker<LogStatus> log_status;
  ChangeTracker<StationTimeseries> current_station_timeseries;
  // Its text, kept for the updates that follow; written by readers of the live state
  // (under the lock), and given back when the station ends.
  mutable SeriesText current_station_series_text;
  ChangeTracker<CommandState> command_state;
  // The id of the command the executor runs (0 while none runs). The operator may clear the
  // shown "command_state" while it runs; the cancel and close checks go by this id.
  std::uint32_t running_command = 0;
  ChangeTracker<QAValues> qa_values;
  ChangeTracker<UserParameters> user_parameters;
  ChangeTracker<UpdateStatus> update_status;
  ChangeTracker<std::vector<ConnectedStorage>> connected_storage;
  ChangeTracker<TiltCalibState> tilt_calib_state;
  ChangeTracker<std::optional<DriftCalibState>> drift_calib_state;
  ChangeTracker<std::optional<PressureCalibState>> pressure_calib_state;
  ChangeTracker<NLCalibState> nl_calib_state;
  ChangeTracker<PhaseCalibState> phase_calib_state;
  ChangeTracker<PressureState> pressure_state;
  ChangeTracker<std::string> hostname;
  ChangeTracker<UptimeStatus> uptime_status;
  ChangeTracker<NetworkState> network_state;
  ChangeTracker<GpsState> gps_state;
  ChangeTracker<project_defaults::ProjectDefaults> project_defaults;
  ChangeTracker<CalibrationLogState> calibration_log_state;
  ChangeTracker<DeviceIdentity> device_identity;
  ChangeTracker<export_config::ExportConfigState> export_configs;
  ChangeTracker<ProjectList> project_list;
  ChangeTracker<RemoteDebugState> remote_debug_state;

  // Every value at its initial state, every count 999; reads the host name.
  static LiveData make();
  // The same with a given host name.
  static LiveData make(std::string hostname);

  // For a new project: replaces the project-bound values with fresh ones (each count
  // rises by 1) and clears the logged half of "gps_state"; the command state, parameters,
  // identity, defaults, uptime, network, calibration log, export configurations, project
  // list and remote-support values stay as they are. Sends no state-changed signal.
  void reset();
  void reset(std::string hostname);

  // "command_state" for the running command to report into: its shown state is put back
  // first when the operator cleared it while the command runs.
  ChangeTracker<CommandState>& running_command_state();
  // clear_command: "command_state" back to the fresh one when it shows the command `id`. A
  // running command goes on, and shows itself again at its next report.
  void clear_command(std::uint32_t id);

 private:
  explicit LiveData(std::string host) : hostname(std::move(host)) {}

  std::optional<CommandState> cleared_running_;  // as the clear found it
};

void write_json(JsonWriter& w, const TiltStatus& v);
void write_json(JsonWriter& w, const BatteryState& v);
void write_json(JsonWriter& w, const PowerState& v);
void write_json(JsonWriter& w, const StorageState& v);
void write_json(JsonWriter& w, const LogStatus& v);
void write_json(JsonWriter& w, const PressureState& v);
void write_json(JsonWriter& w, const UptimeStatus& v);
void write_json(JsonWriter& w, const UpdateStatus& v);
void write_json(JsonWriter& w, const QAValues& v);

// The JSON form of a tracker is its value alone.
template <typename T>
void write_json(JsonWriter& w, const ChangeTracker<T>& t) {
  w.write(t.get());
}

}  // namespace panelhost
