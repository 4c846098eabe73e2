#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fixrelay/params.hpp"
#include "kvr_interface/params_commands.hpp"
#include "test_util.hpp"

namespace fixrelay {
namespace {

using serdesbuf::SerdesValue;

ParameterStore fresh_store() {
  ParameterStore store{std::filesystem::path{}};
  params::add_param_structs(store);
  return store;
}

TEST(FixrelayParams, GroupsMembersAndDefaultsInOrder) {
  auto store = fresh_store();
  auto guard = store.lock();
  const auto& groups = guard->groups().entries();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "GNSS_PARAMS");
  EXPECT_EQ(groups[0].second.description, "GNSS receiver configuration");
  EXPECT_EQ(groups[0].second.flag, 2);
  EXPECT_EQ(groups[1].first, "NTRIP_PARAMS");
  EXPECT_EQ(groups[1].second.description, "NTRIP correction source");
  std::vector<std::string> names;
  for (const auto& [name, member] : groups[0].second.members) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"configure_on_start", "persist_config", "rate_hz", "dyn_model",
                                             "min_elevation_deg", "constellations", "bands", "single_band", "nmea_out",
                                             "ppk_raw", "diagnostics", "uart1_baud", "uart2_rtcm_baud"}));
  names.clear();
  for (const auto& [name, member] : groups[1].second.members) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"enabled", "host", "port", "mountpoint", "username", "password",
                                             "send_gga", "validate_rtcm"}));
  const auto* rate = groups[0].second.members.find("rate_hz");
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->value, SerdesValue::float64(1.0));
  EXPECT_EQ(rate->description, "Navigation solutions per second");
  EXPECT_EQ(groups[0].second.members.find("min_elevation_deg")->value, SerdesValue::int16(10));
  EXPECT_EQ(groups[1].second.members.find("port")->value, SerdesValue::uint32(2101));
  EXPECT_EQ(groups[1].second.members.find("send_gga")->value, SerdesValue::boolean(true));
  EXPECT_EQ(groups[1].second.members.find("password")->value, SerdesValue::str(""));
}

TEST(GnssSettings, DefaultsConvert) {
  const Settings s = params::default_settings();
  EXPECT_FALSE(s.bands);
  const auto& c = s.profile.constellations;
  EXPECT_TRUE(c.gps && c.galileo && c.beidou && c.glonass && c.qzss);
  EXPECT_FALSE(c.sbas || c.navic || c.single_band);
  EXPECT_EQ(s.profile.min_elevation_deg, 10);
  EXPECT_FALSE(s.profile.uart1_baud);
  EXPECT_FALSE(s.profile.uart2_rtcm_baud);
  EXPECT_DOUBLE_EQ(s.profile.rate_hz, 1.0);
  EXPECT_EQ(s.profile.dyn_model, zedf9p::DynModel::Stationary);
  EXPECT_FALSE(s.profile.nmea_out);
  EXPECT_FALSE(s.profile.ppk_raw);
  EXPECT_TRUE(s.profile.diagnostics);
  EXPECT_TRUE(s.profile.time_mode.is_rover());
  EXPECT_EQ(s.profile.relposned_rate, 1);
  EXPECT_FALSE(s.ntrip);
  EXPECT_TRUE(s.configure_on_start);
  EXPECT_FALSE(s.persist_config);
  EXPECT_FALSE(s.ntrip_enabled);
  EXPECT_TRUE(s.send_gga);
  EXPECT_TRUE(s.validate_rtcm);
}

struct ConversionCase {
  const char* name;
  const char* group;
  const char* member;
  SerdesValue value;
  std::function<void(const Settings&)> check;
};

TEST(GnssSettings, ConversionsAndClamps) {
  const ConversionCase cases[] = {
      {"auto in capitals with blanks", "GNSS_PARAMS", "bands", SerdesValue::str("  AUTO "),
       [](const Settings& s) { EXPECT_FALSE(s.bands); }},
      {"l1l5 in both places", "GNSS_PARAMS", "bands", SerdesValue::str("l1l5"),
       [](const Settings& s) {
         ASSERT_TRUE(s.bands);
         EXPECT_EQ(*s.bands, zedf9p::BandPlan::L1L5);
         EXPECT_EQ(s.profile.constellations.bands, zedf9p::BandPlan::L1L5);
       }},
      {"rate 0", "GNSS_PARAMS", "rate_hz", SerdesValue::float64(0.0),
       [](const Settings& s) { EXPECT_DOUBLE_EQ(s.profile.rate_hz, 0.1); }},
      {"rate 50", "GNSS_PARAMS", "rate_hz", SerdesValue::float64(50.0),
       [](const Settings& s) { EXPECT_DOUBLE_EQ(s.profile.rate_hz, 25.0); }},
      {"rate as an integer kind", "GNSS_PARAMS", "rate_hz", SerdesValue::uint16(5),
       [](const Settings& s) { EXPECT_DOUBLE_EQ(s.profile.rate_hz, 5.0); }},
      {"elevation -120", "GNSS_PARAMS", "min_elevation_deg", SerdesValue::int16(-120),
       [](const Settings& s) { EXPECT_EQ(s.profile.min_elevation_deg, -90); }},
      {"elevation 200", "GNSS_PARAMS", "min_elevation_deg", SerdesValue::int16(200),
       [](const Settings& s) { EXPECT_EQ(s.profile.min_elevation_deg, 90); }},
      {"uart1 baud", "GNSS_PARAMS", "uart1_baud", SerdesValue::uint32(115200),
       [](const Settings& s) { EXPECT_EQ(s.profile.uart1_baud, 115200u); }},
      {"dyn model", "GNSS_PARAMS", "dyn_model", SerdesValue::str("Air_4G"),
       [](const Settings& s) { EXPECT_EQ(s.profile.dyn_model, zedf9p::DynModel::Airborne4g); }},
      {"constellations", "GNSS_PARAMS", "constellations", SerdesValue::str(" GPS,galileo,,Glonass "),
       [](const Settings& s) {
         const auto& c = s.profile.constellations;
         EXPECT_TRUE(c.gps && c.galileo && c.glonass);
         EXPECT_FALSE(c.beidou || c.qzss);
       }},
  };
  for (const auto& c : cases) {
    auto store = fresh_store();
    ASSERT_TRUE(store.set_parameter(c.group, c.member, c.value)) << c.name;
    auto s = Settings::from_store(store);
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    SCOPED_TRACE(c.name);
    c.check(*s);
  }
}

TEST(GnssSettings, CasterFromTheNtripMembers) {
  const struct {
    const char* host;
    const char* mount;
    std::uint32_t port;
    bool caster;
    const char* want_mount;
    std::uint16_t want_port;
  } cases[] = {
      {" caster.example ", " //MOUNT ", 2101, true, "MOUNT", 2101},
      {"caster", "/MOUNT", 0, true, "MOUNT", 1},
      {"caster", "MOUNT", 70000, true, "MOUNT", 65535},
      {"caster", "", 2101, false, "", 0},
      {"caster", " / ", 2101, false, "", 0},
      {"", "MOUNT", 2101, false, "", 0},
  };
  for (const auto& c : cases) {
    auto store = fresh_store();
    ASSERT_TRUE(store.set_parameter("NTRIP_PARAMS", "host", SerdesValue::str(c.host)));
    ASSERT_TRUE(store.set_parameter("NTRIP_PARAMS", "mountpoint", SerdesValue::str(c.mount)));
    ASSERT_TRUE(store.set_parameter("NTRIP_PARAMS", "port", SerdesValue::uint32(c.port)));
    ASSERT_TRUE(store.set_parameter("NTRIP_PARAMS", "enabled", SerdesValue::boolean(true)));
    auto s = Settings::from_store(store);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->ntrip_enabled);
    ASSERT_EQ(s->ntrip.has_value(), c.caster) << c.host << "|" << c.mount;
    if (!c.caster) continue;
    EXPECT_EQ(s->ntrip->host, "caster" + std::string(c.host[0] == ' ' ? ".example" : ""));
    EXPECT_EQ(s->ntrip->mountpoint, c.want_mount);
    EXPECT_EQ(s->ntrip->port, c.want_port);
    EXPECT_FALSE(s->ntrip->user);
    EXPECT_FALSE(s->ntrip->password);
  }
}

TEST(GnssSettings, ErrorsNameTheMemberOrCarryTheParserText) {
  const struct {
    const char* member;
    SerdesValue value;
    std::string error;
  } cases[] = {
      {"rate_hz", SerdesValue::boolean(true),
       "parameter GNSS_PARAMS/rate_hz: Param member GNSS_PARAMS/rate_hz attempted access by wrong type"},
      {"bands", SerdesValue::str("l1l6"), "unknown band plan 'l1l6' (expected l1l2 or l1l5)"},
      {"dyn_model", SerdesValue::str("boat"), "unknown dynamic model 'boat'"},
      {"constellations", SerdesValue::str("gps,mars"),
       "unknown constellation 'mars' (expected gps, galileo, beidou, glonass, qzss, sbas or navic)"},
      {"uart1_baud", SerdesValue::str("fast"),
       "parameter GNSS_PARAMS/uart1_baud: Param member GNSS_PARAMS/uart1_baud attempted access by wrong type"},
  };
  for (const auto& c : cases) {
    auto store = fresh_store();
    ASSERT_TRUE(store.set_parameter("GNSS_PARAMS", c.member, c.value));
    auto s = Settings::from_store(store);
    ASSERT_FALSE(s) << c.member;
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(FixrelayParams, DescribeCasterNeverShowsThePassword) {
  zedf9p::NtripConfig c{"caster.example", 2101, "MOUNT", "user", "s3cret"};
  EXPECT_EQ(params::describe_caster(c), "ntrip://user@caster.example:2101/MOUNT");
  c.user.reset();
  EXPECT_EQ(params::describe_caster(c), "ntrip://caster.example:2101/MOUNT");
}

TEST(FixrelayParams, ParamDirIsCreatedOwnerOnly) {
  test::TempDir tmp;
  const auto file = tmp.path() / "a" / "b" / "parameters.json";
  EXPECT_FALSE(params::ensure_param_dir(file.string()));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A path without a directory part needs nothing.
  EXPECT_FALSE(params::ensure_param_dir("parameters.json"));
  // A file where a directory should be is reported with the system's text.
  std::ofstream(tmp.path() / "blocker") << "x";
  auto failed = params::ensure_param_dir((tmp.path() / "blocker" / "sub" / "p.json").string());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->first, (tmp.path() / "blocker" / "sub").string());
  EXPECT_FALSE(failed->second.empty());
}

TEST(FixrelayParams, ParamFileIsNarrowedToItsOwner) {
  test::TempDir tmp;
  const auto file = tmp.path() / "parameters.json";
  std::ofstream(file) << "{}";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_FALSE(params::restrict_param_file(file.string()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(params::restrict_param_file((tmp.path() / "missing.json").string()));
}

}  // namespace
}  // namespace fixrelay
