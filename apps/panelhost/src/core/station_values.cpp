/*
 * Reads and prints station UUIDs, and turns the processed and raw values of a station into debug
 * text and JSON. parse_uuid() strips an optional wrapper, checks the exact shape and only then
 * decodes, so its last loop needs no error path. The debug strings show optional values as None or
 * Some(...), and the nested position and calibration supply their own text.
 */
#include "panelhost/core/station_values.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/uuid/uuid_io.hpp>

#include "panelhost/util/debug_text.hpp"

namespace panelhost {

// Accepts the hyphenated or plain form, bare, in braces or after "urn:uuid:", with digits in
// either case. Everything else, including surrounding spaces, gives nullopt.
std::optional<Uuid> parse_uuid(std::string_view text) {
  std::string_view t = text;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (t.size() > kUrn.size()) {
    // Lower-cases a copy of the prefix only, so "URN:UUID:" matches too.
    std::string head(t.substr(0, kUrn.size()));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head == kUrn) t.remove_prefix(kUrn.size());
  }
  bool braced = false;
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
    braced = true;
    t = t.substr(1, t.size() - 2);
  }
  // Compares lengths to see whether a prefix was removed before the braces: "{...}" around 36
  // characters has 38 = 36 + 2 and passes, but with the 9-character prefix in front the text has
  // 47 and is refused.
  if (braced && text.size() != t.size() + 2) return std::nullopt;  // no braces around a URN
  // Exactly the hyphenated 36-character form or the 32 plain digits.
  if (t.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Catches both mistakes at once: a hyphen in the wrong place and another character where a
      // hyphen belongs.
      if (hyphen_place != (t[i] == '-')) return std::nullopt;
      if (!hyphen_place && !std::isxdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    }
  } else if (t.size() == 32) {
    if (!std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Exactly 32 hex digits remain, so k runs from 0 to 15 and fills the array. Two digits make a
  // byte: "a3" gives 10 << 4 | 3 = 163. The hyphens follow 8, 12, 16 and 20 digits, so they never
  // split a pair.
  Uuid u{};
  std::size_t k = 0;
  // Correct only for hex digits, which the checks above ensure: "F" becomes "f" and gives 5 + 10 =
  // 15.
  auto hex = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  };
  unsigned hi = 0;
  bool have_hi = false;
  for (char c : t) {
    if (c == '-') continue;
    if (!have_hi) {
      hi = hex(c);
      have_hi = true;
    } else {
      u.data[k++] = static_cast<std::uint8_t>((hi << 4) | hex(c));
      have_hi = false;
    }
  }
  return u;
}

// Gives the lower-case hyphenated form, which parse_uuid() reads back.
std::string uuid_text(const Uuid& u) { return boost::uuids::to_string(u); }

namespace {

// Calls fmt_one only when there is a value, so formatters need not handle the empty case.
template <typename T>
std::string opt(const std::optional<T>& v, auto&& fmt_one) {
  if (!v) return "None";
  return "Some(" + fmt_one(*v) + ")";
}

// A named function because the overloaded std::to_string cannot be passed to opt() by name alone.
std::string u64s(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// Lists members by hand in the same order as write_json() below. No table links the two, so a new
// member has to be added to both.
std::string StationValues::debug_string() const {
  using debug_text::f64;
  auto of = [](const std::optional<double>& v) { return opt(v, [](double d) { return f64(d); }); };
  auto ou = [](const std::optional<std::uint64_t>& v) { return opt(v, u64s); };
  std::string s = "StationValues { ";
  s += "uuid: " + debug_text::quoted(uuid);
  s += ", name: " + debug_text::quoted(name);
  s += fmt::format(", deleted: {}, deleted_at: {}, loaded: {}", deleted, deleted_at, loaded);
  s += ", start_ts: " + ou(start_ts);
  s += ", end_ts: " + ou(end_ts);
  s += ", intended_length: " + of(intended_length);
  s += ", ended_by: " + debug_text::quoted(ended_by);
  s += ", grav_value: " + of(grav_value);
  s += ", drift_correction: " + of(drift_correction);
  s += ", tilt_correction: " + of(tilt_correction);
  s += ", temp_correction: " + of(temp_correction);
  s += ", pressure_correction: " + of(pressure_correction);
  s += ", tide_correction: " + of(tide_correction);
  s += ", std_dev: " + of(std_dev);
  s += ", std_err: " + of(std_err);
  s += ", temp: " + of(temp);
  s += ", pressure: " + of(pressure);
  s += ", freq1_mean: " + of(freq1_mean);
  s += ", freq2_mean: " + of(freq2_mean);
  s += ", tilt_x: " + of(tilt_x);
  s += ", tilt_y: " + of(tilt_y);
  s += ", position: " + opt(position, [](const StationPosition& p) { return p.debug_string(); });
  s += ", calibration: " + calibration.debug_string();
  s += ", notes: " + opt(notes, [](const std::string& n) { return debug_text::quoted(n); });
  s += " }";
  return s;
}

// Prints each series with its own loop and length, so the two need not match in size. An empty one
// prints as [].
std::string RawStationValues::debug_string() const {
  std::string s = "RawStationValues { grav_10hz_timeseries: [";
  for (std::size_t i = 0; i < grav_10hz_timeseries.size(); ++i) {
    if (i) s += ", ";
    s += debug_text::f64(grav_10hz_timeseries[i]);
  }
  s += "], timeseries_10hz_timestamps: [";
  for (std::size_t i = 0; i < timeseries_10hz_timestamps.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(timeseries_10hz_timestamps[i]);
  }
  s += "] }";
  return s;
}

void write_json(JsonWriter& w, const StationValues& v) {
  w.begin_object();
  w.field("uuid", v.uuid);
  w.field("name", v.name);
  w.field("deleted", v.deleted);
  w.field("deleted_at", v.deleted_at);
  w.field("loaded", v.loaded);
  w.field("start_ts", v.start_ts);
  w.field("end_ts", v.end_ts);
  w.field("intended_length", v.intended_length);
  w.field("ended_by", v.ended_by);
  w.field("grav_value", v.grav_value);
  w.field("drift_correction", v.drift_correction);
  w.field("tilt_correction", v.tilt_correction);
  w.field("temp_correction", v.temp_correction);
  w.field("pressure_correction", v.pressure_correction);
  w.field("tide_correction", v.tide_correction);
  w.field("std_dev", v.std_dev);
  w.field("std_err", v.std_err);
  w.field("temp", v.temp);
  w.field("pressure", v.pressure);
  w.field("freq1_mean", v.freq1_mean);
  w.field("freq2_mean", v.freq2_mean);
  w.field("tilt_x", v.tilt_x);
  w.field("tilt_y", v.tilt_y);
  w.field("position", v.position);
  w.field("calibration", v.calibration);
  w.field("notes", v.notes);
  w.end_object();
}

// Writes both series in full, under the names that debug_string() uses.
void write_json(JsonWriter& w, const RawStationValues& v) {
  w.begin_object();
  w.field("grav_10hz_timeseries", v.grav_10hz_timeseries);
  w.field("timeseries_10hz_timestamps", v.timeseries_10hz_timestamps);
  w.end_object();
}

}  // namespace panelhost
