// The router and the services through a CommandInterface, as the programs reach them.
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/rpc.hpp"
#include "kvr_interface/websocket.hpp"
#include "sim_fixture.hpp"

using namespace simtest;
using nlohmann::json;
namespace params = kvr_interface::params;
namespace ws = kvr_interface::websocket;
namespace hs = kvr_interface::http_server;

namespace {

// Values are read back with the type that a reader would ask for. Decimals such as 0.137 have no
// exact binary form and are compared with a tolerance, while 45 and 15000 are exact and compared
// for equality.
TEST_F(SimTest, EveryServiceAnswersWithTheTypesItsReadersConvertStrictly) {
  start();
  auto drtu = params("drtu");
  EXPECT_NEAR(*params::get_param<float>(drtu, "CHIP_CALIB_PARAMS", "tilt_max_x"), 0.137f, 1e-6);
  EXPECT_NEAR(*params::get_param<float>(drtu, "CHIP_CALIB_PARAMS", "tilt_max_y"), -0.052f, 1e-6);
  EXPECT_EQ(*params::get_param<double>(drtu, "CHIP_CALIB_PARAMS", "scale_factor"), 15000.0);
  EXPECT_EQ(*params::get_param<std::uint32_t>(drtu, "CHIP_CALIB_PARAMS", "temp_sensor"), 1u);
  EXPECT_EQ(*params::get_param<std::uint64_t>(drtu, "CHIP_CALIB_PARAMS", "core_serial"), 1042u);
  EXPECT_EQ(*params::get_param<std::string>(drtu, "CHIP_CALIB_PARAMS", "chip_id"), "C7-2291-A");
  EXPECT_EQ(*params::get_param<float>(drtu, "PID_TEC1_PARAMS", "setpoint"), 45.0f);
  // This value needs more than 32 bits, so it also shows that the full width survives the way
  // through the service.
  EXPECT_EQ(*params::get_param<std::uint64_t>(drtu, "DRTU_PID_PARAMS", "target_angle1"), 31274997412295ull);
  // The comparison is on the typed value, so a gain of 16384 sent as another integer type would
  // fail too.
  EXPECT_EQ(drtu.find("DRTU_IO_PARAMS")->members.find("dac1_gain")->value, SerdesValue::uint16(16384));
  EXPECT_EQ(*params::get_param<bool>(drtu, "DRTU_LOG_PARAMS", "log_samples"), false);
  EXPECT_EQ(*params::get_param<std::uint32_t>(drtu, "DRTU_INFO_PARAMS", "fpga_version"), 4660u);
  EXPECT_EQ(drtu.find("DRTU_INFO_PARAMS")->flag, 1);
  EXPECT_EQ(drtu.find("CHIP_CALIB_PARAMS")->flag, 2);
  EXPECT_EQ(*params::get_param<std::string>(drtu, "BUILD_PARAMS", "build_version"), "2.3.0");

  auto tilt = params("tilt");
  EXPECT_EQ(*params::get_param<float>(tilt, "TILT_RANGE_PARAMS", "range_max_y"), 45.0f);
  EXPECT_EQ(*params::get_param<std::uint32_t>(tilt, "MOTOR_Y_PARAMS", "FRQ2"), 95000u);
  auto pwr = params("pwr");
  EXPECT_EQ(*params::get_param<std::string>(pwr, "POWER_BOARD_VERSION", "version"), "3.2.0");
  auto logger = params("logger");
  EXPECT_EQ(*params::get_param<bool>(logger, "DB_PARAMS", "read_only"), false);
  EXPECT_EQ(*params::get_param<std::string>(logger, "DB_PARAMS", "db_file"), "<temp>");
  EXPECT_EQ(*params::get_param<bool>(logger, "LOG_PARAMS", "log_highrate_data"), true);

  auto calib = ci("calib");
  auto tide = calib.run("calculate_tide_correction",
                        {SerdesValue::float64(52.2), SerdesValue::float64(0.12), SerdesValue::float64(-25.5),
                         SerdesValue::float64(1.7e9)},
                        4s);
  ASSERT_TRUE(tide);
  EXPECT_LT(std::abs(*(*tide->into_list())[0].into_f64()), 2e-6);
  // One argument instead of four must come back as a failed command, which shows that the service
  // answered and did not just let the call time out.
  auto bad = calib.run("calculate_tide_correction", {SerdesValue::float64(52.2)}, 4s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), kvr_interface::CommandError::Kind::CommandFailed);

  // These two answers must be the same for every service in the list. The unknown command goes
  // over the client that has just saved, so one client carries several calls.
  for (const char* s : {"logger", "drtu", "tilt", "pwr", "calib"}) {
    auto c = ci(s);
    EXPECT_TRUE(c.run("save_parameters", {}, 2s)) << s;
    auto unknown = c.run("no_such_command", {}, 2s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "Unknown command: no_such_command");
  }
  auto pwr_ci = ci("pwr");
  ASSERT_TRUE(pwr_ci.run("storage_status", {SerdesValue::uint8(3)}, 2s));
  // The command's effect is checked in the simulator state, not in its reply.
  EXPECT_EQ(state()["led_mode"], 3);
}

TEST_F(SimTest, UnknownPathsAreNotFound) {
  start();
  // The last path names a real device but lacks the channel part, so a known device name alone is
  // not enough.
  for (const char* path : {"/device/nothing/channel/", "/other", "/device/drtu/"}) {
    auto c = ws::connect_with_config("ws://" + addr + path, std::nullopt, 3, ws::Clock::now() + 2s);
    ASSERT_FALSE(c) << path;
    // A response is present only if the server answered the handshake. It must be asserted before
    // the status is read, and it tells a 404 apart from a refused connection.
    ASSERT_NE(c.error().response(), nullptr) << path;
    EXPECT_EQ(c.error().response()->status, 404u) << path;
  }
}

TEST_F(SimTest, ParameterChangesPersistInTheBoardRoot) {
  start();
  {
    auto drtu = ci("drtu");
    // The arguments are a group name followed by a nested list of member names and values.
    auto r = drtu.run("set_parameters",
                      {B("CHIP_CALIB_PARAMS"), nested({B("tilt_max_x"), SerdesValue::float32(0.25f)})}, 2s);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(drtu.run("save_parameters", {}, 2s));
    auto tilt = ci("tilt");
    // Unlike the drtu change, this one is not followed by save_parameters, yet it is expected
    // after the restart below. Setting a parameter must therefore be enough to keep it.
    ASSERT_TRUE(tilt.run("set_parameters", {B("MOTOR_X_PARAMS"), nested({B("FREQ"), SerdesValue::uint32(86000)})}, 2s));
  }
  const auto file = dir.path() / "var/lib/instrument-sim/drtu.json";
  auto saved = json::parse(instrument_sim::testkit::read_file(file));
  EXPECT_NEAR(saved["CHIP_CALIB_PARAMS"]["tilt_max_x"].get<double>(), 0.25, 1e-7);
  // A new instance on the same board root starts with the saved values.
  sim.reset();
  instrument_sim::SimOptions o;
  start(o);
  EXPECT_NEAR(*params::get_param<float>(params("drtu"), "CHIP_CALIB_PARAMS", "tilt_max_x"), 0.25f, 1e-6);
  EXPECT_EQ(*params::get_param<std::uint32_t>(params("tilt"), "MOTOR_X_PARAMS", "FREQ"), 86000u);
}

// ---- logger -----------------------------------------------------------------------------

std::string record(const std::string& format, json items, double ts) {
  // Both time stamps carry the same value in seconds. The format has to include its level and
  // source prefix already, since nothing is added to it here.
  json j;
  j["items"] = std::move(items);
  j["raw_timestamp"] = ts;
  j["source_id"] = "ui";
  j["string"] = format;
  j["timestamp"] = ts;
  return j.dump();
}

TEST_F(SimTest, PushedRecordsAreStoredAsStreamsOfTheOpenProject) {
  start();
  // The unit must be started before the push, or the records would go to the temporary database
  // and not to this file.
  EXPECT_EQ(ctl("unit", {"start", "logger@2024_05_01_grav-07_North.wdb"}), "active");
  const auto file = dir.path() / "mnt/sdcard/2024_05_01_grav-07_North.wdb";
  ASSERT_TRUE(std::filesystem::exists(file));

  auto c = ws::connect_with_config("ws://" + addr + "/debug/push/", std::nullopt, 3, ws::Clock::now() + 2s);
  ASSERT_TRUE(c) << c.error().text();
  const std::string start_fmt = "I:ui:Start station uuid: {}, name: {}, calibration: {}";
  // The third item is a text that happens to contain JSON. It has to come back as text and not as
  // a parsed object.
  auto rec = record(start_fmt, json::array({"9f1c", "A1", "{\"sf\":1}"}), 1700000000.25);
  // The first record goes as a binary frame and the second as a text frame, and both kinds must be
  // stored.
  ASSERT_TRUE(c->connection.send_binary(std::span(reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size()),
                                        ws::Clock::now() + 2s));
  auto rec2 = record("I:ui:Stop station uuid: {}", json::array({"9f1c"}), 1700000060.5);
  ASSERT_TRUE(c->connection.send_text(rec2, ws::Clock::now() + 2s));
  // This is not a JSON record, so it must raise the dropped count checked below.
  ASSERT_TRUE(c->connection.send_text("a bare text record", ws::Clock::now() + 2s));

  // The wait is for the last valid record. The one sent before it on the same connection is then
  // expected to be in the file as well.
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] { return file_rows(file, "I:ui:Stop station uuid: {}").size() == 1; }, 5s));
  auto rows = file_rows(file, start_fmt);
  ASSERT_EQ(rows.size(), 1u);
  // Seconds are stored as whole microseconds, so 1700000000.25 becomes 1700000000250000. The
  // fractions .25 and .5 are exact in binary, so no rounding blurs the comparison.
  EXPECT_EQ(rows[0].first, 1700000000250000);
  EXPECT_EQ(json::parse(rows[0].second), json::array({"9f1c", "A1", "{\"sf\":1}"}));
  EXPECT_EQ(file_rows(file, "I:ui:Stop station uuid: {}")[0].first, 1700000060500000);
  EXPECT_GE(state()["logger"]["dropped_records"].get<int>(), 1);

  // The value query hands the texts back from the first row on.
  auto q = ci("logger");
  // The id is looked up by format because the simulator writes streams of its own, so the number
  // is not known beforehand.
  auto ids = streams(q);
  ASSERT_TRUE(ids.contains(start_fmt));
  // Column 1 is requested before column 0, which is why the name A1 comes first below and the uuid
  // 9f1c second.
  auto r = q.run("query",
                 {nested({SerdesValue::uint32(ids[start_fmt]), SerdesValue::uint64(1), SerdesValue::uint64(~0ull),
                          SerdesValue::list({SerdesValue::uint16(1), SerdesValue::uint16(0)})})},
                 5s);
  ASSERT_TRUE(r);
  // The reply is one block per requested stream followed by the reply time. A block holds the id,
  // the time stamps and the columns, so the columns are at index 2.
  auto blocks = *r->into_list();
  auto block = *blocks[0].into_list();
  auto cols = *block[2].into_list();
  EXPECT_EQ(*(*cols[0].into_list())[0].into_string(), "A1");
  EXPECT_EQ(*(*cols[1].into_list())[0].into_string(), "9f1c");
  EXPECT_GE(*blocks.back().into_u64(), 1700000060500000u);
}

TEST_F(SimTest, TheServiceManagerSwitchesTheLoggerBetweenDatabases) {
  start();
  const auto card = dir.path() / "mnt/sdcard";
  ctl("unit", {"start", "logger@a.wdb"});
  // The source is put in after the level letter, so this row is found under I:ui:Project Settings
  // below.
  ctl("emit", {"ui", "I:Project Settings: {}", "[\"A\"]"});
  EXPECT_EQ(ctl("unit", {"restart", "logger@b.wdb"}), "active");
  ctl("emit", {"ui", "I:Project Settings: {}", "[\"B\"]"});
  EXPECT_EQ(ctl("unit", {"is-active", "logger@b.wdb"}), "active");
  EXPECT_EQ(ctl("unit", {"is-active", "logger@a.wdb"}), "inactive");
  // The file is read without polling, so switching away from a database must have committed its
  // rows before the unit command returns.
  auto a = file_rows(card / "a.wdb", "I:ui:Project Settings: {}");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].second, "[\"A\"]");

  // Stopped: the channel is refused and records are dropped.
  EXPECT_EQ(ctl("unit", {"stop", "logger@*"}), "inactive");
  // Stopping while writing is on commits as well, which again allows a direct read.
  auto b = file_rows(card / "b.wdb", "I:ui:Project Settings: {}");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].second, "[\"B\"]");
  auto logger = ci("logger");
  auto refused = logger.run("get_messages", {}, 1s);
  ASSERT_FALSE(refused);
  // With no logger running the client sees its deadline pass, not an error reply.
  EXPECT_TRUE(refused.error().is_timeout());
  EXPECT_TRUE(state()["logger"]["instance"].is_null());

  // Paused rows become durable only through a write; rows taken before the pause are
  // written by it.
  ctl("unit", {"start", "logger@c.wdb"});
  // A new client is needed for the new instance, as the previous one was made while the logger was
  // stopped.
  auto l2 = ci("logger");
  ctl("emit", {"ui", "I:Before pause: {}", "[0]"});
  ASSERT_TRUE(l2.run("stop_write", {}, 2s));
  EXPECT_EQ(file_rows(card / "c.wdb", "I:ui:Before pause: {}").size(), 1u);
  auto w = l2.run("is_writing", {}, 2s);
  ASSERT_TRUE(w);
  EXPECT_EQ(*(*w->into_list())[0].into_bool(), false);
  ctl("emit", {"ui", "I:Kept: {}", "[1]"});
  // An explicit write makes the pending row durable but does not end the pause, as the second
  // is_writing check shows.
  ASSERT_TRUE(l2.run("write_db", {}, 5s));
  ctl("emit", {"ui", "I:Lost: {}", "[2]"});
  // Starting the running instance again changes nothing: still paused, the pending
  // row still there, the connection still open.
  EXPECT_EQ(ctl("unit", {"start", "logger@c.wdb"}), "active");
  w = l2.run("is_writing", {}, 2s);
  ASSERT_TRUE(w);
  EXPECT_EQ(*(*w->into_list())[0].into_bool(), false);
  // The row can be listed through the running logger although it is not in the file yet.
  EXPECT_EQ(streams(l2).count("I:ui:Lost: {}"), 1u);
  // An absence cannot be polled for, so the sleep is fixed. It has to be longer than the commit
  // interval, or the check after it would prove nothing.
  std::this_thread::sleep_for(1500ms);  // no periodic commit while paused
  EXPECT_TRUE(file_rows(card / "c.wdb", "I:ui:Lost: {}").empty());
  // Stopping during a pause discards pending rows, in contrast to the stop of b.wdb above. Only
  // the row saved by write_db remains.
  ctl("unit", {"stop", "logger@*"});
  EXPECT_EQ(file_rows(card / "c.wdb", "I:ui:Kept: {}").size(), 1u);
  EXPECT_TRUE(file_rows(card / "c.wdb", "I:ui:Lost: {}").empty());

  // A name that is not a file of the card directory is refused.
  auto sim_ci = ci("sim");
  auto bad = sim_ci.run("unit", {B("start"), B("logger@../../etc/x")}, 2s);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("Invalid database name"), std::string::npos);
}

// As the board's service manager keeps the logger unit while the services restart, a
// restart on the same board root runs the instance that ran before: the project's rows go
// on into its database. A database named at start wins.
TEST_F(SimTest, ARestartRunsTheLoggerUnitThatRanBefore) {
  start();
  const auto card = dir.path() / "mnt/sdcard";
  // Builds the next instance by hand on the same root. The old one is destroyed first, so two
  // simulators never work on the root at once. Port 0 lets the system choose a port, so addr must
  // be set again or the helpers would call the old address.
  const auto restart = [&](std::optional<std::string> db) {
    sim.reset();
    instrument_sim::SimOptions o;
    o.root = dir.path();
    o.listen_port = 0;
    o.no_gps = true;
    o.logger_db = std::move(db);
    sim = std::make_unique<instrument_sim::Simulator>(o);
    auto s = sim->start();
    ASSERT_TRUE(s) << s.error();
    addr = sim->address();
  };
  EXPECT_EQ(state()["logger"]["instance"], "<temp>");
  ctl("unit", {"start", "logger@a.wdb"});
  ctl("emit", {"ui", "I:Before: {}", "[1]"});
  // The row is not committed explicitly before this restart, so destroying the simulator has to
  // keep it.
  restart(std::nullopt);
  EXPECT_EQ(state()["logger"]["instance"], "a.wdb");
  ctl("emit", {"ui", "I:After: {}", "[2]"});
  ctl("unit", {"restart", "logger@a.wdb"});  // commits
  // One row of each shows that the restart continued the existing file, neither emptying it nor
  // storing a row twice.
  EXPECT_EQ(file_rows(card / "a.wdb", "I:ui:Before: {}").size(), 1u);
  EXPECT_EQ(file_rows(card / "a.wdb", "I:ui:After: {}").size(), 1u);

  // A stopped unit stays stopped.
  ctl("unit", {"stop", "logger@*"});
  restart(std::nullopt);
  EXPECT_TRUE(state()["logger"]["instance"].is_null());

  restart(std::string("b.wdb"));
  EXPECT_EQ(state()["logger"]["instance"], "b.wdb");
  restart(std::nullopt);
  // A database named at start is also remembered, so a later start without a name goes on with it.
  EXPECT_EQ(state()["logger"]["instance"], "b.wdb");
}

TEST_F(SimTest, ReadOnlyAndRename) {
  start();
  const auto card = dir.path() / "mnt/sdcard";
  // A file that is not a database does not keep the unit from starting. The logger comes up read
  // only and refuses the commands that would write.
  std::ofstream(card / "junk.wdb") << "not a database";
  ctl("unit", {"start", "logger@junk.wdb"});
  EXPECT_EQ(*params::get_param<bool>(params("logger"), "DB_PARAMS", "read_only"), true);
  auto l = ci("logger");
  for (const char* cmd : {"start_write", "write_db"}) {
    auto r = l.run(cmd, {}, 2s);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error().text(), "The database is read only");
  }
  // Temporary database: no rename.
  ctl("unit", {"start", "logger@<temp>"});
  auto l2 = ci("logger");
  auto t = l2.run("rename_db", {B("/mnt/sdcard/x.wdb")}, 5s);
  ASSERT_FALSE(t);

  ctl("unit", {"start", "logger@old.wdb"});
  auto l3 = ci("logger");
  ctl("emit", {"ui", "I:Before: {}", "[1]"});
  std::ofstream(card / "taken.wdb") << "x";
  // The command takes the path as the board sees it, /mnt/sdcard, while the file itself lies under
  // the temporary root. The error text repeats the board path.
  auto taken = l3.run("rename_db", {B("/mnt/sdcard/taken.wdb")}, 5s);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "A file already exists at /mnt/sdcard/taken.wdb");
  // These cover another folder, a way out through dot-dot and a subfolder. Only files directly in
  // the card directory are accepted as targets.
  for (const char* outside : {"/etc/new.wdb", "/mnt/sdcard/../new.wdb", "/mnt/sdcard/sub/new.wdb"}) {
    auto r = l3.run("rename_db", {B(outside)}, 5s);
    ASSERT_FALSE(r) << outside;
    EXPECT_EQ(r.error().text(), std::string("Not a file of the card directory: ") + outside);
  }
  // The database is renamed while it is open, and the same client goes on afterwards. Both rows
  // must end up under the new name, so the logger keeps writing to the moved file.
  ASSERT_TRUE(l3.run("rename_db", {B("/mnt/sdcard/new.wdb")}, 5s));
  EXPECT_FALSE(std::filesystem::exists(card / "old.wdb"));
  ctl("emit", {"ui", "I:After: {}", "[2]"});
  ASSERT_TRUE(l3.run("write_db", {}, 5s));
  EXPECT_EQ(file_rows(card / "new.wdb", "I:ui:Before: {}").size(), 1u);
  EXPECT_EQ(file_rows(card / "new.wdb", "I:ui:After: {}").size(), 1u);
}

TEST_F(SimTest, QueryRepliesCarryTheReplyTimeAndRefuseMalformedArguments) {
  start();
  auto l = ci("logger");
  // run_command hands back the undecoded reply, which lets the test look at the bytes themselves.
  auto empty = l.run_command("query_float", {}, 2s);
  ASSERT_TRUE(empty);
  // No stream: just the reply time.
  ASSERT_EQ(empty->size(), 9u);
  // The nine bytes are one tag, 0x05 for a 64-bit unsigned number, and eight bytes of value.
  EXPECT_EQ((*empty)[0], 0x05);
  std::uint64_t t = 0;
  // The value starts at an odd offset, so it is copied out instead of being read through a cast
  // pointer.
  std::memcpy(&t, empty->data() + 1, 8);
  // Both sides are in microseconds, so 5e6 allows five seconds between the reply and this line.
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(now_us()), 5e6);
  // A bare number is valid wire data but not a nested stream request, so it is refused for its
  // shape.
  auto bad = l.run("query", {SerdesValue::uint32(5)}, 2s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Malformed query");
}

// ---- GNSS service joined by redirect -----------------------------------------------------

// A stand-in for the GNSS service: one command and a pull stream of status records.
struct FakeGnss {
  // Port 0 lets the system choose, and the test reads the chosen port back. The command and the
  // pull stream are set up before the server starts, so no client can meet a half-built service.
  FakeGnss() : http("127.0.0.1", 0) {
    rpc.add_command("get_gnss_time", [](serdesbuf::DesBuf&) -> kvr_interface::rpc::CommandResult {
      serdesbuf::SerBuf b;
      b.push_value_typed(SerdesValue::uint64(42));
      return std::move(b).take();
    });
    kvr_interface::rpc::LogPull pull;
    pull.subscribe = [this] { return bus.listener(); };
    // The receiver is ignored, and the records are made in this loop instead. The loop ends when
    // the client is gone or when running turns false.
    pull.serve = [this](hs::ServerWebSocket sock, kvr_interface::log::LogReceiver) {
      int n = 0;
      while (running) {
        // The stamps are whole seconds, one apart, which the remainder check on the stored row
        // relies on.
        json j{{"items", json::array({1.5, 0.9, 1.2})},
               {"raw_timestamp", 1700000000.0 + n},
               {"source_id", "gps"},
               {"string", "S:gps:GNSS dop: pdop: {} hdop: {} vdop: {}"},
               {"timestamp", 1700000000.0 + n}};
        if (!sock.send_text(j.dump())) return;
        ++n;
        std::this_thread::sleep_for(100ms);
      }
    };
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(http.start(kvr_interface::rpc::service_route(rpc, pull)));
  }
  ~FakeGnss() {
    // The flag must fall before the server is stopped so that a serving loop can end. The loop
    // notices it after at most one 100 ms pause.
    running = false;
    http.stop();
  }
  // The flag is written by the destroying thread and read by the serving one, hence the atomic.
  std::atomic<bool> running{true};
  kvr_interface::log::AsyncLogger bus;
  kvr_interface::rpc::RpcServer rpc;
  // Declared last, the server is destroyed first, before the RPC server and the bus that its route
  // uses.
  hs::HttpServer http;
};

TEST_F(SimTest, GpsIsReachedThroughTheRouterAndItsRecordsAreStored) {
  FakeGnss gnss;
  instrument_sim::SimOptions o;
  o.gps = "127.0.0.1:" + std::to_string(gnss.http.port());
  o.no_gps = false;
  start(o);
  ctl("unit", {"start", "logger@gps.wdb"});
  auto gps = ci("gps");
  auto r = gps.run("get_gnss_time", {}, 3s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*(*r->into_list())[0].into_u64(), 42u);

  const auto file = dir.path() / "mnt/sdcard/gps.wdb";
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] { return file_rows(file, "S:gps:GNSS dop: pdop: {} hdop: {} vdop: {}").size() >= 3; }, 10s));
  auto rows = file_rows(file, "S:gps:GNSS dop: pdop: {} hdop: {} vdop: {}");
  EXPECT_EQ(json::parse(rows[0].second), json::array({1.5, 0.9, 1.2}));
  EXPECT_EQ(rows[0].first % 1000000, 0);

  // "down" refuses the redirect.
  ctl("fault", {R"({"service": "gps", "mode": "down"})"});
  // The fault acts on the redirect, so a new client is used that has to go through it.
  auto g2 = ci("gps");
  EXPECT_FALSE(g2.run("get_gnss_time", {}, 1s));
}

}  // namespace

namespace {

TEST_F(SimTest, LegacyCalibrationKeepsTheOldGroupsInTheTiltService) {
  instrument_sim::SimOptions o;
  o.legacy_calib = true;
  o.speed = 20;  // levelling in half a second
  start(o);
  auto drtu = params("drtu");
  // The group is absent from drtu and read from tilt instead, so a reader has to look in both
  // places.
  EXPECT_FALSE(drtu.contains("CHIP_CALIB_PARAMS"));
  auto tilt = params("tilt");
  // The legacy factor includes 9.81, giving 147150 where the current layout has 15000.
  EXPECT_EQ(*params::get_param<double>(tilt, "CHIP_CALIB_PARAMS", "scale_factor"), 9.81 * 15000.0);
  EXPECT_NEAR(*params::get_param<float>(tilt, "TILT_CALIB_PARAMS", "tilt_max_x"), 0.137f, 1e-6);
  // Levelling aims at the tilt service's level point then.
  auto t = ci("tilt");
  ASSERT_TRUE(
      t.run("set_parameters", {B("TILT_CALIB_PARAMS"), nested({B("tilt_max_x"), SerdesValue::float32(0.5f)})}, 2s));
  ASSERT_TRUE(t.run("start_level", {}, 2s));
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] {
        auto p = t.run("poll_level", {}, 2s);
        // A reply of two values marks the end of levelling. A failed poll counts as not finished
        // yet and is tried again.
        return p && p->into_list()->size() == 2;
      },
      20s));
  const auto s = state();
  // Frame and gimbal angle add up to the tilt that is left, and the sum must match the 0.5 set
  // above, not the default 0.137.
  EXPECT_NEAR(s["tilt"]["frame_x_deg"].get<double>() + s["tilt"]["gimbal_x_deg"].get<double>(), 0.5, 0.002);
}

TEST_F(SimTest, ResetRestoresTheDefaultStateAndClearsFaultsAndCalls) {
  start();
  ctl("set_state", {R"({"power": {"usb": "none"}, "tilt": {"level": "fail"}})"});
  ctl("fault", {R"({"service": "drtu", "mode": "error"})"});
  auto d = ci("drtu");
  EXPECT_FALSE(d.run("get_parameters", {}, 2s));
  ctl("reset");
  EXPECT_EQ(state()["power"]["usb"], "pd_9v_3a");
  EXPECT_EQ(state()["tilt"]["level"], "normal");
  // The client that got the injected error is used again, so the reset must clear the fault
  // without a new connection.
  EXPECT_TRUE(d.run("get_parameters", {}, 2s));
  // Only the get_parameters call just made is counted. The failed one came before the reset, and
  // the state reads in between add nothing.
  EXPECT_EQ(json::parse(ctl("get_calls")).size(), 1u);
}

TEST_F(SimTest, AStateMemberOfTheWrongKindIsRefusedAndTheModelRunsOn) {
  start();
  auto c = ci("sim");
  for (const char* bad : {R"({"noise": 1})", R"({"pressure": 2})", R"({"emit": {"drtu": "yes"}})"}) {
    auto r = c.run("set_state", {B(bad)}, 5s);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    EXPECT_EQ(r.error().text().rfind("State member of the wrong kind: ", 0), 0u) << r.error().text();
  }
  EXPECT_EQ(state()["noise"], true);
  // The clock still runs: new rows keep arriving.
  const auto rows = state()["logger"]["rows"].get<std::uint64_t>();
  EXPECT_TRUE(
      instrument_sim::testkit::eventually([&] { return state()["logger"]["rows"].get<std::uint64_t>() > rows; }, 5s));
}

}  // namespace
