/*
 * Defines the rows of the user parameter table and fills them from the service maps and the
 * panel's own parameter store. One static table drives it all: build_rows walks it to read,
 * convert and store each value, find_row looks a key up in it, and parse_param_type reads the
 * limits its type strings carry. The older chip calibration of the tilt service is converted here
 * too, and has to be put into the drtu map before build_rows runs, because the rows look for it
 * only there.
 */
#include "panelhost/user_params/table.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "panelhost/user_params/scaled_params.hpp"

namespace panelhost::user_params {

namespace {

using kvr_interface::params::get_param;
using nlohmann::json;
using serdesbuf::SerdesValue;

// The texts after the leading e| are the choices; parse_param_type counts four here.
constexpr std::string_view kTempSensorType =
    "e|Internal air temperature|Frontend outer temperature 1|Frontend outer temperature 2|Frontend temperature";

// The first three columns name the parameter and form its key, which must be unique: find_row
// returns the first match, and build_rows would overwrite one row with the other. Then come
// category, description, unit and the type string for parse_param_type. The kind decides how
// row_value reads the value, and the number after it is the fallback for a value that cannot be
// read. Scaled rows ignore the fallback.
constexpr RowSpec kRows[] = {
    // drtu, chip calibration (after the older layout is brought over)
    {"drtu", "CHIP_CALIB_PARAMS", "tilt_max_x", "Tilt Calibration", "Tilt Calibration X", "°", "f|-10.0|10.0|",
     RowKind::TiltF32, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "tilt_max_y", "Tilt Calibration", "Tilt Calibration Y", "°", "f|-10.0|10.0|",
     RowKind::TiltF32, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "scale_factor", "Chip Calibration", "Scale Factor", "Hz/(m/s²)",
     "f|-30000.0|30000.0|", RowKind::F64, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "alpha_factor", "Chip Calibration", "Alpha Factor", "", "f|0|3.0|", RowKind::F64,
     1.0},
    {"drtu", "CHIP_CALIB_PARAMS", "bias", "Chip Calibration", "Bias", "m/s²", "f|-20.0|20.0|", RowKind::F64, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "temp_coeff", "Chip Calibration", "Temperature correction coefficient", "m/s²/°C",
     "f|-1.0|1.0|", RowKind::F64, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "temp_sensor", "Chip Calibration", "Temperature correction sensor", "",
     kTempSensorType, RowKind::U32, 0.0, true},
    {"drtu", "CHIP_CALIB_PARAMS", "pressure_coeff", "Chip Calibration", "Pressure correction coefficient", "m/s²/bar",
     "f|-1.0|1.0|", RowKind::F64, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "drift_start_ts", "Chip Calibration", "Drift Start Timestamp", "s",
     "f|1042847900|2742847900|", RowKind::F64, 0.0, false, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "drift_coeff", "Chip Calibration", "Drift Coefficient", "m/s²/s", "f|-1.0|1.0|",
     RowKind::F64, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "freq1_mean", "Chip Calibration", "NL Frequency 1 mean", "Hz", "f|0.0|400000.0|",
     RowKind::F64, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "freq2_mean", "Chip Calibration", "NL Frequency 2 mean", "Hz", "f|0.0|400000.0|",
     RowKind::F64, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "freq1_k2", "Chip Calibration", "NL Frequency 1 K2", "Hz/Hz²", "f|-100e-6|100e-6|",
     RowKind::F64, 0.0},
    {"drtu", "CHIP_CALIB_PARAMS", "freq2_k2", "Chip Calibration", "NL Frequency 2 K2", "Hz/Hz²", "f|-100e-6|100e-6|",
     RowKind::F64, 0.0},
    {"drtu", "DRTU_PID_PARAMS", "target_angle1", "Drive Phase Calibration", "Channel 1 drive phase", "°", "f|-90|90|",
     RowKind::Scaled, 0.0},
    {"drtu", "DRTU_PID_PARAMS", "target_angle2", "Drive Phase Calibration", "Channel 2 drive phase", "°", "f|-90|90|",
     RowKind::Scaled, 0.0},
    {"drtu", "DRTU_IO_PARAMS", "dac1_gain", "Drive Phase Calibration", "Channel 1 drive amplitude", "V", "f|0|2.25|",
     RowKind::Scaled, 0.0},
    {"drtu", "DRTU_IO_PARAMS", "dac2_gain", "Drive Phase Calibration", "Channel 2 drive amplitude", "V", "f|0|2.25|",
     RowKind::Scaled, 0.0},
    {"drtu", "TILT_ACCEL_PARAMS", "sphere_inverted", "Core Orientation", "Sphere mounted inverted", "", "?",
     RowKind::Bool, 0.0},
    // tilt
    {"tilt", "TILT_RANGE_PARAMS", "range_min_x", "Gimbal Calibration", "Minimum X gimbal tilt", "°", "f|-45|45|",
     RowKind::F64, 0.0},
    {"tilt", "TILT_RANGE_PARAMS", "range_max_x", "Gimbal Calibration", "Maximum X gimbal tilt", "°", "f|-45|45|",
     RowKind::F64, 0.0},
    {"tilt", "TILT_RANGE_PARAMS", "range_min_y", "Gimbal Calibration", "Minimum Y gimbal tilt", "°", "f|-45|45|",
     RowKind::F64, 0.0},
    {"tilt", "TILT_RANGE_PARAMS", "range_max_y", "Gimbal Calibration", "Maximum Y gimbal tilt", "°", "f|-45|45|",
     RowKind::F64, 0.0},
    {"tilt", "MOTOR_X_PARAMS", "FREQ", "Piezo Motors", "X piezo motor frequency (zone 1)", "Hz", "f|0|250000|",
     RowKind::U32, 0.0},
    {"tilt", "MOTOR_X_PARAMS", "FRQ2", "Piezo Motors", "X piezo motor frequency (zone 2)", "Hz", "f|0|250000|",
     RowKind::U32, 0.0},
    {"tilt", "MOTOR_Y_PARAMS", "FREQ", "Piezo Motors", "Y piezo motor frequency (zone 1)", "Hz", "f|0|250000|",
     RowKind::U32, 0.0},
    {"tilt", "MOTOR_Y_PARAMS", "FRQ2", "Piezo Motors", "Y piezo motor frequency (zone 2)", "Hz", "f|0|250000|",
     RowKind::U32, 0.0},
    // logger
    {"logger", "LOG_PARAMS", "log_highrate_data", "Log Parameters", "Log High Rate Gravimeter data", "", "?",
     RowKind::Bool, 1.0},
    // panelhost's own limits of the quality checks
    {"ui", "QA_PARAMS", "boxtemp_error_limit", "QA limits", "Outer temp control limit", "°C", "f|-1|1|", RowKind::UiF32,
     0.0},
    {"ui", "QA_PARAMS", "chip_error_limit", "QA limits", "Inner temp control limit", "°C", "f|-1|1|", RowKind::UiF32,
     0.0},
    {"ui", "QA_PARAMS", "box_heater_warn_low", "QA limits", "Outer heater warning low limit", "%", "f|0|100|",
     RowKind::UiF32, 0.0},
    {"ui", "QA_PARAMS", "box_heater_warn_high", "QA limits", "Outer heater warning high limit", "%", "f|0|100|",
     RowKind::UiF32, 0.0},
    {"ui", "QA_PARAMS", "chip_heater_warn_low", "QA limits", "Inner heater warning low limit", "%", "f|0|100|",
     RowKind::UiF32, 0.0},
    {"ui", "QA_PARAMS", "chip_heater_warn_high", "QA limits", "Inner heater warning high limit", "%", "f|0|100|",
     RowKind::UiF32, 0.0},
    {"ui", "QA_PARAMS", "internal_air_temp_warn_high", "QA limits", "Internal Air Temperature high limit", "°C",
     "f|-40|80|", RowKind::UiF32, 0.0},
    {"ui", "QA_PARAMS", "internal_air_temp_warn_low", "QA limits", "Internal Air Temperature low limit", "°C",
     "f|-40|80|", RowKind::UiF32, 0.0},
    {"ui", "QA_PARAMS", "max_station_tilt_error_start", "QA limits", "Maximum tilt error at start of station", "m°",
     "f|0|100|", RowKind::UiF32, 0.0},
    {"ui", "QA_PARAMS", "max_station_tilt_error_running", "QA limits", "Maximum tilt error during a station", "m°",
     "f|0|100|", RowKind::UiF32, 0.0},
    {"ui", "QA_PARAMS", "fan_rpm_error_limit", "QA limits", "Minimum fan speed", "RPM", "f|0|10000|", RowKind::UiF32,
     0.0},
    {"ui", "QA_PARAMS", "hf_stddev_warn_limit", "QA limits", "Maximum high frequency reading noise", "g", "f|0|1|",
     RowKind::UiF32, 0.0},
    {"ui", "QA_PARAMS", "amplitude_nominal", "QA limits", "Nominal chip drive amplitude", "V", "f|0|3|", RowKind::UiF32,
     0.0},
    {"ui", "QA_PARAMS", "amplitude_error_limit", "QA limits", "Maximum drive amplitude deviation", "V", "f|0|3|",
     RowKind::UiF32, 0.0},
    // panelhost's own timings and targets of the calibrations
    {"ui", "CALIB_PARAMS", "tilt_station_time", "Calibration Params", "Tilt calibration reading time", "s", "f|1|100|",
     RowKind::UiF32, 0.0},
    {"ui", "CALIB_PARAMS", "drift_station_time", "Calibration Params", "Drift calibration reading time", "s",
     "f|1|3600|", RowKind::UiF32, 0.0},
    {"ui", "CALIB_PARAMS", "drift_calc_interval", "Calibration Params", "Stations between drift calibration fits",
     "stations", "f|1|100|", RowKind::UiF32, 5.0},
    {"ui", "CALIB_PARAMS", "phase_step_time", "Calibration Params", "Time held at each phase calibration step", "s",
     "f|0.8|10|", RowKind::UiF32, 1.0},
    {"ui", "CALIB_PARAMS", "phase_angle_step", "Calibration Params", "Phase calibration sweep step size", "°",
     "f|0.5|30|", RowKind::UiF32, 10.0},
    {"ui", "CALIB_PARAMS", "pressure_station_time", "Calibration Params", "Pressure calibration reading time", "s",
     "f|1|3600|", RowKind::UiF32, 30.0},
    {"ui", "CALIB_PARAMS", "pressure_station_count", "Calibration Params", "Readings per pressure calibration set",
     "readings", "f|1|50|", RowKind::UiF32, 5.0},
    {"ui", "CALIB_PARAMS", "pressure_temp_timeout", "Calibration Params",
     "Longest wait for the temperature QA before pressure readings", "s", "f|0|7200|", RowKind::UiF32, 1800.0},
    {"ui", "CALIB_PARAMS", "pressure_target", "Calibration Params", "Pressure to pump the instrument down to", "bar",
     "f|0|1.2|", RowKind::UiF32, 0.85},
    {"ui", "CALIB_PARAMS", "pressure_leak_limit", "Calibration Params",
     "Pressure a pumped-down instrument is treated as leaking above", "bar", "f|0|1.2|", RowKind::UiF32, 0.9},
};

// A number as the browser gets it: non-finite values as null.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Any other name gets the drtu map. That includes "ui", whose rows read the parameter store and
// never use the map.
const ParamGroups& table_of(const ServiceTables& maps, std::string_view service) {
  if (service == "tilt") return maps.tilt;
  if (service == "logger") return maps.logger;
  return maps.drtu;
}

const kvr_interface::ParamMember* member_of(const ParamGroups& groups, std::string_view group,
                                            std::string_view member) {
  // Null when either the group or the member is missing, so callers need a single test.
  const auto* g = groups.find(group);
  return g ? g->members.find(member) : nullptr;
}

// The row's value, or nothing when the row is not to be written this pass.
std::optional<json> row_value(const RowSpec& row, const ServiceTables& maps, const kvr_interface::ParameterStore& ui) {
  const ParamGroups& groups = table_of(maps, row.service);
  switch (row.kind) {
    case RowKind::Bool: {
      auto v = get_param<bool>(groups, row.group, row.member);
      // The fallback column is a double, so anything but 0 means true. With 1.0, log_highrate_data
      // shows as on while the logger's map is empty.
      return json(v ? *v : row.fallback != 0.0);
    }
    case RowKind::F64: {
      auto v = get_param<double>(groups, row.group, row.member);
      return number(v ? *v : row.fallback);
    }
    case RowKind::TiltF32: {
      auto v = get_param<float>(groups, row.group, row.member);
      // Widening keeps the float's exact value, so a stored 0.1 appears as about 0.100000001.
      return number(v ? static_cast<double>(*v) : row.fallback);
    }
    case RowKind::U32: {
      // Only this kind looks at only_when_present. Such a row is left out when its member is
      // absent, but a member that is there and cannot be read still shows the fallback.
      if (row.only_when_present && !member_of(groups, row.group, row.member)) return std::nullopt;
      auto v = get_param<std::uint32_t>(groups, row.group, row.member);
      return json(static_cast<std::uint64_t>(v ? *v : static_cast<std::uint32_t>(row.fallback)));
    }
    case RowKind::UiF32: {
      // The panel's own limits and timings come from its store, so these rows do not depend on any
      // service being reachable.
      auto v = ui.get_param_val<float>(row.group, row.member);
      return number(v ? static_cast<double>(*v) : row.fallback);
    }
    case RowKind::Scaled: {
      const auto* m = member_of(groups, row.group, row.member);
      // There is no fallback for a scaled value: a missing member leaves the row out, and so does
      // a raw value that to_display refuses.
      if (!m) return std::nullopt;
      return scaled_params::to_display(row.key(), m->value.to_json());
    }
  }
  return std::nullopt;
}

// The whole text must be one number, so trailing characters, spaces or a leading plus give
// nothing. Exponents are read: 100e-6 becomes 0.0001. The result does not depend on the locale.
std::optional<double> read_decimal(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// For example drtu/CHIP_CALIB_PARAMS/bias. The same text is the key in UserParameters and the path
// that scaled_params compares, so a change of form has to reach both.
std::string RowSpec::key() const { return fmt::format("{}/{}/{}", service, group, member); }

// The span views a static table and stays valid for the whole run.
std::span<const RowSpec> row_table() { return kRows; }

const RowSpec* find_row(std::string_view key) {
  // Compare by the first three segments only.
  const auto a = key.find('/');
  // A key with fewer than three segments matches no row.
  if (a == std::string_view::npos) return nullptr;
  const auto b = key.find('/', a + 1);
  if (b == std::string_view::npos) return nullptr;
  const auto c = key.find('/', b + 1);
  const auto service = key.substr(0, a);
  const auto group = key.substr(a + 1, b - a - 1);
  // In tilt/MOTOR_X_PARAMS/FREQ/1 the slashes are at 4, 19 and 24, so the member is the four
  // characters from 20, FREQ. Without a third slash it is everything after the second.
  const auto member = key.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1);
  // The pieces are compared directly, which spares building a key string for every row. The
  // pointer returned is into the static table, so nobody has to free it.
  for (const auto& row : kRows) {
    if (row.service == service && row.group == group && row.member == member) return &row;
  }
  return nullptr;
}

// Knows three forms: a question mark for yes or no, e| with a list of choices, and f| with a lower
// and an upper limit. Any other text gives nothing.
std::optional<Constraint> parse_param_type(std::string_view t) {
  Constraint c;
  if (t == "?") {
    c.kind = Constraint::Kind::YesNo;
    return c;
  }
  if (t.starts_with("e|")) {
    c.kind = Constraint::Kind::Choice;
    c.choices = 1;
    // Bars separate the choices, so there is one more choice than bars after the prefix.
    for (char ch : t.substr(2)) c.choices += ch == '|' ? 1 : 0;
    return c;
  }
  if (t.starts_with("f|") && t.ends_with("|")) {
    // From the 13 characters of f|-10.0|10.0| this takes the 10 between the prefix and the last
    // bar, -10.0|10.0. For a bare f| the length wraps around to the largest value, substr returns
    // an empty text, and the missing bar is then refused below.
    const auto body = t.substr(2, t.size() - 3);
    const auto bar = body.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    const auto lo_text = body.substr(0, bar);
    // Everything after the first bar belongs to the upper limit, so a third limit ends up in this
    // text and makes read_decimal fail.
    const auto hi_text = body.substr(bar + 1);
    auto lo = read_decimal(lo_text);
    auto hi = read_decimal(hi_text);
    if (!lo || !hi) return std::nullopt;
    c.min = *lo;
    c.max = *hi;
    // The limits are kept as written too, since 100e-6 could not be recovered from the number
    // 0.0001. The kind stays at its default for this form.
    c.min_text = lo_text;
    c.max_text = hi_text;
    return c;
  }
  return std::nullopt;
}

// Updates the table in place and removes nothing from it. The caller must hold the lock on the
// live data while this runs.
void build_rows(UserParameters& table, const ServiceTables& maps, const kvr_interface::ParameterStore& ui) {
  for (const auto& row : kRows) {
    auto value = row_value(row, maps, ui);
    // A row without a value is skipped, so one stored by an earlier pass keeps its old content.
    if (!value) continue;
    std::string key = row.key();
    // The parameter takes its own copy of the key, because the original is moved into the table
    // afterwards.
    FrontendParameter p{std::move(*value),         key,
                        std::string(row.category), std::string(row.description),
                        std::string(row.unit),     std::string(row.param_type)};
    table.insert_or_assign(std::move(key), std::move(p));
  }
}

// Builds the drtu form of the chip calibration from the tilt service's two groups, or returns a
// text saying what is missing. ParamPoll compares that text with the previous one to log each
// problem once, so it should change only when the problem does.
std::expected<kvr_interface::ParamStruct, std::string> legacy_chip_calibration(const ParamGroups& tilt) {
  const auto* chip = tilt.find("CHIP_CALIB_PARAMS");
  if (!chip) return std::unexpected("the tilt service has no CHIP_CALIB_PARAMS");
  const auto* limits = tilt.find("TILT_CALIB_PARAMS");
  if (!limits) return std::unexpected("the tilt service has no TILT_CALIB_PARAMS");
  auto number_of = [&](std::string_view member) -> std::expected<double, std::string> {
    // A missing member and one that is not a number both give nothing here, and share one message.
    auto v = get_param<double>(tilt, "CHIP_CALIB_PARAMS", member);
    if (!v) return std::unexpected(fmt::format("CHIP_CALIB_PARAMS/{} of the tilt service is not a number", member));
    return *v;
  };
  auto s = number_of("scale_factor");
  if (!s) return std::unexpected(s.error());
  // The bias is divided by this below. Zero would make it infinite or NaN, and a non-finite scale
  // would spoil both results.
  if (*s == 0.0 || !std::isfinite(*s)) {
    return std::unexpected(fmt::format("the tilt service's scale factor {} cannot be divided by", *s));
  }
  auto b = number_of("bias");
  auto t = number_of("temp_coeff");
  auto d = number_of("drift_coeff");
  // All three are read before the check; if several failed, the first in the order bias,
  // temperature, drift is reported.
  for (const auto* r : {&b, &t, &d}) {
    if (!*r) return std::unexpected(r->error());
  }
  // The older layout keeps the tilt limits in a group of their own, while the rows look for them
  // in CHIP_CALIB_PARAMS.
  const auto* max_x = limits->members.find("tilt_max_x");
  const auto* max_y = limits->members.find("tilt_max_y");
  if (!max_x || !max_y) return std::unexpected("TILT_CALIB_PARAMS of the tilt service lacks a tilt limit");

  // Works on a copy, as the tilt map itself is stored unchanged later in the pass. Members not
  // replaced below carry over as they are.
  kvr_interface::ParamStruct out = *chip;
  // The find needs no check: number_of has already read each of the four members replaced here.
  // The new value is a float64 whatever type was there before.
  auto replace = [&](std::string_view member, double v) { out.members.find(member)->value = SerdesValue::float64(v); };
  // These steps go from g to m/s², with 9.81 m/s² to one g. A scale of 9810 Hz per g becomes 1000
  // Hz/(m/s²), and a bias of 1000 Hz becomes 1000 / 9810 * 9.81 = 1 m/s². The bias has to be
  // divided by the old scale *s, not by the new one already stored in out.
  replace("scale_factor", *s / 9.81);
  replace("bias", *b / *s * 9.81);
  replace("temp_coeff", *t * 9.81);
  replace("drift_coeff", *d * 9.81);
  out.members.insert("tilt_max_x", *max_x);
  out.members.insert("tilt_max_y", *max_y);
  return out;
}

}  // namespace panelhost::user_params
