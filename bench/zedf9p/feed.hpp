// One second of a busy receiver's stream, shared by the decoding benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zedf9p/rtcm.hpp"
#include "zedf9p/ubx/frame.hpp"

namespace bench::feed {

using namespace zedf9p;

inline void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& v) {
  out.insert(out.end(), v.begin(), v.end());
}

inline std::vector<std::uint8_t> nmea(const std::string& body) {
  std::uint8_t ck = 0;
  for (char c : body) ck ^= static_cast<std::uint8_t>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", ck);
  std::string s = "$" + body + tail;
  return {s.begin(), s.end()};
}

// One second of a busy receiver: NAV-PVT, HPPOSLLH, DOP, a 30-satellite NAV-SAT, RXM-RTCM
// reports, NMEA GGA/RMC/GSA/GSV and RTCM3 MSM7 frames, with a little line noise; with
// `ubx_only`, its UBX messages alone.
inline std::vector<std::uint8_t> epoch(bool ubx_only = false) {
  std::vector<std::uint8_t> s;
  std::vector<std::uint8_t> pvt(92, 0);
  pvt[20] = 3;
  pvt[21] = 0x83;
  pvt[23] = 24;
  append(s, frame::encode(0x01, 0x07, pvt));
  append(s, frame::encode(0x01, 0x14, std::vector<std::uint8_t>(36, 1)));
  append(s, frame::encode(0x01, 0x04, std::vector<std::uint8_t>(18, 2)));
  std::vector<std::uint8_t> sat(8 + 12 * 30, 0);
  sat[5] = 30;
  append(s, frame::encode(0x01, 0x35, sat));
  for (int i = 0; i < 4; ++i)
    append(s, frame::encode(0x02, 0x32, std::vector<std::uint8_t>{2, 4, 0, 0, 1, 0, 0x3D, 0x04}));
  if (ubx_only) return s;
  append(s, nmea("GNGGA,120307.00,5212.32028,N,00007.30800,E,4,24,0.62,20.500,M,46.600,M,1.0,0000"));
  append(s, nmea("GNRMC,120307.00,A,5212.32028,N,00007.30800,E,0.012,,140325,,,R,V"));
  append(s, nmea("GNGSA,A,3,02,05,07,09,13,15,18,20,,,,,1.10,0.62,0.91,1"));
  for (int i = 0; i < 3; ++i) append(s, nmea("GPGSV,3,1,12,02,45,123,44,05,12,301,38,07,67,045,47,09,33,210,41,1"));
  for (int type : {1077, 1087, 1097, 1127, 1005}) {
    std::vector<std::uint8_t> payload(type == 1005 ? 19 : 420, 0x5A);
    payload[0] = static_cast<std::uint8_t>(type >> 4);
    payload[1] = static_cast<std::uint8_t>((type & 0x0F) << 4);
    append(s, rtcm::encode(payload));
  }
  const char noise[] = "\x00\xff\x12garbage";
  s.insert(s.end(), noise, noise + sizeof noise - 1);
  return s;
}

}  // namespace bench::feed
