// Receiver messages and sentences the service's tests feed in.
#pragma once

#include <string>

#include "testkit.hpp"
#include "zedf9p/ubx/messages.hpp"

namespace fixrelay::test {

// A 3D fix with a valid date and time, 2024-01-02 03:04:05 UTC, 21 satellites.
inline zedf9p::NavPvt pvt_fix() {
  zedf9p::NavPvt p;
  p.year = 2024;
  p.month = 1;
  p.day = 2;
  p.hour = 3;
  p.minute = 4;
  p.second = 5;
  p.date_valid = p.time_valid = true;
  p.fix_type = zedf9p::FixType::Fix3D;
  p.gnss_fix_ok = true;
  p.num_sv = 21;
  p.lat_deg = 52.2;
  p.lon_deg = 0.12;
  p.height_m = 65.0;
  p.hmsl_m = 19.5;
  p.h_acc_m = 0.02;
  p.v_acc_m = 0.03;
  p.pdop = 1.3;
  return p;
}

// The high-precision position of pvt_fix()'s epoch.
inline zedf9p::NavHpPosLlh hpposllh_fix() {
  zedf9p::NavHpPosLlh hp;
  hp.lat_deg = 52.123456789;
  hp.lon_deg = 0.987654321;
  hp.height_m = 61.0;
  hp.hmsl_m = 15.5;
  hp.h_acc_m = 0.01;
  hp.v_acc_m = 0.02;
  return hp;
}

using zedf9p::testkit::nmea_sentence;

}  // namespace fixrelay::test
