// The simulated instrument behind the services "drtu", "tilt", "pwr" and "calib": one
// small physical model (gravity with tide, drift and noise; a tilted frame with a
// levelling gimbal; heated boxes; pressure; two batteries) that writes the services'
// status lines and answers their commands.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kvr_interface/params.hpp"
#include "kvr_interface/rpc.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace instrument_sim {

using kvr_interface::rpc::CommandResult;
using nlohmann::json;
using nlohmann::ordered_json;

// Where the lines go: the stored format text (service name already inserted), the
// items, the row time in microseconds since 1970.
using LineSink = std::function<void(const std::string& format, json items, std::uint64_t ts_us)>;

// Conversions between physical values and the raw numbers the lines carry.
namespace raw {
inline constexpr double kCountHz = 1.4210854715202004e-07;  // Hz per frequency count
double tilt_raw(double deg);                                // sin(θ) / 1.5e-5
double tilt_deg(double raw);                                // asin(raw · 1.5e-5)
double pressure_raw(double bar);                            // (P·0.4 − 0.04)·2^23
double ntc_raw(double celsius);                             // 47 kΩ NTC read as raw·2^-23·50 kΩ
double air_adc_raw(double celsius);                         // "TEMP ADC" thermistor divider, inverted
double air_ptc_raw(double celsius);                         // "TEMP_PTC1_ADC"
double amp_raw(double volts);                               // drive amplitude
double current_counts(double amps);                         // 16-bit two's complement
double tide(double t_s, double lat_deg, double lon_deg);    // m/s²
}  // namespace raw

// The default simulation state (every member of "set_state").
json default_state();
// Merges `patch` into `state` member by member; nulls are stored as values.
void merge_state(json& state, const json& patch);
// The first member of `patch` whose JSON kind differs from the default state's (an
// object stays an object, a number a number, ...), as "a.b"; nothing when it fits.
// Unknown members are free.
std::optional<std::string> misfit_state_member(const json& patch);

struct InstrumentOptions {
  std::uint64_t seed = 1;
  double speed = 1.0;
  bool legacy_calib = false;
};

class Instrument {
 public:
  // The stores hold the services' parameters (built by `add_param_groups`).
  Instrument(InstrumentOptions opt, kvr_interface::ParameterStore drtu, kvr_interface::ParameterStore tilt,
             kvr_interface::ParameterStore pwr);

  // The parameter groups with their factory defaults.
  static void add_drtu_params(kvr_interface::ParameterStore& s, bool legacy);
  static void add_tilt_params(kvr_interface::ParameterStore& s, bool legacy);
  static void add_pwr_params(kvr_interface::ParameterStore& s);

  json get_state();
  json set_state(const json& patch);
  void reset();

  // Advances the model to wall time `now_s` and writes the lines that are due.
  void tick(double now_s, const LineSink& sink, bool highrate);

  // Command handlers (the parameter commands are the library's).
  void register_drtu(kvr_interface::rpc::RpcServer& rpc);
  void register_tilt(kvr_interface::rpc::RpcServer& rpc);
  void register_pwr(kvr_interface::rpc::RpcServer& rpc);
  void register_calib(kvr_interface::rpc::RpcServer& rpc);

  int led_mode();

 private:
  struct Run {
    bool started = false;
    bool active = false;
    bool stopped = false;
    double start_s = 0;   // wall time of the start
    double elapsed = 0;   // simulated seconds
    double duration = 0;  // simulated seconds
    double station_time = 0;
    double step_time = 0, angle_step = 0;
    ordered_json results;  // fixed at the end
    ordered_json readings = ordered_json::object();
    std::uint64_t seed = 0;
  };

  double gauss(double sigma);
  double speed() const;
  void advance(double dt_wall, double now_s);
  void advance_runs(double dt_sim, double now_s);
  double level_x() const;
  double level_y() const;
  double sensor_x() const;
  double sensor_y() const;
  double f1_hz(double now_s) const;
  double g_meas(double now_s);
  double box_temp(int which, double now_s);
  double param_f64(kvr_interface::ParameterStore& s, std::string_view g, std::string_view m, double dflt) const;

  CommandResult step_motor(int axis, serdesbuf::DesBuf& args);
  ordered_json tilt_report(double now_s);
  ordered_json nl_report(double now_s);
  ordered_json phase_report(double now_s);
  CommandResult poll_run(Run& run, ordered_json (Instrument::*report)(double));
  CommandResult drift_correction(serdesbuf::DesBuf& args);
  CommandResult tide_correction(serdesbuf::DesBuf& args);

  InstrumentOptions opt_;
  kvr_interface::ParameterStore drtu_, tilt_, pwr_;
  std::mutex mutex_;
  json state_;
  std::mt19937_64 rng_;
  double start_s_ = 0;
  double last_tick_ = 0;
  std::uint64_t ticks_ = 0;
  double last_f1_ = 0, last_f2_ = 0;
  // Gimbal
  double gimbal_x_ = 0, gimbal_y_ = 0;
  bool levelling_ = false;
  double level_elapsed_ = 0;
  double move_target_x_ = 0, move_target_y_ = 0;
  bool moving_ = false;
  int led_mode_ = 0;
  double pressure_upset_ = 0;  // °C the boxes are off their set point after pumping
  Run tilt_run_, nl_run_, phase_run_;
};

}  // namespace instrument_sim
