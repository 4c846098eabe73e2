/*
 * Compares format_imf with literal GMT date texts: the epoch, a leap day, the day after February
 * in a common century year, and 2^31 seconds after the epoch, one past a signed 32-bit count.
 */
#include <gtest/gtest.h>

#include "panelhost/util/imf_date.hpp"

using namespace std::chrono;

TEST(ImfDate, FixdateForm) {
  struct Case {
    sys_seconds t;
    const char* want;
  } cases[] = {
      {sys_seconds{seconds{0}}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {sys_days{year{2000} / February / 29}, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {sys_days{year{1994} / November / 6} + hours{8} + minutes{49} + seconds{37}, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sys_days{year{2100} / March / 1}, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 is no leap year
      {sys_days{year{2038} / January / 19} + hours{3} + minutes{14} + seconds{8}, "Tue, 19 Jan 2038 03:14:08 GMT"},
  };
  for (const auto& c : cases) {
    auto s = panelhost::format_imf(c.t);
    EXPECT_EQ(s, c.want);
    // Zero-padded days, hours, minutes and seconds keep the length fixed: "Sun, 06 Nov 1994", not
    // "Sun, 6 Nov 1994".
    EXPECT_EQ(s.size(), 29u);
  }
  // The fraction of a second is dropped, not rounded.
  EXPECT_EQ(panelhost::format_imf(system_clock::time_point{milliseconds{999}}), "Thu, 01 Jan 1970 00:00:00 GMT");
}
