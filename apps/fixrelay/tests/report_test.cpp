#include <cmath>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixrelay/nmea/parse.hpp"
#include "fixrelay/report.hpp"
#include "fixrelay/rpc.hpp"
#include "fixtures.hpp"
#include "zedf9p/state.hpp"

namespace fixrelay {
namespace {

TEST(DisplayFloat, PlainShortestDecimal) {
  const std::pair<double, const char*> cases[] = {
      {-1.0, "-1"},
      {0.0, "0"},
      {20.0, "20"},
      {0.014, "0.014"},
      {52.205338, "52.205338"},
      {-25.5, "-25.5"},
      {1e-7, "0.0000001"},
      {1.5e-10, "0.00000000015"},
      {1e21, "1000000000000000000000"},
      {1700000000.123456, "1700000000.123456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {4321.0, "4321"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(display_float(v), text) << v;
}

struct CivilCase {
  std::uint16_t year;
  std::uint8_t month, day, hour, minute, second;
  std::int32_t nanos;
  double expected;
};

TEST(UnixFromUtc, CalendarTable) {
  const CivilCase cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 0.0},
      {2000, 3, 1, 0, 0, 0, 0, 951868800.0},
      {2000, 2, 29, 23, 59, 59, 0, 951868799.0},  // leap day of a 400-year century
      {1900, 3, 1, 0, 0, 0, 0, -2203891200.0},    // 1900 has no leap day
      {2023, 11, 14, 22, 13, 20, 0, 1700000000.0},
      {1969, 12, 31, 23, 59, 59, 0, -1.0},
      {2099, 12, 31, 0, 0, 0, 0, 4102358400.0},
      {2019, 12, 32, 0, 0, 0, 0, 1577836800.0},   // past the month's days: 2020-01-01
      {2020, 1, 0, 23, 59, 59, 0, 1577836799.0},  // day 0: 2019-12-31
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(report::unix_from_utc(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos), c.expected)
        << c.year << "-" << int(c.month) << "-" << int(c.day);
  }
}

TEST(UnixFromUtc, NanosecondsMoveWithinTheSecond) {
  EXPECT_DOUBLE_EQ(report::unix_from_utc(2000, 3, 1, 0, 0, 0, 250'000'000), 951868800.25);
  EXPECT_LT(report::unix_from_utc(2000, 3, 1, 0, 0, 0, -1000), 951868800.0);
}

TEST(UnixFromUtc, OutOfRangeFieldsGiveANumber) {
  for (std::uint8_t month : {std::uint8_t{0}, std::uint8_t{13}, std::uint8_t{255}}) {
    EXPECT_TRUE(std::isfinite(report::unix_from_utc(2024, month, 40, 99, 99, 99, 0)));
  }
}

FixReport from(const zedf9p::Tracker& t, bool connected = true) {
  return report::from_tracker(t, std::nullopt, Corrections{}, connected, false);
}

TEST(FromTracker, EmptyTrackerGivesOnlyTheSolutionDefaults) {
  zedf9p::Tracker t;
  Corrections c;
  c.supported = true;
  c.bytes = 12;
  const LinkStats link{1, 2, 3, 4, 5, 6, 7};
  const FixReport r = report::from_tracker(t, link, c, true, true);
  EXPECT_TRUE(r.connected);
  EXPECT_TRUE(r.configured);
  EXPECT_EQ(r.quality, 0);
  EXPECT_FALSE(r.position);
  EXPECT_FALSE(r.dop);
  EXPECT_FALSE(r.utc);
  EXPECT_FALSE(r.fix_age);
  EXPECT_EQ(r.link, link);
  EXPECT_EQ(r.corrections.bytes, 12u);
  EXPECT_TRUE(r.corrections.supported);
  EXPECT_GT(r.local_clock, 1.6e9);
}

struct QualityCase {
  const char* name;
  zedf9p::FixType fix_type;
  bool fix_ok;
  bool diff;
  zedf9p::CarrierSolution carrier;
  std::uint8_t quality;
};

TEST(FromTracker, QualityFromThePvtFlags) {
  using zedf9p::CarrierSolution;
  using zedf9p::FixType;
  const QualityCase cases[] = {
      {"no fix keeps quality 0", FixType::NoFix, true, true, CarrierSolution::Fixed, 0},
      {"3D without fixOK", FixType::Fix3D, false, false, CarrierSolution::None, 0},
      {"3D fix", FixType::Fix3D, true, false, CarrierSolution::None, 1},
      {"differential", FixType::Fix3D, true, true, CarrierSolution::None, 2},
      {"RTK fixed", FixType::Fix3D, true, true, CarrierSolution::Fixed, 4},
      {"RTK float wins over diff", FixType::Fix3D, true, true, CarrierSolution::Float, 5},
      {"time only with fixOK", FixType::TimeOnly, true, false, CarrierSolution::None, 1},
  };
  for (const auto& c : cases) {
    zedf9p::Tracker t;
    auto p = test::pvt_fix();
    p.fix_type = c.fix_type;
    p.gnss_fix_ok = c.fix_ok;
    p.diff_soln = c.diff;
    p.carrier = c.carrier;
    t.nav_pvt = p;
    const FixReport r = from(t);
    EXPECT_EQ(r.quality, c.quality) << c.name;
    EXPECT_EQ(r.fix_type, static_cast<std::uint8_t>(c.fix_type)) << c.name;
    EXPECT_EQ(r.fix_ok, c.fix_ok) << c.name;
    EXPECT_EQ(r.differential, c.diff) << c.name;
    EXPECT_EQ(r.carrier, static_cast<std::uint8_t>(c.carrier)) << c.name;
  }
}

TEST(FromTracker, PositionPrefersHighPrecisionUnlessItIsInvalid) {
  zedf9p::Tracker t;
  t.nav_pvt = test::pvt_fix();
  t.nav_hpposllh = test::hpposllh_fix();
  auto r = from(t);
  ASSERT_TRUE(r.position);
  EXPECT_DOUBLE_EQ(r.position->lat, 52.123456789);
  EXPECT_DOUBLE_EQ(*r.position->h_acc, 0.01);

  t.nav_hpposllh->invalid_llh = true;
  r = from(t);
  ASSERT_TRUE(r.position);
  EXPECT_DOUBLE_EQ(r.position->lat, 52.2);
  EXPECT_EQ(r.position->msl, std::optional(19.5));

  t.nav_pvt->invalid_llh = true;
  EXPECT_FALSE(from(t).position);
}

// A receiver that states a 3D fix at a place off the globe has no fix: neither back end publishes
// it as one, gives it as a position, or sets a clock from it; on the globe, to its poles and to the
// date line, both do.
TEST(FromTracker, NoFixOffTheGlobeInEitherBackEnd) {
  const struct {
    double lat, lon;
    bool on_globe;
  } cases[] = {
      {52.2, 0.12, true},    {90.0, 180.0, true},  {-90.0, -180.0, true},  {150.0, 0.12, false},
      {52.2, 200.0, false},  {-90.5, 0.12, false}, {52.2, -180.25, false}, {-150.0, -200.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.lat, c.lon));
    EXPECT_EQ(report::on_the_globe(c.lat, c.lon), c.on_globe);
    // A NAV-PVT with a 3D fix and gnssFixOK.
    zedf9p::Tracker t;
    auto p = test::pvt_fix();
    p.lat_deg = c.lat;
    p.lon_deg = c.lon;
    p.diff_soln = true;
    p.carrier = zedf9p::CarrierSolution::Fixed;
    t.nav_pvt = p;
    t.nav_hpposllh = test::hpposllh_fix();  // of this epoch, on the globe
    const FixReport ubx = from(t);
    // A GGA and an RMC of one second, with a 3D fix.
    auto ddmm = [](double v) {
      const double a = std::abs(v);
      return fmt::format("{:02}{:06.3f}", static_cast<int>(a), (a - std::floor(a)) * 60.0);
    };
    const std::string lat = ddmm(c.lat) + (c.lat < 0 ? ",S" : ",N");
    const std::string lon = "0" + ddmm(c.lon) + (c.lon < 0 ? ",W" : ",E");
    nmea::parse::Tracker n;
    const auto at = nmea::parse::Clock::time_point{} + std::chrono::hours(1);
    n.observe(test::nmea_sentence("GPGGA,030405.00," + lat + "," + lon + ",4,12,0.9,19.5,M,45.5,M,,"), at);
    n.observe(test::nmea_sentence("GPRMC,030405.00,A," + lat + "," + lon + ",0.0,0.0,020124,,,R"), at);
    const FixReport from_nmea = nmea::parse::build_report(n, true, LinkStats{}, std::nullopt, at, 1704164645.0,
                                                          report::unix_from_utc(2024, 1, 1, 0, 0, 0, 0));
    for (const auto& [back_end, r] : {std::pair{"NAV-PVT", ubx}, std::pair{"GGA and RMC", from_nmea}}) {
      SCOPED_TRACE(back_end);
      EXPECT_EQ(r.fix_ok, c.on_globe);
      EXPECT_EQ(r.quality, c.on_globe ? 4 : 0);
      EXPECT_EQ(r.fix_type, c.on_globe ? 3 : 0);
      EXPECT_EQ(r.position.has_value(), c.on_globe);
      const auto clock = rpc::gnss_time(r);
      EXPECT_EQ(clock.has_value(), c.on_globe);
      if (!clock) {
        EXPECT_EQ(clock.error(), "there is no GNSS fix to set the clock from");
      }
    }
  }
}

// The receiver sends an epoch's NAV-HPPOSLLH a few dozen bytes after its NAV-PVT; a report made
// in between holds the new PVT and the previous epoch's high-precision position.
TEST(FromTracker, HighPrecisionPositionOnlyWithThePvtOfItsEpoch) {
  zedf9p::Tracker t;
  auto pvt = test::pvt_fix();
  auto hp = test::hpposllh_fix();
  pvt.itow_ms = hp.itow_ms = 163183000;
  t.nav_pvt = pvt;
  t.nav_hpposllh = hp;
  const Position of_hp{hp.lat_deg, hp.lon_deg, hp.height_m, hp.hmsl_m, hp.h_acc_m, hp.v_acc_m};
  EXPECT_EQ(from(t).position, of_hp);

  // The next epoch's PVT, one second and a few decimetres on.
  pvt.itow_ms = 163184000;
  pvt.second = 6;
  pvt.lat_deg = 52.1234599, pvt.lon_deg = 0.9876551, pvt.height_m = 61.5, pvt.hmsl_m = 16.0;
  t.nav_pvt = pvt;
  FixReport r = from(t);
  EXPECT_EQ(r.utc, report::unix_from_utc(2024, 1, 2, 3, 4, 6, 0));
  EXPECT_EQ(r.position, (Position{52.1234599, 0.9876551, 61.5, 16.0, 0.02, 0.03}));

  // Its own high-precision position follows.
  hp.itow_ms = 163184000;
  hp.lat_deg = 52.12345991;
  t.nav_hpposllh = hp;
  r = from(t);
  EXPECT_EQ(r.position, (Position{52.12345991, hp.lon_deg, hp.height_m, hp.hmsl_m, hp.h_acc_m, hp.v_acc_m}));

  // One that came ahead of its PVT waits for it too.
  hp.itow_ms = 163185000;
  t.nav_hpposllh = hp;
  EXPECT_EQ(from(t).position->lat, 52.1234599);
}

TEST(FromTracker, DopFallsBackToThePvtPdop) {
  zedf9p::Tracker t;
  t.nav_pvt = test::pvt_fix();
  auto r = from(t);
  ASSERT_TRUE(r.dop);
  EXPECT_EQ(*r.dop, (Dop{1.3, 0.0, 0.0}));
  zedf9p::NavDop dop;
  dop.pdop = 1.1;
  dop.hdop = 0.6;
  dop.vdop = 0.9;
  t.nav_dop = dop;
  EXPECT_EQ(*from(t).dop, (Dop{1.1, 0.6, 0.9}));
}

TEST(FromTracker, TimeNeedsBothDateAndTimeValid) {
  zedf9p::Tracker t;
  t.nav_pvt = test::pvt_fix();
  t.nav_pvt->nano_ns = 500'000'000;
  auto r = from(t);
  ASSERT_TRUE(r.utc);
  EXPECT_DOUBLE_EQ(*r.utc, report::unix_from_utc(2024, 1, 2, 3, 4, 5, 500'000'000));
  t.nav_pvt->date_valid = false;
  EXPECT_FALSE(from(t).utc);
}

TEST(FromTracker, CorrectionAgeFromThePvt) {
  zedf9p::Tracker t;
  t.nav_pvt = test::pvt_fix();
  t.nav_pvt->correction_age = zedf9p::CorrectionAge::from_code(12);
  auto r = from(t);
  ASSERT_TRUE(r.corrections.age);
  EXPECT_EQ(r.corrections.age->min, 120);
  EXPECT_FALSE(r.corrections.age->max);
  t.nav_pvt->correction_age = zedf9p::CorrectionAge::from_code(2);
  r = from(t);
  ASSERT_TRUE(r.corrections.age);
  EXPECT_EQ(*r.corrections.age, (CorrectionAge{1, 2}));
  t.nav_pvt->correction_age = zedf9p::CorrectionAge::from_code(0);
  EXPECT_FALSE(from(t).corrections.age);
}

TEST(FromTracker, ReceiverOnlyWhileConnected) {
  zedf9p::Tracker t;
  t.mon_ver = zedf9p::MonVer{"EXT CORE 1.00 (test)", "00190000", {"FWVER=HPG 1.32", "PROTVER=27.31", "MOD=ZED-F9P"}};
  auto r = from(t, true);
  ASSERT_TRUE(r.receiver);
  EXPECT_EQ(*r.receiver, (ReceiverInfo{"00190000", "EXT CORE 1.00 (test)", "HPG 1.32", "27.31", "ZED-F9P"}));
  EXPECT_FALSE(from(t, false).receiver);
}

TEST(FromTracker, SatellitesAndBaselineWithoutPvt) {
  zedf9p::Tracker t;
  zedf9p::NavSat sat;
  zedf9p::SatInfo used;
  used.used = true;
  used.rtcm_corr_used = true;
  zedf9p::SatInfo seen;
  sat.sats = {used, used, seen};
  t.nav_sat = sat;
  zedf9p::NavRelPosNed rel;
  rel.length_m = 1234.5;
  rel.ref_station_id = 77;
  rel.rel_pos_valid = true;
  rel.carrier = zedf9p::CarrierSolution::Float;
  rel.ref_obs_miss = true;
  t.nav_relposned = rel;
  const auto r = from(t);
  ASSERT_TRUE(r.satellites);
  EXPECT_EQ(*r.satellites, (Satellites{2, 3, 2}));
  ASSERT_TRUE(r.baseline);
  EXPECT_EQ(*r.baseline, (Baseline{1234.5, 77, true, 1, true}));
  EXPECT_FALSE(r.dop);
}

}  // namespace
}  // namespace fixrelay
