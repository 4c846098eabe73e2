// The one picture of the receiver that leaves a back end: the status publisher prints it,
// "get_gnss_time" reads its time, and every back end produces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zedf9p/device.hpp"

namespace zedf9p {
class Tracker;
}

namespace fixrelay {

// A receiver that leaves its altitude or geoid separation out gives no height for it: an
// unknown height stays unknown rather than becoming 0 or the other height.
struct Position {
  double lat = 0.0;              // degrees, positive north
  double lon = 0.0;              // degrees, positive east
  std::optional<double> height;  // metres above the ellipsoid
  std::optional<double> msl;     // metres above mean sea level
  std::optional<double> h_acc;   // metres; none when the receiver gives no estimate
  std::optional<double> v_acc;   // metres; none when the receiver gives no estimate
  bool operator==(const Position&) const = default;
};

// A count the receiver did not give is not known: 0 would read as a count like any other.
struct Satellites {
  std::optional<std::uint32_t> used;
  std::optional<std::uint32_t> tracked;
  std::uint32_t corrected = 0;
  bool operator==(const Satellites&) const = default;
};

struct Dop {
  double pdop = 0.0;
  double hdop = 0.0;
  double vdop = 0.0;
  bool operator==(const Dop&) const = default;
};

struct Baseline {
  double length = 0.0;  // metres to the reference station
  std::uint16_t station = 0;
  bool valid = false;
  std::uint8_t carrier = 0;  // 0 none, 1 float, 2 fixed, other raw values as they came
  bool obs_missing = false;
  bool operator==(const Baseline&) const = default;
};

// Age of the corrections in the solution, whole seconds: a range, or "at least min".
struct CorrectionAge {
  std::uint16_t min = 0;
  std::optional<std::uint16_t> max;  // none: at least `min`
  bool operator==(const CorrectionAge&) const = default;
};

struct Corrections {
  bool supported = false;
  bool configured = false;
  bool enabled = false;
  bool running = false;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t rejected = 0;
  std::uint64_t received = 0;
  std::uint64_t used = 0;
  std::optional<std::uint16_t> station;
  std::optional<double> data_age;  // seconds
  std::optional<CorrectionAge> age;
  std::optional<std::string> error;
  bool operator==(const Corrections&) const = default;
};

// Counters of the serial link since it was opened, as the receiver library's device keeps them.
using LinkStats = zedf9p::LinkStats;

// Receiver identity from UBX-MON-VER. An absent text differs from an empty one.
struct ReceiverInfo {
  std::string hardware;
  std::string software;
  std::optional<std::string> firmware;
  std::optional<std::string> protocol;
  std::optional<std::string> module;
  bool operator==(const ReceiverInfo&) const = default;
};

struct FixReport {
  // Solution
  bool connected = false;
  bool configured = false;
  bool simulated = false;
  std::uint8_t quality = 0;  // GGA quality: 0 none, 1 GNSS, 2 differential, 4 RTK fixed, 5 RTK float
  std::uint8_t fix_type = 0;
  bool fix_ok = false;
  bool differential = false;
  std::uint8_t carrier = 0;
  std::uint8_t sv = 0;

  std::optional<Position> position;
  std::optional<Satellites> satellites;
  std::optional<Dop> dop;

  // Time, seconds since 1970-01-01 00:00:00 UTC
  std::optional<double> utc;
  std::optional<double> fix_age;  // seconds
  double local_clock = 0.0;
  // Why the receiver's date and time are not given as `utc` (a date that cannot be right).
  std::optional<std::string> time_refused;

  std::optional<Baseline> baseline;
  Corrections corrections;
  std::optional<LinkStats> link;
  std::optional<ReceiverInfo> receiver;
  std::optional<std::string> error;

  bool operator==(const FixReport&) const = default;

  // Every flag false, every count 0, every optional part absent, the clock read now.
  static FixReport empty();
};

// The wall clock as seconds since 1970 with the sub-second part as fraction; 0 before 1970.
double wall_clock_now();

// Plain decimal with the fewest digits that read back to the same value, no exponent, and
// no fractional part when integral (-1.0 shows as "-1"): how a report's numbers are shown.
std::string display_float(double v);

namespace report {

// A latitude and longitude a place on Earth can have: finite, at most 90 degrees north or south
// and 180 east or west. A receiver that states a fix anywhere else has no fix.
bool on_the_globe(double lat, double lon);

// The report of the receiver library's tracker. `link` is given while a device is open;
// `corrections` comes without its age, which is taken from the NAV-PVT. `error` stays empty. A
// NAV-PVT whose position is off the globe states no fix.
FixReport from_tracker(const zedf9p::Tracker& tracker, const std::optional<LinkStats>& link, Corrections corrections,
                       bool connected, bool configured);

// Seconds since 1970-01-01 00:00:00 UTC for a proleptic Gregorian date and time. The count
// goes on linearly past the month's days: day 0 is the month's eve, day 32 of a 31-day month
// the next month's first.
double unix_from_utc(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour, std::uint8_t minute,
                     std::uint8_t second, std::int32_t nanos);

}  // namespace report
}  // namespace fixrelay
