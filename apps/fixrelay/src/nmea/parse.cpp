#include "fixrelay/nmea/parse.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "zedf9p/parser.hpp"

namespace fixrelay::nmea::parse {

namespace {

// Unsigned decimal with an optional leading "+", nothing else, within the type's range.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_real(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double v = 0.0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

std::vector<std::string_view> split_fields(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = body.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(body.substr(start));
      return out;
    }
    out.push_back(body.substr(start, comma - start));
    start = comma + 1;
  }
}

// ddmm.mmmm or dddmm.mmmm to degrees.
std::optional<double> nmea_degrees(std::string_view field) {
  const auto v = parse_real(field);
  if (!v) return std::nullopt;
  const double whole = std::trunc(*v / 100.0);
  return whole + (*v - whole * 100.0) / 60.0;
}

constexpr double kHalfDay = 43200.0;

double seconds_of_day(const TimeOfDay& t) { return t.hour * 3600.0 + t.minute * 60.0 + t.seconds; }

bool starts_with(std::string_view s, char c) { return !s.empty() && s.front() == c; }

std::optional<Gga> parse_gga(std::span<const std::string_view> f) {
  if (f.size() < 7) return std::nullopt;
  Gga g;
  g.time = time_of_day(f[1]);
  const auto quality = parse_unsigned<std::uint8_t>(f[6]);
  if (!quality) return std::nullopt;
  g.quality = *quality;
  const auto lat = nmea_degrees(f[2]);
  const auto lon = nmea_degrees(f[4]);
  const bool ns = starts_with(f[3], 'N') || starts_with(f[3], 'S');
  const bool ew = starts_with(f[5], 'E') || starts_with(f[5], 'W');
  if (lat && lon && std::isfinite(*lat) && std::isfinite(*lon) && ns && ew) {
    g.position_valid = true;
    g.lat = starts_with(f[3], 'S') ? -*lat : *lat;
    g.lon = starts_with(f[5], 'W') ? -*lon : *lon;
  }
  if (f.size() > 7) g.sats_used = parse_unsigned<std::uint8_t>(f[7]).value_or(0);
  if (f.size() > 8) g.hdop = parse_real(f[8]).value_or(0.0);
  if (f.size() > 9) g.altitude = parse_real(f[9]);
  if (f.size() > 11) g.separation = parse_real(f[11]);
  return g;
}

std::optional<Rmc> parse_rmc(std::span<const std::string_view> f) {
  if (f.size() < 10) return std::nullopt;
  Rmc r;
  r.time = time_of_day(f[1]);
  r.valid = f[2] == "A";
  const std::string_view d = f[9];
  if (d.size() == 6) {
    const auto day = parse_unsigned<std::uint8_t>(d.substr(0, 2));
    const auto month = parse_unsigned<std::uint8_t>(d.substr(2, 2));
    const auto yy = parse_unsigned<std::uint8_t>(d.substr(4, 2));
    if (day && month && yy && *day >= 1 && *day <= 31 && *month >= 1 && *month <= 12)
      r.date = Date{static_cast<std::uint16_t>(2000 + *yy), *month, *day};
  }
  return r;
}

}  // namespace

std::optional<TimeOfDay> time_of_day(std::string_view field) {
  if (field.size() < 5) return std::nullopt;
  const auto h = parse_unsigned<std::uint8_t>(field.substr(0, 2));
  const auto m = parse_unsigned<std::uint8_t>(field.substr(2, 2));
  const auto s = parse_real(field.substr(4));
  if (!h || !m || !s) return std::nullopt;
  if (*h > 23 || *m > 59 || !(*s >= 0.0 && *s < 61.0)) return std::nullopt;
  return TimeOfDay{*h, *m, *s};
}

std::optional<Gsa> parse_gsa(std::span<const std::string_view> f) {
  if (f.size() < 18) return std::nullopt;
  const auto mode = parse_unsigned<std::uint8_t>(f[2]);
  if (!mode) return std::nullopt;
  Gsa g;
  g.mode = *mode;
  g.pdop = parse_real(f[15]).value_or(0.0);
  g.hdop = parse_real(f[16]).value_or(0.0);
  g.vdop = parse_real(f[17]).value_or(0.0);
  return g;
}

std::optional<std::uint16_t> parse_gsv(std::span<const std::string_view> f) {
  if (f.size() < 4) return std::nullopt;
  return parse_unsigned<std::uint16_t>(f[3]);
}

void Tracker::merge_gsa(const Gsa& gsa, Clock::time_point now) {
  const bool replace =
      !last_gsa_ || now - *last_gsa_ >= std::chrono::milliseconds(500) || !gsa_ || gsa.mode >= gsa_->mode;
  if (replace) gsa_ = gsa;
  last_gsa_ = now;
}

void Tracker::observe(std::string_view sentence, Clock::time_point now) {
  if (sentence.empty() || sentence.front() != '$') return;
  if (!zedf9p::parser::nmea_checksum_ok(sentence)) return;
  std::string_view body = sentence.substr(1);
  if (const auto star = body.find('*'); star != std::string_view::npos) body = body.substr(0, star);
  const auto fields = split_fields(body);
  const std::string_view address = fields[0];
  if (address.size() != 5) return;
  for (char c : address)
    if (static_cast<unsigned char>(c) >= 0x80) return;
  const std::string_view type = address.substr(2);
  if (type == "GGA") {
    auto g = parse_gga(fields);
    if (!g) return;
    if (g->position_valid) last_valid_position_ = now;
    gga_ = std::move(g);
  } else if (type == "RMC") {
    auto r = parse_rmc(fields);
    if (r) rmc_ = std::move(r);
  } else if (type == "GSA") {
    if (auto g = parse_gsa(fields)) merge_gsa(*g, now);
  } else if (type == "GSV") {
    if (auto n = parse_gsv(fields)) in_view_[std::string(address.substr(0, 2))] = {*n, now};
  }
}

FixReport build_report(const Tracker& t, bool port_open, const std::optional<LinkStats>& link,
                       const std::optional<std::string>& last_error, Clock::time_point now, double wall_now) {
  FixReport r;
  const auto& gga = t.gga();
  const auto& rmc = t.rmc();
  const auto& gsa = t.gsa();

  r.quality = gga ? gga->quality : 0;
  r.fix_ok = r.quality != 0 && (!rmc || rmc->valid);
  double hdop = 0.0;
  if (gsa && gsa->hdop > 0.0)
    hdop = gsa->hdop;
  else if (gga)
    hdop = gga->hdop;
  const double vdop = gsa ? gsa->vdop : 0.0;
  const double pdop = gsa ? gsa->pdop : 0.0;
  if (gsa && (gsa->mode == 2 || gsa->mode == 3))
    r.fix_type = gsa->mode;
  else
    r.fix_type = r.fix_ok ? 3 : 0;

  r.simulated = false;
  r.connected = port_open;
  r.configured = port_open;
  r.differential = r.quality == 2 || r.quality == 4 || r.quality == 5;
  r.carrier = r.quality == 4 ? 2 : (r.quality == 5 ? 1 : 0);
  r.sv = gga ? gga->sats_used : 0;

  if (gga && r.fix_ok && gga->position_valid) {
    Position p;
    p.lat = gga->lat;
    p.lon = gga->lon;
    p.msl = gga->altitude;
    if (gga->altitude && gga->separation) p.height = *gga->altitude + *gga->separation;
    p.h_acc = 3.0 * hdop;
    p.v_acc = vdop > 0.0 ? 3.0 * vdop : 6.0 * hdop;
    r.position = p;
  }
  if (gga || gsa) r.dop = Dop{pdop, hdop, vdop};
  if (gga) {
    std::uint32_t in_view = 0;
    for (const auto& [talker, entry] : t.in_view())
      if (now - entry.second < std::chrono::seconds(5)) in_view += entry.first;
    const std::uint32_t used = gga->sats_used;
    r.satellites = Satellites{used, std::max(used, in_view), 0};
  }
  if (rmc && rmc->date && rmc->time) {
    // The date is that of the RMC's own time of day. The time published is the GGA's (the
    // fix's, from which fix_age counts), which comes within moments of the RMC: when the two
    // read more than half a day apart, midnight lies between them, and the GGA's day is the
    // one after or before the RMC's.
    const TimeOfDay tod = gga && gga->time ? *gga->time : *rmc->time;
    const double apart = seconds_of_day(tod) - seconds_of_day(*rmc->time);
    // The calendar count is linear in the day, so day 0 and day 32 are the neighbouring days.
    int day = rmc->date->day;
    if (apart < -kHalfDay)
      ++day;
    else if (apart > kHalfDay)
      --day;
    const double whole = std::floor(tod.seconds);
    const double clamped = std::clamp(whole, 0.0, 255.0);
    const auto nanos = static_cast<std::int32_t>((tod.seconds - whole) * 1e9);
    r.utc = report::unix_from_utc(rmc->date->year, rmc->date->month, static_cast<std::uint8_t>(day), tod.hour,
                                  tod.minute, static_cast<std::uint8_t>(clamped), nanos);
  }
  if (t.last_valid_position()) r.fix_age = std::chrono::duration<double>(now - *t.last_valid_position()).count();

  if (port_open) r.link = link;
  r.error = last_error;
  r.local_clock = wall_now;
  return r;
}

}  // namespace fixrelay::nmea::parse
