// Records that the subsystems of panelhost exchange: the project settings, a station's
// calibration, the choices of a retroactive recalibration, a station's position, a
// quality-check verdict, a connected storage device and a browser parameter row.
//
// The JSON texts of ProjectSettings and StationCalibration are stored inside log lines of
// the project databases: their member names, member order and reader defaults are a
// stored format.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "panelhost/util/record_json.hpp"

namespace panelhost {

struct ProjectSettings {
  std::string name = "<none>";
  std::uint32_t read_time = 0;
  std::string project_type;
  std::string csv_data;
  std::uint32_t numberofstations = 0;
  std::uint32_t numberofrepeats = 1;
  bool auto_move = false;
  bool randomise = false;
  double latitude = 0;
  double longitude = 0;
  double elevation = 0;

  // The largest magnitude of a latitude and a longitude in degrees: a project's site and
  // the new-project defaults are both held to them.
  static constexpr double kLatitudeBound = 90;
  static constexpr double kLongitudeBound = 180;
  // Elevations in metres that hold every place the instrument can stand, with a margin:
  // the deepest mines reach about 3 km below sea level, the highest summit 8,849 m above.
  static constexpr double kLowestElevation = -5000;
  static constexpr double kHighestElevation = 9000;
  // The shortest reading in seconds: a station read for 0 s would end having read nothing.
  static constexpr std::uint32_t kShortestReadTime = 1;

  // The settings while no project is open (name "<none>", 0 stations, 1 repeat).
  static ProjectSettings no_project() { return ProjectSettings{}; }

  static JsonRead<ProjectSettings> from_json(std::string_view text);
  std::string to_json() const;

  bool operator==(const ProjectSettings&) const = default;
};

struct StationCalibration {
  double tilt_max_x = 0;
  double tilt_max_y = 0;
  double scale_factor = 0;
  double alpha_factor = 1.0;
  double bias = 0;
  double temp_coeff = 0;
  std::uint32_t temp_sensor = 0;
  double drift_start_ts = 0;
  double drift_coeff = 0;
  double pressure_coeff = 0;

  // The drift start that stands for none (the parameter's default): without a start there is
  // no drift to correct, whatever the coefficient.
  static constexpr double kNoDriftStart = 0;

  // The drift correction (m/s²) at `mid_time` (seconds since 1970): the coefficient times the
  // time since the drift start, none without a start.
  double drift_correction(double mid_time) const {
    if (drift_start_ts == kNoDriftStart) return 0;
    return drift_coeff * (mid_time - drift_start_ts);
  }

  static JsonRead<StationCalibration> from_json(std::string_view text);
  std::string to_json() const;
  // StationCalibration { tilt_max_x: 1.0, ... }
  std::string debug_string() const;

  bool operator==(const StationCalibration&) const = default;
};

struct RetroactiveCalibrations {
  bool apply_tilt = false;
  bool apply_bias = false;
  bool apply_sf = false;
  bool apply_drift = false;
  bool apply_temp = false;
  bool apply_pressure = false;

  static JsonRead<RetroactiveCalibrations> from_json(std::string_view text);
  std::string to_json() const;
  std::string debug_string() const;

  bool operator==(const RetroactiveCalibrations&) const = default;
};

struct StationPosition {
  double lat_deg = 0;
  double lon_deg = 0;
  double elevation_m = 0;
  double h_acc_m = 0;
  double v_acc_m = 0;

  std::string debug_string() const;
  bool operator==(const StationPosition&) const = default;
};

struct QAStatus {
  std::string status = "Unknown";  // "ok", "warn", "error" or "Unknown"
  float error = 0;
  float value = 0;
  float threshold_high = 0;
  float threshold_low = 0;
  std::string unit;

  // "Unknown", no deviation, value not-a-number, limits 0.
  static QAStatus make(std::string unit);

  bool operator==(const QAStatus&) const = default;
};

struct ConnectedStorage {
  std::string name;
  bool operator==(const ConnectedStorage&) const = default;
};

struct FrontendParameter {
  nlohmann::json value;
  std::string path;
  std::string category;
  std::string description;
  std::string unit;
  std::string param_type;

  bool operator==(const FrontendParameter&) const = default;
};

void write_json(JsonWriter& w, const ProjectSettings& v);
void write_json(JsonWriter& w, const StationCalibration& v);
void write_json(JsonWriter& w, const RetroactiveCalibrations& v);
void write_json(JsonWriter& w, const StationPosition& v);
void write_json(JsonWriter& w, const QAStatus& v);
void write_json(JsonWriter& w, const ConnectedStorage& v);
void write_json(JsonWriter& w, const FrontendParameter& v);

// Readers for use inside other records' readers.
ProjectSettings read_json(JsonPull& p, ProjectSettings*);
StationCalibration read_json(JsonPull& p, StationCalibration*);
RetroactiveCalibrations read_json(JsonPull& p, RetroactiveCalibrations*);

// ---------------------------------------------------------------------------------------
// ProjectSettings from an HTTP form (the new-project and settings routes). The framework
// hands over every field of the body in order and then asks for the result; a failure
// means status 422 and the handler does not run.

struct FormFieldError {
  std::string field;
  std::string message;
  bool operator==(const FormFieldError&) const = default;
};

class ProjectSettingsForm {
 public:
  // One decoded form field. Only the first occurrence of a field counts; "_method" and
  // names that are no field are skipped. The name's part before any "." or "[" is used.
  void push_field(std::string_view name, std::string_view value);

  std::expected<ProjectSettings, std::vector<FormFieldError>> finish() const;

  // Both steps over a list of (name, value) pairs.
  static std::expected<ProjectSettings, std::vector<FormFieldError>> read(
      const std::vector<std::pair<std::string, std::string>>& fields);

 private:
  static constexpr std::size_t kFields = 11;
  bool seen_[kFields] = {};
  ProjectSettings value_;
  std::vector<FormFieldError> errors_;
};

}  // namespace panelhost
