#include "panelhost/core/records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "panelhost/util/debug_text.hpp"

namespace panelhost {
namespace {

using K = FieldKind;

constexpr std::array<FieldDesc, 11> kProjectSettingsFields{{
    {"name", K::Required},
    {"read_time", K::Required},
    {"project_type", K::Required},
    {"csv_data", K::Default},
    {"numberofstations", K::Default},
    {"numberofrepeats", K::Default},
    {"auto_move", K::Default},
    {"randomise", K::Default},
    {"latitude", K::Required},
    {"longitude", K::Required},
    {"elevation", K::Required},
}};

constexpr std::array<FieldDesc, 10> kStationCalibrationFields{{
    {"tilt_max_x", K::Required},
    {"tilt_max_y", K::Required},
    {"scale_factor", K::Required},
    {"alpha_factor", K::Default},
    {"bias", K::Required},
    {"temp_coeff", K::Required},
    {"temp_sensor", K::Default},
    {"drift_start_ts", K::Required},
    {"drift_coeff", K::Required},
    {"pressure_coeff", K::Default},
}};

constexpr std::array<FieldDesc, 6> kRetroactiveFields{{
    {"apply_tilt", K::Default},
    {"apply_bias", K::Default},
    {"apply_sf", K::Default},
    {"apply_drift", K::Default},
    {"apply_temp", K::Default},
    {"apply_pressure", K::Default},
}};

bool* retro_field(RetroactiveCalibrations& r, std::size_t i) {
  bool* f[] = {&r.apply_tilt, &r.apply_bias, &r.apply_sf, &r.apply_drift, &r.apply_temp, &r.apply_pressure};
  return f[i];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ProjectSettings

ProjectSettings read_json(JsonPull& p, ProjectSettings*) {
  return read_record<ProjectSettings>(
      p, "struct ProjectSettings", kProjectSettingsFields,
      [](JsonPull& p, std::size_t i, ProjectSettings& r) {
        switch (i) {
          case 0: r.name = p.read_string(); break;
          case 1: r.read_time = p.read_u32(); break;
          case 2: r.project_type = p.read_string(); break;
          case 3: r.csv_data = p.read_string(); break;
          case 4: r.numberofstations = p.read_u32(); break;
          case 5: r.numberofrepeats = p.read_u32(); break;
          case 6: r.auto_move = p.read_bool(); break;
          case 7: r.randomise = p.read_bool(); break;
          case 8: r.latitude = p.read_f64(); break;
          case 9: r.longitude = p.read_f64(); break;
          case 10: r.elevation = p.read_f64(); break;
        }
      },
      [](std::size_t i, ProjectSettings& r) {
        switch (i) {
          case 3: r.csv_data.clear(); break;
          case 4: r.numberofstations = 1; break;
          case 5: r.numberofrepeats = 1; break;
          case 6: r.auto_move = false; break;
          case 7: r.randomise = false; break;
          default: break;
        }
      });
}

JsonRead<ProjectSettings> ProjectSettings::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<ProjectSettings*>(nullptr)); });
}

std::string ProjectSettings::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const ProjectSettings& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("read_time", v.read_time);
  w.field("project_type", v.project_type);
  w.field("csv_data", v.csv_data);
  w.field("numberofstations", v.numberofstations);
  w.field("numberofrepeats", v.numberofrepeats);
  w.field("auto_move", v.auto_move);
  w.field("randomise", v.randomise);
  w.field("latitude", v.latitude);
  w.field("longitude", v.longitude);
  w.field("elevation", v.elevation);
  w.end_object();
}

// ---------------------------------------------------------------------------------------
// StationCalibration

StationCalibration read_json(JsonPull& p, StationCalibration*) {
  return read_record<StationCalibration>(
      p, "struct StationCalibration", kStationCalibrationFields,
      [](JsonPull& p, std::size_t i, StationCalibration& r) {
        switch (i) {
          case 0: r.tilt_max_x = p.read_f64(); break;
          case 1: r.tilt_max_y = p.read_f64(); break;
          case 2: r.scale_factor = p.read_f64(); break;
          case 3: r.alpha_factor = p.read_f64(); break;
          case 4: r.bias = p.read_f64(); break;
          case 5: r.temp_coeff = p.read_f64(); break;
          case 6: r.temp_sensor = p.read_u32(); break;
          case 7: r.drift_start_ts = p.read_f64(); break;
          case 8: r.drift_coeff = p.read_f64(); break;
          case 9: r.pressure_coeff = p.read_f64(); break;
        }
      },
      [](std::size_t i, StationCalibration& r) {
        switch (i) {
          case 3: r.alpha_factor = 1.0; break;
          case 6: r.temp_sensor = 0; break;
          case 9: r.pressure_coeff = 0.0; break;
          default: break;
        }
      });
}

JsonRead<StationCalibration> StationCalibration::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<StationCalibration*>(nullptr)); });
}

std::string StationCalibration::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const StationCalibration& v) {
  w.begin_object();
  w.field("tilt_max_x", v.tilt_max_x);
  w.field("tilt_max_y", v.tilt_max_y);
  w.field("scale_factor", v.scale_factor);
  w.field("alpha_factor", v.alpha_factor);
  w.field("bias", v.bias);
  w.field("temp_coeff", v.temp_coeff);
  w.field("temp_sensor", v.temp_sensor);
  w.field("drift_start_ts", v.drift_start_ts);
  w.field("drift_coeff", v.drift_coeff);
  w.field("pressure_coeff", v.pressure_coeff);
  w.end_object();
}

std::string StationCalibration::debug_string() const {
  using debug_text::f64;
  return fmt::format(
      "StationCalibration {{ tilt_max_x: {}, tilt_max_y: {}, scale_factor: {}, alpha_factor: {}, bias: {}, "
      "temp_coeff: {}, temp_sensor: {}, drift_start_ts: {}, drift_coeff: {}, pressure_coeff: {} }}",
      f64(tilt_max_x), f64(tilt_max_y), f64(scale_factor), f64(alpha_factor), f64(bias), f64(temp_coeff), temp_sensor,
      f64(drift_start_ts), f64(drift_coeff), f64(pressure_coeff));
}

// ---------------------------------------------------------------------------------------
// RetroactiveCalibrations

RetroactiveCalibrations read_json(JsonPull& p, RetroactiveCalibrations*) {
  return read_record<RetroactiveCalibrations>(
      p, "struct RetroactiveCalibrations", kRetroactiveFields,
      [](JsonPull& p, std::size_t i, RetroactiveCalibrations& r) { *retro_field(r, i) = p.read_bool(); },
      [](std::size_t i, RetroactiveCalibrations& r) { *retro_field(r, i) = false; });
}

JsonRead<RetroactiveCalibrations> RetroactiveCalibrations::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<RetroactiveCalibrations*>(nullptr)); });
}

std::string RetroactiveCalibrations::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const RetroactiveCalibrations& v) {
  w.begin_object();
  w.field("apply_tilt", v.apply_tilt);
  w.field("apply_bias", v.apply_bias);
  w.field("apply_sf", v.apply_sf);
  w.field("apply_drift", v.apply_drift);
  w.field("apply_temp", v.apply_temp);
  w.field("apply_pressure", v.apply_pressure);
  w.end_object();
}

std::string RetroactiveCalibrations::debug_string() const {
  return fmt::format(
      "RetroactiveCalibrations {{ apply_tilt: {}, apply_bias: {}, apply_sf: {}, apply_drift: {}, apply_temp: {}, "
      "apply_pressure: {} }}",
      apply_tilt, apply_bias, apply_sf, apply_drift, apply_temp, apply_pressure);
}

// ---------------------------------------------------------------------------------------
// Written-only records

void write_json(JsonWriter& w, const StationPosition& v) {
  w.begin_object();
  w.field("lat_deg", v.lat_deg);
  w.field("lon_deg", v.lon_deg);
  w.field("elevation_m", v.elevation_m);
  w.field("h_acc_m", v.h_acc_m);
  w.field("v_acc_m", v.v_acc_m);
  w.end_object();
}

std::string StationPosition::debug_string() const {
  using debug_text::f64;
  return fmt::format("StationPosition {{ lat_deg: {}, lon_deg: {}, elevation_m: {}, h_acc_m: {}, v_acc_m: {} }}",
                     f64(lat_deg), f64(lon_deg), f64(elevation_m), f64(h_acc_m), f64(v_acc_m));
}

QAStatus QAStatus::make(std::string unit) {
  QAStatus s;
  s.status = "Unknown";
  s.error = 0;
  s.value = std::numeric_limits<float>::quiet_NaN();
  s.threshold_high = 0;
  s.threshold_low = 0;
  s.unit = std::move(unit);
  return s;
}

void write_json(JsonWriter& w, const QAStatus& v) {
  w.begin_object();
  w.field("status", v.status);
  w.field("error", v.error);
  w.field("value", v.value);
  w.field("threshold_high", v.threshold_high);
  w.field("threshold_low", v.threshold_low);
  w.field("unit", v.unit);
  w.end_object();
}

void write_json(JsonWriter& w, const ConnectedStorage& v) {
  w.begin_object();
  w.field("name", v.name);
  w.end_object();
}

void write_json(JsonWriter& w, const FrontendParameter& v) {
  w.begin_object();
  w.field("value", v.value);
  w.field("path", v.path);
  w.field("category", v.category);
  w.field("description", v.description);
  w.field("unit", v.unit);
  w.field("param_type", v.param_type);
  w.end_object();
}

// ---------------------------------------------------------------------------------------
// ProjectSettings from a form

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::expected<std::uint32_t, std::string> form_u32(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected("invalid digit found in string");
  }
  std::uint32_t out = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return std::unexpected("number too large to fit in target type");
  }
  return out;
}

// A decimal number with optional sign, fraction and exponent. The words inf, infinity
// and nan are understood but refused like any other value that is not finite: such a
// coordinate would be logged as null and the project's settings could not be read back.
std::expected<double, std::string> form_f64(std::string_view v) {
  std::string_view t = v;
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  const std::string w = lower(t);
  if (w == "inf" || w == "infinity" || w == "nan") return std::unexpected("must be a finite number");
  // The grammar: digits, an optional point with digits (at least one digit in all), an
  // optional exponent.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++mantissa_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::unexpected("invalid float literal");
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    if (i == start) return std::unexpected("invalid float literal");
  }
  if (i != t.size()) return std::unexpected("invalid float literal");
  // from_chars does not take a leading "+" or a bare trailing point: give it a plain form.
  std::string plain(t);
  double out = 0;
  auto r = std::from_chars(plain.data(), plain.data() + plain.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    const auto e = plain.find_first_of("eE");
    const bool tiny = e != std::string::npos && plain.find('-', e) != std::string::npos;
    if (!tiny) return std::unexpected("must be a finite number");
    out = 0;
  } else if (r.ec != std::errc() || r.ptr != plain.data() + plain.size()) {
    return std::unexpected("invalid float literal");
  }
  if (!std::isfinite(out)) return std::unexpected("must be a finite number");
  return neg ? -out : out;
}

std::expected<bool, std::string> form_bool(std::string_view v) {
  const std::string w = lower(v);
  if (w.empty() || w == "true" || w == "on" || w == "yes") return true;
  if (w == "false" || w == "off" || w == "no") return false;
  return std::unexpected("invalid boolean");
}

}  // namespace

void ProjectSettingsForm::push_field(std::string_view name, std::string_view value) {
  const auto cut = name.find_first_of(".[");
  const std::string_view key = name.substr(0, cut);
  if (key == "_method") return;
  std::size_t idx = kFields;
  for (std::size_t i = 0; i < kFields; ++i) {
    if (kProjectSettingsFields[i].name == key) {
      idx = i;
      break;
    }
  }
  if (idx == kFields || seen_[idx]) return;
  seen_[idx] = true;
  auto err = [&](std::string msg) { errors_.push_back(FormFieldError{std::string(key), std::move(msg)}); };
  auto set_u32 = [&](std::uint32_t& dst) {
    if (auto v = form_u32(value))
      dst = *v;
    else
      err(v.error());
  };
  auto set_f64 = [&](double& dst) {
    if (auto v = form_f64(value))
      dst = *v;
    else
      err(v.error());
  };
  auto set_bool = [&](bool& dst) {
    if (auto v = form_bool(value))
      dst = *v;
    else
      err(v.error());
  };
  switch (idx) {
    case 0: value_.name = std::string(value); break;
    case 1: set_u32(value_.read_time); break;
    case 2: value_.project_type = std::string(value); break;
    case 3: value_.csv_data = std::string(value); break;
    case 4: set_u32(value_.numberofstations); break;
    case 5: set_u32(value_.numberofrepeats); break;
    case 6: set_bool(value_.auto_move); break;
    case 7: set_bool(value_.randomise); break;
    case 8: set_f64(value_.latitude); break;
    case 9: set_f64(value_.longitude); break;
    case 10: set_f64(value_.elevation); break;
  }
}

std::expected<ProjectSettings, std::vector<FormFieldError>> ProjectSettingsForm::finish() const {
  std::vector<FormFieldError> errors = errors_;
  ProjectSettings out = value_;
  for (std::size_t i = 0; i < kFields; ++i) {
    if (seen_[i]) continue;
    switch (i) {
      case 3: out.csv_data.clear(); break;
      case 4: out.numberofstations = 1; break;
      case 5: out.numberofrepeats = 1; break;
      case 6: out.auto_move = false; break;
      case 7: out.randomise = false; break;
      default: errors.push_back(FormFieldError{std::string(kProjectSettingsFields[i].name), "missing"}); break;
    }
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return out;
}

std::expected<ProjectSettings, std::vector<FormFieldError>> ProjectSettingsForm::read(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  ProjectSettingsForm form;
  for (const auto& [name, value] : fields) form.push_field(name, value);
  return form.finish();
}

}  // namespace panelhost
