/*
 * Formats a time point in UTC as an HTTP date with English names, whatever the locale; the Unix
 * epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
 */
#include "panelhost/util/imf_date.hpp"

#include <fmt/format.h>

namespace panelhost {

std::string format_imf(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch is 23:59:59 of the previous day.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  weekday wd{days};
  hh_mm_ss<seconds> tod{secs - days};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

}  // namespace panelhost
