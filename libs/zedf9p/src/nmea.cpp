/*
 * Builds one GGA sentence from a navigation solution: ddmm writes the coordinates, quality gives
 * the fix digit, and gga adds the checksum, an XOR of the characters between '$' and '*'.
 */
#include "zedf9p/nmea.hpp"

#include <cmath>

#include <fmt/format.h>

namespace zedf9p::nmea {

namespace {

// Degrees and minutes of one coordinate; minutes that print as 60.00000 carry into the degrees,
// so the sentence never holds an impossible position.
std::string ddmm(double value, int degree_digits) {
  // The sign is dropped, as gga writes the hemisphere letter. 48.1173 gives "4807.03800";
  // 47.99999999 would print 60 minutes and becomes "4800.00000".
  const double a = std::fabs(value);
  auto deg = static_cast<std::uint64_t>(a);
  std::string minutes = fmt::format("{:08.5f}", (a - static_cast<double>(deg)) * 60.0);
  if (minutes.starts_with("60.")) {
    ++deg;
    minutes = "00.00000";
  }
  return fmt::format("{:0{}}{}", deg, degree_digits, minutes);
}

std::uint8_t quality(const NavPvt& p) {
  if (!p.gnss_fix_ok || p.fix_type == FixType::NoFix) return 0;
  // The carrier solution is tested before diff_soln, so a fixed or float solution is not reported
  // as 2.
  if (p.carrier == CarrierSolution::Fixed) return 4;
  if (p.carrier == CarrierSolution::Float) return 5;
  return p.diff_soln ? 2 : 1;
}

}  // namespace

std::string gga(const NavPvt& p) {
  const std::string body =
      fmt::format("GNGGA,{:02}{:02}{:05.2f},{},{},{},{},{},{:02},{:.2f},{:.3f},M,{:.3f},M,,", p.hour, p.minute,
                  static_cast<double>(p.second), ddmm(p.lat_deg, 2), p.lat_deg < 0 ? "S" : "N", ddmm(p.lon_deg, 3),
                  p.lon_deg < 0 ? "W" : "E", quality(p), p.num_sv, p.pdop, p.hmsl_m, p.height_m - p.hmsl_m);
  std::uint8_t ck = 0;
  for (char c : body) ck ^= static_cast<std::uint8_t>(c);
  return fmt::format("${}*{:02X}\r\n", body, ck);
}

}  // namespace zedf9p::nmea
