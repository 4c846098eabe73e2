#include "fixrelay/nmea/parse.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <expected>

#include <fmt/format.h>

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

// A measured value: "nan" and "inf" say nothing a receiver measured, so they are not given.
std::optional<double> measured(std::string_view s) {
  const auto v = parse_real(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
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

bool starts_with(std::string_view s, char c) { return !s.empty() && s.front() == c; }

struct LatLon {
  double lat = 0.0;
  double lon = 0.0;
};

// Latitude and longitude fields with their hemispheres; none unless both numbers read and are
// finite and both hemispheres are given.
std::optional<LatLon> lat_lon(std::string_view lat_field, std::string_view ns, std::string_view lon_field,
                              std::string_view ew) {
  const auto lat = nmea_degrees(lat_field);
  const auto lon = nmea_degrees(lon_field);
  const bool ns_given = starts_with(ns, 'N') || starts_with(ns, 'S');
  const bool ew_given = starts_with(ew, 'E') || starts_with(ew, 'W');
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon) || !ns_given || !ew_given) return std::nullopt;
  return LatLon{starts_with(ns, 'S') ? -*lat : *lat, starts_with(ew, 'W') ? -*lon : *lon};
}

std::optional<Gga> parse_gga(std::span<const std::string_view> f) {
  if (f.size() < 7) return std::nullopt;
  Gga g;
  g.time = time_of_day(f[1]);
  const auto quality = parse_unsigned<std::uint8_t>(f[6]);
  if (!quality) return std::nullopt;
  g.quality = *quality;
  if (const auto at = lat_lon(f[2], f[3], f[4], f[5])) {
    if (report::on_the_globe(at->lat, at->lon)) {
      g.position_valid = true;
      g.lat = at->lat;
      g.lon = at->lon;
    } else {
      g.quality = 0;  // a fix off the globe is none, whatever quality the sentence claims
    }
  }
  if (f.size() > 7) g.sats_used = parse_unsigned<std::uint8_t>(f[7]);
  if (f.size() > 8) g.hdop = measured(f[8]);
  if (f.size() > 9) g.altitude = measured(f[9]);
  if (f.size() > 11) g.separation = measured(f[11]);
  return g;
}

bool is_calendar_day(const Date& d) {
  return std::chrono::year_month_day{std::chrono::year{d.year}, std::chrono::month{d.month}, std::chrono::day{d.day}}
      .ok();
}

std::optional<Rmc> parse_rmc(std::span<const std::string_view> f) {
  if (f.size() < 10) return std::nullopt;
  Rmc r;
  r.time = time_of_day(f[1]);
  r.valid = f[2] == "A";
  if (const auto at = lat_lon(f[3], f[4], f[5], f[6])) {
    if (report::on_the_globe(at->lat, at->lon)) {
      r.position_valid = true;
      r.lat = at->lat;
      r.lon = at->lon;
    } else {
      r.valid = false;  // a fix off the globe is none, whatever status the sentence claims
    }
  }
  const std::string_view d = f[9];
  if (d.size() == 6) {
    const auto day = parse_unsigned<std::uint8_t>(d.substr(0, 2));
    const auto month = parse_unsigned<std::uint8_t>(d.substr(2, 2));
    const auto yy = parse_unsigned<std::uint8_t>(d.substr(4, 2));
    // A day the calendar does not have (29 February of a common year, 31 April) is no date.
    if (day && month && yy) {
      const Date date{static_cast<std::uint16_t>(2000 + *yy), *month, *day};
      if (is_calendar_day(date)) r.date = date;
    }
  }
  if (f.size() > 12 && f[12].size() == 1) r.mode = f[12].front();
  return r;
}

// Seconds since 1970 of a time of day on a date moved by whole days. The days are added to the
// whole seconds before the fraction, so a move of 0 gives exactly unix_from_utc's value.
double seconds_on(const Date& date, const TimeOfDay& tod, double days) {
  const double whole = std::floor(tod.seconds);
  const double clamped = std::clamp(whole, 0.0, 255.0);
  const auto nanos = static_cast<std::int32_t>((tod.seconds - whole) * 1e9);
  const double at = report::unix_from_utc(date.year, date.month, date.day, tod.hour, tod.minute,
                                          static_cast<std::uint8_t>(clamped), 0);
  return (at + days * 86400.0) + static_cast<double>(nanos) * 1e-9;
}

// A GGA and an RMC of one epoch give times that differ by their rounding, or by seconds where a
// receiver's RMC lags its GGA; never by an hour.
constexpr double kLongestLag = 3600.0;

// The second of the receiver's clock (since its midnight) that a time of day falls in.
std::optional<int> second_of(const std::optional<TimeOfDay>& time) {
  if (!time) return std::nullopt;
  return time->hour * 3600 + time->minute * 60 + static_cast<int>(std::floor(time->seconds));
}

// The epochs by which a sentence grows old are whole seconds of the receiver's own clock: a
// receiver may send its GGA and RMC five or twenty times a second and its GGA or GSA once, and
// those stand until their next one. Another sentence of the same second is the same epoch (another
// talker's, or the next of a faster rate); a sentence without a time of day counts as an epoch of
// its own.
bool begins_second(const std::optional<TimeOfDay>& time, std::optional<int>& began) {
  const auto second = second_of(time);
  if (!second) return true;
  if (began && *began == *second) return false;
  began = second;
  return true;
}

// A sentence of another second than the one another sentence states (or either without a time):
// a later epoch for the other, whichever of the two the receiver sends first.
bool other_second(const std::optional<TimeOfDay>& time, const std::optional<TimeOfDay>& than) {
  const auto second = second_of(time);
  const auto other = second_of(than);
  return !second || !other || *second != *other;
}

// A sentence of a later second than another one states, by less than an hour (across midnight
// too); false when either has no time.
bool later_second(const std::optional<TimeOfDay>& time, const std::optional<TimeOfDay>& than) {
  const auto second = second_of(time);
  const auto other = second_of(than);
  if (!second || !other) return false;
  const int ahead = ((*second - *other) % 86400 + 86400) % 86400;
  return ahead > 0 && ahead < kLongestLag;
}

struct FixTime {
  double utc = 0.0;
  Clock::time_point arrived;
};

// The RMC's time of day is on its own date; it is the fix's in a second without a GGA. The GGA's
// (the fix's otherwise) goes on the day that puts it
// nearest to the RMC's time moved by the time between the two sentences' arrivals: that keeps the
// day right at midnight in either order, whichever sentence lags, and however long one of the two
// has stopped. A GGA that came before the RMC is not put over an hour after the RMC's time: that
// is a GGA of the day before, not one of the next day.
std::optional<FixTime> fix_time(const Tracker& t) {
  const auto& rmc = t.rmc();
  if (!rmc || !rmc->date || !rmc->time) return std::nullopt;
  const double rmc_utc = seconds_on(*rmc->date, *rmc->time, 0.0);
  const auto& gga = t.gga();
  if (!gga || !gga->time || t.rmc_only_second()) return FixTime{rmc_utc, t.rmc_arrived()};
  const double since_rmc = std::chrono::duration<double>(t.gga_arrived() - t.rmc_arrived()).count();
  const double on_rmc_date = seconds_on(*rmc->date, *gga->time, 0.0);
  double days = std::round((rmc_utc + since_rmc - on_rmc_date) / 86400.0);
  if (t.rmc_after_gga() && on_rmc_date + days * 86400.0 > rmc_utc + kLongestLag) days -= 1.0;
  return FixTime{seconds_on(*rmc->date, *gga->time, days), t.gga_arrived()};
}

std::string date_text(double utc) {
  const auto days = static_cast<std::int64_t>(std::floor(utc / 86400.0));
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// In a refusal, what comes after the date: why it cannot be right.
constexpr std::string_view kReasonFollows = " cannot be right: ";

std::string_view refusal_reason(std::string_view refusal) {
  const auto at = refusal.find(kReasonFollows);
  return at == std::string_view::npos ? refusal : refusal.substr(at + kReasonFollows.size());
}

// A two-digit year puts no fix before the program was built or decades after it. A receiver with
// the GPS week-number fault dates its fixes 1024 weeks early: that is undone when it gives a date
// after the build's, and nearer to it than the date given (a date weeks or a few years before the
// build is not such a receiver's: moved on it would be close to two decades ahead); any other such
// date is no time at all.
std::expected<double, std::string> possible_time(double utc, double built_at) {
  // The day counts, not the hour: a fix of the morning of the day the sources were committed in
  // the evening is a right one.
  const double built = std::floor(built_at / 86400.0) * 86400.0;
  const double latest = built + kLatestDateAfterBuild;
  if (utc >= built && utc <= latest) return utc;
  const double moved = utc + kWeekRollover;
  if (utc < built && moved >= built && moved <= latest && moved - built < built - utc) return moved;
  return std::unexpected(fmt::format("the receiver's date {}{}it is {} this program was built ({})", date_text(utc),
                                     kReasonFollows, utc < built ? "before" : "decades after", date_text(built)));
}

// The receiver states a fix from the satellites: not one it estimated, was given or simulated.
bool satellite_quality(std::uint8_t quality) { return quality != 0 && (quality < 6 || quality > 8); }
bool satellite_mode(char mode) {
  return mode == 0 || mode == 'A' || mode == 'D' || mode == 'F' || mode == 'R' || mode == 'P';
}

}  // namespace

double earliest_date(double set_by_build) { return std::max(set_by_build, kRulesWritten); }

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
  g.pdop = measured(f[15]).value_or(0.0);
  g.hdop = measured(f[16]).value_or(0.0);
  g.vdop = measured(f[17]).value_or(0.0);
  return g;
}

std::optional<std::uint16_t> parse_gsv(std::span<const std::string_view> f) {
  if (f.size() < 4) return std::nullopt;
  return parse_unsigned<std::uint16_t>(f[3]);
}

void Tracker::merge_gsa(const Gsa& gsa, Clock::time_point now) {
  // The first GSA since a GGA or an RMC of a new epoch (the others of a burst come before any).
  if (!last_gsa_ || gga_epochs_since_gsa_ > 0 || rmc_epochs_since_gsa_ > 0) {
    // A receiver that sent the GSA before this one in the epoch before sends one every epoch.
    if (last_gsa_) gsa_every_epoch_ = gga_epochs_since_gsa_ <= 1 && rmc_epochs_since_gsa_ <= 1;
    gga_epochs_since_gsa_ = 0;
    rmc_epochs_since_gsa_ = 0;
    gga_before_gsa_.reset();
    if (gga_) gga_before_gsa_ = gga_arrived_;
  }
  const bool replace =
      !last_gsa_ || now - *last_gsa_ >= std::chrono::milliseconds(500) || !gsa_ || gsa.mode >= gsa_->mode;
  if (replace) gsa_ = gsa;
  last_gsa_ = now;
}

// A GSA stands for its own epoch. One sent every epoch stands until the next one (between the
// epoch's first sentences and its GSA the last one still holds); one that misses epochs stops
// standing with the first GGA of a later epoch: the GGA after it when it arrived nearer to the GGA
// before it than to that one, else the next one. None stands once two further epochs have begun.
void Tracker::new_gga_epoch(Clock::time_point now) {
  if (!last_gsa_) return;
  ++gga_epochs_since_gsa_;
  bool stale = gga_epochs_since_gsa_ >= 2;
  if (!gsa_every_epoch_ && gga_epochs_since_gsa_ == 1)
    stale = gga_before_gsa_ && *last_gsa_ - *gga_before_gsa_ < now - *last_gsa_;
  if (stale) gsa_.reset();
}

// A GGA stands for the second it states: once the RMCs of two later seconds have come after it,
// the receiver has stopped sending it, and the fix is the RMC's. The RMC of the GGA's own second
// is no later epoch, whether it comes before the GGA or after it. A receiver that sends a
// second's RMC before its GGA may still send the GGA of the second of that RMC: the GGA before
// stands until the RMC of a third later second, so that a GGA sent every other second leaves no
// moment without a height.
void Tracker::new_rmc_epoch(bool after_gga) {
  if (after_gga && ++rmc_epochs_since_gga_ >= (rmc_before_gga_ ? 3 : 2)) gga_.reset();
  if (last_gsa_ && ++rmc_epochs_since_gsa_ >= 2) gsa_.reset();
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
    if (!g) {
      // A GGA that leaves its quality out states no fix: the GGA held from before no longer
      // speaks for the fix, its place or its time.
      if (fields.size() >= 7 && fields[6].empty()) gga_.reset();
      return;
    }
    if (begins_second(g->time, gga_epoch_began_)) {
      new_gga_epoch(now);
      // An RMC stands, like a GGA, for its own second and the next one.
      if (rmc_ && other_second(g->time, rmc_->time)) ++gga_epochs_since_rmc_;
    }
    rmc_epochs_since_gga_ = 0;
    gga_has_rmc_ = rmc_ && !other_second(g->time, rmc_->time);
    gga_after_earlier_rmc_ = rmc_ && later_second(g->time, rmc_->time);
    rmc_before_gga_ = gga_has_rmc_;
    if (g->position_valid) last_valid_position_ = now;
    gga_ = std::move(g);
    gga_arrived_ = now;
    rmc_after_gga_ = false;
  } else if (type == "RMC") {
    auto r = parse_rmc(fields);
    if (!r) return;
    if (begins_second(r->time, rmc_epoch_began_)) new_rmc_epoch(!gga_ || other_second(r->time, gga_->time));
    gga_epochs_since_rmc_ = 0;
    if (gga_ && !other_second(r->time, gga_->time)) gga_has_rmc_ = true;
    rmc_ = std::move(r);
    rmc_arrived_ = now;
    rmc_after_gga_ = true;
  } else if (type == "GSA") {
    if (auto g = parse_gsa(fields)) merge_gsa(*g, now);
  } else if (type == "GSV") {
    if (auto n = parse_gsv(fields)) in_view_[std::string(address.substr(0, 2))] = {*n, now};
  }
}

bool Tracker::rmc_only_second() const {
  if (!gga_ || !rmc_ || !rmc_after_gga_ || !gga_->time || !rmc_->time) return false;
  if (gga_has_rmc_) return other_second(rmc_->time, gga_->time);
  // A receiver whose GGA came after the RMC of an earlier second sends its sentences in the order
  // of their seconds: an RMC of a later second than that GGA, after it, is of a second of its own.
  return gga_after_earlier_rmc_ && later_second(rmc_->time, gga_->time);
}

std::optional<TimeNotice> TimeRefusals::note(const FixReport& report) {
  // Another date refused for the same reason is the same refusal; another reason is news.
  if (report.time_refused && refusal_reason(*report.time_refused) != reason_) {
    reason_ = std::string(refusal_reason(*report.time_refused));
    return TimeNotice{true, *report.time_refused};
  }
  if (report.utc && reason_) {
    reason_.reset();
    return TimeNotice{false, date_text(*report.utc)};
  }
  return std::nullopt;
}

FixReport build_report(const Tracker& t, bool port_open, const std::optional<LinkStats>& link,
                       const std::optional<std::string>& last_error, Clock::time_point now, double wall_now,
                       double built) {
  FixReport r;
  const auto& gga = t.gga();
  const auto& rmc = t.rmc();
  const auto& gsa = t.gsa();

  // Receivers that send no GGA, or none with a quality, still say in the RMC that they have a
  // fix; a GGA quality, where there is one, has the last word. Only a fix from the satellites
  // counts: not one estimated (dead reckoning), given by hand or simulated.
  const bool rmc_fix = rmc && rmc->valid && satellite_mode(rmc->mode) && rmc->position_valid;
  // A second with an RMC and no GGA has the RMC's time and place; the GGA before it, which still
  // stands, gives what the RMC does not have (quality, satellites, heights, HDOP), as long as the
  // RMC states a fix of its own.
  const bool rmc_second = t.rmc_only_second();
  if (gga)
    r.quality = satellite_quality(gga->quality) && (!rmc_second || rmc_fix) ? gga->quality : 0;
  else
    r.quality = rmc_fix ? (rmc->mode == 'D' ? 2 : 1) : 0;
  // An RMC's status V holds while the RMC stands: a receiver that stops sending RMCs has its fix
  // from the GGAs that still come.
  r.fix_ok = r.quality != 0 && (!rmc || rmc->valid || !t.rmc_stands());
  // An accuracy the receiver did not give stays unknown: 0 would read as a perfect fix.
  std::optional<double> hdop;
  // A DOP of 0 is no DOP: some receivers send "0.0" for one they have not worked out.
  if (gsa && gsa->hdop > 0.0)
    hdop = gsa->hdop;
  else if (gga && gga->hdop && *gga->hdop > 0.0)
    hdop = gga->hdop;
  const double vdop = gsa ? gsa->vdop : 0.0;
  const double pdop = gsa ? gsa->pdop : 0.0;
  if (gsa && (gsa->mode == 2 || gsa->mode == 3))
    r.fix_type = gsa->mode;
  else if (r.fix_ok)
    r.fix_type = gga && gga->altitude ? 3 : 2;  // no 3D fix without a height
  else
    r.fix_type = 0;

  r.simulated = false;
  r.connected = port_open;
  r.configured = port_open;
  r.differential = r.quality == 2 || r.quality == 4 || r.quality == 5;
  r.carrier = r.quality == 4 ? 2 : (r.quality == 5 ? 1 : 0);
  // The solution line has no unknown count: a count the GGA left out shows as 0 there.
  r.sv = gga ? gga->sats_used.value_or(0) : 0;

  if (r.fix_ok && (gga && !rmc_second ? gga->position_valid : rmc_fix)) {
    Position p;
    if (gga && !rmc_second) {
      p.lat = gga->lat;
      p.lon = gga->lon;
    } else {
      p.lat = rmc->lat;
      p.lon = rmc->lon;
    }
    if (gga) {
      p.msl = gga->altitude;
      if (gga->altitude && gga->separation) p.height = *gga->altitude + *gga->separation;
    }
    if (hdop) p.h_acc = 3.0 * *hdop;
    if (vdop > 0.0)
      p.v_acc = 3.0 * vdop;
    else if (hdop)
      p.v_acc = 6.0 * *hdop;
    r.position = p;
  }
  if (gga || gsa) r.dop = Dop{pdop, hdop.value_or(0.0), vdop};
  if (gga) {
    std::uint32_t in_view = 0;
    for (const auto& [talker, entry] : t.in_view())
      if (now - entry.second < std::chrono::seconds(5)) in_view += entry.first;
    Satellites s;
    s.used = gga->sats_used;
    if (s.used || in_view > 0) s.tracked = std::max<std::uint32_t>(s.used.value_or(0), in_view);
    s.corrected = 0;
    r.satellites = s;
  }
  // The age goes with the time published, so that time plus age is the GNSS time now.
  std::optional<FixTime> when = fix_time(t);
  if (when) {
    auto possible = possible_time(when->utc, built);
    if (possible) {
      when->utc = *possible;
    } else {
      r.time_refused = std::move(possible.error());
      when.reset();
    }
  }
  if (when) {
    r.utc = when->utc;
    r.fix_age = std::chrono::duration<double>(now - when->arrived).count();
  } else if (t.last_valid_position()) {
    r.fix_age = std::chrono::duration<double>(now - *t.last_valid_position()).count();
  }

  if (port_open) r.link = link;
  r.error = last_error;
  r.local_clock = wall_now;
  return r;
}

}  // namespace fixrelay::nmea::parse
