/*
 * Converts settings records to JSON and back, and builds project settings from submitted form
 * fields. Three tables pair stored names with struct members and fallbacks, and one table drives
 * both the reader and the writer of its struct, so the two stay in step. The project table also
 * drives the form: push_field() finds an entry by name, parses the text by the member's type and
 * gathers errors, then finish() deals with fields that were not sent and returns either the
 * settings or the whole error list. The other records are written by hand and have no reader here.
 */
#include "panelhost/core/records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "panelhost/core/record_fields.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost {
namespace {

using K = FieldKind;

// The reader's defaults are part of the stored format: an absent count is 1, not the
// no-project 0.
const auto& project_settings_fields() {
  // Built once, on the first call. An entry's position is also its index in the form's seen_
  // array, and finish() reports missing fields in this order.
  static const auto f = std::tuple{
      RecordField{"name", &ProjectSettings::name},
      RecordField{"read_time", &ProjectSettings::read_time},
      RecordField{"project_type", &ProjectSettings::project_type},
      RecordField{"csv_data", &ProjectSettings::csv_data, K::Default, std::string()},
      RecordField{"numberofstations", &ProjectSettings::numberofstations, K::Default, 1u},
      RecordField{"numberofrepeats", &ProjectSettings::numberofrepeats, K::Default, 1u},
      RecordField{"auto_move", &ProjectSettings::auto_move, K::Default, false},
      RecordField{"randomise", &ProjectSettings::randomise, K::Default, false},
      RecordField{"latitude", &ProjectSettings::latitude},
      RecordField{"longitude", &ProjectSettings::longitude},
      RecordField{"elevation", &ProjectSettings::elevation},
  };
  return f;
}

// The names and kinds alone, for the form reader.
const auto& project_settings_descs() {
  static const auto d = field_descs(project_settings_fields());
  return d;
}

// A fallback given here decides how a stored record without that field is read, so changing one
// changes the meaning of existing data. An absent alpha_factor reads as 1.0, an absent
// pressure_coeff as 0.0.
const auto& station_calibration_fields() {
  static const auto f = std::tuple{
      RecordField{"tilt_max_x", &StationCalibration::tilt_max_x},
      RecordField{"tilt_max_y", &StationCalibration::tilt_max_y},
      RecordField{"scale_factor", &StationCalibration::scale_factor},
      RecordField{"alpha_factor", &StationCalibration::alpha_factor, K::Default, 1.0},
      RecordField{"bias", &StationCalibration::bias},
      RecordField{"temp_coeff", &StationCalibration::temp_coeff},
      RecordField{"temp_sensor", &StationCalibration::temp_sensor, K::Default, 0u},
      RecordField{"drift_start_ts", &StationCalibration::drift_start_ts},
      RecordField{"drift_coeff", &StationCalibration::drift_coeff},
      RecordField{"pressure_coeff", &StationCalibration::pressure_coeff, K::Default, 0.0},
  };
  return f;
}

// Each flag falls back to false, so a correction is applied only where the record says so.
const auto& retroactive_calibrations_fields() {
  static const auto f = std::tuple{
      RecordField{"apply_tilt", &RetroactiveCalibrations::apply_tilt, K::Default, false},
      RecordField{"apply_bias", &RetroactiveCalibrations::apply_bias, K::Default, false},
      RecordField{"apply_sf", &RetroactiveCalibrations::apply_sf, K::Default, false},
      RecordField{"apply_drift", &RetroactiveCalibrations::apply_drift, K::Default, false},
      RecordField{"apply_temp", &RetroactiveCalibrations::apply_temp, K::Default, false},
      RecordField{"apply_pressure", &RetroactiveCalibrations::apply_pressure, K::Default, false},
  };
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ProjectSettings

ProjectSettings read_json(JsonPull& p, ProjectSettings*) {
  return read_record(p, "struct ProjectSettings", project_settings_fields());
}

JsonRead<ProjectSettings> ProjectSettings::from_json(std::string_view text) {
  // The null pointer is only a tag: its type picks the read_json() overload, and the reader never
  // looks at its value.
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<ProjectSettings*>(nullptr)); });
}

std::string ProjectSettings::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const ProjectSettings& v) { write_record(w, v, project_settings_fields()); }

// ---------------------------------------------------------------------------------------
// StationCalibration

StationCalibration read_json(JsonPull& p, StationCalibration*) {
  return read_record(p, "struct StationCalibration", station_calibration_fields());
}

JsonRead<StationCalibration> StationCalibration::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<StationCalibration*>(nullptr)); });
}

std::string StationCalibration::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const StationCalibration& v) { write_record(w, v, station_calibration_fields()); }

std::string StationCalibration::debug_string() const {
  using debug_text::f64;
  // Arguments fill the placeholders by position, so a new member must go into the text and the
  // argument list at the same place. Doubled braces print as single ones. temp_sensor is a whole
  // number and skips f64().
  return fmt::format(
      "StationCalibration {{ tilt_max_x: {}, tilt_max_y: {}, scale_factor: {}, alpha_factor: {}, bias: {}, "
      "temp_coeff: {}, temp_sensor: {}, drift_start_ts: {}, drift_coeff: {}, pressure_coeff: {} }}",
      f64(tilt_max_x), f64(tilt_max_y), f64(scale_factor), f64(alpha_factor), f64(bias), f64(temp_coeff), temp_sensor,
      f64(drift_start_ts), f64(drift_coeff), f64(pressure_coeff));
}

// ---------------------------------------------------------------------------------------
// RetroactiveCalibrations

RetroactiveCalibrations read_json(JsonPull& p, RetroactiveCalibrations*) {
  return read_record(p, "struct RetroactiveCalibrations", retroactive_calibrations_fields());
}

JsonRead<RetroactiveCalibrations> RetroactiveCalibrations::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) { return read_json(p, static_cast<RetroactiveCalibrations*>(nullptr)); });
}

std::string RetroactiveCalibrations::to_json() const { return to_json_text(*this); }

void write_json(JsonWriter& w, const RetroactiveCalibrations& v) {
  write_record(w, v, retroactive_calibrations_fields());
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

// Builds a status that has no result yet: only the unit is known, and the text says "Unknown".
QAStatus QAStatus::make(std::string unit) {
  QAStatus s;
  s.status = "Unknown";
  s.error = 0;
  // NaN cannot be mistaken for a measured 0, and every < or > comparison of it with a threshold is
  // false.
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

// Changes a copy, so the caller's text keeps its case. The lambda takes unsigned char because
// std::tolower() is undefined for negative values, which a plain char can hold for non-ASCII
// bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads a whole number of decimal digits with an optional leading plus: "+42" gives 42, while "",
// "+", "-1" and "4 " are refused as invalid digits.
std::expected<std::uint32_t, std::string> form_u32(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected("invalid digit found in string");
  }
  std::uint32_t out = 0;
  // Only digits are left at this point, so the one way to fail is overflow: 4294967295 fits,
  // 4294967296 does not.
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
  // The sign is taken off first and put back on return, so the words and the grammar below need no
  // signed variants: "-inf" is caught just like "inf".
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
  // Counts digits on both sides of the point together, so "5." and ".5" each pass with one digit,
  // while "" and "." have none and are refused.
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
    // Marks where the exponent's digits must begin. If the scan does not move past it, as in "1e"
    // or "1e+", there is no exponent to read.
    const std::size_t start = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    if (i == start) return std::unexpected("invalid float literal");
  }
  // Anything left over makes the whole text invalid: "1,5" stops at the comma with i = 1 of 3.
  if (i != t.size()) return std::unexpected("invalid float literal");
  // from_chars does not take a leading "+" or a bare trailing point: give it a plain form.
  std::string plain(t);
  double out = 0;
  auto r = std::from_chars(plain.data(), plain.data() + plain.size(), out);
  // The same error code covers values too large and too small, so the exponent's sign tells them
  // apart: "1e400" is refused, while "1e-400" has a minus after the "e" and becomes 0.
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

// Case does not matter. A switch sent without a value counts as on; one that is not sent at all
// never reaches this function and gets its fallback in finish().
std::expected<bool, std::string> form_bool(std::string_view v) {
  const std::string w = lower(v);
  if (w.empty() || w == "true" || w == "on" || w == "yes") return true;
  if (w == "false" || w == "off" || w == "no") return false;
  return std::unexpected("invalid boolean");
}

}  // namespace

// Takes one name and value pair. Nothing is returned: a bad value is kept as an error for
// finish(), so the remaining fields can still be read and reported together.
void ProjectSettingsForm::push_field(std::string_view name, std::string_view value) {
  // Only the part before the first "." or "[" names the field: "elevation[0]" is looked up as
  // "elevation". Without either character, find_first_of() gives npos and substr() keeps the full
  // name.
  const auto cut = name.find_first_of(".[");
  const std::string_view key = name.substr(0, cut);
  if (key == "_method") return;
  const auto& names = project_settings_descs();
  // Ties the table's length to kFields, which bounds the search and the seen_ index. Adding a
  // table entry without raising kFields stops the build.
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(names)>> == kFields);
  std::size_t idx = kFields;
  for (std::size_t i = 0; i < kFields; ++i) {
    if (names[i].name == key) {
      idx = i;
      break;
    }
  }
  // Unknown names are ignored, and the first value sent for a field wins. The field is marked
  // before its value is parsed, so a bad value gives one parse error and finish() does not also
  // call it missing.
  if (idx == kFields || seen_[idx]) return;
  seen_[idx] = true;
  // A form's value is text: numbers and switches are read by the form's own rules.
  auto take = [&](auto& dst, auto parsed) {
    // On failure the member keeps what it had, and the error carries the shortened key rather than
    // the full name sent.
    if (parsed)
      dst = *parsed;
    else
      errors_.push_back(FormFieldError{std::string(key), std::move(parsed.error())});
  };
  // Turns the runtime index into a typed table entry. The lambda is compiled for each member type
  // in the table, so the parser must be chosen with if constexpr: the other branches would not
  // compile for that type.
  visit_field(project_settings_fields(), idx, [&](const auto& f) {
    auto& dst = value_.*(f.member);
    using V = std::remove_cvref_t<decltype(dst)>;
    if constexpr (std::is_same_v<V, std::string>) {
      dst = std::string(value);
    } else if constexpr (std::is_same_v<V, std::uint32_t>) {
      take(dst, form_u32(value));
    } else if constexpr (std::is_same_v<V, double>) {
      take(dst, form_f64(value));
    } else {
      // A member of a new type ends up here and stops the build until it gets a branch of its own.
      static_assert(std::is_same_v<V, bool>);
      take(dst, form_bool(value));
    }
  });
}

// Works on copies of the errors and the value, so the form is left unchanged and a second call
// gives the same result.
std::expected<ProjectSettings, std::vector<FormFieldError>> ProjectSettingsForm::finish() const {
  const auto& names = project_settings_descs();
  std::vector<FormFieldError> errors = errors_;
  ProjectSettings out = value_;
  for (std::size_t i = 0; i < kFields; ++i) {
    if (seen_[i]) continue;
    // Parse errors come first, in the order the fields were pushed, then the missing ones in table
    // order. A bad latitude with no name sent gives latitude's error, then name's "missing".
    if (names[i].kind == FieldKind::Required) {
      errors.push_back(FormFieldError{std::string(names[i].name), "missing"});
    } else {
      // Uses the same table as the JSON reader, so an absent numberofstations is 1 in both.
      set_field_default(project_settings_fields(), i, out);
    }
  }
  // One error is enough to withhold the settings; a half-filled record is never returned.
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return out;
}

// Runs the whole sequence on a fresh form: push every pair in order, then finish. The order
// matters only for repeated names and for the order of errors.
std::expected<ProjectSettings, std::vector<FormFieldError>> ProjectSettingsForm::read(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  ProjectSettingsForm form;
  for (const auto& [name, value] : fields) form.push_field(name, value);
  return form.finish();
}

}  // namespace panelhost
