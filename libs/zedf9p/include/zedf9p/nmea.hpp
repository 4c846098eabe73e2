#pragma once
// The GGA position sentence uploaded to an NTRIP caster.

#include <string>

#include "zedf9p/ubx/messages.hpp"

namespace zedf9p::nmea {

// "$GNGGA,...*hh\r\n" from one NAV-PVT.
std::string gga(const NavPvt& pvt);

}  // namespace zedf9p::nmea
