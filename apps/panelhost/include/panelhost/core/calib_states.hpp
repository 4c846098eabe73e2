// Progress and results of the calibrations: tilt, drift and pressure, non-linearity and
// drive phase. The calibration service writes the tilt, drift, non-linearity and phase
// records as JSON; the pressure record is made and written here only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panelhost/util/record_json.hpp"

namespace panelhost {

struct TiltCalibState {
  std::string status = "idle";  // "done" ends a run
  float remaining_time = 0;
  double start_time = 0;
  std::optional<float> x_max;
  std::optional<float> y_max;
  std::optional<double> bias;
  std::optional<double> sf;
  std::optional<float> old_x_max;
  std::optional<float> old_y_max;
  std::optional<float> x_uncertainty;
  std::optional<float> y_uncertainty;
  std::vector<float> reading_x_tilts;
  std::vector<float> reading_y_tilts;
  std::vector<double> reading_freqs;

  static TiltCalibState make() { return TiltCalibState{}; }
  static JsonRead<TiltCalibState> from_json(std::string_view text);
  std::string to_json() const;
  bool operator==(const TiltCalibState&) const = default;
};

struct DriftCalibState {
  double drift_coeff = 0;
  double drift_start_ts = 0;
  double temp_coeff = 0;
  std::uint32_t temp_sensor = 0;
  double offset = 0;
  double last_drift_coeff = 0;
  double last_temp_coeff = 0;
  double drift_coeff_only = 0;
  double drift_coeff_only_offset = 0;
  std::string drift_station_name;
  double start_time = 0;

  static JsonRead<DriftCalibState> from_json(std::string_view text);
  std::string to_json() const;
  bool operator==(const DriftCalibState&) const = default;
};

struct PressureCalibState {
  std::string status = "readings";  // "readings", then "fitted"
  double run_start_ts = 0;
  std::uint32_t set_count = 0;
  std::vector<double> set_max_pressures;
  std::uint32_t reading_count = 0;
  std::string pressure_station_name;
  double pressure_coeff = 0;
  double offset = 0;
  double last_pressure_coeff = 0;
  std::string fit_error;
  double alpha_estimate = 0;
  double alpha_estimate_stderr = 0;
  double last_alpha_factor = 0;
  std::string alpha_error;
  double start_time = 0;

  // A new run named `station_name` started at `time` (seconds since 1970).
  static PressureCalibState make(std::string station_name, double time);
  std::string to_json() const;
  bool operator==(const PressureCalibState&) const = default;
};

struct NLCalibState {
  std::string status = "idle";
  float remaining_time = 0;
  double start_time = 0;
  double freq1_mean = 0;
  double freq1_k2 = 0;
  double freq2_mean = 0;
  double freq2_k2 = 0;
  double prev_freq1_mean = 0;
  double prev_freq1_k2 = 0;
  double prev_freq2_mean = 0;
  double prev_freq2_k2 = 0;
  float freq1_stddev_before = 0;
  float freq1_stddev_after = 0;
  float freq2_stddev_before = 0;
  float freq2_stddev_after = 0;
  std::vector<double> ts_narrow1;
  std::vector<double> uncorrected1;
  std::vector<double> corrected1;
  std::vector<double> ts_narrow2;
  std::vector<double> uncorrected2;
  std::vector<double> corrected2;

  static NLCalibState make() { return NLCalibState{}; }
  static JsonRead<NLCalibState> from_json(std::string_view text);
  std::string to_json() const;
  bool operator==(const NLCalibState&) const = default;
};

struct PhaseChannelState {
  std::vector<double> swept_freqs;
  std::vector<double> swept_phases;
  std::vector<double> swept_amps;
  std::vector<double> fit_freqs;
  std::vector<double> fit_phases;
  std::vector<double> fit_amps;
  std::optional<double> max_amp;
  std::optional<double> phase_offset;
  std::optional<double> phase_offset_uncertainty;
  std::optional<double> center_freq;
  std::optional<double> center_freq_uncertainty;
  std::optional<double> q_factor;
  std::optional<double> q_factor_uncertainty;
  std::optional<double> nonlinearity;
  std::optional<double> nonlinearity_uncertainty;
  std::optional<double> prev_target_phase;
  std::optional<double> prev_drive_amp;
  std::optional<double> target_phase;
  std::optional<double> optimal_drive_amp;
  std::string fit_error;

  static JsonRead<PhaseChannelState> from_json(std::string_view text);
  std::string to_json() const;
  bool operator==(const PhaseChannelState&) const = default;
};

struct PhaseCalibState {
  std::string status = "idle";
  float remaining_time = 0;
  double start_time = 0;
  PhaseChannelState channel1;
  PhaseChannelState channel2;

  static PhaseCalibState make() { return PhaseCalibState{}; }
  static JsonRead<PhaseCalibState> from_json(std::string_view text);
  std::string to_json() const;
  bool operator==(const PhaseCalibState&) const = default;
};

void write_json(JsonWriter& w, const TiltCalibState& v);
void write_json(JsonWriter& w, const DriftCalibState& v);
void write_json(JsonWriter& w, const PressureCalibState& v);
void write_json(JsonWriter& w, const NLCalibState& v);
void write_json(JsonWriter& w, const PhaseChannelState& v);
void write_json(JsonWriter& w, const PhaseCalibState& v);

TiltCalibState read_json(JsonPull& p, TiltCalibState*);
DriftCalibState read_json(JsonPull& p, DriftCalibState*);
NLCalibState read_json(JsonPull& p, NLCalibState*);
PhaseChannelState read_json(JsonPull& p, PhaseChannelState*);
PhaseCalibState read_json(JsonPull& p, PhaseCalibState*);

}  // namespace panelhost
