/*
 * Simulates a gravity-type instrument: a JSON state, a gimbal position and three calibration runs
 * are moved forward in time, and raw sensor readings are derived from them. tick is the clock: it
 * advances the model, then sends log lines with raw counts to a sink. The registered RPC commands
 * change or read the same model between ticks, so a started levelling or calibration makes
 * progress only while tick is being called. mutex_ guards this shared model; helpers such as
 * advance, gauss, g_meas and the report methods take no lock and rely on their caller holding it.
 * Calibration constants and set points are read from the parameter stores at each use, so a
 * changed parameter acts on the next calculation.
 */
#include "instrument_sim/instrument.hpp"

#include "instrument_sim/clock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace instrument_sim {

using kvr_interface::ParameterStore;
using kvr_interface::ParamMember;
using kvr_interface::ParamStruct;
using kvr_interface::rpc::CommandError;
using serdesbuf::Bytes;
using serdesbuf::DesBuf;
using serdesbuf::SerBuf;
using serdesbuf::SerdesValue;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
// Sine of the tilt angle per raw count: 1 degree is 0.017452 / 1.5e-5, about 1163.5 counts.
constexpr double kTiltScale = 1.5e-5;
constexpr double kTwo23 = 8388608.0;

// Seconds to the nearest microsecond; the result is unsigned, so the time must not be negative.
std::uint64_t to_us(double s) { return static_cast<std::uint64_t>(std::llround(s * 1e6)); }

// Each value is written together with its type, which is the form the command handlers below also
// read their arguments in.
Bytes encode(std::initializer_list<SerdesValue> values) {
  SerBuf b;
  for (const auto& v : values) b.push_value_typed(v);
  return std::move(b).take();
}

Bytes encode_json_reply(const ordered_json& j) {
  SerBuf b;
  b.push_str_typed(j.dump());
  return std::move(b).take();
}

ParamMember mem(std::string desc, SerdesValue v) { return ParamMember(std::move(desc), std::move(v)); }

// Fractional value of a json member with a default.
double jd(const json& j, const char* a, const char* b, double dflt) {
  // The key tests must come before the lookups, because operator[] on a const json needs the key
  // to exist. A missing or wrongly typed member gives the default instead of throwing; integers
  // count as numbers, so 3200 is read as 3200.0.
  if (!j.contains(a) || !j[a].is_object() || !j[a].contains(b) || !j[a][b].is_number()) return dflt;
  return j[a][b].get<double>();
}
std::string js(const json& j, const char* a, const char* b, const std::string& dflt) {
  if (!j.contains(a) || !j[a].is_object() || !j[a].contains(b) || !j[a][b].is_string()) return dflt;
  return j[a][b].get<std::string>();
}
bool jb(const json& j, const char* a, const char* b, bool dflt) {
  // Only a real JSON boolean is taken: 0 or 1 gives the default.
  if (!j.contains(a) || !j[a].is_object() || !j[a].contains(b) || !j[a][b].is_boolean()) return dflt;
  return j[a][b].get<bool>();
}

}  // namespace

namespace raw {
double tilt_raw(double deg) { return std::sin(deg * kDeg) / kTiltScale; }
// The clamp keeps asin inside its domain, so a reading beyond about 66667 counts gives 90 degrees
// rather than NaN.
double tilt_deg(double r) { return std::asin(std::clamp(r * kTiltScale, -1.0, 1.0)) / kDeg; }
// Linear with an offset: 0.1 bar gives 0 and 1 bar gives 0.36 of 2^23, which is 3019898.88.
double pressure_raw(double bar) { return (bar * 0.4 - 0.04) * kTwo23; }
// Beta equation of a thermistor with 47 kohm at 25 C and a beta of 4050; the reading is the
// resistance over 50 kohm, scaled by 2^23. At 25 C the ratio is 0.94, and it falls as the
// temperature rises.
double ntc_raw(double c) {
  const double r_kohm = 47.0 * std::exp(4050.0 * (1.0 / (c + 273.15) - 1.0 / 298.15));
  return r_kohm / 50.0 * kTwo23;
}
namespace {
// Turns the reading into a fraction x of full scale, x into the resistance of a divider with 53
// kohm, and that into a temperature by a cubic in the logarithm. With x = 0.47 the resistance is
// 47 kohm, the logarithm is 0 and the result is 25 C. x must lie strictly between 0 and 1, or the
// division or the logarithm breaks down.
double air_adc_temp(double m) {
  const double x = m / kTwo23;
  const double r = 53000.0 * x / (1.0 - x);
  const double l = std::log(r / 47000.0);
  return 1.0 / (0.003354016434 + 0.000258437 * l + 2.709339e-06 * l * l + 2.347322e-08 * l * l * l) - 273.15;
}
}  // namespace
// Numerical inverse of air_adc_temp, which has no simple closed inverse. The limits stay one count
// inside the range so that x never reaches 0 or 1.
double air_adc_raw(double c) {
  // The temperature falls as the reading rises: bisect.
  double lo = 1.0, hi = kTwo23 - 1.0;
  // Sixty halvings shrink the range of about 2^23 counts below the resolution of a double. A
  // temperature outside the range ends up at one of the limits.
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (air_adc_temp(mid) > c) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return 0.5 * (lo + hi);
}
double air_ptc_raw(double c) { return (c * 0.385 + 100.0) / 125.0 * kTwo23; }
double amp_raw(double volts) { return volts / 9.651639380325857e-7; }
double current_counts(double amps) {
  double s = std::round(amps * 32768.0 * 1.62304 / 4.096);
  if (s < 0) s += 65536.0;
  return s;
}
// Sum of two waves in m/s2, with t in seconds and the position in degrees. The first has a period
// of 44714.16 s (about 12.4 h), is strongest at the equator and vanishes at the poles. The second
// has a period of 86164.09 s, vanishes at the equator and the poles and is strongest at 45
// degrees. g_meas adds this value and tide_correction returns its negative, so the two must share
// this function.
double tide(double t, double lat_deg, double lon_deg) {
  const double phi = lat_deg * kDeg, lam = lon_deg * kDeg;
  const double c = std::cos(phi);
  return 0.6e-6 * c * c * std::cos(2 * kPi * t / 44714.16 + 2 * lam) +
         0.35e-6 * std::sin(2 * phi) * std::cos(2 * kPi * t / 86164.09 + lam);
}
}  // namespace raw

// Besides being the start state, this is the pattern that misfit_state_member checks patches
// against: the kind of value given here is the kind a patch must supply. A null target_bar means
// that the pump is off.
json default_state() {
  return json::parse(R"({"noise": true, "speed": 1.0,
 "site": {"g": 9.80665, "lat": 52.205338, "lon": 0.121817, "elevation": -25.5},
 "sensor": {"f1_hz": 30000.0, "noise_g": 2e-6, "drift_per_day": 5e-6,
            "temp_sens": 0.0, "pressure_sens": 2e-6, "freq_per_bar": -3.0},
 "tilt": {"frame_x_deg": 0.8, "frame_y_deg": -0.5, "level_tau_s": 1.5, "level": "normal"},
 "thermal": {"ambient_c": 25.0, "warmup_s": 0, "box_offset_c": 0.0, "chip_offset_c": 0.0,
             "pressure_upset_c_per_bar": 0.5, "pressure_settle_s": 60.0},
 "pressure": {"bar": 1.0, "target_bar": null, "pump_bar_per_s": 0.01, "leak_bar_per_h": 0.0},
 "power": {"batt_a_pct": 82.0, "batt_b_pct": 76.0, "usb": "pd_9v_3a",
           "fan1_rpm": 3200, "fan2_rpm": 3100, "air_temp_line": "temp_adc"},
 "emit": {"drtu": true, "pwr": true, "uptime": true},
 "logger": {"read_only": false},
 "calib": {"poll": "normal", "fit_error": ""}})");
}

// Merges objects member by member and replaces everything else, so {"tilt": {"level": "fail"}}
// leaves the other tilt members alone. A null is stored as a value and doesn't remove the key,
// which is how target_bar is switched off again. Keys not yet in the state are added.
void merge_state(json& state, const json& patch) {
  if (!patch.is_object()) return;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_object() && state.contains(it.key()) && state[it.key()].is_object()) {
      merge_state(state[it.key()], *it);
    } else {
      state[it.key()] = *it;
    }
  }
}

namespace {
// Walks the patch beside the defaults and returns the dotted name of the first member of the wrong
// kind, or nullopt if there is none: {"power": {"usb": 3}} gives "power.usb". Keys that the
// defaults don't have are skipped, so they pass.
std::optional<std::string> misfit(const json& dflt, const json& patch, const std::string& prefix) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (!dflt.contains(it.key())) continue;
    const json& d = dflt[it.key()];
    const json& v = *it;
    const std::string name = prefix + it.key();
    bool fits;
    if (d.is_object()) {
      // merge_state would replace a whole section by a plain value here, and later reads of its
      // members would fall back to defaults or fail.
      if (!v.is_object()) return name;
      if (auto m = misfit(d, v, name + ".")) return m;
      fits = true;
    } else if (d.is_null()) {
      fits = v.is_null() || v.is_number();  // "target_bar": none or a pressure
    } else if (d.is_number()) {
      fits = v.is_number();
    } else {
      // Strings and booleans must match exactly; the text of a string isn't checked, so an unknown
      // mode name passes.
      fits = v.type() == d.type();
    }
    if (!fits) return name;
  }
  return std::nullopt;
}
}  // namespace

// A patch that isn't an object yields an empty name, which still counts as a misfit because the
// optional holds a value. nullopt alone means that the patch fits. The defaults are parsed once
// and kept.
std::optional<std::string> misfit_state_member(const json& patch) {
  if (!patch.is_object()) return std::string();
  static const json dflt = default_state();
  return misfit(dflt, patch, "");
}

// ---- parameters -------------------------------------------------------------------

void Instrument::add_drtu_params(ParameterStore& s, bool legacy) {
  // In the legacy layout the calibration group belongs to the tilt store, see add_tilt_params. The
  // flag given here must agree with opt_.legacy_calib, as level_x and level_y choose their store
  // by that option.
  if (!legacy) {
    s.add_param_struct(
        "CHIP_CALIB_PARAMS",
        ParamStruct(
            "Sensor calibration",
            {{"tilt_max_x", mem("Tilt sensor x reading at the level point (deg)", SerdesValue::float32(0.137f))},
             {"tilt_max_y", mem("Tilt sensor y reading at the level point (deg)", SerdesValue::float32(-0.052f))},
             {"scale_factor", mem("Scale factor (Hz per m/s2)", SerdesValue::float64(15000.0))},
             {"alpha_factor", mem("Ratio of the two channels", SerdesValue::float64(1.0))},
             {"bias", mem("Bias (m/s2)", SerdesValue::float64(0.0))},
             {"temp_coeff", mem("Temperature coefficient", SerdesValue::float64(0.0))},
             {"pressure_coeff", mem("Pressure coefficient", SerdesValue::float64(0.0))},
             {"drift_coeff", mem("Drift coefficient", SerdesValue::float64(0.0))},
             {"drift_start_ts", mem("Start of the drift correction (s)", SerdesValue::float64(0.0))},
             {"temp_sensor", mem("Temperature sensor used for corrections", SerdesValue::uint32(1))},
             {"freq1_mean", mem("Channel 1 mean frequency (Hz)", SerdesValue::float64(0.0))},
             {"freq2_mean", mem("Channel 2 mean frequency (Hz)", SerdesValue::float64(0.0))},
             {"freq1_k2", mem("Channel 1 non-linearity", SerdesValue::float64(0.0))},
             {"freq2_k2", mem("Channel 2 non-linearity", SerdesValue::float64(0.0))},
             {"core_serial", mem("Sensor core serial number", SerdesValue::uint32(1042))},
             {"chip_id", mem("Sensor chip id", SerdesValue::str("C7-2291-A"))}},
            2));
  }
  for (const char* g : {"PID_TEC1_PARAMS", "PID_TEC2_PARAMS"}) {
    s.add_param_struct(g, ParamStruct("Box temperature control",
                                      {{"setpoint", mem("Set point (C)", SerdesValue::float32(45.0f))},
                                       {"clamp_max", mem("Output limit", SerdesValue::float32(100.0f))}},
                                      2));
  }
  s.add_param_struct("PID_CHIP_PARAMS", ParamStruct("Chip temperature control",
                                                    {{"setpoint", mem("Set point (C)", SerdesValue::float32(50.0f))},
                                                     {"clamp_max", mem("Output limit", SerdesValue::float32(100.0f))}},
                                                    2));
  // The phases are 48-bit signed angles in which 2^47 counts make 360 degrees, as phase_report
  // decodes them: 31274997412295 is 80 degrees.
  s.add_param_struct(
      "DRTU_PID_PARAMS",
      ParamStruct("Drive phase control",
                  {{"target_angle1", mem("Channel 1 target phase", SerdesValue::uint64(31274997412295ull))},
                   {"target_angle2", mem("Channel 2 target phase", SerdesValue::uint64(31274997412295ull))}},
                  2));
  // A gain is turned into volts by 2.25 / 32768, so 16384 means a drive of 1.125 V.
  s.add_param_struct("DRTU_IO_PARAMS",
                     ParamStruct("Drive outputs",
                                 {{"dac1_gain", mem("Channel 1 drive gain", SerdesValue::uint16(16384))},
                                  {"dac2_gain", mem("Channel 2 drive gain", SerdesValue::uint16(16384))}},
                                 2));
  s.add_param_struct(
      "TILT_ACCEL_PARAMS",
      ParamStruct("Tilt sensor", {{"sphere_inverted", mem("Sphere inverted", SerdesValue::boolean(false))}}, 2));
  s.add_param_struct("DRTU_LOG_PARAMS",
                     ParamStruct("Logging", {{"log_samples", mem("Log raw samples", SerdesValue::boolean(false))}}, 2));
  s.add_param_struct("BUILD_PARAMS",
                     ParamStruct("Build", {{"build_version", mem("Firmware build", SerdesValue::str("2.3.0"))}}, 1));
  s.add_param_struct("DRTU_INFO_PARAMS",
                     ParamStruct("Readout", {{"fpga_version", mem("FPGA version", SerdesValue::uint32(4660))}}, 1));
}

void Instrument::add_tilt_params(ParameterStore& s, bool legacy) {
  // step_motor reads these limits at each move and holds the gimbal angle within them.
  s.add_param_struct("TILT_RANGE_PARAMS",
                     ParamStruct("Gimbal range (deg)",
                                 {{"range_min_x", mem("Lowest x angle", SerdesValue::float32(-45.0f))},
                                  {"range_max_x", mem("Highest x angle", SerdesValue::float32(45.0f))},
                                  {"range_min_y", mem("Lowest y angle", SerdesValue::float32(-45.0f))},
                                  {"range_max_y", mem("Highest y angle", SerdesValue::float32(45.0f))}},
                                 2));
  for (const char* g : {"MOTOR_X_PARAMS", "MOTOR_Y_PARAMS"}) {
    s.add_param_struct(g, ParamStruct("Piezo motor",
                                      {{"FREQ", mem("Drive frequency", SerdesValue::uint32(85000))},
                                       {"FRQ2", mem("Second drive frequency", SerdesValue::uint32(95000))}},
                                      2));
  }
  // The legacy layout splits the calibration in two groups: the level point sits in
  // TILT_CALIB_PARAMS, apart from the other constants. Its scale factor is 147150, the 15000 of
  // the other layout times 9.81.
  if (legacy) {
    s.add_param_struct("CHIP_CALIB_PARAMS",
                       ParamStruct("Sensor calibration",
                                   {{"scale_factor", mem("Scale factor", SerdesValue::float64(9.81 * 15000.0))},
                                    {"bias", mem("Bias", SerdesValue::float64(0.0))},
                                    {"temp_coeff", mem("Temperature coefficient", SerdesValue::float64(0.0))},
                                    {"drift_coeff", mem("Drift coefficient", SerdesValue::float64(0.0))}},
                                   2));
    s.add_param_struct("TILT_CALIB_PARAMS",
                       ParamStruct("Tilt calibration",
                                   {{"tilt_max_x", mem("Level point x (deg)", SerdesValue::float32(0.137f))},
                                    {"tilt_max_y", mem("Level point y (deg)", SerdesValue::float32(-0.052f))}},
                                   2));
  }
}

void Instrument::add_pwr_params(ParameterStore& s) {
  s.add_param_struct("POWER_BOARD_VERSION",
                     ParamStruct("Power board",
                                 {{"version", mem("Firmware version", SerdesValue::str("3.2.0"))},
                                  {"build_date", mem("Firmware date", SerdesValue::str("2024-03-18"))}},
                                 1));
}

// ---- state ------------------------------------------------------------------------

Instrument::Instrument(InstrumentOptions opt, ParameterStore drtu, ParameterStore tilt, ParameterStore pwr)
    : opt_(opt), drtu_(std::move(drtu)), tilt_(std::move(tilt)), pwr_(std::move(pwr)) {
  // reset reads the speed and the seed from opt_, so it can run only once the initialisers above
  // are done.
  reset();
}

// Starts the model afresh with the speed and seed of the options. Ticks count from 0 again, so the
// next tick sends the slow lines too. The parameter stores, led_mode_ and the last two frequencies
// are left as they are.
void Instrument::reset() {
  std::lock_guard lk(mutex_);
  state_ = default_state();
  state_["speed"] = opt_.speed;
  rng_.seed(opt_.seed);
  start_s_ = now_s();
  last_tick_ = start_s_;
  ticks_ = 0;
  gimbal_x_ = gimbal_y_ = 0;
  levelling_ = moving_ = false;
  level_elapsed_ = 0;
  pressure_upset_ = 0;
  tilt_run_ = nl_run_ = phase_run_ = Run{};
}

// Returns a copy, with the live gimbal values added to the copy alone. Sending such a copy back
// through set_state therefore doesn't move the gimbal: gimbal_x_ and gimbal_y_ stay the source,
// and the next call overwrites the patched numbers.
json Instrument::get_state() {
  std::lock_guard lk(mutex_);
  json s = state_;
  s["tilt"]["gimbal_x_deg"] = gimbal_x_;
  s["tilt"]["gimbal_y_deg"] = gimbal_y_;
  s["tilt"]["levelling"] = levelling_;
  s["led_mode"] = led_mode_;
  return s;
}

// A refused patch changes nothing and raises no error: the caller gets the unchanged state, and
// can ask misfit_state_member for the name of the bad member.
json Instrument::set_state(const json& patch) {
  // A member of the wrong kind would stop the model's clock: such a patch is not taken.
  if (!misfit_state_member(patch)) {
    // The lock ends with this block because get_state below takes mutex_ itself.
    std::lock_guard lk(mutex_);
    merge_state(state_, patch);
  }
  return get_state();
}

int Instrument::led_mode() {
  std::lock_guard lk(mutex_);
  return led_mode_;
}

// Returns 0 without drawing from rng_ when noise is off or sigma is not positive; a normal
// distribution needs a positive sigma. As the generator is shared, adding or reordering calls
// changes the later random values for the same seed.
double Instrument::gauss(double sigma) {
  if (!state_.value("noise", true) || sigma <= 0) return 0.0;
  return std::normal_distribution<double>(0.0, sigma)(rng_);
}

// Simulated seconds per wall second. Zero or less is read as 1, since the reports and step_motor
// divide by it.
double Instrument::speed() const {
  const double s = state_.value("speed", 1.0);
  return s > 0 ? s : 1.0;
}

double Instrument::param_f64(ParameterStore& s, std::string_view g, std::string_view m, double dflt) const {
  auto v = s.get_param_val<double>(g, m);
  return v ? *v : dflt;
}

// The level point is the sensor angle, in degrees, at which the measured gravity peaks. The
// const_cast is there because param_f64 takes the store by non-const reference while this method
// is const.
double Instrument::level_x() const {
  auto& s = opt_.legacy_calib ? const_cast<ParameterStore&>(tilt_) : const_cast<ParameterStore&>(drtu_);
  return param_f64(s, opt_.legacy_calib ? "TILT_CALIB_PARAMS" : "CHIP_CALIB_PARAMS", "tilt_max_x", 0.137);
}
double Instrument::level_y() const {
  auto& s = opt_.legacy_calib ? const_cast<ParameterStore&>(tilt_) : const_cast<ParameterStore&>(drtu_);
  return param_f64(s, opt_.legacy_calib ? "TILT_CALIB_PARAMS" : "CHIP_CALIB_PARAMS", "tilt_max_y", -0.052);
}
double Instrument::sensor_x() const { return jd(state_, "tilt", "frame_x_deg", 0.0) + gimbal_x_; }
double Instrument::sensor_y() const { return jd(state_, "tilt", "frame_y_deg", 0.0) + gimbal_y_; }

// Base frequency plus a pressure shift relative to 1 bar and a slow wave of 0.5 Hz with a period
// of two hours. At 2 bar and -3 Hz per bar the shift is -3 Hz.
double Instrument::f1_hz(double now_s) const {
  const double wander = 0.5 * std::sin(2 * kPi * (now_s - start_s_) / 7200.0 + 0.3);
  const double p = jd(state_, "pressure", "bar", 1.0);
  return jd(state_, "sensor", "f1_hz", 30000.0) + 1.0 * jd(state_, "sensor", "freq_per_bar", -3.0) * (p - 1.0) + wander;
}

// which is 0 or 1 for the two boxes and 2 for the chip, which has its own offset. During warm-up
// the reading starts 2 C above the set point and decays with warmup_s; a warmup_s of 0 turns that
// off. Each call draws new noise, so two readings in one tick differ slightly.
double Instrument::box_temp(int which, double now_s) {
  const char* group = which == 0 ? "PID_TEC1_PARAMS" : which == 1 ? "PID_TEC2_PARAMS" : "PID_CHIP_PARAMS";
  const double set = param_f64(drtu_, group, "setpoint", which == 2 ? 50.0 : 45.0);
  const double offset =
      which == 2 ? jd(state_, "thermal", "chip_offset_c", 0.0) : jd(state_, "thermal", "box_offset_c", 0.0);
  const double warm_tau = jd(state_, "thermal", "warmup_s", 0.0);
  const double warm = warm_tau > 0 ? 2.0 * std::exp(-(now_s - start_s_) / warm_tau) : 0.0;
  return set + offset + warm + pressure_upset_ + gauss(0.0002);
}

// True gravity plus tide, drift since reset, temperature and pressure effects, less the loss
// caused by tilt, plus noise.
double Instrument::g_meas(double now_s) {
  const double lat = jd(state_, "site", "lat", 52.205338), lon = jd(state_, "site", "lon", 0.121817);
  const double set = param_f64(drtu_, "PID_TEC1_PARAMS", "setpoint", 45.0);
  // The set point cancels in t_box - set, so the temperature effect depends on box_offset_c alone
  // and not on warm-up or pressure upset.
  const double t_box = set + jd(state_, "thermal", "box_offset_c", 0.0);
  // Tilt loss is about g times half the squared angle. In raw counts the factor is 9.80665 *
  // 1.5e-5^2 / 2 = 1.103e-9. At 0.1 degree from level, about 116 counts, the reading drops by
  // 1.5e-5 m/s2.
  const double dx = raw::tilt_raw(sensor_x()) - raw::tilt_raw(level_x());
  const double dy = raw::tilt_raw(sensor_y()) - raw::tilt_raw(level_y());
  return jd(state_, "site", "g", 9.80665) + raw::tide(now_s, lat, lon) +
         jd(state_, "sensor", "drift_per_day", 0.0) / 86400.0 * (now_s - start_s_) +
         jd(state_, "sensor", "temp_sens", 0.0) * (t_box - set) +
         jd(state_, "sensor", "pressure_sens", 0.0) * (jd(state_, "pressure", "bar", 1.0) - 1.0) -
         1.103e-9 * (dx * dx + dy * dy) + gauss(jd(state_, "sensor", "noise_g", 2e-6));
}

// ---- time -------------------------------------------------------------------------

void Instrument::advance(double dt_wall, double now_s) {
  // From here on dt is in simulated seconds. The caller holds mutex_.
  const double dt = dt_wall * speed();
  // Levelling: the sensor tilt approaches the level point exponentially.
  if (levelling_) {
    level_elapsed_ += dt;
    const double tau = std::max(0.05, jd(state_, "tilt", "level_tau_s", 1.5));
    // The exponential form gives the same path whatever the tick length and can't overshoot. With
    // dt = 0.1 and tau = 1.5 each tick closes about 6.4 percent of the remaining gap.
    const double k = 1.0 - std::exp(-dt / tau);
    const double tx = level_x() - jd(state_, "tilt", "frame_x_deg", 0.0);
    const double ty = level_y() - jd(state_, "tilt", "frame_y_deg", 0.0);
    gimbal_x_ += (tx - gimbal_x_) * k;
    gimbal_y_ += (ty - gimbal_y_) * k;
    // Levelling ends when both axes are within 0.001 degree, or after 60 simulated seconds. A
    // start 0.663 degrees away takes about 1.5 * ln(663) = 9.7 s. In the mode "never_finishes" the
    // flag stays set, and poll_level keeps answering that it is busy.
    const bool close = std::abs(sensor_x() - level_x()) < 0.001 && std::abs(sensor_y() - level_y()) < 0.001;
    if ((close || level_elapsed_ >= 60.0) && js(state_, "tilt", "level", "normal") != "never_finishes") {
      levelling_ = false;
    }
  }
  // Pressure pump and leak.
  auto& pr = state_["pressure"];
  double p = jd(state_, "pressure", "bar", 1.0);
  if (pr.contains("target_bar") && pr["target_bar"].is_number()) {
    const double target = pr["target_bar"].get<double>();
    const double step = jd(state_, "pressure", "pump_bar_per_s", 0.01) * dt;
    // The last step lands exactly on the target instead of swinging around it. At 0.01 bar/s and
    // dt = 0.1 a step is 0.001 bar, so going from 1.0 to 1.5 bar takes 50 simulated seconds.
    p = std::abs(target - p) <= step ? target : p + (target > p ? step : -step);
  }
  // A positive leak raises the pressure. It is added after the pump step, so a pump with a target
  // works against it on the next tick.
  p += jd(state_, "pressure", "leak_bar_per_h", 0.0) / 3600.0 * dt;
  // Pumping disturbs the heated boxes; they settle back with a time constant.
  const double settle_tau = std::max(0.1, jd(state_, "thermal", "pressure_settle_s", 60.0));
  // The state still holds the old pressure here, so the difference is the change made in this
  // tick; writing pr["bar"] first would make it zero. Each bar of change adds
  // pressure_upset_c_per_bar, so 0.001 bar adds 0.0005 C.
  pressure_upset_ =
      pressure_upset_ * std::exp(-dt / settle_tau) +
      jd(state_, "thermal", "pressure_upset_c_per_bar", 0.5) * std::abs(p - jd(state_, "pressure", "bar", 1.0));
  pr["bar"] = p;
  // Batteries.
  auto& pw = state_["power"];
  const std::string usb = js(state_, "power", "usb", "pd_9v_3a");
  // The other usb modes, such as "pd_no_power" and "sourcing", run on the batteries. tick repeats
  // this test for the log lines, so both must be changed together.
  const bool powered = usb == "usb_c_1a5" || usb == "pd_9v_3a";
  double a = jd(state_, "power", "batt_a_pct", 82.0), b = jd(state_, "power", "batt_b_pct", 76.0);
  // Both batteries charge at 1 percent per 180 simulated seconds. Without power they drain one
  // after the other at 1 percent per 600 s: B is used only once A has reached 0.
  if (powered) {
    a = std::min(100.0, a + dt / 180.0);
    b = std::min(100.0, b + dt / 180.0);
  } else if (a > 0) {
    a = std::max(0.0, a - dt / 600.0);
  } else {
    b = std::max(0.0, b - dt / 600.0);
  }
  pw["batt_a_pct"] = a;
  pw["batt_b_pct"] = b;
  // Runs come last so that an active tilt calibration overrides the gimbal position set by
  // levelling above.
  advance_runs(dt, now_s);
}

// One step of the model followed by its log lines, with mutex_ held throughout, so the sink must
// not call back into methods that take the lock. Fast lines go out every tick, others every 2nd,
// 10th or 20th; highrate sends the temperature control lines every tick as well.
void Instrument::tick(double now_s, const LineSink& sink, bool highrate) {
  std::lock_guard lk(mutex_);
  // A clock that steps back gives no progress, and a long pause counts as at most one wall second,
  // so the model doesn't jump after a stall.
  const double dt = std::clamp(now_s - last_tick_, 0.0, 1.0);
  last_tick_ = now_s;
  advance(dt, now_s);
  const std::uint64_t n = ticks_++;
  const std::uint64_t ts = to_us(now_s);

  if (jb(state_, "emit", "drtu", true)) {
    const double S = 15000.0, alpha = 1.0, B = 0.0;  // the instrument's true constants
    const double g = g_meas(now_s);
    const double f1 = f1_hz(now_s);
    // Inverse of g = 2 * (alpha * f2 - f1) / (S * (alpha + 1)) - B. With f1 = 30000 and g =
    // 9.80665 it gives f2 = 177099.75 Hz.
    const double f2 = (f1 + (g + B) * S * (alpha + 1.0) / 2.0) / alpha;
    // Kept for the calibration runs. advance runs earlier in the tick, so the runs see the
    // frequencies of the previous tick; with the drtu lines switched off the values stand still.
    last_f1_ = f1;
    last_f2_ = f2;
    const double v1 = param_f64(drtu_, "DRTU_IO_PARAMS", "dac1_gain", 16384) * 2.25 / 32768.0;
    const double v2 = param_f64(drtu_, "DRTU_IO_PARAMS", "dac2_gain", 16384) * 2.25 / 32768.0;
    const double noise_raw = jd(state_, "sensor", "noise_g", 2e-6) * S / raw::kCountHz;
    sink("S:drtu:DRTU filtered log: F1: {} F2: {} A1: {} A2: {} P1: {} P2: {}",
         json::array({std::llround(f1 / raw::kCountHz), std::llround(f2 / raw::kCountHz),
                      std::llround(raw::amp_raw(v1) + gauss(200)), std::llround(raw::amp_raw(v2) + gauss(200)),
                      std::llround(gauss(50)), std::llround(gauss(50)), std::llround(noise_raw)}),
         ts);
    if (n % 2 == 0) {
      sink("S:drtu:TILT2-ST: X:{} Y:{} T:{} TS:{}",
           json::array({raw::tilt_raw(sensor_x()) + gauss(0.5), raw::tilt_raw(sensor_y()) + gauss(0.5),
                        box_temp(0, now_s), std::llround((now_s - start_s_) * 1000.0)}),
           ts);
    }
    const bool second = n % 10 == 0;
    if (second) {
      const double ambient = jd(state_, "thermal", "ambient_c", 25.0);
      sink("S:drtu:Frontend ADC values: {} {}",
           json::array({std::llround(raw::pressure_raw(jd(state_, "pressure", "bar", 1.0))),
                        std::llround(raw::ntc_raw(ambient + 10.0 + gauss(0.01)))}),
           ts);
      // The value of box 1 is sent first, then that of box 0.
      sink(
          "S:drtu:Frontend outer ADC values: {} {}",
          json::array({std::llround(raw::ntc_raw(box_temp(1, now_s))), std::llround(raw::ntc_raw(box_temp(0, now_s)))}),
          ts);
    }
    if (second || highrate) {
      const char* names[3] = {"S:drtu:TEC1 TEMP Control raw: {} temp: {} output: {} output_raw: {}",
                              "S:drtu:TEC2 TEMP Control raw: {} temp: {} output: {} output_raw: {}",
                              "S:drtu:CHIP Control raw: {} temp: {} output: {}"};
      const char* groups[3] = {"PID_TEC1_PARAMS", "PID_TEC2_PARAMS", "PID_CHIP_PARAMS"};
      for (int i = 0; i < 3; ++i) {
        const double t = box_temp(i, now_s);
        const double clamp = param_f64(drtu_, groups[i], "clamp_max", 100.0);
        const double power_pct = (i == 2 ? 45.0 : 30.0) + gauss(0.3);
        // Power goes with the square of the output, hence the root: 30 percent power at a limit of
        // 100 is an output of 54.8, and the raw output is 0.548 * 32767, about 17947. The max
        // keeps noise from putting a negative number under the root.
        const double out = clamp * std::sqrt(std::max(0.0, power_pct) / 100.0);
        json items = json::array({std::llround(raw::ntc_raw(t)), t, out});
        // The chip line has three placeholders and takes no raw output. The lower bound on clamp
        // avoids a division by zero when clamp_max is 0.
        if (i < 2) items.push_back(std::llround(out / std::max(1e-9, clamp) * 32767.0));
        sink(names[i], items, ts);
      }
    }
  }

  if (jb(state_, "emit", "pwr", true)) {
    if (n % 10 == 0) {
      sink("S:pwr:FP adjusted tilt: {} X {} Y",
           json::array({raw::tilt_raw(jd(state_, "tilt", "frame_x_deg", 0.0)),
                        raw::tilt_raw(jd(state_, "tilt", "frame_y_deg", 0.0))}),
           ts);
    }
    if (n % 20 == 0) {
      const std::string usb = js(state_, "power", "usb", "pd_9v_3a");
      const bool powered = usb == "usb_c_1a5" || usb == "pd_9v_3a";
      const double a = jd(state_, "power", "batt_a_pct", 82.0), b = jd(state_, "power", "batt_b_pct", 76.0);
      const bool a_supplies = !powered && a > 0;
      auto one = [&](const char* fmt, json v) { sink(fmt, json::array({std::move(v)}), ts); };
      // Battery voltage runs from 3.3 V empty to 4.2 V full and is sent in steps of 0.064 V above
      // 2.88 V: 82 percent is 4.038 V, which gives 18.
      auto vbat = [](double pct) { return std::lround((3.3 + 0.9 * pct / 100.0 - 2.88) / 0.064); };
      one("S:pwr:BATT_A_CHARGE: {}", std::round(a * 10) / 10);
      one("S:pwr:BATT_B_CHARGE: {}", std::round(b * 10) / 10);
      // Minutes, in line with the drain in advance: 600 s per percent is 10 minutes, so 82 percent
      // gives 820. The time to full below uses 3 minutes per percent for the 180 s of charging.
      one("S:pwr:BATT_A_TIME_REM: {}", std::lround(a * 10.0));
      one("S:pwr:BATT_B_TIME_REM: {}", std::lround(b * 10.0));
      // A full battery draws no charging current. Without power only the battery in use shows
      // -850, and B takes over when A is empty.
      one("S:pwr:BATT_A_CURR: {}", powered ? (a < 100 ? 1200 : 0) : (a_supplies ? -850 : 0));
      one("S:pwr:BATT_B_CURR: {}", powered ? (b < 100 ? 1200 : 0) : (!a_supplies && b > 0 ? -850 : 0));
      one("S:pwr:BATT_A_TIME_TO_FULL: {}", powered ? std::lround((100.0 - a) * 3.0) : 0);
      one("S:pwr:BATT_B_TIME_TO_FULL: {}", powered ? std::lround((100.0 - b) * 3.0) : 0);
      one("S:pwr:CHARGER_A_V_BAT: {}", vbat(a));
      one("S:pwr:CHARGER_B_V_BAT: {}", vbat(b));
      one("S:pwr:CHARGER_A_V_BUS: {}", powered ? 52 : 0);
      one("S:pwr:CHARGER_B_V_BUS: {}", powered ? 52 : 0);
      one("S:pwr:CHARGER_A_IIN: {}", powered ? 30 : 0);
      one("S:pwr:CHARGER_B_IIN: {}", powered ? 30 : 0);
      // These start values hold for "usb_c_1a5" and for any name not listed below; the branches
      // change just the values that differ.
      int stat = 0x0D, pdstat = 0x08, pdo = 0, pwr_stat = 0x01;
      if (usb == "none") {
        stat = pdstat = pwr_stat = 0;
      } else if (usb == "pd_9v_3a") {
        pdo = 184620;
      } else if (usb == "pd_no_power") {
        pdo = 184620;
        pwr_stat = 0;
      } else if (usb == "sourcing") {
        pdstat = 0x48;
      }
      one("S:pwr:USB_PD_STAT: {}", stat);
      one("S:pwr:USB_PD_PDSTAT: {}", pdstat);
      one("S:pwr:USB_PD_ACTIVE_PDO: {}", pdo);
      one("S:pwr:USB_PD_PWR_STAT: {}", pwr_stat);
      // The higher current shows while levelling or during a motor step: 4545 counts against 260
      // at rest. Tilt calibration moves the gimbal without setting either flag.
      one("S:pwr:PIEZO_CURR: {}", std::llround(raw::current_counts(levelling_ || moving_ ? 0.35 : 0.02)));
      one("S:pwr:OEM_CURR: {}", std::llround(raw::current_counts(0.2)));
      const double air = jd(state_, "thermal", "ambient_c", 25.0) + 3.0 + gauss(0.02);
      // Chooses which of the two sensor types reports the air temperature. Any other text sends
      // neither line.
      const std::string line = js(state_, "power", "air_temp_line", "temp_adc");
      if (line == "temp_adc" || line == "both") one("S:pwr:TEMP ADC: {}", std::llround(raw::air_adc_raw(air)));
      if (line == "ptc" || line == "both") one("S:pwr:TEMP_PTC1_ADC: {}", std::llround(raw::air_ptc_raw(air)));
      one("S:pwr:FAN1_RPM: {}", std::llround(jd(state_, "power", "fan1_rpm", 3200) + gauss(20)));
      one("S:pwr:FAN2_RPM: {}", std::llround(jd(state_, "power", "fan2_rpm", 3100) + gauss(20)));
    }
  }
}

// ---- drtu, tilt, pwr --------------------------------------------------------------

void Instrument::register_drtu(kvr_interface::rpc::RpcServer&) {}

// The handlers capture this object, so it must outlive the server's use of them. storage_status
// takes exactly one U8 and keeps it as the LED mode that get_state and led_mode return.
void Instrument::register_pwr(kvr_interface::rpc::RpcServer& rpc) {
  rpc.add_command("storage_status", [this](DesBuf& args) -> CommandResult {
    auto all = args.pop_all_values_typed().into_list();
    if (!all || all->size() != 1) return std::unexpected(CommandError::wrong_arguments("Expected one mode"));
    auto mode = (*all)[0].into_u8();
    if (!mode) return std::unexpected(CommandError::wrong_arguments("Expected one mode"));
    std::lock_guard lk(mutex_);
    led_mode_ = *mode;
    return Bytes{};
  });
}

// start_level only raises a flag and replies at once; advance does the movement over the following
// ticks, and the client follows it with poll_level.
void Instrument::register_tilt(kvr_interface::rpc::RpcServer& rpc) {
  rpc.add_command("start_level", [this](DesBuf&) -> CommandResult {
    std::lock_guard lk(mutex_);
    if (js(state_, "tilt", "level", "normal") == "fail")
      return std::unexpected(CommandError::failed("Gimbal motor fault"));
    levelling_ = true;
    level_elapsed_ = 0;
    return Bytes{};
  });
  rpc.add_command("poll_level", [this](DesBuf&) -> CommandResult {
    std::lock_guard lk(mutex_);
    if (js(state_, "tilt", "level", "normal") == "fail")
      return std::unexpected(CommandError::failed("Gimbal motor fault"));
    // An empty reply means still levelling. Otherwise the reply is the remaining error of x and y
    // in degrees, also when levelling was stopped early or never started.
    if (levelling_) return Bytes{};
    return encode({SerdesValue::float32(static_cast<float>(sensor_x() - level_x())),
                   SerdesValue::float32(static_cast<float>(sensor_y() - level_y()))});
  });
  rpc.add_command("stop_level", [this](DesBuf&) -> CommandResult {
    std::lock_guard lk(mutex_);
    levelling_ = false;
    return Bytes{};
  });
  rpc.add_command("step_motor_x", [this](DesBuf& a) { return step_motor(0, a); });
  rpc.add_command("step_motor_y", [this](DesBuf& a) { return step_motor(1, a); });
}

// Moves one axis by a relative amount in degrees and replies after the simulated travel time, so
// the calling thread is blocked for that long.
CommandResult Instrument::step_motor(int axis, DesBuf& args) {
  auto all = args.pop_all_values_typed().into_list();
  if (!all || all->size() != 1) return std::unexpected(CommandError::wrong_arguments("Expected one F32 amount"));
  auto amount = (*all)[0].into_f32();
  if (!amount || !std::isfinite(*amount)) {
    return std::unexpected(CommandError::wrong_arguments("Expected one F32 amount"));
  }
  double seconds = 0;
  {
    std::lock_guard lk(mutex_);
    if (js(state_, "tilt", "level", "normal") == "fail")
      return std::unexpected(CommandError::failed("Gimbal motor fault"));
    const char* lo = axis == 0 ? "range_min_x" : "range_min_y";
    const char* hi = axis == 0 ? "range_max_x" : "range_max_y";
    const double min = param_f64(tilt_, "TILT_RANGE_PARAMS", lo, -45),
                 max = param_f64(tilt_, "TILT_RANGE_PARAMS", hi, 45);
    double& g = axis == 0 ? gimbal_x_ : gimbal_y_;
    // Ordering the two limits first matters because std::clamp is undefined when the lower bound
    // exceeds the upper. From 40 degrees, a step of 10 with a limit of 45 ends at 45.
    const double target = std::clamp(g + *amount, std::min(min, max), std::max(min, max));
    // Travel runs at 2 degrees per simulated second and is capped at 15 s, so 5 degrees take 2.5 s
    // at speed 1. This has to be computed before g is overwritten.
    seconds = std::min(15.0, std::abs(target - g) / 2.0) / speed();
    // If levelling stayed on, the next tick would pull the gimbal back from the new position.
    levelling_ = false;
    moving_ = true;
    g = target;
  }
  // The lock is released during the wait so that ticks and other commands go on; ticks then show
  // the motor current through moving_. The gimbal already stands at its target.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::lock_guard lk(mutex_);
  moving_ = false;
  return Bytes{};
}

// ---- calib --------------------------------------------------------------------------

namespace {
// Offsets in degrees from the level point: the centre, then both sides of x and both sides of y.
constexpr std::array<std::pair<double, double>, 5> kTiltPoints{{{0, 0}, {2, 0}, {-2, 0}, {0, 2}, {0, -2}}};
// Lengths in simulated seconds. The reports use the same constants to tell the phases of a run
// apart, so changing one shifts both.
constexpr double kTiltMove = 5.0, kTiltFit = 2.0, kNlRun = 150.0, kNlFit = 10.0, kPhaseFit = 2.0;
constexpr double kPhaseOpt = 78.5;

}  // namespace

// Advances the three independent runs by simulated seconds and fills in their results when the
// time is up. A stopped run is no longer active and so never gets results.
void Instrument::advance_runs(double dt, double now_s) {
  (void)now_s;
  auto& t = tilt_run_;
  if (t.active) {
    t.elapsed += dt;
    const double per = kTiltMove + t.station_time;
    // With a station time of 10 s each station takes 15 s, so 32 s into the run the index is 2,
    // the point at x - 2. After the fifth station the gimbal returns to the centre for the fitting
    // time.
    const int idx = std::min<int>(4, static_cast<int>(t.elapsed / per));
    const bool in_runs = t.elapsed < per * 5;
    const auto [ox, oy] = kTiltPoints[static_cast<std::size_t>(in_runs ? idx : 0)];
    gimbal_x_ = level_x() + ox - jd(state_, "tilt", "frame_x_deg", 0.0);
    gimbal_y_ = level_y() + oy - jd(state_, "tilt", "frame_y_deg", 0.0);
    // A reading is taken at the end of its station time.
    const std::size_t done = static_cast<std::size_t>(std::min(5.0, std::floor(t.elapsed / per)));
    // rx stays valid only because start_tilt_calib has already created "x", "y" and "f": adding a
    // key to an ordered_json can move its members. The loop adds several readings if one tick
    // passes more than one station.
    auto& rx = t.readings["x"];
    while (rx.size() < done) {
      const auto [px, py] = kTiltPoints[rx.size()];
      t.readings["x"].push_back(level_x() + px);
      t.readings["y"].push_back(level_y() + py);
      // Difference of the two frequencies, about 147100 Hz at normal gravity. The gimbal may
      // already point at the next station here, but the frequencies are from the previous tick and
      // so belong to the station just finished.
      t.readings["f"].push_back(1.0 * last_f2_ - last_f1_);
    }
    if (t.elapsed >= t.duration) {
      t.active = false;
      // The results aren't fitted from the readings: they are the model's own constants with a
      // little noise, for example a scale factor of 15000 with a spread of 3.
      t.results = ordered_json::object();
      t.results["x_max"] = level_x() + gauss(0.002);
      t.results["y_max"] = level_y() + gauss(0.002);
      t.results["bias"] = 0.0 + gauss(1e-5);
      t.results["sf"] = 15000.0 * (1.0 + gauss(2e-4));
      t.results["x_uncertainty"] = 0.002;
      t.results["y_uncertainty"] = 0.002;
    }
  }
  if (nl_run_.active) {
    nl_run_.elapsed += dt;
    if (nl_run_.elapsed >= nl_run_.duration) {
      nl_run_.active = false;
      nl_run_.results = ordered_json::object();
      nl_run_.results["freq1_mean"] = last_f1_;
      nl_run_.results["freq1_k2"] = 3e-6 * (1 + gauss(0.05));
      nl_run_.results["freq2_mean"] = last_f2_;
      nl_run_.results["freq2_k2"] = 3e-6 * (1 + gauss(0.05));
    }
  }
  if (phase_run_.active) {
    phase_run_.elapsed += dt;
    if (phase_run_.elapsed >= phase_run_.duration) {
      phase_run_.active = false;
      phase_run_.results = ordered_json::object();
      phase_run_.results["f1"] = last_f1_;
      phase_run_.results["f2"] = last_f2_;
      // Drawn straight from rng_, so this spread of 0.3 degrees around 78.5 remains when noise is
      // switched off.
      phase_run_.results["t1"] = kPhaseOpt + (std::uniform_real_distribution<double>(-0.3, 0.3)(rng_));
      phase_run_.results["t2"] = kPhaseOpt + (std::uniform_real_distribution<double>(-0.3, 0.3)(rng_));
    }
  }
}

// Builds the reply from the run without changing it. With a station time of 10 s, 32 s is 2 s into
// the third station and reads "moving", and 38 s reads "reading"; from 75 s on it is "fitting".
ordered_json Instrument::tilt_report(double now_s) {
  auto& t = tilt_run_;
  (void)now_s;
  ordered_json j;
  const double per = kTiltMove + t.station_time;
  std::string status = "done";
  if (t.active) {
    if (t.elapsed >= per * 5) {
      status = "fitting";
    } else {
      status = std::fmod(t.elapsed, per) < kTiltMove ? "moving" : "reading";
    }
  }
  j["status"] = status;
  // The run counts simulated seconds, and dividing by the speed gives the wall seconds the client
  // has to wait.
  j["remaining_time"] = t.active ? std::max(0.0, t.duration - t.elapsed) / speed() : 0.0;
  j["start_time"] = t.start_s;
  // Results are given only for a run that ended by itself; while it is active or after a stop they
  // are null. The readings below are sent in every case, as far as they have got.
  const bool have = !t.active && !t.stopped && t.results.is_object();
  for (const char* k : {"x_max", "y_max", "bias", "sf"}) j[k] = have ? t.results[k] : ordered_json(nullptr);
  j["old_x_max"] = t.readings.value("old_x", 0.0);
  j["old_y_max"] = t.readings.value("old_y", 0.0);
  for (const char* k : {"x_uncertainty", "y_uncertainty"}) j[k] = have ? t.results[k] : ordered_json(nullptr);
  j["reading_x_tilts"] = t.readings.value("x", ordered_json::array());
  j["reading_y_tilts"] = t.readings.value("y", ordered_json::array());
  j["reading_freqs"] = t.readings.value("f", ordered_json::array());
  return j;
}

ordered_json Instrument::nl_report(double now_s) {
  (void)now_s;
  auto& r = nl_run_;
  ordered_json j;
  const bool have = !r.active && !r.stopped && r.results.is_object();
  // A run of 150 s collects for 140 s and fits for the last 10 s. Unlike the tilt report, values
  // not yet known are sent as 0.0 and not as null.
  j["status"] = r.active ? (r.elapsed < r.duration - kNlFit ? "collecting" : "fitting") : "done";
  j["remaining_time"] = r.active ? std::max(0.0, r.duration - r.elapsed) / speed() : 0.0;
  j["start_time"] = r.start_s;
  for (const char* k : {"freq1_mean", "freq1_k2", "freq2_mean", "freq2_k2"})
    j[k] = have ? r.results[k] : ordered_json(0.0);
  j["prev_freq1_mean"] = param_f64(drtu_, "CHIP_CALIB_PARAMS", "freq1_mean", 0.0);
  j["prev_freq1_k2"] = param_f64(drtu_, "CHIP_CALIB_PARAMS", "freq1_k2", 0.0);
  j["prev_freq2_mean"] = param_f64(drtu_, "CHIP_CALIB_PARAMS", "freq2_mean", 0.0);
  j["prev_freq2_k2"] = param_f64(drtu_, "CHIP_CALIB_PARAMS", "freq2_k2", 0.0);
  j["freq1_stddev_before"] = have ? 0.02 : 0.0;
  j["freq1_stddev_after"] = have ? 0.012 : 0.0;
  j["freq2_stddev_before"] = have ? 0.021 : 0.0;
  j["freq2_stddev_after"] = have ? 0.0125 : 0.0;
  // The residual series grow while the run collects; the same run gives the same series.
  const std::size_t points =
      r.stopped ? 0 : static_cast<std::size_t>(std::min(300.0, 300.0 * r.elapsed / std::max(1.0, r.duration - kNlFit)));
  // A generator of its own, seeded from the run, keeps polling from using up numbers of rng_, so
  // the number of polls has no effect on the simulated noise.
  std::mt19937_64 g(r.seed);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int ch = 1; ch <= 2; ++ch) {
    ordered_json ts = ordered_json::array(), un = ordered_json::array(), co = ordered_json::array();
    // points grows in step with the collecting time, up to 300: 70 s into a run of 150 s it is 300
    // * 70 / 140 = 150.
    for (std::size_t i = 0; i < points; ++i) {
      // Samples lie 0.5 simulated seconds apart, which is 0.05 s of wall time at speed 10, to
      // match the wall-clock start time.
      ts.push_back(r.start_s + static_cast<double>(i) * 0.5 / speed());
      const double e = n(g);
      // Both series use the same random number, so the corrected one is the uncorrected one
      // without its slow wave and with less scatter.
      un.push_back(0.02 * e + 0.01 * std::sin(static_cast<double>(i) / 20.0));
      co.push_back(0.012 * e);
    }
    j[ch == 1 ? "ts_narrow1" : "ts_narrow2"] = ts;
    j[ch == 1 ? "uncorrected1" : "uncorrected2"] = un;
    j[ch == 1 ? "corrected1" : "corrected2"] = co;
  }
  return j;
}

// Rebuilds the whole sweep on each poll from the run's seed and elapsed time; nothing of it is
// stored. Channel 1 is swept first, then channel 2, and both are then fitted together.
ordered_json Instrument::phase_report(double now_s) {
  (void)now_s;
  auto& r = phase_run_;
  ordered_json j;
  const std::string fit_error = js(state_, "calib", "fit_error", "");
  const double step = std::max(0.1, r.angle_step);
  // Points over a span of 80 degrees with both ends included: a step of 2 gives 41.
  // start_phase_calib computes the run's duration with the same formula, so the two must stay
  // equal.
  const int n = static_cast<int>(std::floor(80.0 / step)) + 1;
  const double per_channel = n * r.step_time;
  // A fit_error in the state makes a finished run report nulls and an empty fit curve, along with
  // the error text.
  const bool have = !r.active && !r.stopped && r.results.is_object() && fit_error.empty();
  j["status"] = r.active ? (r.elapsed < 2 * per_channel ? "sweeping" : "fitting") : "done";
  j["remaining_time"] = r.active ? std::max(0.0, r.duration - r.elapsed) / speed() : 0.0;
  j["start_time"] = r.start_s;
  for (int ch = 1; ch <= 2; ++ch) {
    const char* tgt = ch == 1 ? "target_angle1" : "target_angle2";
    const char* dac = ch == 1 ? "dac1_gain" : "dac2_gain";
    auto raw_angle = drtu_.get_param_val<std::uint64_t>("DRTU_PID_PARAMS", tgt);
    // Sign extension from 48 to 64 bits: the shift up puts bit 47 in the sign position and the
    // shift down copies it, so 0xFFFFFFFFFFFF becomes -1.
    std::int64_t signed48 = static_cast<std::int64_t>((raw_angle ? *raw_angle : 0) << 16) >> 16;
    const double prev_phase = static_cast<double>(signed48) * 360.0 / 140737488355328.0;
    const double prev_amp = param_f64(drtu_, "DRTU_IO_PARAMS", dac, 16384) * 2.25 / 32768.0;
    // Before the first drtu tick there is no measured frequency, and typical values stand in.
    const double freq = ch == 1 ? (last_f1_ > 0 ? last_f1_ : 30000.0) : (last_f2_ > 0 ? last_f2_ : 177100.0);
    // Channel 2 starts when channel 1 is done. With 41 points of 0.5 s a channel takes 20.5 s, so
    // at 25 s channel 1 has all 41 points and channel 2 has 9.
    const double ch_elapsed = r.stopped ? 0 : std::clamp(r.elapsed - (ch - 1) * per_channel, 0.0, per_channel);
    const int swept = std::min(n, static_cast<int>(std::floor(ch_elapsed / std::max(1e-9, r.step_time))));
    ordered_json c;
    ordered_json sf = ordered_json::array(), sp = ordered_json::array(), sa = ordered_json::array();
    // Seeding by run and channel gives the same noise on each poll, so a growing sweep keeps the
    // points already sent. This also relies on the fixed order of the two draws per point.
    std::mt19937_64 g(r.seed + static_cast<std::uint64_t>(ch));
    std::normal_distribution<double> noise(0.0, 1.0);
    // The amplitude peaks at 1 at the optimal phase and falls off as the squared cosine.
    auto amp = [&](double phi) {
      const double c0 = std::cos((phi - kPhaseOpt) * kDeg);
      return c0 * c0;
    };
    for (int i = 0; i < swept; ++i) {
      // The sweep is centred on the target phase now stored: with 80 degrees it runs from 40 to
      // 120.
      const double phi = prev_phase - 40.0 + i * step;
      sf.push_back(freq + 0.05 * (phi - kPhaseOpt) + 0.002 * noise(g));
      sp.push_back(phi);
      sa.push_back(amp(phi) + 0.002 * noise(g));
    }
    c["swept_freqs"] = sf;
    c["swept_phases"] = sp;
    c["swept_amps"] = sa;
    ordered_json ff = ordered_json::array(), fp = ordered_json::array(), fa = ordered_json::array();
    if (have) {
      for (int i = 0; i < 41; ++i) {
        // The fit curve covers the same 80 degrees at a fixed 2 degrees, whatever the step of the
        // sweep.
        const double phi = prev_phase - 40.0 + i * 2.0;
        ff.push_back(freq + 0.05 * (phi - kPhaseOpt));
        fp.push_back(phi);
        fa.push_back(amp(phi));
      }
    }
    c["fit_freqs"] = ff;
    c["fit_phases"] = fp;
    c["fit_amps"] = fa;
    // "t1" and "t2" exist only after a completed run, so they must not be read unless have is set.
    const double target = have ? r.results[ch == 1 ? "t1" : "t2"].get<double>() : 0.0;
    auto opt = [&](double v) { return have ? ordered_json(v) : ordered_json(nullptr); };
    c["max_amp"] = opt(1.0);
    // What has to be added to the stored phase to reach the new target: about -1.5 degrees for
    // 78.5 against 80.
    c["phase_offset"] = opt(target - prev_phase);
    c["phase_offset_uncertainty"] = opt(0.05);
    c["center_freq"] = opt(freq);
    c["center_freq_uncertainty"] = opt(0.01);
    c["q_factor"] = opt(15000.0);
    c["q_factor_uncertainty"] = opt(120.0);
    c["nonlinearity"] = opt(1.0e-3);
    c["nonlinearity_uncertainty"] = opt(1.0e-4);
    c["prev_target_phase"] = prev_phase;
    c["prev_drive_amp"] = prev_amp;
    c["target_phase"] = opt(target);
    c["optimal_drive_amp"] = opt(1.05);
    c["fit_error"] = (!r.active && !r.stopped) ? fit_error : std::string();
    j[ch == 1 ? "channel1" : "channel2"] = c;
  }
  return j;
}

// Shared by the three poll commands: takes the lock, then calls the given report, which must not
// lock again. A run never started gives an empty reply. The state's calib.poll can force an empty
// reply, one that isn't JSON, or a report that stays "running" with 5 s left.
CommandResult Instrument::poll_run(Run& run, ordered_json (Instrument::*report)(double)) {
  std::lock_guard lk(mutex_);
  const std::string mode = js(state_, "calib", "poll", "normal");
  if (!run.started || mode == "empty") return Bytes{};
  if (mode == "bad_json") return encode({SerdesValue::str("not json")});
  ordered_json j = (this->*report)(now_s());
  if (mode == "never_done") {
    j["status"] = "running";
    j["remaining_time"] = 5.0;
  }
  return encode_json_reply(j);
}

void Instrument::register_calib(kvr_interface::rpc::RpcServer& rpc) {
  // Callers must hold mutex_. The whole Run is replaced, which discards earlier results, so fields
  // such as station_time have to be set after this call.
  auto start = [this](Run& r, double duration) {
    r = Run{};
    r.started = r.active = true;
    r.start_s = now_s();
    r.duration = duration;
    r.seed = rng_();
  };
  rpc.add_command("start_tilt_calib", [this, start](DesBuf& args) -> CommandResult {
    auto all = args.pop_all_values_typed().into_list();
    if (!all || all->size() != 1 || !(*all)[0].into_f32()) {
      return std::unexpected(CommandError::wrong_arguments("Expected the station time as F32"));
    }
    // A negative station time becomes 0, and so does NaN, because std::max returns its first
    // argument when the comparison is false.
    const double station = std::max(0.0, static_cast<double>(*(*all)[0].into_f32()));
    std::lock_guard lk(mutex_);
    // Five stations plus the fitting time: with 10 s per station that is 5 * 15 + 2 = 77 simulated
    // seconds.
    start(tilt_run_, 5 * (kTiltMove + station) + kTiltFit);
    tilt_run_.station_time = station;
    tilt_run_.readings = ordered_json::object();
    // The level point is noted at the start, so the report can still show the old one after the
    // parameters have been changed.
    tilt_run_.readings["old_x"] = level_x();
    tilt_run_.readings["old_y"] = level_y();
    tilt_run_.readings["x"] = ordered_json::array();
    tilt_run_.readings["y"] = ordered_json::array();
    tilt_run_.readings["f"] = ordered_json::array();
    // Levelling and the run would otherwise both drive the gimbal, and levelling would carry on
    // after the run.
    levelling_ = false;
    return Bytes{};
  });
  rpc.add_command("start_nl_calib", [this, start](DesBuf&) -> CommandResult {
    std::lock_guard lk(mutex_);
    start(nl_run_, kNlRun);
    return Bytes{};
  });
  rpc.add_command("start_phase_calib", [this, start](DesBuf& args) -> CommandResult {
    auto all = args.pop_all_values_typed().into_list();
    if (!all || all->size() != 2 || !(*all)[0].into_f32() || !(*all)[1].into_f32()) {
      return std::unexpected(CommandError::wrong_arguments("Expected the step time and angle step as F32"));
    }
    // The lower bounds keep the point count finite and the duration positive. At the smallest step
    // of 0.1 degree a channel has about 801 points.
    const double step_time = std::max(0.01, static_cast<double>(*(*all)[0].into_f32()));
    const double angle_step = std::max(0.1, static_cast<double>(*(*all)[1].into_f32()));
    std::lock_guard lk(mutex_);
    const int n = static_cast<int>(std::floor(80.0 / angle_step)) + 1;
    // A step of 2 degrees and 0.5 s gives 41 points per channel, hence 2 * 41 * 0.5 + 2 = 43
    // simulated seconds.
    start(phase_run_, 2 * n * step_time + kPhaseFit);
    phase_run_.step_time = step_time;
    phase_run_.angle_step = angle_step;
    return Bytes{};
  });
  // Makes a stop handler for one run. r refers to a member of this object, so the handler may keep
  // the reference after this function has returned.
  auto stop = [this](Run& r) {
    return [this, &r](DesBuf&) -> CommandResult {
      std::lock_guard lk(mutex_);
      // Stopping a run that has already finished changes nothing, so its results stay available to
      // the poll command.
      if (r.active) {
        r.active = false;
        r.stopped = true;
        if (&r == &tilt_run_) {
          // The calibration may have left the gimbal 2 degrees off, so it is put back to the level
          // point at once.
          gimbal_x_ = level_x() - jd(state_, "tilt", "frame_x_deg", 0.0);
          gimbal_y_ = level_y() - jd(state_, "tilt", "frame_y_deg", 0.0);
        }
      }
      return Bytes{};
    };
  };
  rpc.add_command("stop_tilt_calib", stop(tilt_run_));
  rpc.add_command("stop_nl_calib", stop(nl_run_));
  rpc.add_command("stop_phase_calib", stop(phase_run_));
  rpc.add_command("poll_tilt_calib", [this](DesBuf&) { return poll_run(tilt_run_, &Instrument::tilt_report); });
  rpc.add_command("poll_nl_calib", [this](DesBuf&) { return poll_run(nl_run_, &Instrument::nl_report); });
  rpc.add_command("poll_phase_calib", [this](DesBuf&) { return poll_run(phase_run_, &Instrument::phase_report); });
  rpc.add_command("calculate_drift_correction", [this](DesBuf& a) { return drift_correction(a); });
  rpc.add_command("calculate_tide_correction", [this](DesBuf& a) { return tide_correction(a); });
}

CommandResult Instrument::tide_correction(DesBuf& args) {
  auto all = args.pop_all_values_typed().into_list();
  const auto bad = CommandError::wrong_arguments("Expected lat, lon, elevation and mid time as F64");
  if (!all || all->size() != 4) return std::unexpected(bad);
  double v[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto d = (*all)[i].into_f64();
    if (!d || !std::isfinite(*d)) return std::unexpected(bad);
    v[i] = *d;
  }
  // The arguments are latitude, longitude, elevation and time in that order, while tide takes the
  // time first. The sign is turned so that adding the reply to a reading cancels the tide that
  // g_meas put in.
  return encode({SerdesValue::float64(-raw::tide(v[3], v[0], v[1]))});
}

// Takes lists of times, gravity values and temperatures and fits the drift twice, with and without
// a temperature term. The coefficients go back in the reply; the parameter store is only read.
CommandResult Instrument::drift_correction(DesBuf& args) {
  const auto bad = CommandError::wrong_arguments("Need three lists of equal length with at least 3 values");
  auto all = args.pop_all_values_typed().into_list();
  if (!all || all->size() != 3) return std::unexpected(bad);
  std::vector<double> cols[3];
  for (std::size_t c = 0; c < 3; ++c) {
    auto l = (*all)[c].into_list();
    if (!l) return std::unexpected(bad);
    for (const auto& v : *l) {
      auto d = v.into_f64();
      if (!d) return std::unexpected(bad);
      cols[c].push_back(*d);
    }
  }
  if (cols[0].size() != cols[1].size() || cols[0].size() != cols[2].size()) return std::unexpected(bad);
  std::vector<std::array<double, 3>> rows;
  // A row is dropped as a whole if one of its three values isn't finite, which keeps the columns
  // aligned. Three rows are the least that fix the three unknowns.
  for (std::size_t i = 0; i < cols[0].size(); ++i) {
    if (std::isfinite(cols[0][i]) && std::isfinite(cols[1][i]) && std::isfinite(cols[2][i])) {
      rows.push_back({cols[0][i], cols[1][i], cols[2][i]});
    }
  }
  if (rows.size() < 3) return std::unexpected(bad);
  // Times are counted from the first kept row, because squaring large absolute times would cost
  // precision. The offsets a and a1 therefore hold at t0.
  const double t0 = rows.front()[0];
  // Straight line g = a' + b'·u.
  double su = 0, sg = 0, suu = 0, sug = 0, st = 0;
  const double n = static_cast<double>(rows.size());
  for (const auto& r : rows) {
    const double u = r[0] - t0;
    su += u, sg += r[1], suu += u * u, sug += u * r[1], st += r[2];
  }
  // Zero when all times are equal; the slope is then 0 and the offset is the mean. For u = 0, 1, 2
  // and g = 1, 3, 5 it is 3 * 5 - 9 = 6, which gives slope 12 / 6 = 2 and offset 1.
  const double den = n * suu - su * su;
  const double b1 = den != 0 ? (n * sug - su * sg) / den : 0.0;
  const double a1 = (sg - b1 * su) / n;
  // With the temperature term g = a + b·u + c·T, by the normal equations (centred).
  double a = a1, b = b1, c = 0;
  const double tm = st / n, um = su / n, gm = sg / n;
  double Suu = 0, Stt = 0, Sut = 0, Sug = 0, Stg = 0;
  for (const auto& r : rows) {
    const double du = r[0] - t0 - um, dt = r[2] - tm, dg = r[1] - gm;
    Suu += du * du, Stt += dt * dt, Sut += du * dt, Sug += du * dg, Stg += dt * dg;
  }
  const double det = Suu * Stt - Sut * Sut;
  // With a constant temperature, or one that changes in proportion to time, the two effects can't
  // be told apart and the determinant is close to zero. The straight-line result then stays, with
  // c = 0.
  if (Stt > 1e-12 && std::abs(det) > 1e-12 * std::max(1.0, Suu * Stt)) {
    b = (Sug * Stt - Stg * Sut) / det;
    c = (Stg * Suu - Sug * Sut) / det;
    a = gm - b * um - c * tm;
  }
  ordered_json j;
  // Slopes are sent with the sign turned: they are corrections to add, so a reading that drifts
  // upwards gives a negative coefficient.
  j["drift_coeff"] = -b;
  j["drift_start_ts"] = t0;
  j["temp_coeff"] = -c;
  {
    auto ts = drtu_.get_param_val<std::uint32_t>("CHIP_CALIB_PARAMS", "temp_sensor");
    j["temp_sensor"] = ts ? *ts : 0u;
  }
  j["offset"] = a;
  // The stored coefficients go along so that the client can compare them with the new ones; a
  // missing one is sent as 0.
  j["last_drift_coeff"] = param_f64(drtu_, "CHIP_CALIB_PARAMS", "drift_coeff", 0.0);
  j["last_temp_coeff"] = param_f64(drtu_, "CHIP_CALIB_PARAMS", "temp_coeff", 0.0);
  // The result of the fit without temperature, equal to drift_coeff when the temperature term had
  // to be left out.
  j["drift_coeff_only"] = -b1;
  j["drift_coeff_only_offset"] = a1;
  j["drift_station_name"] = "drift";
  j["start_time"] = now_s();
  return encode_json_reply(j);
}

}  // namespace instrument_sim
