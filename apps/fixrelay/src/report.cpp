#include "fixrelay/report.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>

#include "zedf9p/state.hpp"

namespace fixrelay {

FixReport FixReport::empty() {
  FixReport r;
  r.local_clock = wall_clock_now();
  return r;
}

double wall_clock_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0.0;
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) * 1e-9;
}

std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then written out in plain decimal.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out;
  if (!mant.empty() && mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The decimal point sits after digit number (exp + 1).
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  if (digits == "0") {
    out += "0";
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace report {

bool on_the_globe(double lat, double lon) {
  return std::isfinite(lat) && std::isfinite(lon) && std::abs(lat) <= 90.0 && std::abs(lon) <= 180.0;
}

FixReport from_tracker(const zedf9p::Tracker& tracker, const std::optional<LinkStats>& link, Corrections corrections,
                       bool connected, bool configured) {
  FixReport r;
  r.local_clock = wall_clock_now();
  r.link = link;
  if (const auto age = tracker.fix_age()) r.fix_age = std::chrono::duration<double>(*age).count();
  if (connected && tracker.mon_ver) {
    const auto& mv = *tracker.mon_ver;
    r.receiver = ReceiverInfo{mv.hardware, mv.software, mv.firmware(), mv.protocol_version(), mv.module()};
  }
  r.connected = connected;
  r.configured = configured;
  r.corrections = std::move(corrections);
  r.corrections.age.reset();

  if (tracker.nav_pvt) {
    const auto& pvt = *tracker.nav_pvt;
    const bool on_globe = on_the_globe(pvt.lat_deg, pvt.lon_deg);
    r.fix_type = on_globe ? static_cast<std::uint8_t>(pvt.fix_type) : 0;
    r.fix_ok = on_globe && pvt.gnss_fix_ok;
    r.differential = on_globe && pvt.diff_soln;
    r.carrier = on_globe ? static_cast<std::uint8_t>(pvt.carrier) : 0;
    if (r.fix_type != 0) {
      if (!r.fix_ok)
        r.quality = 0;
      else if (pvt.carrier == zedf9p::CarrierSolution::Fixed)
        r.quality = 4;
      else if (pvt.carrier == zedf9p::CarrierSolution::Float)
        r.quality = 5;
      else if (r.differential)
        r.quality = 2;
      else
        r.quality = 1;
    }
    r.sv = pvt.num_sv;
    switch (pvt.correction_age.kind) {
      case zedf9p::CorrectionAge::Kind::NotAvailable: break;
      case zedf9p::CorrectionAge::Kind::Range:
        r.corrections.age = CorrectionAge{pvt.correction_age.min, pvt.correction_age.max};
        break;
      case zedf9p::CorrectionAge::Kind::AtLeast:
        r.corrections.age = CorrectionAge{pvt.correction_age.min, std::nullopt};
        break;
    }
    if (pvt.date_valid && pvt.time_valid)
      r.utc = unix_from_utc(pvt.year, pvt.month, pvt.day, pvt.hour, pvt.minute, pvt.second, pvt.nano_ns);
    // The high-precision position arrives a little after the PVT of its epoch: until it does,
    // the one held is the previous epoch's and does not belong with this PVT's time.
    if (!on_globe) {
      // No place, and so no fix to give a position or to set a clock from.
    } else if (tracker.nav_hpposllh && !tracker.nav_hpposllh->invalid_llh &&
               tracker.nav_hpposllh->itow_ms == pvt.itow_ms &&
               on_the_globe(tracker.nav_hpposllh->lat_deg, tracker.nav_hpposllh->lon_deg)) {
      const auto& hp = *tracker.nav_hpposllh;
      r.position = Position{hp.lat_deg, hp.lon_deg, hp.height_m, hp.hmsl_m, hp.h_acc_m, hp.v_acc_m};
    } else if (!pvt.invalid_llh) {
      r.position = Position{pvt.lat_deg, pvt.lon_deg, pvt.height_m, pvt.hmsl_m, pvt.h_acc_m, pvt.v_acc_m};
    }
    if (tracker.nav_dop)
      r.dop = Dop{tracker.nav_dop->pdop, tracker.nav_dop->hdop, tracker.nav_dop->vdop};
    else
      r.dop = Dop{pvt.pdop, 0.0, 0.0};
  }
  if (tracker.nav_sat) {
    const auto& sat = *tracker.nav_sat;
    r.satellites = Satellites{sat.used_count(), static_cast<std::uint32_t>(sat.sats.size()), sat.corrected_count()};
  }
  if (tracker.nav_relposned) {
    const auto& rel = *tracker.nav_relposned;
    r.baseline = Baseline{rel.length_m, rel.ref_station_id, rel.rel_pos_valid, static_cast<std::uint8_t>(rel.carrier),
                          rel.ref_obs_miss};
  }
  return r;
}

double unix_from_utc(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour, std::uint8_t minute,
                     std::uint8_t second, std::int32_t nanos) {
  // Days from the civil date, March-based years in 400-year eras; any input gives a number.
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month;
  const std::int64_t mp = m <= 2 ? m + 9 : m - 3;
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  double t = static_cast<double>(days) * 86400.0;
  t += static_cast<double>(hour) * 3600.0;
  t += static_cast<double>(minute) * 60.0;
  t += static_cast<double>(second);
  t += static_cast<double>(nanos) * 1e-9;
  return t;
}

}  // namespace report
}  // namespace fixrelay
