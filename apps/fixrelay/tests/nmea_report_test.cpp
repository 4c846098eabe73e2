// What an NMEA receiver's sentences publish: the solution, position and time lines, for receivers
// that leave fields out, send some sentence types only, or stop sending one of them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixrelay/nmea/parse.hpp"
#include "fixrelay/sensor.hpp"
#include "fixtures.hpp"

namespace fixrelay::nmea::parse {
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

// The lines published, each absent when there is none; in a case, an absent line is not looked at.
struct Published {
  std::optional<std::string> solution, position, time;
};

struct Case {
  std::string what;
  std::vector<Step> steps;
  std::chrono::milliseconds report_at;  // from kStart
  double wall_clock;                    // the board's clock then
  Published want;
};

// The lines published for the report made after the steps.
Published publish(const Case& c) {
  Tracker t;
  for (const auto& s : c.steps) t.observe(test::nmea_sentence(s.body), kStart + s.at);
  const FixReport report = build_report(t, true, LinkStats{}, std::nullopt, kStart + c.report_at, c.wall_clock);
  Published out;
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
  }
}

std::string solution(int quality, int fix_type, bool fix_ok, int sv) {
  return "S:GNSS solution: connected: true configured: true simulated: false quality: " + std::to_string(quality) +
         " fix_type: " + std::to_string(fix_type) + " fix_ok: " + (fix_ok ? "true" : "false") +
         " differential: false carrier: 0 sv: " + std::to_string(sv);
}
std::string time_line(std::int64_t utc, const char* age) {
  return "S:GNSS time: utc: " + std::to_string(utc) + " age: " + age + " offset: 0";
}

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
      {"GGA no longer sent while RMC goes on",
       {{gga_good}, {rmc_good}, {rmc_later, later}},
       later + 1s,
       static_cast<double>(k0615_1000) + 45001,
       {solution(1, 3, true, 8), {}, time_line(k0615_1000, "45001")}},
      // Even when the RMC's time leaps ahead, the GGA's time is not put after it.
      {"RMC leaps half a day ahead",
       {{gga_good}, {rmc_good}, {rmc_later, 1s}},
       2s,
       static_cast<double>(k0615_1000) + 2,
       {{}, {}, time_line(k0615_1000, "2")}},
      {"GGA stops before midnight, RMC goes on past it",
       {{gga("235900.00", "1")}, {rmc("235900.00", "150620")}, {rmc("000100.00", "160620"), 120s}},
       121s,
       static_cast<double>(k0615_2359) + 121,
       {{}, {}, time_line(k0615_2359, "121")}},
      {"RMC stops, GGA goes on into the day after next",
       {{gga("230000.00", "1")}, {rmc("230000.00", "150620")}, {gga("000000.00", "1"), 25h}},
       25h + 1s,
       static_cast<double>(k0616_0000 + 86400) + 1,
       {{}, {}, time_line(k0616_0000 + 86400, "1")}},
      // Midnight as receivers send it, once a second, in either order.
      {"midnight, RMC first: the new day's RMC with the old day's GGA",
       {{rmc("235959.00", "150620")}, {gga("235959.00", "1"), 10ms}, {rmc("000000.00", "160620"), 1000ms}},
       1010ms,
       static_cast<double>(k0616_0000),
       {{}, {}, time_line(k0616_0000 - 1, "1")}},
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
  });
}

}  // namespace
}  // namespace fixrelay::nmea::parse
