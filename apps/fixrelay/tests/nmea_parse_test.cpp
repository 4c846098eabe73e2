#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixrelay/nmea/parse.hpp"
#include "fixtures.hpp"

namespace fixrelay::nmea::parse {
namespace {

using namespace std::chrono_literals;

// "$" + body + "*" + checksum.
std::string sentence(const std::string& body) { return test::nmea_sentence(body, false); }

const Clock::time_point t0 = Clock::time_point{} + 1h;

constexpr double kBuilt = 1546300800.0;  // 2019-01-01

FixReport report_of(const Tracker& t, Clock::time_point now = t0, double built = kBuilt) {
  return build_report(t, true, LinkStats{}, std::nullopt, now, 1'700'000'000.0, built);
}

TEST(TimeOfDay, Table) {
  const std::pair<const char*, std::optional<TimeOfDay>> cases[] = {
      {"235960.5", TimeOfDay{23, 59, 60.5}},
      {"120307.00", TimeOfDay{12, 3, 7.0}},
      {"+1+207", TimeOfDay{1, 2, 7.0}},
      {"1203", std::nullopt},
      {"240000", std::nullopt},
      {"126000", std::nullopt},
      {"120061", std::nullopt},
      {"12ab00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(time_of_day(field), want) << field;
}

TEST(NmeaTracker, IgnoresWhatIsNotAWellFormedSentence) {
  Tracker t;
  t.observe("", t0);
  t.observe("GPGGA,1", t0);
  t.observe("$GPGGA,120000,5000.0,N,00100.0,E,1,08,1.0,10.0,M,45.0,M,,*00", t0);       // bad checksum
  t.observe(sentence("GPGGA,120000,5000.0,N,00100.0,E,,08,1.0,10.0,M,45.0,M,,"), t0);  // empty quality
  t.observe(sentence("GPGGA,120000,5000.0,N,00100.0,E,-1,08"), t0);                    // signed quality
  t.observe(sentence("GPGGA,120000,5000.0,N,00100.0,E,300,08"), t0);                   // too large
  t.observe(sentence("GPGGA,120000,5000.0,N,00100.0,E"), t0);                          // six fields
  t.observe(sentence("GPXYZGGA,1,2,3,4,5,6,7"), t0);                                   // address longer than 5
  t.observe(sentence("\xc3\xa9GGA,1,2,3,4,5,6,7"), t0);                                // non-ASCII address of 5 bytes
  t.observe(sentence("GPRMC,1,A"), t0);
  t.observe(sentence("GPGSA,A,x,1,2,3,4,5,6,7,8,9,10,11,12,1,1,1"), t0);
  t.observe(sentence("GPGSV,1,1,-4"), t0);
  EXPECT_FALSE(t.gga());
  EXPECT_FALSE(t.rmc());
  EXPECT_FALSE(t.gsa());
  EXPECT_TRUE(t.in_view().empty());
}

TEST(NmeaTracker, RtkFixFromGgaAlone) {
  Tracker t;
  t.observe(sentence("GNGGA,120307.00,5212.32028,N,00007.30902,E,4,12,0.9,10.0,M,45.5,M,,"), t0);
  const FixReport r = report_of(t, t0 + 2s);
  EXPECT_TRUE(r.connected);
  EXPECT_TRUE(r.configured);
  EXPECT_EQ(r.quality, 4);
  EXPECT_TRUE(r.fix_ok);
  EXPECT_TRUE(r.differential);
  EXPECT_EQ(r.carrier, 2);
  EXPECT_EQ(r.fix_type, 3);
  EXPECT_EQ(r.sv, 12);
  ASSERT_TRUE(r.position);
  EXPECT_NEAR(r.position->lat, 52.0 + 12.32028 / 60.0, 1e-12);
  EXPECT_NEAR(r.position->lon, 7.30902 / 60.0, 1e-12);
  EXPECT_EQ(r.position->height, std::optional(55.5));
  EXPECT_EQ(r.position->msl, std::optional(10.0));
  EXPECT_NEAR(*r.position->h_acc, 2.7, 1e-12);
  EXPECT_NEAR(*r.position->v_acc, 5.4, 1e-12);
  ASSERT_TRUE(r.satellites);
  EXPECT_EQ(r.satellites->tracked, 12u);
  EXPECT_FALSE(r.utc);
  ASSERT_TRUE(r.fix_age);
  EXPECT_NEAR(*r.fix_age, 2.0, 1e-9);
  ASSERT_TRUE(r.dop);
  EXPECT_EQ(*r.dop, (Dop{0.0, 0.9, 0.0}));
  EXPECT_FALSE(r.corrections.supported);
}

TEST(NmeaTracker, SouthWestAndInvalidRmcStatus) {
  Tracker t;
  t.observe(sentence("GPGGA,000000,3330.0,S,15115.0,W,1,05,1.0,,M,,M,,"), t0);
  t.observe(sentence("GPRMC,000000,V,3330.0,S,15115.0,W,0,0,311299,,"), t0);
  FixReport r = report_of(t);
  EXPECT_FALSE(r.fix_ok);
  EXPECT_FALSE(r.position);
  EXPECT_TRUE(r.dop);
  EXPECT_TRUE(r.satellites);
  EXPECT_EQ(r.fix_type, 0);
  t.observe(sentence("GPRMC,000000,A,3330.0,S,15115.0,W,0,0,311299,,"), t0);
  r = report_of(t);
  ASSERT_TRUE(r.position);
  EXPECT_DOUBLE_EQ(r.position->lat, -33.5);
  EXPECT_DOUBLE_EQ(r.position->lon, -151.25);
  EXPECT_FALSE(r.position->msl);  // no altitude
  EXPECT_FALSE(r.position->height);
  // Year 99 is 2099: a time for a program built a few years before it, none for one built in 2019.
  r = report_of(t, t0, report::unix_from_utc(2090, 1, 1, 0, 0, 0, 0));
  ASSERT_TRUE(r.utc);
  EXPECT_DOUBLE_EQ(*r.utc, report::unix_from_utc(2099, 12, 31, 0, 0, 0, 0));
  r = report_of(t);
  EXPECT_FALSE(r.utc);
  EXPECT_EQ(r.time_refused,
            "the receiver's date 2099-12-31 cannot be right: it is decades after this program was built (2019-01-01)");
}

TEST(NmeaTracker, RmcDateAndTimeSources) {
  Tracker t;
  t.observe(sentence("GPRMC,101010.25,A,,,,,,,320124,,"), t0);
  EXPECT_FALSE(report_of(t).utc);  // day 32: no date
  t.observe(sentence("GPRMC,101010.25,A,,,,,,,010224,,"), t0);
  FixReport r = report_of(t);
  ASSERT_TRUE(r.utc);
  EXPECT_DOUBLE_EQ(*r.utc, report::unix_from_utc(2024, 2, 1, 10, 10, 10, 250'000'000));
  // A GGA's time of day wins over the RMC's.
  t.observe(sentence("GPGGA,111111,,,,,0,00,,,,,"), t0);
  r = report_of(t);
  EXPECT_DOUBLE_EQ(*r.utc, report::unix_from_utc(2024, 2, 1, 11, 11, 11, 0));
}

// Many receivers leave the geoid separation empty, some the altitude: what they leave out is
// not known, and neither is a height made from it.
TEST(NmeaTracker, HeightsOnlyFromTheFieldsGiven) {
  struct Case {
    const char* gga;
    std::optional<double> msl, height;
  };
  const Case cases[] = {
      {"GPGGA,105153.408,5212.3203,N,00007.3090,E,1,08,1.1,109.0,M,45.8,M,,0000", 109.0, 154.8},
      {"GPGGA,105153.408,5212.3203,N,00007.3090,E,1,08,1.1,109.0,M,,M,,0000", 109.0, std::nullopt},
      {"GPGGA,105153.408,5212.3203,N,00007.3090,E,1,08,1.1,,M,45.8,M,,0000", std::nullopt, std::nullopt},
      {"GPGGA,105153.408,5212.3203,N,00007.3090,E,1,08,1.1,,M,,M,,0000", std::nullopt, std::nullopt},
      {"GPGGA,105153.408,5212.3203,N,00007.3090,E,1,08,1.1,-12.5,M,-30.0,M", -12.5, -42.5},
      {"GPGGA,105153.408,5212.3203,N,00007.3090,E,1,08,1.1,-12.5,M", -12.5, std::nullopt},  // cut short
  };
  for (const auto& c : cases) {
    Tracker t;
    t.observe(sentence(c.gga), t0);
    const FixReport r = report_of(t);
    ASSERT_TRUE(r.position) << c.gga;
    EXPECT_NEAR(r.position->lat, 52.0 + 12.3203 / 60.0, 1e-12) << c.gga;
    EXPECT_EQ(r.position->msl, c.msl) << c.gga;
    EXPECT_EQ(r.position->height.has_value(), c.height.has_value()) << c.gga;
    if (c.height && r.position->height) {
      EXPECT_NEAR(*r.position->height, *c.height, 1e-9) << c.gga;
    }
  }
}

// The RMC carries the date, the GGA the fix's time of day; receivers send them in either order,
// so at midnight the two held for a moment lie on either side of it.
TEST(NmeaTracker, DateAtMidnightIsTheDateOfThatTime) {
  const double before = report::unix_from_utc(2019, 12, 31, 23, 59, 59, 0);
  const double after = report::unix_from_utc(2020, 1, 1, 0, 0, 0, 0);
  const std::string gga_before = sentence("GPGGA,235959.00,5212.3203,N,00007.3090,E,1,08,1.1,10.0,M,45.8,M,,");
  const std::string gga_after = sentence("GPGGA,000000.00,5212.3203,N,00007.3090,E,1,08,1.1,10.0,M,45.8,M,,");
  const std::string rmc_before = sentence("GPRMC,235959.00,A,5212.3203,N,00007.3090,E,0.0,0.0,311219,,,A");
  const std::string rmc_after = sentence("GPRMC,000000.00,A,5212.3203,N,00007.3090,E,0.0,0.0,010120,,,A");
  struct Step {
    const std::string& sentence;
    double utc;
  };
  const std::pair<const char*, std::vector<Step>> orders[] = {
      {"GGA, RMC", {{gga_before, 0}, {rmc_before, before}, {gga_after, after}, {rmc_after, after}}},
      // The new day's RMC before its GGA: a second of its own, at the RMC's time.
      {"RMC, GGA", {{rmc_before, 0}, {gga_before, before}, {rmc_after, after}, {gga_after, after}}},
  };
  for (const auto& [order, steps] : orders) {
    Tracker t;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      t.observe(steps[i].sentence, t0);
      if (i == 0) continue;  // one sentence alone holds no date or no fix
      const FixReport r = report_of(t);
      EXPECT_TRUE(r.fix_ok) << order << ", sentence " << i;
      ASSERT_TRUE(r.utc) << order << ", sentence " << i;
      EXPECT_EQ(*r.utc, steps[i].utc) << order << ", sentence " << i << ": " << std::fixed << *r.utc;
    }
  }
  // The same across a month's and a leap year's end.
  Tracker t;
  t.observe(sentence("GPRMC,235959.5,A,,,,,,,290224,,"), t0);
  t.observe(sentence("GPGGA,000000.5,,,,,1,08,1.1,,,,,,"), t0);
  EXPECT_EQ(report_of(t).utc, report::unix_from_utc(2024, 3, 1, 0, 0, 0, 500'000'000));
  t.observe(sentence("GPRMC,000001.0,A,,,,,,,010324,,"), t0);
  t.observe(sentence("GPGGA,235959.0,,,,,1,08,1.1,,,,,,"), t0);  // a GGA held from the day before
  EXPECT_EQ(report_of(t).utc, report::unix_from_utc(2024, 2, 29, 23, 59, 59, 0));
}

TEST(NmeaTracker, DateWithoutItsTimeOfDayGivesNoTime) {
  Tracker t;
  t.observe(sentence("GPGGA,000000.00,5212.3203,N,00007.3090,E,1,08,1.1,10.0,M,45.8,M,,"), t0);
  t.observe(sentence("GPRMC,,A,5212.3203,N,00007.3090,E,0.0,0.0,010120,,,A"), t0);
  EXPECT_FALSE(report_of(t).utc);
}

// A GGA that stops while RMC goes on stands for the fix no longer than the RMCs of two later
// epochs (the RMC of its own second is none): then the fix, its place and its time are the RMC's.
TEST(NmeaTracker, StaleGgaGivesWayToTheRmc) {
  Tracker t;
  t.observe(sentence("GPGGA,120000.00,5212.3203,N,00007.3090,E,1,08,1.1,10.0,M,45.8,M,,"), t0);
  for (int s = 0; s <= 5; ++s) {
    char body[96];
    std::snprintf(body, sizeof body, "GPRMC,1200%02d.00,A,5212.3203,N,00007.3090,E,0.0,0.0,150324,,,A", s);
    t.observe(sentence(body), t0 + std::chrono::seconds(s));
    if (s <= 1) {
      EXPECT_TRUE(t.gga()) << s;
    }
    if (s == 2) {
      EXPECT_FALSE(t.gga());
    }
  }
  const FixReport r = report_of(t, t0 + 5s);
  EXPECT_TRUE(r.fix_ok);
  EXPECT_EQ(r.fix_type, 2);
  EXPECT_EQ(r.utc, report::unix_from_utc(2024, 3, 15, 12, 0, 5, 0));
  EXPECT_EQ(r.fix_age, 0.0);
}

// A count the receiver left out is not known, rather than 0; the solution's count has no unknown.
TEST(NmeaTracker, EmptySatelliteFieldGivesNoCount) {
  Tracker t;
  t.observe(sentence("GPGGA,120000,5000.0,N,00100.0,E,1,,1.0,10.0,M,45.0,M,,"), t0);
  FixReport r = report_of(t);
  EXPECT_EQ(r.sv, 0);
  ASSERT_TRUE(r.satellites);
  EXPECT_FALSE(r.satellites->used);
  EXPECT_FALSE(r.satellites->tracked);
  t.observe(sentence("GPGSV,3,1,12,01,40,083,46"), t0);
  r = report_of(t);
  EXPECT_FALSE(r.satellites->used);
  EXPECT_EQ(r.satellites->tracked, 12u);
}

std::string gsa(const char* talker, int mode, double pdop, double hdop, double vdop) {
  char body[128];
  std::snprintf(body, sizeof body, "%sGSA,A,%d,1,2,3,4,5,6,7,8,9,10,11,12,%.1f,%.1f,%.1f", talker, mode, pdop, hdop,
                vdop);
  return sentence(body);
}

TEST(NmeaTracker, GsaBurstKeepsTheHighestMode) {
  Tracker t;
  t.observe(gsa("GP", 3, 1.5, 0.8, 1.2), t0);
  t.observe(gsa("GL", 2, 9.0, 9.0, 9.0), t0 + 100ms);
  ASSERT_TRUE(t.gsa());
  EXPECT_EQ(t.gsa()->mode, 3);
  EXPECT_DOUBLE_EQ(t.gsa()->pdop, 1.5);
  // Half a second after the previous one a new burst begins.
  t.observe(gsa("GL", 2, 2.0, 1.0, 1.5), t0 + 600ms);
  EXPECT_EQ(t.gsa()->mode, 2);
  const FixReport r = report_of(t);
  EXPECT_EQ(r.fix_type, 2);
  EXPECT_EQ(*r.dop, (Dop{2.0, 1.0, 1.5}));
}

TEST(NmeaTracker, TrackedCountsRecentGsv) {
  Tracker t;
  t.observe(sentence("GPGGA,120000,5000.0,N,00100.0,E,1,15,1.0,10.0,M,45.0,M,,"), t0);
  t.observe(sentence("GPGSV,3,1,12,01,40,083,46"), t0);
  t.observe(sentence("GLGSV,2,1,+8,65,40,083,46"), t0 + 1s);
  EXPECT_EQ(report_of(t, t0 + 3s).satellites->tracked, 20u);
  EXPECT_EQ(report_of(t, t0 + 6s).satellites->tracked, 15u);      // both older than 5 s
  EXPECT_EQ(report_of(t, t0 + 5500ms).satellites->tracked, 15u);  // GL 4.5 s, GP 5.5 s: 8 < 15
}

TEST(NmeaTracker, VerticalAccuracyFromVdopOrHdop) {
  Tracker t;
  t.observe(sentence("GPGGA,120000,5000.0,N,00100.0,E,1,08,2.0,10.0,M,45.0,M,,"), t0);
  EXPECT_DOUBLE_EQ(*report_of(t).position->v_acc, 12.0);
  t.observe(gsa("GP", 3, 3.0, 1.0, 2.0), t0);
  const FixReport r = report_of(t);
  EXPECT_DOUBLE_EQ(*r.position->h_acc, 3.0);  // the GSA HDOP wins when above 0
  EXPECT_DOUBLE_EQ(*r.position->v_acc, 6.0);
}

TEST(NmeaTracker, NoSentencesAfterOpening) {
  Tracker t;
  const FixReport r = build_report(t, true, LinkStats{10, 0, 0, 0, 0, 0, 0}, std::nullopt, t0, 5.0, kBuilt);
  EXPECT_TRUE(r.connected && r.configured);
  EXPECT_EQ(r.quality, 0);
  EXPECT_FALSE(r.fix_ok);
  EXPECT_EQ(r.fix_type, 0);
  EXPECT_FALSE(r.position || r.dop || r.satellites || r.utc || r.fix_age);
  ASSERT_TRUE(r.link);
  EXPECT_EQ(r.link->bytes_in, 10u);
  const FixReport closed = build_report(t, false, LinkStats{}, std::string("err"), t0, 5.0, kBuilt);
  EXPECT_FALSE(closed.connected || closed.configured || closed.link);
  EXPECT_EQ(closed.error, "err");
}

TEST(NmeaTracker, SentenceWithoutChecksumIsAccepted) {
  Tracker t;
  t.observe("$GPGGA,120000,5000.0,N,00100.0,E,2,08,1.0,10.0,M,45.0,M,,", t0);
  ASSERT_TRUE(t.gga());
  EXPECT_EQ(t.gga()->quality, 2);
}

}  // namespace
}  // namespace fixrelay::nmea::parse
