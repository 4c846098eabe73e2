/*
 * Pins down the list of configuration items a Profile expands to, and the parsers that turn user
 * text into profile settings. The item tests start from rover(), change a few fields, call items()
 * and look values up by key name, which checks order, counts and unit conversions without a
 * receiver. A list is a snapshot, so a test that changes the profile has to call items() again.
 * The parser tests check accepted spellings and the exact error texts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "zedf9p/profile.hpp"

using namespace zedf9p;

namespace {

// Fields not set here keep their defaults, so a changed default can show up in the counts and
// values below.
Profile rover(BandPlan bands = BandPlan::L1L2) {
  Profile p;
  p.constellations.bands = bands;
  p.constellations.gps = p.constellations.galileo = p.constellations.beidou = p.constellations.glonass = true;
  return p;
}

// The result points into items, so it is valid only as long as that vector lives unchanged. Null
// means the key is absent, which some tests expect.
const CfgItem* find(const std::vector<CfgItem>& items, std::string_view name) {
  auto it = std::find_if(items.begin(), items.end(), [&](const CfgItem& i) { return i.name == name; });
  return it == items.end() ? nullptr : &*it;
}

// A missing key fails the test without stopping it; 999999 is returned so that nothing is read
// through a null pointer. The value is returned as a copy, so callers may pass a temporary list.
CfgValue value_of(const std::vector<CfgItem>& items, std::string_view name) {
  const auto* i = find(items, name);
  EXPECT_NE(i, nullptr) << name;
  return i ? i->value : CfgValue::U(999999);
}

}  // namespace

TEST(ProfileItems, RoverCounts) {
  struct Case {
    BandPlan bands;
    bool nmea;
    std::size_t count;
  };
  // The L1/L5 plan has one item more than L1/L2, and NMEA output adds CFG-NMEA-HIGHPREC: 54 + 1 +
  // 1 = 56 with both.
  const Case cases[] = {
      {BandPlan::L1L2, false, 54}, {BandPlan::L1L5, false, 55}, {BandPlan::L1L2, true, 55}, {BandPlan::L1L5, true, 56}};
  for (const auto& c : cases) {
    auto p = rover(c.bands);
    p.nmea_out = c.nmea;
    const auto items = p.items();
    EXPECT_EQ(items.size(), c.count);
    EXPECT_EQ(items.front().name, "CFG-UART1-ENABLED");
    EXPECT_EQ(items[items.size() - 2].name, "CFG-HW-ANT_CFG_VOLTCTRL");
    // For a rover the list ends with time mode 0; no position or survey keys follow it.
    EXPECT_EQ(items.back().name, "CFG-TMODE-MODE");
    EXPECT_EQ(items.back().value, CfgValue::U(0));
    EXPECT_EQ(value_of(items, "CFG-UART1OUTPROT-NMEA"), CfgValue::Bool(c.nmea));
    EXPECT_EQ(find(items, "CFG-NMEA-HIGHPREC") != nullptr, c.nmea);
    EXPECT_EQ(value_of(items, "CFG-UART1OUTPROT-RTCM3X"), CfgValue::Bool(false));
  }
}

TEST(ProfileItems, RoverOrderIsFixed) {
  const auto items = rover().items();
  const std::vector<std::string_view> head{
      "CFG-UART1-ENABLED",        "CFG-UART1INPROT-UBX",  "CFG-UART1INPROT-RTCM3X",
      "CFG-UART1INPROT-NMEA",     "CFG-UART1OUTPROT-UBX", "CFG-UART1OUTPROT-NMEA",
      "CFG-UART1OUTPROT-RTCM3X",  "CFG-RATE-MEAS",        "CFG-RATE-NAV",
      "CFG-RATE-TIMEREF",         "CFG-NAVSPG-FIXMODE",   "CFG-NAVSPG-DYNMODEL",
      "CFG-NAVSPG-INFIL_MINELEV", "CFG-NAVHPG-DGNSSMODE", "CFG-SIGNAL-GPS_ENA",
  };
  // The first 15 items are pinned by index, so a new key among them breaks this test even if the
  // rest is unchanged.
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(items[i].name, head[i]) << i;
  const std::vector<std::string_view> nmea{"GGA", "RMC", "GSA", "GSV", "GLL", "VTG"};
  auto it = std::find_if(items.begin(), items.end(),
                         [](const CfgItem& i) { return i.name == "CFG-MSGOUT-NMEA_ID_GGA_UART1"; });
  // This has to stop the test, because the loop below dereferences the iterator. The six sentence
  // keys must then follow one another without a gap.
  ASSERT_NE(it, items.end());
  for (auto n : nmea) {
    EXPECT_EQ(it->name, fmt::format("CFG-MSGOUT-NMEA_ID_{}_UART1", n));
    ++it;
  }
  EXPECT_EQ(value_of(items, "CFG-NAVSPG-INFIL_MINELEV"), CfgValue::I(10));
}

TEST(ProfileItems, RateTable) {
  struct Case {
    double hz;
    std::uint64_t meas;
    std::uint64_t n1;
  };
  // The period is 1000 / hz in milliseconds, held within 25 to 65535: 3 Hz gives 333, 50 Hz would
  // give 20 and becomes 25, and 0.01 Hz would give 100000 and becomes 65535. The message rate n1
  // aims at one message a second. It follows the requested rate, so 50 Hz gives 50 despite the
  // limited period, and it stays at 1 below 1 Hz, since 0 would switch the message off.
  const Case cases[] = {{1.0, 1000, 1}, {10.0, 100, 10},  {25.0, 40, 25}, {0.1, 10000, 1},
                        {50.0, 25, 50}, {0.01, 65535, 1}, {3.0, 333, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    auto p = rover();
    p.rate_hz = c.hz;
    p.diagnostics = true;
    const auto items = p.items();
    EXPECT_EQ(value_of(items, "CFG-RATE-MEAS"), CfgValue::U(c.meas));
    for (auto n : {"CFG-MSGOUT-UBX_NAV_DOP_UART1", "CFG-MSGOUT-UBX_NAV_SAT_UART1", "CFG-MSGOUT-UBX_NAV_STATUS_UART1",
                   "CFG-MSGOUT-UBX_MON_RF_UART1"}) {
      EXPECT_EQ(value_of(items, n), CfgValue::U(c.n1)) << n;
    }
  }
  auto p = rover();
  p.rate_hz = 5.0;
  // Without diagnostics the key is still sent, with rate 0, which turns off a message the receiver
  // had on before.
  EXPECT_EQ(value_of(p.items(), "CFG-MSGOUT-UBX_NAV_SAT_UART1"), CfgValue::U(0));
}

TEST(ProfileItems, SecondBand) {
  auto p = rover(BandPlan::L1L5);
  p.constellations.navic = true;
  p.constellations.single_band = true;
  auto items = p.items();
  // With single_band the second-band keys stay in the list as false, which overwrites an earlier
  // setting. NavIC has no first-band signal here, so even its enable key is false although navic
  // is set.
  for (auto n : {"CFG-SIGNAL-GPS_L5_ENA", "CFG-SIGNAL-GAL_E5A_ENA", "CFG-SIGNAL-BDS_B2A_ENA", "CFG-SIGNAL-QZSS_L5_ENA",
                 "CFG-SIGNAL-NAVIC_ENA", "CFG-SIGNAL-NAVIC_L5_ENA"}) {
    EXPECT_EQ(value_of(items, n), CfgValue::Bool(false)) << n;
  }
  EXPECT_EQ(find(items, "CFG-SIGNAL-GLO_L2_ENA"), nullptr);

  auto l2 = rover(BandPlan::L1L2);
  l2.constellations.navic = true;
  items = l2.items();
  // On L1/L2 the NavIC keys are left out rather than sent as false, and unsupported() reports the
  // choice instead.
  EXPECT_EQ(find(items, "CFG-SIGNAL-NAVIC_ENA"), nullptr);
  EXPECT_EQ(value_of(items, "CFG-SIGNAL-GLO_L2_ENA"), CfgValue::Bool(true));
  EXPECT_EQ(l2.constellations.unsupported(), std::vector<std::string>{"NavIC (L5 only, needs an L1/L5 part)"});
  l2.constellations.single_band = true;
  EXPECT_EQ(l2.constellations.unsupported().size(), 2u);
}

TEST(ProfileItems, FixedBaseConversions) {
  auto p = rover();
  p.uart2_rtcm_baud = 115200;
  p.l5_health_override = true;
  // Degrees are split into units of 1e-7 and a remainder in 1e-9: 52.2053381234 becomes 522053381
  // and 23. Height is split into centimetres and tenths of a millimetre: 20.1234 m becomes 2012
  // and 34. The accuracy of 0.5 m is 5000 tenths of a millimetre.
  p.time_mode = TimeMode::Fixed{52.2053381234, 0.1218, 20.1234, 0.5};
  auto items = p.items();
  EXPECT_EQ(value_of(items, "CFG-TMODE-LAT"), CfgValue::I(522053381));
  EXPECT_EQ(value_of(items, "CFG-TMODE-LAT_HP"), CfgValue::I(23));
  EXPECT_EQ(value_of(items, "CFG-TMODE-LON"), CfgValue::I(1218000));
  EXPECT_EQ(value_of(items, "CFG-TMODE-LON_HP"), CfgValue::I(0));
  EXPECT_EQ(value_of(items, "CFG-TMODE-HEIGHT"), CfgValue::I(2012));
  EXPECT_EQ(value_of(items, "CFG-TMODE-HEIGHT_HP"), CfgValue::I(34));
  EXPECT_EQ(value_of(items, "CFG-TMODE-FIXED_POS_ACC"), CfgValue::U(5000));
  EXPECT_EQ(value_of(items, "CFG-UART1OUTPROT-RTCM3X"), CfgValue::Bool(true));
  EXPECT_EQ(value_of(items, "CFG-UART2OUTPROT-RTCM3X"), CfgValue::Bool(true));
  EXPECT_EQ(value_of(items, "CFG-MSGOUT-UBX_NAV_SVIN_UART1"), CfgValue::U(1));
  EXPECT_EQ(value_of(items, "CFG-SIGNAL-GPS_L5HEALTH_OVERRIDE"), CfgValue::Bool(true));
  EXPECT_EQ(items.back().name, "CFG-MSGOUT-RTCM_3X_TYPE1230_UART2");
  // A rate of 10 sends the message once in ten navigation epochs. A type that is not wanted stays
  // in the list with rate 0.
  EXPECT_EQ(value_of(items, "CFG-MSGOUT-RTCM_3X_TYPE1005_UART1"), CfgValue::U(10));
  EXPECT_EQ(value_of(items, "CFG-MSGOUT-RTCM_3X_TYPE1124_UART1"), CfgValue::U(0));

  // South of the equator both parts are negative, so adding them still gives the position:
  // -338568012 * 100 - 34 units of 1e-9 degrees.
  p.time_mode = TimeMode::Fixed{-33.8568012345, 0, 0, 0};
  items = p.items();
  EXPECT_EQ(value_of(items, "CFG-TMODE-LAT"), CfgValue::I(-338568012));
  EXPECT_EQ(value_of(items, "CFG-TMODE-LAT_HP"), CfgValue::I(-34));

  // The limit is unsigned: a negative accuracy becomes 0, and one too large for 64 bits stops at
  // the maximum. Casting such a double directly would be undefined behaviour.
  p.time_mode = TimeMode::SurveyIn{120, -1.0};
  items = p.items();
  EXPECT_EQ(value_of(items, "CFG-TMODE-MODE"), CfgValue::U(1));
  EXPECT_EQ(value_of(items, "CFG-TMODE-SVIN_ACC_LIMIT"), CfgValue::U(0));
  p.time_mode = TimeMode::SurveyIn{120, 1e300};
  items = p.items();
  EXPECT_EQ(value_of(items, "CFG-TMODE-SVIN_ACC_LIMIT"), CfgValue::U(std::numeric_limits<std::uint64_t>::max()));
}

TEST(ProfileParsers, DynModel) {
  struct Case {
    const char* text;
    std::optional<DynModel::Value> v;
  };
  // Case does not matter, a dash or an underscore may separate the parts, and short forms such as
  // "air" and "car" are known. Only "boat" has no value, so the branch for failures can spell out
  // its message.
  const Case cases[] = {{"Stationary", DynModel::Stationary},
                        {"STATIC", DynModel::Stationary},
                        {"air_4g", DynModel::Airborne4g},
                        {"Air-1G", DynModel::Airborne1g},
                        {"AIRBORNE_1G", DynModel::Airborne1g},
                        {"car", DynModel::Automotive},
                        {"boat", std::nullopt}};
  for (const auto& c : cases) {
    auto r = DynModel::parse(c.text);
    if (c.v) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->value, *c.v);
    } else {
      EXPECT_EQ(r.error().text(), "unknown dynamic model 'boat'");
    }
  }
  EXPECT_EQ(DynModel(DynModel::Bike).code(), 10);
}

TEST(ProfileParsers, Constellations) {
  Constellations c;
  // Set beforehand to show that select() replaces the whole choice instead of adding to it.
  c.sbas = true;
  // Blanks around a name, its case and empty entries between commas are ignored.
  ASSERT_TRUE(c.select(" GPS,galileo,, Glonass "));
  EXPECT_TRUE(c.gps && c.galileo && c.glonass);
  EXPECT_FALSE(c.sbas || c.beidou || c.qzss || c.navic);
  auto r = c.select("gps,mars");
  EXPECT_EQ(r.error().text(),
            "unknown constellation 'mars' (expected gps, galileo, beidou, glonass, qzss, sbas or navic)");
  EXPECT_TRUE(c.gps);
  // Short names work too: bds for beidou and irnss for navic. GPS is not listed, so it goes off.
  ASSERT_TRUE(c.select("bds,irnss,qzss,sbas,glo,gal"));
  EXPECT_TRUE(c.beidou && c.navic && c.qzss && c.sbas && c.glonass && c.galileo && !c.gps);
}

TEST(ProfileParsers, BandPlan) {
  EXPECT_EQ(BandPlan::parse("L1/L5")->value, BandPlan::L1L5);
  EXPECT_EQ(BandPlan::parse("l1-l2")->value, BandPlan::L1L2);
  // The second band alone is enough to name the plan. Error texts quote the input as it was typed.
  EXPECT_EQ(BandPlan::parse("L5")->value, BandPlan::L1L5);
  EXPECT_EQ(BandPlan::parse("l1l6").error().text(), "unknown band plan 'l1l6' (expected l1l2 or l1l5)");

  struct Case {
    std::optional<std::string_view> module, firmware;
    std::optional<BandPlan::Value> plan;
  };
  // Bands named in the firmware text win over the module name, so a ZED-F9P-15B with "HPG L1/L2"
  // is L1L2. Otherwise the module decides, and with no module or an unknown one there is no
  // answer.
  const Case cases[] = {
      {"ZED-F9P-15B", std::nullopt, BandPlan::L1L5}, {"ZED-F9P", "HPG 1.32", BandPlan::L1L2},
      {"ZED-F9P", "HPG L1L5 1.40", BandPlan::L1L5},  {"ZED-F9P-15B", "HPG L1/L2", BandPlan::L1L2},
      {std::nullopt, "HPG 1.32", std::nullopt},      {"NEO-M8", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = BandPlan::for_version(c.module, c.firmware);
    EXPECT_EQ(p ? std::optional(p->value) : std::nullopt, c.plan);
  }
}
