#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixrelay/nmea/parse.hpp"
#include "fixrelay/rpc.hpp"
#include "fixrelay/sim.hpp"
#include "fixtures.hpp"
#include "kvr_interface/params_commands.hpp"
#include "test_util.hpp"

namespace fixrelay {
namespace {

using nlohmann::json;
using serdesbuf::SerBuf;
using serdesbuf::SerdesValue;
using Kind = kvr_interface::rpc::CommandError::Kind;

class FakeBackend final : public Backend {
 public:
  FixReport next;
  std::expected<ConfigureOutcome, std::string> configure_result = ConfigureOutcome{3, {"CFG-A"}, "ram", "L1/L5"};
  Unit start_result, stop_result, reload_result;
  int reloads = 0, starts = 0, stops = 0;

  FixReport report() override { return next; }
  std::expected<ConfigureOutcome, std::string> configure() override { return configure_result; }
  Unit reload_settings() override {
    ++reloads;
    return reload_result;
  }
  Unit start_ntrip() override {
    ++starts;
    return start_result;
  }
  Unit stop_ntrip() override {
    ++stops;
    return stop_result;
  }
};

serdesbuf::Bytes args_of(const std::vector<SerdesValue>& values) {
  SerBuf buf;
  for (const auto& v : values) buf.push_value_typed(v);
  return std::move(buf).take();
}

// The reply payload as one typed string.
std::string payload_text(const serdesbuf::Bytes& payload) {
  serdesbuf::DesBuf d(payload);
  auto v = d.pop_typed_value();
  EXPECT_TRUE(d.at_end());
  return v.into_string().value_or("<not a string>");
}

class RpcCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store = ParameterStore((dir.path() / "parameters.json").string());
    params::add_param_structs(store);
    kvr_interface::params::add_commands(store, server);
    rpc::register_commands(server, backend, store);
  }

  kvr_interface::rpc::CommandResult call(std::string_view name, const std::vector<SerdesValue>& values = {}) {
    const auto bytes = args_of(values);
    return server.call_callback(name, bytes);
  }

  std::string member_text(const char* member) { return *store.get_param_val<std::string>("NTRIP_PARAMS", member); }

  json saved_file() {
    std::ifstream in(dir.path() / "parameters.json");
    return json::parse(in);
  }

  test::TempDir dir;
  ParameterStore store{std::filesystem::path{}};
  kvr_interface::rpc::RpcServer server;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

TEST_F(RpcCommands, ConfigureGnssKeepsDeclarationOrder) {
  auto r = call("configure_gnss");
  ASSERT_TRUE(r);
  EXPECT_EQ(payload_text(*r), R"({"applied":3,"rejected":["CFG-A"],"layers":"ram","bands":"L1/L5"})");
  backend->configure_result = std::unexpected(std::string("the receiver is not connected"));
  r = call("configure_gnss", {SerdesValue::uint8(1)});  // extra arguments are ignored
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Failed);
  EXPECT_EQ(r.error().text(), "the receiver is not connected");
}

TEST_F(RpcCommands, GetGnssTime) {
  auto& rep = backend->next;
  rep.local_clock = 1000.0;
  auto r = call("get_gnss_time");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "there is no GNSS fix to set the clock from");
  rep.connected = true;
  rep.fix_ok = true;
  r = call("get_gnss_time");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the receiver has not resolved GNSS time yet");
  rep.utc = 1002.5;
  r = call("get_gnss_time");
  ASSERT_TRUE(r);
  EXPECT_EQ(payload_text(*r), R"({"offset_s":2.5,"seconds_since_fix":null,"utc":1002.5})");
  rep.fix_age = 0.25;
  r = call("get_gnss_time");
  ASSERT_TRUE(r);
  EXPECT_EQ(payload_text(*r), R"({"offset_s":2.75,"seconds_since_fix":0.25,"utc":1002.5})");
  rep.utc = std::numeric_limits<double>::quiet_NaN();
  r = call("get_gnss_time");
  ASSERT_TRUE(r);
  EXPECT_EQ(payload_text(*r), R"({"offset_s":null,"seconds_since_fix":0.25,"utc":null})");
}

// The clock offset from an NMEA receiver's sentences, on a board whose clock is right: a GGA no
// longer taken while the RMC goes on for half a day, and a receiver whose fix only the RMC states.
TEST_F(RpcCommands, GetGnssTimeFromAnNmeaReceiver) {
  using namespace std::chrono_literals;
  using nmea::parse::Clock;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  const struct {
    const char* what;
    std::vector<std::pair<const char*, Clock::duration>> sentences;
    Clock::duration report_at;
    double wall_clock;
    double utc, since_fix;
  } cases[] = {
      {"GGA stops being taken, RMC goes on",
       {{"GPGGA,100000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", 0s},
        {"GPRMC,100000.00,A,4807.038,N,01131.000,E,0.0,0.0,150620,,,A", 0s},
        {"GPGGA,223000.00,4807.038,N,01131.000,E,,08,0.9,545.4,M,46.9,M,,", 12h + 30min},
        {"GPRMC,223000.00,A,4807.038,N,01131.000,E,0.0,0.0,150620,,,A", 12h + 30min}},
       12h + 30min + 1s,
       1592260201.0,  // 2020-06-15 22:30:01
       1592260200.0,
       1.0},
      {"GGA without quality, RMC A",
       {{"GPGGA,005947.00,3715.6616,N,12157.6709,W,,11,0.8,86.0,M,-30.1,M,,", 0s},
        {"GPRMC,005947.00,A,3715.6616,N,12157.6709,W,0.0,0.0,150620,,,A", 0s}},
       1s,
       1592182788.0,  // 2020-06-15 00:59:48
       1592182787.0,
       1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nmea::parse::Tracker t;
    for (const auto& [body, at] : c.sentences) t.observe(test::nmea_sentence(body), t0 + at);
    backend->next = nmea::parse::build_report(t, true, LinkStats{}, std::nullopt, t0 + c.report_at, c.wall_clock,
                                              1546300800.0);  // built 2019-01-01
    auto r = call("get_gnss_time");
    ASSERT_TRUE(r) << r.error().text();
    const json got = json::parse(payload_text(*r));
    EXPECT_EQ(got["offset_s"], 0.0) << got.dump();
    EXPECT_EQ(got["utc"], c.utc) << got.dump();
    EXPECT_EQ(got["seconds_since_fix"], c.since_fix) << got.dump();
  }
}

TEST_F(RpcCommands, StartAndStopPersistTheEnabledFlag) {
  auto r = call("start_ntrip");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(*store.get_param_val<bool>("NTRIP_PARAMS", "enabled"), true);
  EXPECT_EQ(saved_file()["NTRIP_PARAMS"]["enabled"], true);
  r = call("stop_ntrip");
  ASSERT_TRUE(r);
  EXPECT_EQ(saved_file()["NTRIP_PARAMS"]["enabled"], false);

  backend->start_result = std::unexpected(std::string("no NTRIP caster configured"));
  r = call("start_ntrip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Failed);
  EXPECT_EQ(r.error().text(), "no NTRIP caster configured");
  EXPECT_EQ(*store.get_param_val<bool>("NTRIP_PARAMS", "enabled"), false);
}

TEST_F(RpcCommands, SetNtripStoresTheCasterAndDescribesIt) {
  auto r = call("set_ntrip", {SerdesValue::str("ntrip://user:p@ss:w@rd@caster.example:2102//MOUNT")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(payload_text(*r), R"("ntrip://user@caster.example:2102//MOUNT")");
  EXPECT_EQ(member_text("host"), "caster.example");
  EXPECT_EQ(*store.get_param_val<std::uint32_t>("NTRIP_PARAMS", "port"), 2102u);
  EXPECT_EQ(member_text("mountpoint"), "/MOUNT");
  EXPECT_EQ(member_text("username"), "user");
  EXPECT_EQ(member_text("password"), "p@ss:w@rd");
  EXPECT_EQ(backend->reloads, 1);
  const json file = saved_file();
  EXPECT_EQ(file["NTRIP_PARAMS"]["password"], "p@ss:w@rd");
  EXPECT_FALSE(file["NTRIP_PARAMS"].contains("enabled"));

  r = call("set_ntrip", {SerdesValue::str("caster2:2101/M2")});
  ASSERT_TRUE(r);
  EXPECT_EQ(payload_text(*r), R"("ntrip://caster2:2101/M2")");
  EXPECT_EQ(member_text("username"), "");
  EXPECT_EQ(member_text("password"), "");
  EXPECT_EQ(member_text("host"), "caster2");
}

TEST_F(RpcCommands, SetNtripRefusals) {
  const std::pair<SerdesValue, std::string> cases[] = {
      {SerdesValue::uint32(5), "url must be a string"},
      {SerdesValue::unknown(), "url must be a string"},
      {SerdesValue::str("tcp://host:2101"),
       "expected an ntrip:// URL, e.g. ntrip://user:password@caster.example.com:2101/MOUNT"},
      {SerdesValue::str("ntrip://host:2101"), "ntrip:// URL needs a /MOUNTPOINT"},
      {SerdesValue::str("ntrip://user:pw@host:2101/"), "ntrip:// URL needs a /MOUNTPOINT"},
      {SerdesValue::str("host:2101//"), "ntrip:// URL needs a /MOUNTPOINT"},
      {SerdesValue::str("host:99999/M"), "'99999' is not a port number"},
  };
  for (const auto& [arg, error] : cases) {
    const auto r = arg.is(serdesbuf::Tag::Unknown) ? call("set_ntrip") : call("set_ntrip", {arg});
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error().kind(), Kind::WrongArguments);
    EXPECT_EQ(r.error().text(), error);
  }
  EXPECT_EQ(member_text("host"), "");
  EXPECT_EQ(backend->reloads, 0);
  // A line break would end up in the caster request: refused before anything is stored.
  auto r = call("set_ntrip", {SerdesValue::str("ntrip://host\r\nX: y:2101/M")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::WrongArguments);
  EXPECT_EQ(member_text("host"), "");
}

TEST_F(RpcCommands, SetNtripReloadFailureIsFailed) {
  backend->reload_result = std::unexpected(std::string("parameter GNSS_PARAMS/rate_hz: wrong"));
  auto r = call("set_ntrip", {SerdesValue::str("ntrip://h:1/M")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Failed);
  EXPECT_EQ(member_text("host"), "h");  // what was stored stays stored
}

TEST_F(RpcCommands, GetParametersHandsThePasswordToTheWebServer) {
  ASSERT_TRUE(call("set_ntrip", {SerdesValue::str("ntrip://u:pw@h:1/M")}));
  auto r = call("get_parameters");
  ASSERT_TRUE(r);
  serdesbuf::DesBuf d(*r);
  auto groups = kvr_interface::params::parse_param_vals(*d.pop_all_values_typed().into_list());
  ASSERT_TRUE(groups);
  EXPECT_EQ(kvr_interface::params::get_param<std::string>(*groups, "NTRIP_PARAMS", "password"), "pw");
  EXPECT_EQ(kvr_interface::params::get_param<std::uint32_t>(*groups, "NTRIP_PARAMS", "port"), 1u);
}

class SimCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ParameterStore store{std::filesystem::path{}};
    params::add_param_structs(store);
    sim = Simulator::start(store);
    rpc::register_sim(server, sim);
  }
  kvr_interface::rpc::CommandResult call(std::string_view name, const std::vector<SerdesValue>& values = {}) {
    const auto bytes = args_of(values);
    return server.call_callback(name, bytes);
  }
  json state(const kvr_interface::rpc::CommandResult& r) { return json::parse(payload_text(*r)); }

  std::shared_ptr<Simulator> sim;
  kvr_interface::rpc::RpcServer server;
};

TEST_F(SimCommands, EachCommandPatchesItsMember) {
  auto r = call("sim_get_state");
  ASSERT_TRUE(r);
  EXPECT_EQ(payload_text(*r), SimState::defaults().to_json().dump());
  r = call("sim_set_quality", {SerdesValue::str("float")});
  ASSERT_TRUE(r);
  EXPECT_EQ(state(r)["quality"], "float");
  EXPECT_EQ(state(r)["h_acc_m"], 0.35);
  r = call("sim_set_position", {SerdesValue::float64(1.5), SerdesValue::int32(-2), SerdesValue::float32(3.0f)});
  ASSERT_TRUE(r);
  EXPECT_EQ(state(r)["lat_deg"], 1.5);
  EXPECT_EQ(state(r)["lon_deg"], -2.0);
  EXPECT_EQ(state(r)["height_m"], 3.0);
  r = call("sim_set_connected", {SerdesValue::boolean(false)});
  ASSERT_TRUE(r);
  EXPECT_EQ(state(r)["connected"], false);
  r = call("sim_set_error", {SerdesValue::str("antenna")});
  EXPECT_EQ(state(r)["last_error"], "antenna");
  r = call("sim_set_error", {SerdesValue::str("")});
  EXPECT_TRUE(state(r)["last_error"].is_null());
  r = call("sim_set_state", {SerdesValue::str(R"({"sats_used":9})")});
  EXPECT_EQ(state(r)["sats_used"], 9);
  r = call("sim_reset");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(payload_text(*call("sim_get_state")), SimState::defaults().to_json().dump());
}

TEST_F(SimCommands, ArgumentErrorsChangeNothing) {
  const json before = state(call("sim_get_state"));
  const std::tuple<const char*, std::vector<SerdesValue>, std::string> cases[] = {
      {"sim_set_position",
       {SerdesValue::int64(1), SerdesValue::float64(2), SerdesValue::float64(3)},
       "lat_deg must be a number"},
      {"sim_set_position",
       {SerdesValue::float64(1), SerdesValue::uint64(2), SerdesValue::float64(3)},
       "lon_deg must be a number"},
      {"sim_set_position", {SerdesValue::float64(1), SerdesValue::float64(2)}, "height_m must be a number"},
      {"sim_set_position", {SerdesValue::boolean(true)}, "lat_deg must be a number"},
      {"sim_set_connected", {}, "connected must be a bool"},
      {"sim_set_connected", {SerdesValue::uint8(1)}, "connected must be a bool"},
      {"sim_set_quality", {SerdesValue::uint16(4)}, "quality must be a string"},
      {"sim_set_error", {}, "message must be a string"},
      {"sim_set_state", {SerdesValue::float64(1)}, "state must be a string"},
  };
  for (const auto& [name, args, error] : cases) {
    auto r = call(name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), Kind::WrongArguments) << name;
    EXPECT_EQ(r.error().text(), error);
  }
  auto r = call("sim_set_state", {SerdesValue::str("[]")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Failed);
  EXPECT_EQ(r.error().text(), "expected a JSON object");
  EXPECT_EQ(state(call("sim_get_state")), before);
}

TEST_F(SimCommands, NonFiniteNumbersReachTheSimulatorAsNull) {
  auto r = call("sim_set_position", {SerdesValue::float64(std::numeric_limits<double>::infinity()),
                                     SerdesValue::float64(0), SerdesValue::float64(0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid type: null, expected f64");
}

}  // namespace
}  // namespace fixrelay
