// What an NMEA receiver's sentences publish: the solution, position and time lines, for receivers
// that leave fields out, send some sentence types only, or stop sending one of them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fixrelay/nmea/parse.hpp"
#include "fixrelay/rpc.hpp"
#include "fixrelay/sensor.hpp"
#include "fixtures.hpp"

namespace fixrelay::nmea::parse {

// A notice as the log would say it, where a test shows one it did not expect.
void PrintTo(const TimeNotice& n, std::ostream* os) { *os << (n.refused ? "refused: " : "accepted: ") << n.text; }

namespace {

using namespace std::chrono_literals;
using sensor::kPosition;
using sensor::kSolution;
using sensor::kTime;

const Clock::time_point kStart = Clock::time_point{} + 1h;

// One sentence (its body) and when it arrived, counted from kStart.
struct Step {
  std::string body;
  std::chrono::milliseconds at{0};
};

constexpr double kBuilt2019 = 1546300800.0;  // 2019-01-01

// The lines published, each absent when there is none, and what "get_gnss_time" answers (its
// JSON or its refusal); in a case, an absent one is not looked at.
struct Published {
  std::optional<std::string> solution{}, position{}, time{}, gnss_time{};
};

struct Case {
  std::string what;
  std::vector<Step> steps;
  std::chrono::milliseconds report_at;  // from kStart
  double wall_clock;                    // the board's clock then
  Published want;
  double built = kBuilt2019;  // the day the program was built
};

// The lines published for the report made after the steps.
Published publish(const Case& c) {
  Tracker t;
  for (const auto& s : c.steps) t.observe(test::nmea_sentence(s.body), kStart + s.at);
  const FixReport report =
      build_report(t, true, LinkStats{}, std::nullopt, kStart + c.report_at, c.wall_clock, c.built);
  Published out;
  const auto answer = rpc::gnss_time(report);
  out.gnss_time = answer ? answer->dump() : answer.error();
  sensor::Publisher publisher([&](sensor::StatusRecord r) {
    if (r.tpl == std::string_view(kSolution)) out.solution = r.message;
    if (r.tpl == std::string_view(kPosition)) out.position = r.message;
    if (r.tpl == std::string_view(kTime)) out.time = r.message;
  });
  publisher.publish(report);
  return out;
}

void expect_published(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Published got = publish(c);
    // An expected empty text: no such line.
    if (c.want.solution) {
      EXPECT_EQ(got.solution.value_or(""), *c.want.solution);
    }
    if (c.want.position) {
      EXPECT_EQ(got.position.value_or(""), *c.want.position);
    }
    if (c.want.time) {
      EXPECT_EQ(got.time.value_or(""), *c.want.time);
    }
    if (c.want.gnss_time) {
      EXPECT_EQ(got.gnss_time, *c.want.gnss_time);
    }
  }
}

std::string solution(int quality, int fix_type, bool fix_ok, int sv) {
  const bool differential = quality == 2 || quality == 4 || quality == 5;
  const int carrier = quality == 4 ? 2 : (quality == 5 ? 1 : 0);
  return "S:GNSS solution: connected: true configured: true simulated: false quality: " + std::to_string(quality) +
         " fix_type: " + std::to_string(fix_type) + " fix_ok: " + (fix_ok ? "true" : "false") +
         " differential: " + (differential ? "true" : "false") + " carrier: " + std::to_string(carrier) +
         " sv: " + std::to_string(sv);
}
std::string time_line(std::int64_t utc, const char* age) {
  return "S:GNSS time: utc: " + std::to_string(utc) + " age: " + age + " offset: 0";
}
// The answer of "get_gnss_time" on a board whose clock is right.
std::string clock_answer(std::int64_t utc, double since_fix) {
  return nlohmann::json{{"offset_s", 0.0}, {"seconds_since_fix", since_fix}, {"utc", static_cast<double>(utc)}}.dump();
}
const std::string kNoFix = "there is no GNSS fix to set the clock from";

// Sentences in the shapes real receivers send.
const std::string kGgaNoHdop = "GPGGA,100000.00,4807.038,N,01131.000,E,1,08,,545.4,M,46.9,M,,";
const std::string kGgaNoAltitude = "GPGGA,100001.00,4807.038,N,01131.000,E,1,05,1.2,,,,,,";
const std::string kGgaNoQuality = "GPGGA,005947.00,3715.6616,N,12157.6709,W,,11,0.8,86.0,M,-30.1,M,,";
const std::string kRmcA = "GPRMC,005947.00,A,3715.6616,N,12157.6709,W,0.0,0.0,150620,,,A";
const std::string kPositionOfRmc =
    "S:GNSS position: lat: 37.261026666666666 lon: -121.96118166666665 height: not available msl: not available "
    "h_acc: not available v_acc: not available";
constexpr double kRmcUtc = 1592182787.0;  // 2020-06-15 00:59:47
const std::string kTimeOfRmc = time_line(1592182787, "0.5");

std::string gga(const char* time, const char* quality) {
  return std::string("GPGGA,") + time + ",4807.038,N,01131.000,E," + quality + ",08,0.9,545.4,M,46.9,M,,";
}
std::string rmc(const char* time, const char* date) {
  return std::string("GPRMC,") + time + ",A,4807.038,N,01131.000,E,0.0,0.0," + date + ",,,A";
}

constexpr std::int64_t k0615_1000 = 1592215200;  // 2020-06-15 10:00:00 UTC
constexpr std::int64_t k0615_2359 = k0615_1000 + 13 * 3600 + 59 * 60;
constexpr std::int64_t k0616_0000 = k0615_1000 + 14 * 3600;
constexpr std::chrono::milliseconds kHalfDayAndAHalfHour = 12h + 30min;

TEST(NmeaReport, ReceiversThatLeaveFieldsOut) {
  expect_published({
      // An accuracy the receiver did not give is not known, not 0 m.
      {"GGA without HDOP",
       {{kGgaNoHdop}},
       0ms,
       0,
       {solution(1, 3, true, 8),
        "S:GNSS position: lat: 48.11729999999999 lon: 11.516666666666667 height: 592.3 msl: 545.4 h_acc: not available "
        "v_acc: "
        "not available",
        {}}},
      {"GGA without HDOP, GSA with its DOPs",
       {{kGgaNoHdop}, {"GPGSA,A,3,04,05,09,12,,,,,,,,,2.5,1.3,2.1"}},
       0ms,
       0,
       {{},
        "S:GNSS position: lat: 48.11729999999999 lon: 11.516666666666667 height: 592.3 msl: 545.4 h_acc: "
        "3.9000000000000004 "
        "v_acc: 6.300000000000001",
        {}}},
      {"GGA with an HDOP of 0",
       {{"GPGGA,100000.00,4807.038,N,01131.000,E,1,08,0.0,545.4,M,46.9,M,,"}},
       0ms,
       0,
       {{},
        "S:GNSS position: lat: 48.11729999999999 lon: 11.516666666666667 height: 592.3 msl: 545.4 h_acc: not available "
        "v_acc: not available",
        {}}},
      {"GGA whose HDOP and heights are not numbers",
       {{"GPGGA,100000.00,4807.038,N,01131.000,E,1,08,nan,inf,M,nan,M,,"}},
       0ms,
       0,
       {solution(1, 2, true, 8),
        "S:GNSS position: lat: 48.11729999999999 lon: 11.516666666666667 height: not available msl: not available "
        "h_acc: not available v_acc: not available",
        {}}},
      {"GGA and GSA both without HDOP, GSA with VDOP",
       {{kGgaNoHdop}, {"GPGSA,A,3,04,05,09,12,,,,,,,,,2.5,,2.1"}},
       0ms,
       0,
       {{},
        "S:GNSS position: lat: 48.11729999999999 lon: 11.516666666666667 height: 592.3 msl: 545.4 h_acc: not available "
        "v_acc: "
        "6.300000000000001",
        {}}},
      // No 3D fix without an altitude, unless a GSA says 3D.
      {"GGA without altitude",
       {{kGgaNoAltitude}},
       0ms,
       0,
       {solution(1, 2, true, 5),
        "S:GNSS position: lat: 48.11729999999999 lon: 11.516666666666667 height: not available msl: not available "
        "h_acc: "
        "3.5999999999999996 v_acc: 7.199999999999999",
        {}}},
      {"GGA without altitude, GSA 3D",
       {{"GPGSA,A,3,04,05,09,12,,,,,,,,,2.5,1.2,2.1"}, {kGgaNoAltitude}},
       0ms,
       0,
       {solution(1, 3, true, 5), {}, {}}},
      {"GGA without altitude, GSA 2D",
       {{kGgaNoAltitude}, {"GPGSA,A,2,04,05,09,,,,,,,,,,2.5,1.2,2.1"}},
       0ms,
       0,
       {solution(1, 2, true, 5), {}, {}}},
      // An RMC that says it has a fix gives one where no GGA quality says otherwise: its position,
      // 2D, with no height and no accuracy.
      {"GGA without quality, then RMC A",
       {{kGgaNoQuality}, {kRmcA, 20ms}},
       520ms,
       kRmcUtc + 0.5,
       {solution(1, 2, true, 0), kPositionOfRmc, kTimeOfRmc}},
      {"RMC A, then GGA without quality",
       {{kRmcA}, {kGgaNoQuality, 20ms}},
       500ms,
       kRmcUtc + 0.5,
       {solution(1, 2, true, 0), kPositionOfRmc, kTimeOfRmc}},
      // A receiver whose GGA goes on without a quality: the quality of the GGA before no longer
      // speaks for the fix, nor its place for the position.
      {"GGA with quality, then GGA without quality and RMC A",
       {{gga("005946.00", "1")}, {rmc("005946.00", "150620"), 20ms}, {kGgaNoQuality, 1000ms}, {kRmcA, 1020ms}},
       1520ms,
       kRmcUtc + 0.5,
       {solution(1, 2, true, 0), kPositionOfRmc, kTimeOfRmc}},
      {"RMC and GGA with quality, then RMC A and GGA without quality",
       {{rmc("005946.00", "150620")}, {gga("005946.00", "1"), 20ms}, {kRmcA, 1000ms}, {kGgaNoQuality, 1020ms}},
       1500ms,
       kRmcUtc + 0.5,
       {solution(1, 2, true, 0), kPositionOfRmc, kTimeOfRmc}},
      {"GGA with quality, then GGA without quality and RMC V",
       {{gga("005946.00", "1")},
        {rmc("005946.00", "150620"), 20ms},
        {kGgaNoQuality, 1000ms},
        {"GPRMC,005947.00,V,3715.6616,N,12157.6709,W,0.0,0.0,150620,,,N", 1020ms}},
       1520ms,
       kRmcUtc + 0.5,
       {solution(0, 0, false, 0), "", kTimeOfRmc}},
      {"RMC A alone", {{kRmcA}}, 500ms, kRmcUtc + 0.5, {solution(1, 2, true, 0), kPositionOfRmc, kTimeOfRmc}},
      {"RMC A alone, GSA 3D",
       {{kRmcA}, {"GPGSA,A,3,04,05,09,12,,,,,,,,,2.5,1.2,2.1"}},
       500ms,
       kRmcUtc + 0.5,
       {solution(1, 3, true, 0),
        "S:GNSS position: lat: 37.261026666666666 lon: -121.96118166666665 height: not available msl: not available "
        "h_acc: 3.5999999999999996 v_acc: 6.300000000000001",
        kTimeOfRmc}},
      {"RMC A with mode N",
       {{"GPRMC,005947.00,A,3715.6616,N,12157.6709,W,0.0,0.0,150620,,,N"}},
       500ms,
       kRmcUtc + 0.5,
       {solution(0, 0, false, 0), "", kTimeOfRmc}},
      {"RMC V",
       {{"GPRMC,005947.00,V,3715.6616,N,12157.6709,W,0.0,0.0,150620,,,N"}},
       500ms,
       kRmcUtc + 0.5,
       {solution(0, 0, false, 0), "", kTimeOfRmc}},
      {"RMC A without a position",
       {{"GPRMC,005947.00,A,,,,,0.0,0.0,150620,,,A"}},
       500ms,
       kRmcUtc + 0.5,
       {solution(0, 0, false, 0), "", kTimeOfRmc}},
      {"RMC A, GGA quality 0",
       {{kRmcA}, {"GPGGA,005947.00,,,,,0,00,99.9,,,,,,"}},
       500ms,
       kRmcUtc + 0.5,
       {solution(0, 0, false, 0), "", kTimeOfRmc}},
  });
}

// The time published is never later than the newest the receiver gave: each time of day is put on
// the day its sentence's arrival calls for, and the age goes with that time, so that the offset
// from a board clock that is right is 0.
TEST(NmeaReport, TimeOnTheDayItsSentenceArrivedIn) {
  const std::string gga_good = gga("100000.00", "1");
  const std::string rmc_good = rmc("100000.00", "150620");
  const std::string gga_dropped = gga("223000.00", "");  // no longer taken
  const std::string rmc_later = rmc("223000.00", "150620");
  const auto later = kHalfDayAndAHalfHour;
  expect_published({
      // A GGA without a quality leaves the fix, and its time, to the RMC.
      {"GGA stops being taken while RMC goes on, GGA first",
       {{gga_good}, {rmc_good}, {gga_dropped, later}, {rmc_later, later}},
       later + 1s,
       static_cast<double>(k0615_1000) + 45001,
       {solution(1, 2, true, 0), {}, time_line(k0615_1000 + 45000, "1")}},
      {"GGA stops being taken while RMC goes on, RMC first",
       {{rmc_good}, {gga_good}, {rmc_later, later}, {gga_dropped, later}},
       later + 1s,
       static_cast<double>(k0615_1000) + 45001,
       {solution(1, 2, true, 0), {}, time_line(k0615_1000 + 45000, "1")}},
      // A GGA no longer sent no longer stands for the fix: the RMC's is published.
      {"GGA no longer sent while RMC goes on",
       {{gga_good}, {rmc_good}, {rmc_later, later}, {rmc("223001.00", "150620"), later + 1s}},
       later + 2s,
       static_cast<double>(k0615_1000) + 45002,
       {solution(1, 2, true, 0), {}, time_line(k0615_1000 + 45001, "1")}},
      // Even when the RMC's time is far ahead, the GGA's time that still stands is not put on the
      // next day.
      {"RMC half a day ahead of the GGA",
       {{gga_good}, {rmc_later, 1s}},
       2s,
       static_cast<double>(k0615_1000) + 2,
       {{}, {}, time_line(k0615_1000, "2")}},
      {"GGA stops before midnight, RMC goes on past it",
       {{gga("235900.00", "1")},
        {rmc("235900.00", "150620")},
        {rmc("000100.00", "160620"), 120s},
        {rmc("000101.00", "160620"), 121s}},
       122s,
       static_cast<double>(k0616_0000 + 61) + 1,
       {{}, {}, time_line(k0616_0000 + 61, "1")}},
      {"RMC stops, GGA goes on into the day after next",
       {{gga("230000.00", "1")}, {rmc("230000.00", "150620")}, {gga("000000.00", "1"), 25h}},
       25h + 1s,
       static_cast<double>(k0616_0000 + 86400) + 1,
       {{}, {}, time_line(k0616_0000 + 86400, "1")}},
      // Midnight as receivers send it, once a second, in either order.
      {"midnight, RMC first: the new day's RMC before its GGA",
       {{rmc("235959.00", "150620")}, {gga("235959.00", "1"), 10ms}, {rmc("000000.00", "160620"), 1000ms}},
       1000ms,
       static_cast<double>(k0616_0000),
       {{}, {}, time_line(k0616_0000, "0")}},
      {"midnight, RMC first: both of the new day",
       {{rmc("235959.00", "150620")},
        {gga("235959.00", "1"), 10ms},
        {rmc("000000.00", "160620"), 1000ms},
        {gga("000000.00", "1"), 1010ms}},
       1010ms,
       static_cast<double>(k0616_0000),
       {{}, {}, time_line(k0616_0000, "0")}},
      {"midnight, GGA first: the new day's GGA with the old day's RMC",
       {{gga("235959.00", "1")}, {rmc("235959.00", "150620"), 10ms}, {gga("000000.00", "1"), 1000ms}},
       1000ms,
       static_cast<double>(k0616_0000),
       {{}, {}, time_line(k0616_0000, "0")}},
  });
}

// A receiver whose RMC's time lags its GGA's (or leads it), in either order, and at the ends of a
// day, a month and a year: the fix's time is the GGA's on the day that puts it nearest the RMC's
// date and time.
TEST(NmeaReport, GgaDatedWhicheverSentenceLags) {
  const std::string gga_lagged = "INGGA,194124,4807.038,N,01131.000,E,2,10,0.9,268.2,M,,,,";
  constexpr std::int64_t k0916_194124 = 1158435684;  // 2006-09-16 19:41:24
  constexpr std::int64_t k0615_1200 = k0615_1000 + 7200;
  constexpr std::int64_t k0101_000001 = 1577836801;  // 2020-01-01 00:00:01
  constexpr std::int64_t k0301_000001 = 1709251201;  // 2024-03-01 00:00:01
  constexpr std::int64_t k0701_000001 = 1593561601;  // 2020-07-01 00:00:01
  Case real{"RMC 13 s behind the GGA, 1.5 s after it",
            {{gga_lagged}, {"INRMC,194111,A,4807.038,N,01131.000,E,0.0,0.0,160906,,,D", 1500ms}},
            2s,
            static_cast<double>(k0916_194124) + 2,
            {solution(2, 3, true, 10), {}, time_line(k0916_194124, "2"), clock_answer(k0916_194124, 2)},
            1136073600.0};  // built 2006-01-01
  // Every second a GGA of t and, 0.3 s later, an RMC of t - 2 s.
  const std::vector<Step> lagging = {{gga("120000.00", "1")},         {rmc("115958.00", "150620"), 300ms},
                                     {gga("120001.00", "1"), 1000ms}, {rmc("115959.00", "150620"), 1300ms},
                                     {gga("120002.00", "1"), 2000ms}, {rmc("120000.00", "150620"), 2300ms}};
  expect_published({
      real,
      {"RMC 2 s behind, 0.3 s after: after the RMC",
       lagging,
       2500ms,
       static_cast<double>(k0615_1200 + 2) + 0.5,
       {solution(1, 3, true, 8), {}, time_line(k0615_1200 + 2, "0.5"), clock_answer(k0615_1200 + 2, 0.5)}},
      {"RMC 2 s behind, 0.3 s after: between the GGA and its RMC",
       {lagging.begin(), lagging.end() - 1},
       2200ms,
       static_cast<double>(k0615_1200 + 2) + 0.2,
       {solution(1, 3, true, 8), {}, time_line(k0615_1200 + 2, "0.2"), clock_answer(k0615_1200 + 2, 0.2)}},
  });
  // At the ends of a year, a leap day and a month: a GGA and an RMC 0.3 s apart, reported 0.5 s
  // after the first.
  const struct {
    const char* what;
    bool gga_first;
    const char* gga_time;
    const char* rmc_time;
    const char* rmc_date;
    std::int64_t utc;
  } ends[] = {
      {"year's end, GGA first, RMC 2 s behind", true, "000001.00", "235959.00", "311219", k0101_000001},
      {"year's end, RMC first, RMC 2 s behind", false, "000001.00", "235959.00", "311219", k0101_000001},
      {"year's end, GGA first, RMC 2 s ahead", true, "235959.00", "000001.00", "010120", k0101_000001 - 2},
      {"year's end, RMC first, RMC 2 s ahead", false, "235959.00", "000001.00", "010120", k0101_000001 - 2},
      {"leap day's end, GGA first, RMC 3 s behind", true, "000001.00", "235958.00", "290224", k0301_000001},
      {"month's end, RMC first, RMC 2 s behind", false, "000001.00", "235959.00", "300620", k0701_000001},
      {"month's end, GGA first, RMC 2 s ahead", true, "235959.00", "000001.00", "010720", k0701_000001 - 2},
  };
  std::vector<Case> cases;
  for (const auto& e : ends) {
    const Step first{e.gga_first ? gga(e.gga_time, "1") : rmc(e.rmc_time, e.rmc_date)};
    const Step second{e.gga_first ? rmc(e.rmc_time, e.rmc_date) : gga(e.gga_time, "1"), 300ms};
    const double age = e.gga_first ? 0.5 : 0.2;
    cases.push_back({e.what,
                     {first, second},
                     500ms,
                     static_cast<double>(e.utc) + age,
                     {{}, {}, time_line(e.utc, e.gga_first ? "0.5" : "0.2"), clock_answer(e.utc, age)}});
  }
  expect_published(cases);
}

// A receiver's two-digit year: a date before the program was built is one of a receiver with the
// GPS week-number fault when 1024 weeks on it is after the build; any other such date, and one
// decades after the build, is no time.
TEST(NmeaReport, TwoDigitYearsThatCannotBeRight) {
  constexpr double kBuilt = 1796083200.0;               // 2026-12-01
  constexpr std::int64_t k1216_1200 = 1797422400;       // 2026-12-16 12:00:00
  constexpr std::int64_t k2046_0601_1200 = 2411467200;  // 2046-06-01 12:00:00
  const std::string rollover = "GPRMC,000231.42,A,4829.0005,N,00022.0016,E,0.16,212.28,220899,,,A";
  const std::string position_of_rollover =
      "S:GNSS position: lat: 48.48334166666667 lon: 0.3666933333333333 height: not available msl: not available "
      "h_acc: not available v_acc: not available";
  // A GGA and an RMC of 12:00:00 with the RMC's date: the time published, or why there is none.
  const struct {
    const char* what;
    const char* date;
    std::optional<std::int64_t> utc;
    const char* refusal;
  } dates[] = {
      {"dated 1024 weeks early", "020507", k1216_1200, ""},
      {"twenty years after the build, less half a year", "010646", k2046_0601_1200, ""},
      {"dated 2099", "220899", {}, "2099-08-22 cannot be right: it is decades after"},
      {"before the build even 1024 weeks on", "010105", {}, "2005-01-01 cannot be right: it is before"},
      {"a fortnight before the build", "171126", {}, "2026-11-17 cannot be right: it is before"},
      {"nine years before the build", "011217", {}, "2017-12-01 cannot be right: it is before"},
      {"thirty years after the build", "010656", {}, "2056-06-01 cannot be right: it is decades after"},
  };
  std::vector<Case> cases = {
      {"2099 from a receiver with the week-number fault",
       {{rollover}},
       500ms,
       1554595351.92,  // 2019-04-07 00:02:31.92
       {solution(1, 2, true, 0), position_of_rollover, "",
        "the receiver's date 2099-08-22 cannot be right: it is decades after this program was built (2026-12-01)"},
       kBuilt},
  };
  for (const auto& d : dates) {
    const double wall = d.utc ? static_cast<double>(*d.utc) + 0.5 : 0.0;
    const Published want =
        d.utc ? Published{solution(1, 3, true, 8), {}, time_line(*d.utc, "0.5"), clock_answer(*d.utc, 0.5)}
              : Published{solution(1, 3, true, 8),
                          {},
                          "",
                          std::string("the receiver's date ") + d.refusal + " this program was built (2026-12-01)"};
    cases.push_back({d.what, {{gga("120000.00", "1")}, {rmc("120000.00", d.date), 10ms}}, 500ms, wall, want, kBuilt});
  }
  // A day the calendar does not have is no date, as one that cannot be read is not: no time, and
  // no other day in its place.
  for (const char* date : {"290221", "310426", "290227", "310427", "320127", "001227", "311327"}) {
    cases.push_back({std::string("dated ") + date,
                     {{gga("120000.00", "1")}, {rmc("120000.00", date), 10ms}},
                     500ms,
                     1811851200.5,  // 2027-06-01 12:00:00.5
                     {solution(1, 3, true, 8), {}, "", "the receiver has not resolved GNSS time yet"},
                     kBuilt});
  }
  constexpr std::int64_t k2028_0229_1200 = 1835438400;
  cases.push_back({"29 February of a leap year",
                   {{gga("120000.00", "1")}, {rmc("120000.00", "290228"), 10ms}},
                   500ms,
                   static_cast<double>(k2028_0229_1200) + 0.5,
                   {solution(1, 3, true, 8), {}, time_line(k2028_0229_1200, "0.5"), clock_answer(k2028_0229_1200, 0.5)},
                   kBuilt});
  // Built late on the day of the fix: the day is the build's, not the hour.
  cases.push_back({"the morning of the day it was built in the evening",
                   {{gga("120000.00", "1")}, {rmc("120000.00", "161226"), 10ms}},
                   500ms,
                   static_cast<double>(k1216_1200) + 0.5,
                   {solution(1, 3, true, 8), {}, time_line(k1216_1200, "0.5"), clock_answer(k1216_1200, 0.5)},
                   static_cast<double>(k1216_1200) + 5 * 3600 + 7 * 60 + 37});
  expect_published(cases);
}

// A refused time is said in the log once when the refusal begins, with the date and the reason,
// again when the reason changes, and once when the receiver's time is accepted again.
TEST(NmeaReport, ARefusedTimeIsSaidOnceForEachReason) {
  constexpr double kBuilt = 1796083200.0;  // 2026-12-01
  const std::string after =
      "the receiver's date 2099-08-22 cannot be right: it is decades after this program "
      "was built (2026-12-01)";
  const std::string before =
      "the receiver's date 2005-01-01 cannot be right: it is before this program was built "
      "(2026-12-01)";
  const std::string after_2050 =
      "the receiver's date 2050-06-01 cannot be right: it is decades after this program "
      "was built (2026-12-01)";
  const struct {
    const char* what;
    const char* date;  // the RMC's date field
    std::optional<TimeNotice> said;
  } steps[] = {
      {"no date yet", "", std::nullopt},
      {"dated 2099", "220899", TimeNotice{true, after}},
      {"still 2099", "220899", std::nullopt},
      {"another day of 2099", "230899", std::nullopt},
      {"no date again", "", std::nullopt},
      {"a date that can be right", "161226", TimeNotice{false, "2026-12-16"}},
      {"the next second", "161226", std::nullopt},
      {"before the build", "010105", TimeNotice{true, before}},
      {"right again", "161226", TimeNotice{false, "2026-12-16"}},
      // Another reason without a time accepted between: what "get_gnss_time" now says.
      {"before the build once more", "010105", TimeNotice{true, before}},
      {"no date between", "", std::nullopt},
      {"dated 2050, decades ahead", "010650", TimeNotice{true, after_2050}},
      {"another day of 2050", "020650", std::nullopt},
      {"before the build again", "010105", TimeNotice{true, before}},
      {"right at last", "161226", TimeNotice{false, "2026-12-16"}},
  };
  Tracker t;
  TimeRefusals refusals;
  auto at = kStart;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    t.observe(test::nmea_sentence(gga("120000.00", "1")), at);
    t.observe(test::nmea_sentence(rmc("120000.00", s.date)), at + 10ms);
    const FixReport r = build_report(t, true, LinkStats{}, std::nullopt, at + 500ms, 0.0, kBuilt);
    EXPECT_EQ(refusals.note(r), s.said);
    at += 1s;
  }
}

// Whatever date the build gives itself (SOURCE_DATE_EPOCH of 1970 or 1980, an embedded build
// system's 2011-04-05, the sources' last commit), no receiver's date is refused for being before
// it when it is on or after the day the rule was written (2026-12-16); the twenty years a date may
// be after the build run from the later of the two.
TEST(NmeaReport, NoBuildDateTakesTheTimeAway) {
  constexpr std::int64_t k1215_1200 = 1797336000;       // 2026-12-15 12:00:00
  constexpr std::int64_t k1216_1200 = 1797422400;       // 2026-12-16 12:00:00
  constexpr std::int64_t k2046_1215_1200 = 2428488000;  // 2046-12-15 12:00:00
  constexpr std::int64_t k2046_1217_1200 = 2428660800;  // 2046-12-17 12:00:00
  constexpr std::int64_t k2047_0531_1200 = 2442916800;  // 2047-05-31 12:00:00
  const std::string kWritten = "(2026-12-16)";
  const struct {
    const char* what;
    double set_by_build;
  } builds[] = {
      {"SOURCE_DATE_EPOCH 0 (1970)", 0.0},
      {"SOURCE_DATE_EPOCH of 1980-01-01", 315532800.0},
      {"2011-04-05", 1301961600.0},
      {"no commit: 2026-12-01", 1796083200.0},
      {"the day the rule was written, in the evening", 1797379200.0 + 20 * 3600},
  };
  // The receiver's date and time of day, and what a build of each date above makes of it.
  const struct {
    const char* date;
    std::int64_t utc;
    const char* refusal;  // empty: the time is published
  } dates[] = {
      {"151226", k1215_1200, "2026-12-15 cannot be right: it is before"},
      {"161226", k1216_1200, ""},
      {"151246", k2046_1215_1200, ""},
      {"171246", k2046_1217_1200, "2046-12-17 cannot be right: it is decades after"},
      {"310547", k2047_0531_1200, "2047-05-31 cannot be right: it is decades after"},
  };
  auto case_of = [](std::string what, const char* date, std::int64_t utc, std::string refusal, double built) {
    const Published want = refusal.empty()
                               ? Published{solution(1, 3, true, 8), {}, time_line(utc, "0.5"), clock_answer(utc, 0.5)}
                               : Published{solution(1, 3, true, 8), {}, "", "the receiver's date " + refusal};
    return Case{std::move(what),
                {{gga("120000.00", "1")}, {rmc("120000.00", date), 10ms}},
                500ms,
                static_cast<double>(utc) + 0.5,
                want,
                built};
  };
  std::vector<Case> cases;
  for (const auto& b : builds) {
    EXPECT_EQ(std::floor(earliest_date(b.set_by_build) / 86400.0) * 86400.0, kRulesWritten) << b.what;
    for (const auto& d : dates) {
      const std::string refusal = *d.refusal ? d.refusal + std::string(" this program was built ") + kWritten : "";
      cases.push_back(
          case_of(std::string(b.what) + ", dated " + d.date, d.date, d.utc, refusal, earliest_date(b.set_by_build)));
    }
  }
  // A build dated after the rule was written: its own date begins the window, and ends it twenty
  // years on.
  const double june_2027 = 1811808000.0;  // 2027-06-01
  EXPECT_EQ(earliest_date(june_2027), june_2027);
  cases.push_back(case_of("built 2027-06-01, dated 2026-12-16", "161226", k1216_1200,
                          "2026-12-16 cannot be right: it is before this program was built (2027-06-01)",
                          earliest_date(june_2027)));
  cases.push_back(
      case_of("built 2027-06-01, dated 2046-12-17", "171246", k2046_1217_1200, "", earliest_date(june_2027)));
  cases.push_back(
      case_of("built 2027-06-01, dated 2047-05-31", "310547", k2047_0531_1200, "", earliest_date(june_2027)));
  expect_published(cases);
  // The program's own: never before the day the rule was written.
  EXPECT_GE(build_date(), kRulesWritten);
}

// Only a fix from the satellites is a GNSS fix: not one a receiver estimated (dead reckoning),
// was given by hand or simulated, and not one it says is not valid.
TEST(NmeaReport, OnlyASatelliteFix) {
  const double wall = kRmcUtc + 0.5;
  auto rmc_mode = [](const char* mode) {
    return std::string("GPRMC,005947.00,A,3715.6616,N,12157.6709,W,0.0,0.0,150620,,,") + mode;
  };
  auto gga_quality = [](const char* quality) {
    return std::string("GPGGA,005947.00,3715.6616,N,12157.6709,W,") + quality + ",11,0.8,86.0,M,-30.1,M,,";
  };
  const std::string position_of_gga =
      "S:GNSS position: lat: 37.261026666666666 lon: -121.96118166666665 height: 55.9 msl: 86 h_acc: "
      "2.4000000000000004 v_acc: 4.800000000000001";
  const std::string answer = clock_answer(static_cast<std::int64_t>(kRmcUtc), 0.5);
  const Published no_fix{solution(0, 0, false, 0), "", kTimeOfRmc, kNoFix};
  const Published no_fix_of_gga{solution(0, 0, false, 11), "", kTimeOfRmc, kNoFix};
  expect_published({
      {"RMC mode A", {{rmc_mode("A")}}, 500ms, wall, {solution(1, 2, true, 0), kPositionOfRmc, kTimeOfRmc, answer}},
      {"RMC mode D", {{rmc_mode("D")}}, 500ms, wall, {solution(2, 2, true, 0), kPositionOfRmc, kTimeOfRmc, answer}},
      {"RMC without a mode (before NMEA 2.3)",
       {{"GPRMC,005947.00,A,3715.6616,N,12157.6709,W,0.0,0.0,150620,,"}},
       500ms,
       wall,
       {solution(1, 2, true, 0), kPositionOfRmc, kTimeOfRmc, answer}},
      {"RMC mode E (dead reckoning)", {{rmc_mode("E")}}, 500ms, wall, no_fix},
      {"RMC mode M (manual input)", {{rmc_mode("M")}}, 500ms, wall, no_fix},
      {"RMC mode S (simulator)", {{rmc_mode("S")}}, 500ms, wall, no_fix},
      {"RMC mode N (not valid)", {{rmc_mode("N")}}, 500ms, wall, no_fix},
      {"GGA quality 1, RMC A",
       {{gga_quality("1")}, {rmc_mode("A"), 10ms}},
       500ms,
       wall,
       {solution(1, 3, true, 11), position_of_gga, kTimeOfRmc, answer}},
      {"GGA quality 6 (dead reckoning), RMC A",
       {{gga_quality("6")}, {rmc_mode("A"), 10ms}},
       500ms,
       wall,
       no_fix_of_gga},
      {"GGA quality 7 (manual input), RMC A", {{gga_quality("7")}, {rmc_mode("A"), 10ms}}, 500ms, wall, no_fix_of_gga},
      {"GGA quality 8 (simulator), RMC A", {{gga_quality("8")}, {rmc_mode("A"), 10ms}}, 500ms, wall, no_fix_of_gga},
      {"GGA quality 6 alone", {{gga_quality("6")}}, 500ms, wall, {solution(0, 0, false, 11), "", "", kNoFix}},
  });
}

// A sentence stands for its own epoch: a GGA the receiver stopped sending while its RMCs go on,
// and a GSA not sent again, no longer speak for the fix, its place, its time or its accuracy.
TEST(NmeaReport, EachSentenceForItsOwnEpoch) {
  // Moving north 1.85 km a second: a minute of latitude.
  auto rmc_moving = [](int second) {
    char body[96];
    std::snprintf(body, sizeof body, "GPRMC,10000%d.00,A,48%02d.038,N,01131.000,E,3600.0,0.0,150620,,,A", second,
                  7 + second);
    return std::string(body);
  };
  auto position_moved = [](int second) {
    const std::vector<std::string> lat = {"48.11729999999999", "48.13396666666666", "48.150633333333325",
                                          "48.16729999999999"};
    return "S:GNSS position: lat: " + lat[second] +
           " lon: 11.516666666666667 height: not available msl: not available h_acc: not available v_acc: not "
           "available";
  };
  auto gga_bare = [](int second, const char* hdop) {
    return "GPGGA,10000" + std::to_string(second) + ".00,4807.038,N,01131.000,E,1,08," + hdop + ",,,,,,";
  };
  const std::string gsa = "GPGSA,A,3,04,05,09,12,,,,,,,,,2.5,1.0,2.1";
  auto at = [](int second) { return static_cast<double>(k0615_1000 + second); };
  // The GGA (with its heights) and the RMC of second 0, in the order given, 10 ms apart; then the
  // RMC of each later second up to `last`, as far into its second as the first sentence of second 0.
  auto then_rmcs_only = [&](bool gga_first, int last) {
    std::vector<Step> steps = {{gga_first ? gga("100000.00", "1") : rmc_moving(0)},
                               {gga_first ? rmc_moving(0) : gga("100000.00", "1"), 10ms}};
    for (int s = 1; s <= last; ++s)
      steps.push_back({rmc_moving(s), std::chrono::milliseconds(1000 * s + (gga_first ? 10 : 0))});
    return steps;
  };
  auto position_with = [](const char* accuracies) {
    return std::string("S:GNSS position: lat: 48.11729999999999 lon: 11.516666666666667 height: not available msl: ") +
           "not available " + accuracies;
  };
  // Epochs 0 to `last` of GGA (HDOP 1.5, no altitude) and RMC, a GSA in epochs 0 and 3, sent
  // first or last.
  auto every_third_gsa = [&](bool gsa_first, int last) {
    std::vector<Step> steps;
    for (int e = 0; e <= last; ++e) {
      const auto start = std::chrono::milliseconds(1000 * e);
      const bool with_gsa = e % 3 == 0;
      if (with_gsa && gsa_first) steps.push_back({gsa, start});
      steps.push_back({gga_bare(e, "1.5"), start + 10ms});
      steps.push_back({rmc_moving(e), start + 20ms});
      if (with_gsa && !gsa_first) steps.push_back({gsa, start + 30ms});
    }
    return steps;
  };
  expect_published({
      {"GGA and RMC, then RMCs only: the next RMC's second has its own time and place, the GGA's heights",
       then_rmcs_only(true, 1),
       1510ms,
       at(1) + 0.5,
       {solution(1, 3, true, 8),
        "S:GNSS position: lat: 48.13396666666666 lon: 11.516666666666667 height: 592.3 msl: 545.4 h_acc: "
        "2.7 v_acc: 5.4",
        time_line(k0615_1000 + 1, "0.5"), clock_answer(k0615_1000 + 1, 0.5)}},
      {"GGA and RMC, then RMCs only: the second RMC epoch after it",
       then_rmcs_only(true, 2),
       2510ms,
       at(2) + 0.5,
       {solution(1, 2, true, 0), position_moved(2), time_line(k0615_1000 + 2, "0.5"),
        clock_answer(k0615_1000 + 2, 0.5)}},
      {"GGA and RMC, then RMCs only: three epochs on",
       then_rmcs_only(true, 3),
       3510ms,
       at(3) + 0.5,
       {solution(1, 2, true, 0), position_moved(3), time_line(k0615_1000 + 3, "0.5"),
        clock_answer(k0615_1000 + 3, 0.5)}},
      // A receiver that sends its RMC first may still send the GGA of the second after next: the
      // GGA before still gives its heights; the RMC of a third later second ends it.
      {"RMC and GGA, then RMCs only: the second RMC epoch after it",
       then_rmcs_only(false, 2),
       2500ms,
       at(2) + 0.5,
       {solution(1, 3, true, 8),
        "S:GNSS position: lat: 48.150633333333325 lon: 11.516666666666667 height: 592.3 msl: 545.4 h_acc: "
        "2.7 v_acc: 5.4",
        time_line(k0615_1000 + 2, "0.5"), clock_answer(k0615_1000 + 2, 0.5)}},
      {"RMC and GGA, then RMCs only: three epochs on",
       then_rmcs_only(false, 3),
       3500ms,
       at(3) + 0.5,
       {solution(1, 2, true, 0), position_moved(3), time_line(k0615_1000 + 3, "0.5"),
        clock_answer(k0615_1000 + 3, 0.5)}},
      {"GGA and RMC, then RMCs with status V",
       {{gga("100000.00", "1")},
        {rmc_moving(0), 10ms},
        {"GPRMC,100001.00,V,,,,,,,150620,,,N", 1010ms},
        {"GPRMC,100002.00,V,,,,,,,150620,,,N", 2010ms}},
       2510ms,
       at(2) + 0.5,
       {solution(0, 0, false, 0), "", time_line(k0615_1000 + 2, "0.5"), kNoFix}},
      // A status V holds while RMCs come; once they stop, the GGAs that still come give the fix.
      {"RMC with status V beside GGAs of quality 1",
       {{gga("100000.00", "1")},
        {"GPRMC,100000.00,V,,,,,,,150620,,,N", 10ms},
        {gga("100001.00", "1"), 1000ms},
        {"GPRMC,100001.00,V,,,,,,,150620,,,N", 1010ms},
        {gga("100002.00", "1"), 2000ms},
        {"GPRMC,100002.00,V,,,,,,,150620,,,N", 2010ms}},
       2500ms,
       at(2) + 0.5,
       {solution(1, 0, false, 8), "", time_line(k0615_1000 + 2, "0.5"), kNoFix}},
      {"RMC with status V, then one second of GGAs only",
       {{gga("100000.00", "1")}, {"GPRMC,100000.00,V,,,,,,,150620,,,N", 10ms}, {gga("100001.00", "1"), 1000ms}},
       1500ms,
       at(1) + 0.5,
       {solution(1, 0, false, 8), "", time_line(k0615_1000 + 1, "0.5"), kNoFix}},
      {"RMC with status V, then GGAs of quality 1 only",
       {{gga("100000.00", "1")},
        {"GPRMC,100000.00,V,,,,,,,150620,,,N", 10ms},
        {gga("100001.00", "1"), 1000ms},
        {gga("100002.00", "1"), 2000ms},
        {gga("100003.00", "1"), 3000ms}},
       3500ms,
       at(3) + 0.5,
       {solution(1, 3, true, 8), {}, time_line(k0615_1000 + 3, "0.5"), clock_answer(k0615_1000 + 3, 0.5)}},
      {"RMC with status V before its GGA, then GGAs of quality 1 only",
       {{"GPRMC,100000.00,V,,,,,,,150620,,,N"},
        {gga("100000.00", "1"), 10ms},
        {gga("100001.00", "1"), 1000ms},
        {gga("100002.00", "1"), 2000ms}},
       2500ms,
       at(2) + 0.5,
       {solution(1, 3, true, 8), {}, time_line(k0615_1000 + 2, "0.5"), clock_answer(k0615_1000 + 2, 0.5)}},
      // A GSA sent once, then GGAs without an altitude or an HDOP: no accuracy and no 3D fix from it
      // two epochs on.
      {"GSA once, then GGAs without altitude or HDOP",
       {{gga_bare(0, "")},
        {rmc_moving(0), 10ms},
        {gsa, 20ms},
        {gga_bare(1, ""), 1000ms},
        {rmc_moving(1), 1010ms},
        {gga_bare(2, ""), 2000ms},
        {rmc_moving(2), 2010ms}},
       2500ms,
       at(2) + 0.5,
       {solution(1, 2, true, 8),
        "S:GNSS position: lat: 48.11729999999999 lon: 11.516666666666667 height: not available msl: not available "
        "h_acc: not available v_acc: not available",
        {},
        {}}},
  });
  // A GSA every third epoch, sent before or after the GGA: in its own epoch its HDOP wins, in the
  // next the GGA's own.
  for (const bool gsa_first : {false, true}) {
    SCOPED_TRACE(gsa_first ? "GSA before the GGA" : "GSA after the GGA");
    expect_published({
        {"GSA every third epoch: in its epoch",
         every_third_gsa(gsa_first, 3),
         3500ms,
         at(3) + 0.5,
         {solution(1, 3, true, 8), position_with("h_acc: 3 v_acc: 6.300000000000001"), {}, {}}},
        {"GSA every third epoch: the next epoch",
         every_third_gsa(gsa_first, 4),
         4500ms,
         at(4) + 0.5,
         {solution(1, 2, true, 8), position_with("h_acc: 4.5 v_acc: 9"), {}, {}}},
    });
  }
}

// A receiver that sends its RMC five times a second and its GGA and GSA once: the GGA and the GSA
// stand for the whole second, in either order, and once they stop no longer than two seconds (the
// GGA three, after the RMC of its second: the GGA of the second after next may still come).
TEST(NmeaReport, RmcFasterThanGga) {
  const std::string gga_full = "GNGGA,120307.00,5212.32028,N,00007.30902,E,4,12,0.9,10.0,M,45.5,M,,";
  const std::string gsa = "GPGSA,A,3,1,2,3,4,5,6,7,8,9,10,11,12,1.4,0.8,1.1";
  auto rmc_at = [](const char* time) {
    return std::string("GNRMC,") + time + ",A,5212.32028,N,00007.30902,E,0.0,,140124,,,R";
  };
  const char* fifths[] = {"120307.00", "120307.20", "120307.40", "120307.60", "120307.80", "120308.00",
                          "120308.20", "120308.40", "120308.60", "120308.80", "120309.00"};
  // The GGA and GSA of 12:03:07 and RMCs from 12:03:07.0 every 0.2 s up to `last`.
  auto second = [&](bool gga_first, int last) {
    std::vector<Step> steps;
    if (!gga_first) steps.push_back({rmc_at(fifths[0])});
    steps.push_back({gga_full, 5ms});
    steps.push_back({gsa, 10ms});
    if (gga_first) steps.push_back({rmc_at(fifths[0]), 15ms});
    for (int i = 1; i <= last; ++i) steps.push_back({rmc_at(fifths[i]), std::chrono::milliseconds(200 * i)});
    return steps;
  };
  const std::string full_position =
      "S:GNSS position: lat: 52.205338 lon: 0.12181700000000001 height: 55.5 msl: 10 h_acc: 2.4000000000000004 "
      "v_acc: 3.3000000000000003";
  constexpr double kAt = 1705233787.0;  // 2024-01-14 12:03:07
  for (const bool gga_first : {true, false}) {
    SCOPED_TRACE(gga_first ? "GGA before the RMC" : "RMC before the GGA");
    expect_published({
        {"the RMC of .8 s",
         second(gga_first, 4),
         850ms,
         kAt + 0.845,
         {solution(4, 3, true, 12), full_position, time_line(1705233787, "0.845")}},
    });
  }
  expect_published({
      {"the next second's RMC before its GGA",
       second(false, 5),
       1000ms,
       kAt + 1.0,
       {solution(4, 3, true, 12), full_position, time_line(1705233788, "0")}},
  });
  // GGA and RMC five times a second, the GSA once: its DOPs stand for the whole second.
  auto gga_at = [](const char* time) {
    return std::string("GNGGA,") + time + ",5212.32028,N,00007.30902,E,4,12,0.9,10.0,M,45.5,M,,";
  };
  auto gsa_once = [&](int last) {
    std::vector<Step> steps;
    for (int i = 0; i <= last; ++i) {
      const auto start = std::chrono::milliseconds(200 * i);
      steps.push_back({gga_at(fifths[i]), start});
      steps.push_back({rmc_at(fifths[i]), start + 5ms});
      if (i % 5 == 0) steps.push_back({gsa, start + 10ms});
    }
    return steps;
  };
  expect_published({
      {"GGA and RMC at 5 Hz, GSA at 1 Hz: the fifth epoch after the GSA",
       gsa_once(4),
       850ms,
       kAt + 0.85,
       {solution(4, 3, true, 12), full_position, {}}},
      {"GGA and RMC at 5 Hz, GSA at 1 Hz: the next second",
       gsa_once(9),
       1850ms,
       kAt + 1.85,
       {solution(4, 3, true, 12), full_position, {}}},
  });
  // The GGA and GSA stop: three seconds of RMCs on, the fix is the RMC's.
  const char* third[] = {"120309.20", "120309.40", "120309.60", "120309.80", "120310.00"};
  auto three_seconds = second(false, 10);
  for (int i = 0; i < 5; ++i) three_seconds.push_back({rmc_at(third[i]), std::chrono::milliseconds(2200 + 200 * i)});
  expect_published({
      {"two seconds of RMCs after the last GGA, sent after its RMC",
       second(false, 10),
       2005ms,
       kAt + 2.005,
       {solution(4, 3, true, 12),
        "S:GNSS position: lat: 52.205338 lon: 0.12181700000000001 height: 55.5 msl: 10 h_acc: 2.7 v_acc: 5.4",
        time_line(1705233789, "0.005")}},
      {"three seconds of RMCs after the last GGA, sent after its RMC",
       three_seconds,
       3005ms,
       kAt + 3.005,
       {solution(1, 2, true, 0),
        "S:GNSS position: lat: 52.205338 lon: 0.12181700000000001 height: not available msl: not available h_acc: "
        "not available v_acc: not available",
        time_line(1705233790, "0.005")}},
  });
}

// The same sentences give the same fix whichever comes first: a GGA stands for the second it
// states and the next one, in either order and at every rate, so a receiver whose GGAs (with an
// altitude) come less often than its RMCs, or that loses one, keeps its 3D fix in every epoch.
// A receiver moving north: each second is published with its own time and place, the GGA's in a
// second that has one, the RMC's own in a second that has none.
TEST(NmeaReport, GgaStandsForItsSecondWhicheverComesFirst) {
  const struct {
    const char* what;
    int rmcs_a_second;
    int gga_every;  // seconds
    std::vector<int> ggas_lost;
    int seconds;
  } feeds[] = {
      {"RMC every second, GGA every other second", 1, 2, {}, 24},
      {"GGA and RMC every second, one GGA lost", 1, 1, {5}, 10},
      {"GGA and RMC every second, every other GGA lost", 1, 1, {1, 3, 5, 7}, 10},
      {"RMC 5 Hz, GGA 1 Hz", 5, 1, {}, 6},
      {"RMC 10 Hz, GGA every other second", 10, 2, {}, 6},
      {"RMC 20 Hz, GGA 1 Hz", 20, 1, {}, 12},
      {"RMC 20 Hz, GGA 1 Hz, one GGA lost", 20, 1, {3}, 6},
  };
  // 10:00:00 plus a number of hundredths of a second.
  auto time_at = [](int hundredths) { return fmt::format("1000{:02}.{:02}", hundredths / 100, hundredths % 100); };
  // North by a thousandth of a minute of latitude each hundredth of a second (about 1.85 m).
  auto minutes_north = [](int hundredths) { return 7.038 + 0.001 * hundredths; };
  auto sentence_at = [&](const char* type, int hundredths) {
    const std::string time = time_at(hundredths);
    const std::string lat = fmt::format("48{:06.3f}", minutes_north(hundredths));
    if (std::string_view(type) == "GGA")
      return "GPGGA," + time + "," + lat + ",N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
    return "GPRMC," + time + ",A," + lat + ",N,01131.000,E,3.6,0.0,150620,,,A";
  };
  for (const auto& feed : feeds) {
    for (const bool gga_first : {true, false}) {
      SCOPED_TRACE(std::string(feed.what) + (gga_first ? ", GGA first" : ", RMC first"));
      Tracker t;
      std::vector<std::string> not_3d, not_its_own;
      int rmc_only_seconds = 0;
      const int step = 100 / feed.rmcs_a_second;
      for (int second = 0; second < feed.seconds; ++second) {
        const bool gga_sent =
            second % feed.gga_every == 0 && std::ranges::find(feed.ggas_lost, second) == feed.ggas_lost.end();
        if (!gga_sent) ++rmc_only_seconds;
        for (int k = 0; k < feed.rmcs_a_second; ++k) {
          const int hundredths = second * 100 + k * step;
          // The epoch's sentences arrive 40 ms after its time, 5 ms apart.
          auto arrival = kStart + std::chrono::milliseconds(hundredths * 10 + 40);
          const bool with_gga = k == 0 && gga_sent;
          std::vector<std::string> burst;
          if (with_gga && gga_first) burst.push_back(sentence_at("GGA", hundredths));
          burst.push_back(sentence_at("RMC", hundredths));
          if (with_gga && !gga_first) burst.push_back(sentence_at("GGA", hundredths));
          // The service publishes at any moment: between the sentences of a burst too.
          for (std::size_t i = 0; i < burst.size(); ++i) {
            t.observe(test::nmea_sentence(burst[i]), arrival);
            arrival += 5ms;
            if (hundredths == 0 && i == 0) continue;  // one sentence: no time, or no height, yet
            const FixReport r = build_report(t, true, LinkStats{}, std::nullopt, arrival, 0.0, kBuilt2019);
            const std::string time = time_at(hundredths) + (i + 1 < burst.size() ? " (mid-burst)" : "");
            if (r.fix_type != 3 || !r.position || !r.position->msl) not_3d.push_back(time);
            // The second's GGA where it has one, else this RMC (the same time and place at k 0).
            const int own = gga_sent ? second * 100 : hundredths;
            const double own_lat = 48.0 + minutes_north(own) / 60.0;
            const double own_utc = static_cast<double>(k0615_1000) + own / 100.0;
            if (!r.utc || std::abs(*r.utc - own_utc) > 1e-6 || !r.position ||
                std::abs(r.position->lat - own_lat) > 1e-9)
              not_its_own.push_back(time);
          }
        }
      }
      EXPECT_TRUE(not_3d.empty()) << not_3d.size() << " epochs not 3D, the first at " << not_3d.front();
      EXPECT_TRUE(not_its_own.empty()) << not_its_own.size() << " epochs (" << rmc_only_seconds
                                       << " seconds without a GGA) not published with their own time and place, "
                                          "the first at "
                                       << not_its_own.front();
    }
  }
}

// A receiver that sends its RMC and its GGA in alternate seconds, as in a capture that runs from an
// RMC of 23:01:48 to one of 23:01:54: once its GGA has come after an RMC of an earlier second, its
// sentences are known to come in the order of their seconds, and each second is published with
// its own time and place (the RMC's seconds with the height and quality of the GGA before). A feed
// that begins with a GGA is known from its second GGA on.
TEST(NmeaReport, RmcAndGgaInAlternateSecondsLoseNoSecond) {
  constexpr std::int64_t k0615_230148 = k0615_1000 + 13 * 3600 + 108;
  // North by a thousandth of a minute of latitude each second.
  auto minutes_north = [](int second) { return 7.038 + 0.001 * second; };
  auto sentence_at = [&](int second) {
    const std::string time = fmt::format("2301{:02}.00", 48 + second);
    const std::string lat = fmt::format("48{:06.3f}", minutes_north(second));
    if (second % 2 == 1) return "GPGGA," + time + "," + lat + ",N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
    return "GPRMC," + time + ",A," + lat + ",N,01131.000,E,3.6,0.0,150620,,,A";
  };
  for (const int first : {0, 1}) {
    SCOPED_TRACE(first == 0 ? "from an RMC" : "from a GGA");
    Tracker t;
    std::vector<int> not_its_own;
    for (int second = first; second <= 6; ++second) {
      // Each sentence arrives 40 ms after its second.
      const auto arrival = kStart + std::chrono::milliseconds(second * 1000 + 40);
      t.observe(test::nmea_sentence(sentence_at(second)), arrival);
      // The first sentence of a feed from a GGA has no date, the RMC after it an order not yet known.
      if (second < first + 2 && first == 1) continue;
      const FixReport r = build_report(t, true, LinkStats{}, std::nullopt, arrival, 0.0, kBuilt2019);
      const double own_lat = 48.0 + minutes_north(second) / 60.0;
      const double own_utc = static_cast<double>(k0615_230148 + second);
      if (!r.fix_ok || !r.utc || *r.utc != own_utc || !r.position || std::abs(r.position->lat - own_lat) > 1e-9 ||
          (second > 0 && r.position->msl != 545.4))
        not_its_own.push_back(48 + second);
    }
    EXPECT_TRUE(not_its_own.empty()) << "seconds of 23:01 not published with their own time and place: "
                                     << fmt::format("{}", fmt::join(not_its_own, ", "));
  }
}

// A receiver that gives every field: what it has always published.
TEST(NmeaReport, FullEpoch) {
  expect_published({
      {"GGA, RMC, GSA",
       {{"GNGGA,120307.00,5212.32028,N,00007.30902,E,4,12,0.9,10.0,M,45.5,M,,"},
        {"GNRMC,120307.00,A,5212.32028,N,00007.30902,E,0.0,,140124,,,R", 5ms},
        {"GPGSA,A,3,1,2,3,4,5,6,7,8,9,10,11,12,1.4,0.8,1.1", 10ms}},
       250ms,
       1705233787.25,
       {"S:GNSS solution: connected: true configured: true simulated: false quality: 4 fix_type: 3 fix_ok: true "
        "differential: true carrier: 2 sv: 12",
        "S:GNSS position: lat: 52.205338 lon: 0.12181700000000001 height: 55.5 msl: 10 h_acc: 2.4000000000000004 "
        "v_acc: 3.3000000000000003",
        "S:GNSS time: utc: 1705233787 age: 0.25 offset: 0"}},
      // Ten epochs a second: between an epoch's GGA and its GSA the GSA before still stands.
      {"GGA, RMC, GSA at 10 Hz, before the third epoch's GSA",
       {{"GNGGA,120307.00,5212.32028,N,00007.30902,E,4,12,0.9,10.0,M,45.5,M,,"},
        {"GNRMC,120307.00,A,5212.32028,N,00007.30902,E,0.0,,140124,,,R", 20ms},
        {"GPGSA,A,3,1,2,3,4,5,6,7,8,9,10,11,12,1.4,0.8,1.1", 40ms},
        {"GNGGA,120307.10,5212.32028,N,00007.30902,E,4,12,0.9,10.0,M,45.5,M,,", 100ms},
        {"GNRMC,120307.10,A,5212.32028,N,00007.30902,E,0.0,,140124,,,R", 120ms},
        {"GPGSA,A,3,1,2,3,4,5,6,7,8,9,10,11,12,1.4,0.8,1.1", 140ms},
        {"GNGGA,120307.20,5212.32028,N,00007.30902,E,4,12,0.9,10.0,M,45.5,M,,", 200ms},
        {"GNRMC,120307.20,A,5212.32028,N,00007.30902,E,0.0,,140124,,,R", 220ms}},
       230ms,
       1705233787.23,
       {{},
        "S:GNSS position: lat: 52.205338 lon: 0.12181700000000001 height: 55.5 msl: 10 h_acc: 2.4000000000000004 "
        "v_acc: 3.3000000000000003",
        {}}},
  });
}

}  // namespace
}  // namespace fixrelay::nmea::parse
