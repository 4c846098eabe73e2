// The fix state of a read-only NMEA receiver, built from its GGA, RMC, GSA and GSV sentences.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fixrelay/report.hpp"

namespace fixrelay::nmea::parse {

using Clock = std::chrono::steady_clock;

struct TimeOfDay {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  double seconds = 0.0;
  bool operator==(const TimeOfDay&) const = default;
};

struct Date {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  bool operator==(const Date&) const = default;
};

struct Gsa {
  double pdop = 0.0;
  double hdop = 0.0;
  double vdop = 0.0;
  std::uint8_t mode = 1;  // 1 no fix, 2 2D, 3 3D
  bool operator==(const Gsa&) const = default;
};

struct Gga {
  std::optional<TimeOfDay> time;
  bool position_valid = false;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> altitude;    // metres above mean sea level
  std::optional<double> hdop;        // none when the receiver leaves it out
  std::optional<double> separation;  // geoid separation, metres
  std::uint8_t quality = 0;
  std::optional<std::uint8_t> sats_used;  // none when the receiver leaves it out
  bool operator==(const Gga&) const = default;
};

struct Rmc {
  std::optional<TimeOfDay> time;
  std::optional<Date> date;
  bool valid = false;  // status "A"
  bool position_valid = false;
  double lat = 0.0;
  double lon = 0.0;
  char mode = 0;  // the mode indicator (the sentences of NMEA 2.3 on have one), 0 without
  bool operator==(const Rmc&) const = default;
};

// Receivers' two-digit years give a date after the program was built, at most this long after.
inline constexpr double kLatestDateAfterBuild = 20 * 365.25 * 86400.0;
// A receiver with the GPS week-number fault dates its fixes this much early.
inline constexpr double kWeekRollover = 1024 * 7 * 86400.0;

// The day these rules were written (2026-12-16): no program built from these sources is older.
inline constexpr double kRulesWritten = 1797379200.0;

// The first day a receiver's date can be (seconds since 1970), for a build that gives its own date
// as `set_by_build` (SOURCE_DATE_EPOCH, or the sources' last commit): that date, but never one
// before kRulesWritten, since a build may set any date at all (1970, 1980 or 2011 are common).
double earliest_date(double set_by_build);

// The day this program was built, which no receiver's date is before: earliest_date() of the date
// the build set.
double build_date();

// hhmmss.ss: at least five characters, hours <= 23, minutes <= 59, 0 <= seconds < 61.
std::optional<TimeOfDay> time_of_day(std::string_view field);
// Fields of a GSA sentence (field 0 the address); none when it has under 18 fields or no mode.
std::optional<Gsa> parse_gsa(std::span<const std::string_view> fields);
// Satellites in view from a GSV sentence's fields; none when unreadable.
std::optional<std::uint16_t> parse_gsv(std::span<const std::string_view> fields);

class Tracker {
 public:
  // One sentence as the device delivers it ("$" through the checksum); anything that is not a
  // well-formed GGA, RMC, GSA or GSV is ignored.
  void observe(std::string_view sentence, Clock::time_point now);
  void observe(std::string_view sentence) { observe(sentence, Clock::now()); }
  // Within one burst of GSA sentences from several talkers the highest fix mode wins.
  void merge_gsa(const Gsa& gsa, Clock::time_point now);
  void reset() { *this = Tracker{}; }

  const std::optional<Gsa>& gsa() const { return gsa_; }
  const std::optional<Gga>& gga() const { return gga_; }
  const std::optional<Rmc>& rmc() const { return rmc_; }
  // When the held GGA and RMC arrived, and whether the RMC came after the GGA.
  Clock::time_point gga_arrived() const { return gga_arrived_; }
  Clock::time_point rmc_arrived() const { return rmc_arrived_; }
  bool rmc_after_gga() const { return rmc_after_gga_; }
  // The held RMC still speaks for the fix: the GGAs of two later seconds have not come without it.
  bool rmc_stands() const { return rmc_.has_value() && gga_epochs_since_rmc_ < 2; }
  // The held RMC is of a second the receiver sent no GGA for (yet): a later second than the held
  // GGA's, from a receiver whose RMCs and GGAs of one second come together (an RMC of the GGA's
  // own second came beside it), or whose sentences come in the order of their seconds (the GGA
  // came after an RMC of an earlier second: RMCs and GGAs in alternate seconds). A receiver whose
  // RMC lags or leads its GGA by seconds sends none.
  bool rmc_only_second() const;
  const std::optional<Clock::time_point>& last_valid_position() const { return last_valid_position_; }
  const std::map<std::string, std::pair<std::uint16_t, Clock::time_point>>& in_view() const { return in_view_; }

 private:
  void new_gga_epoch(Clock::time_point now);
  void new_rmc_epoch(bool after_gga);

  std::optional<Gsa> gsa_;
  std::optional<Clock::time_point> last_gsa_;
  // A GGA, and a GSA, stand for their own epoch: what came since tells when they no longer do.
  int rmc_epochs_since_gga_ = 0;
  int gga_epochs_since_gsa_ = 0;
  int rmc_epochs_since_gsa_ = 0;
  int gga_epochs_since_rmc_ = 0;
  // The receiver's second of the GGA, and of the RMC, that began the epoch counted last.
  std::optional<int> gga_epoch_began_;
  std::optional<int> rmc_epoch_began_;
  bool gsa_every_epoch_ = true;  // until the receiver has shown otherwise
  std::optional<Clock::time_point> gga_before_gsa_;
  std::optional<Gga> gga_;
  std::optional<Rmc> rmc_;
  Clock::time_point gga_arrived_{};
  Clock::time_point rmc_arrived_{};
  bool rmc_after_gga_ = false;
  bool gga_has_rmc_ = false;  // an RMC of the held GGA's own second came, before or after it
  bool rmc_before_gga_ = false;  // the held GGA came after the RMC of its second
  bool gga_after_earlier_rmc_ = false;  // the held GGA came after an RMC of an earlier second
  std::optional<Clock::time_point> last_valid_position_;
  std::map<std::string, std::pair<std::uint16_t, Clock::time_point>> in_view_;
};

// What the log says of the receiver's time: that it is refused, once when a refusal begins and
// again when its reason changes (with the date and the reason, as "get_gnss_time" gives them), and
// once when a time is accepted again.
struct TimeNotice {
  bool refused = false;
  std::string text;  // the refusal, or the date of the time accepted
  bool operator==(const TimeNotice&) const = default;
};

class TimeRefusals {
 public:
  // The notice a report brings, if it changes what the log last said; a report with no time and
  // no refusal (no fix yet, no date) changes nothing.
  std::optional<TimeNotice> note(const FixReport& report);

 private:
  std::optional<std::string> reason_;  // of the refusal the log said last, while it lasts
};

// The report of a tracker. `port_open` sets connected and configured; `link` is given while a
// port is open; `built` is the day the program was built (build_date(), or a test's own).
FixReport build_report(const Tracker& tracker, bool port_open, const std::optional<LinkStats>& link,
                       const std::optional<std::string>& last_error, Clock::time_point now, double wall_now,
                       double built);

}  // namespace fixrelay::nmea::parse
