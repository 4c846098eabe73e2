// Every fault switch has the effect it claims, seen from a client.
#include <future>
#include <thread>

#include "sim_fixture.hpp"

using namespace simtest;
using nlohmann::json;
using Kind = kvr_interface::CommandError::Kind;

namespace {

using Clock = std::chrono::steady_clock;

// Calls parse_fault directly, with no simulator running. Each case has one flaw that the parser
// must name. A delay without seconds is refused, while a hang without them is accepted with a
// default.
TEST(FaultParse, RefusesWhatItCannotApply) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"service": "drtu", "mode": "explode"})", "Unknown fault mode: explode"},
      {R"({"service": "drtu", "mode": "error", "status": 7})", "Fault status must be 1, 2 or 3"},
      {R"({"service": "drtu", "mode": "delay"})", "A delay needs seconds"},
      {R"({"service": "drtu", "mode": "raw", "payload_hex": "zz"})", "payload_hex is not hexadecimal"},
      {R"({"service": "drtu", "mode": "error", "count": -1})", "Fault count must be a positive number"},
      {R"({"service": "drtu", "mode": "error", "count": 0})", "Fault count must be a positive number"},
      {R"({"service": "drtu", "mode": "delay", "seconds": -2})", "Fault seconds must be a number of seconds"},
      {R"([1])", "A fault is a JSON object"},
      {R"({"mode": "error"})", "A fault names its service"},  // would have hit every service
      {R"({"service": "drtu"})", "A fault needs a mode"},
      {R"({"service": "drtu", "mode": ""})", "Unknown fault mode: "},
  };
  // SCOPED_TRACE adds the JSON text to any failure in this pass, since the line number alone would
  // not tell the cases apart.
  for (const auto& [bad, why] : cases) {
    SCOPED_TRACE(bad);
    auto f = instrument_sim::parse_fault(json::parse(bad));
    ASSERT_FALSE(f);
    // rfind with position 0 can match only at the start, so this is a prefix test: the message may
    // go on after the expected text. The empty mode, for example, is matched by "Unknown fault
    // mode: " alone.
    EXPECT_EQ(f.error().rfind(why, 0), 0u) << f.error();
  }
  // The defaults of a fault that gives only a service and a mode: a hang lasts 3600 seconds, and
  // the command "*" stands for every command of the service. Tests below that leave these fields
  // out rely on both.
  auto f = instrument_sim::parse_fault(json::parse(R"({"service": "drtu", "mode": "hang"})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seconds, 3600);
  EXPECT_EQ(f->command, "*");
}

// Starts a simulator with default options before each test body. Tests that expect a fault to be
// accepted set it through fault(); those that expect a refusal call the "sim" service themselves,
// to see the error.
class Faults : public SimTest {
 protected:
  void SetUp() override { start(); }
  void fault(const std::string& j) { ctl("fault", {j}); }
};

TEST_F(Faults, ErrorRepliesWithTheChosenStatusAndText) {
  fault(R"({"service": "drtu", "command": "get_parameters", "mode": "error", "status": 1, "text": "Bad"})");
  auto d = ci("drtu");
  auto r = d.run("get_parameters", {}, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::CommandFailed);
  EXPECT_EQ(r.error().text(), "Bad");
  // Other commands and services are untouched.
  EXPECT_TRUE(d.run("save_parameters", {}, 2s));
  // The same command name on another service still answers, so a fault must match on both service
  // and command.
  auto t = ci("tilt");
  EXPECT_TRUE(t.run("get_parameters", {}, 2s));
  // Calls are listed oldest first, and a call answered by a fault is recorded too: entry 0 is the
  // failed get_parameters with status 1, entry 1 the save_parameters with status 0. The size check
  // must stop the test before a missing entry is indexed.
  auto calls = json::parse(ctl("get_calls", {"drtu"}));
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0]["command"], "get_parameters");
  EXPECT_EQ(calls[0]["status"], 1);
  EXPECT_EQ(calls[1]["status"], 0);
  ctl("clear_calls");
  EXPECT_EQ(json::parse(ctl("get_calls")).size(), 0u);
}

// A fault that could match nothing is refused, not kept.
TEST_F(Faults, UnknownServiceOrCommandIsRefused) {
  // A plain client of the control service rather than fault(), because the kind and the text of
  // the refusal are what is checked.
  auto c = ci("sim");
  // Which services are valid depends on the mode: "gps" is refused here with "error" but accepted
  // below with "down", and "logger" is refused with "drop" but takes "hold_commit" in a later
  // test.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"service": "drtuu", "mode": "error"})", "Unknown fault service: "},
      {R"({"service": "gps", "mode": "error"})", "Unknown fault service: "},
      {R"({"service": "push", "mode": "error"})", "Unknown fault service: "},
      {R"({"service": "logger", "mode": "drop"})", "Unknown fault service: "},       // the log intake's only
      {R"({"service": "drtu", "mode": "hold_commit"})", "Unknown fault service: "},  // the logger's only
      {R"({"service": "drtu", "command": "get_paramters", "mode": "error"})",
       "Unknown fault command: get_paramters (the drtu service has no such command)"},
      {R"({"service": "drtu", "command": "write_db", "mode": "hang"})",  // a command of another service
       "Unknown fault command: write_db (the drtu service has no such command)"},
      {R"({"service": "logger", "command": "", "mode": "empty"})", "Unknown fault command:  (the logger service"},
      {R"({"service": "*", "command": "get_paramters", "mode": "error"})",
       "Unknown fault command: get_paramters (no service has such a command)"},
  };
  for (const auto& [j, why] : refused) {
    SCOPED_TRACE(j);
    auto r = c.run("fault", {B(j)}, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::CommandFailed);
    EXPECT_EQ(r.error().text().rfind(why, 0), 0u) << r.error().text();
  }
  // Nothing refused was kept: these still answer.
  EXPECT_TRUE(ci("drtu").run("get_parameters", {}, 2s));
  EXPECT_TRUE(ci("logger").run("write_db", {}, 2s));
  // The accepted counterparts. For "push" the command field holds a record's format text instead
  // of a command name, and with service "*" it is enough that some service has the command.
  for (const char* j :
       {R"({"service": "gps", "mode": "down", "count": 1})", R"({"service": "push", "mode": "disconnect"})",
        R"({"service": "push", "command": "I:ui:Project Settings: {}", "mode": "drop", "count": 1})",
        R"({"service": "push", "command": "I:ui:Project Settings: {}", "mode": "hang", "count": 1})",
        R"({"service": "logger", "command": "write_db", "mode": "error", "count": 1})",
        R"({"service": "drtu", "command": "*", "mode": "error", "count": 1})",
        R"({"service": "*", "command": "write_db", "mode": "error", "count": 1})"}) {
    SCOPED_TRACE(j);
    EXPECT_TRUE(c.run("fault", {B(j)}, 5s));
  }
  // The accepted drtu fault on "*" still has its one call left. Without this clear, the
  // get_parameters below would use it up and fail.
  ctl("clear_faults");
  EXPECT_TRUE(ci("drtu").run("get_parameters", {}, 2s));
}

TEST_F(Faults, CountLimitsAFaultToTheNextCalls) {
  // With a count of 2 the first two calls fail and the third gets the normal answer, with no
  // clear_faults in between. Service "*" lets the fault reach tilt without naming it.
  fault(R"({"service": "*", "command": "poll_level", "mode": "error", "count": 2})");
  auto t = ci("tilt");
  EXPECT_FALSE(t.run("poll_level", {}, 2s));
  EXPECT_FALSE(t.run("poll_level", {}, 2s));
  EXPECT_TRUE(t.run("poll_level", {}, 2s));
}

TEST_F(Faults, EmptyAndRawPayloads) {
  // Two faults on one command, each good for one call, are used in the order they were set: the
  // first call gets the empty reply, the second the raw one, the third the logger's own answer.
  // Swapping these two lines would break the checks below.
  fault(R"({"service": "logger", "command": "is_writing", "mode": "empty", "count": 1})");
  fault(R"({"service": "logger", "command": "is_writing", "mode": "raw", "payload_hex": "0a 07", "count": 1})");
  auto l = ci("logger");
  auto e = l.run("is_writing", {}, 2s);
  ASSERT_TRUE(e);
  // An empty reply is still a success for the caller: it yields a list without elements, not an
  // error.
  EXPECT_TRUE(e->into_list()->empty());
  auto r = l.run("is_writing", {}, 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r->into_list())[0], SerdesValue::uint8(7));
  auto normal = l.run("is_writing", {}, 2s);
  ASSERT_TRUE(normal);
  EXPECT_EQ((*normal->into_list())[0], SerdesValue::boolean(true));
}

TEST_F(Faults, DelayAnswersLate) {
  // No command and no count, so the delay applies to both calls below.
  fault(R"({"service": "pwr", "mode": "delay", "seconds": 0.6})");
  auto p = ci("pwr");
  auto t0 = Clock::now();
  EXPECT_TRUE(p.run("get_parameters", {}, 3s));
  // The lower bound is 100 ms under the 0.6 s delay, to leave some slack. The steady clock keeps
  // changes of the system time out of the measurement.
  EXPECT_GE(Clock::now() - t0, 500ms);
  // Later than the caller waits: a time-out.
  auto late = p.run("get_parameters", {}, 200ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_timeout());
}

TEST_F(Faults, HangTimesTheCallerOutUntilCleared) {
  // Without seconds the hang lasts 3600 s, far longer than this test waits, so only clear_faults
  // can let the command through again.
  fault(R"({"service": "drtu", "command": "set_parameters", "mode": "hang"})");
  auto d = ci("drtu");
  auto r = d.run_command_retries(
      "set_parameters", {B("DRTU_LOG_PARAMS"), nested({B("log_samples"), SerdesValue::boolean(true)})}, 1s, 300ms, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout());
  ctl("clear_faults");
  // Released: the held call finishes, and a new call on the same command goes through.
  auto d2 = ci("drtu");
  auto ok =
      d2.run("set_parameters", {B("DRTU_LOG_PARAMS"), nested({B("log_samples"), SerdesValue::boolean(false)})}, 5s);
  // The streamed text is evaluated only when the check fails, so error() is not touched on a
  // successful result.
  EXPECT_TRUE(ok) << ok.error().display();
}

// Cleared for one service, only that service's faults go and only its held calls are let go:
// a hang of another service holds on.
TEST_F(Faults, ClearingOneServiceLeavesTheOthersFaultsAndHolds) {
  fault(R"({"service": "drtu", "command": "get_parameters", "mode": "hang"})");
  fault(R"({"service": "tilt", "mode": "down"})");
  // The call blocks until it is released, so it runs on a thread of its own. Its 30 s limit must
  // outlast the waits below, or it would time out while it should still be held. If an assertion
  // ends the test early, the future's destructor waits for the call to return.
  auto held = std::async(std::launch::async, [&] { return ci("drtu").run("get_parameters", {}, 30s); });
  // Wait until the call is really held. If drtu were cleared before the call arrived, it would
  // find no fault and prove nothing about the release.
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] { return json::parse(ctl("get_state"))["held"] == json::array({"drtu/get_parameters"}); }, 10s));
  ctl("clear_faults", {"tilt"});
  EXPECT_TRUE(ci("tilt").run("poll_level", {}, 5s));
  // Checked after tilt has answered, so the clear for tilt has taken effect by now and the drtu
  // call is still held.
  EXPECT_EQ(json::parse(ctl("get_state"))["held"], json::array({"drtu/get_parameters"}));
  ctl("clear_faults", {"drtu"});
  // A call that was not released would come back as a time-out after its 30 s, so this fails
  // rather than blocks for good.
  EXPECT_TRUE(held.get());
  EXPECT_EQ(json::parse(ctl("get_state"))["held"], json::array());
}

TEST_F(Faults, DownRefusesAndClosesTheServiceUntilCleared) {
  auto t = ci("tilt");
  // Opens the connection first, so that the fault has to close an existing connection as well as
  // refuse new ones.
  ASSERT_TRUE(t.run("poll_level", {}, 2s));  // connected
  fault(R"({"service": "tilt", "mode": "down"})");
  auto r = t.run("poll_level", {}, 1500ms);
  ASSERT_FALSE(r);
  // The caller sees a service that is down as a time-out, not as a failed command.
  EXPECT_TRUE(r.error().is_timeout());
  // The others still answer, the control channel too.
  auto d = ci("drtu");
  EXPECT_TRUE(d.run("get_parameters", {}, 2s));
  ctl("clear_faults");
  // The same client as before the fault: it must get a new connection by itself, hence the longer
  // limit.
  EXPECT_TRUE(t.run("poll_level", {}, 5s));
}

TEST_F(Faults, RouterRefusingEveryServiceLeavesControlWorking) {
  fault(R"({"service": "*", "mode": "down"})");
  for (const char* s : {"logger", "drtu", "tilt", "pwr", "calib"}) {
    auto c = ci(s);
    EXPECT_FALSE(c.run("save_parameters", {}, 500ms)) << s;
  }
  // The wildcard must not cover the control service, or clear_faults could no longer get through
  // to end the fault.
  EXPECT_NO_THROW(state());
  ctl("clear_faults");
  auto c = ci("calib");
  EXPECT_TRUE(c.run("save_parameters", {}, 3s));
}

TEST_F(Faults, DisconnectDropsOpenConnectionsOnce) {
  auto p = ci("pwr");
  ASSERT_TRUE(p.run("get_parameters", {}, 2s));
  // Nothing clears this fault, yet the next call succeeds: a disconnect acts once on the open
  // connections and does not refuse later ones, unlike "down".
  fault(R"({"service": "pwr", "mode": "disconnect"})");
  // The client notices the closed connection, reconnects and succeeds.
  auto r = p.run("get_parameters", {}, 3s);
  EXPECT_TRUE(r) << r.error().display();
}

TEST_F(Faults, PushDownRefusesTheLogIntake) {
  fault(R"({"service": "push", "mode": "down"})");
  namespace ws = kvr_interface::websocket;
  auto c = ws::connect_with_config("ws://" + addr + "/debug/push/", std::nullopt, 3, ws::Clock::now() + 2s);
  ASSERT_FALSE(c);
  // The log intake is a WebSocket endpoint, so the refusal arrives as an HTTP response to the
  // handshake. The pointer is checked before the status is read through it.
  ASSERT_NE(c.error().response(), nullptr);
  EXPECT_EQ(c.error().response()->status, 503u);
}

// The log intake leaves out the pushed records of one stored format text, as many as the
// fault's count, and stores the rest.
TEST_F(Faults, PushDropLeavesOutTheChosenRecords) {
  fault(R"({"service": "push", "command": "I:ui:Project Settings: {}", "mode": "drop", "count": 1})");
  const auto dropped = [&] { return json::parse(ctl("get_state"))["logger"]["dropped_records"].get<int>(); };
  // The counter is compared with its value before the sends, so the test does not depend on it
  // starting at zero.
  const int dropped_before = dropped();
  namespace ws = kvr_interface::websocket;
  auto c = ws::connect_with_config("ws://" + addr + "/debug/push/", std::nullopt, 3, ws::Clock::now() + 2s);
  ASSERT_TRUE(c);
  auto send = [&](const std::string& format, const std::string& item) {
    const std::string record = json{
        {"items", json::array({item})},
        {"raw_timestamp", 1.7e9},
        {"source_id", "ui"},
        {"string", format},
        {"timestamp", 1.7e9}}.dump();
    // The span only points into record, which must stay alive until send_binary returns.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
    // A failed ASSERT in a lambda leaves only the lambda, not the test.
    ASSERT_TRUE(c->connection.send_binary(bytes, ws::Clock::now() + 2s));
  };
  send("I:ui:Project Settings: {}", "first");
  // Sent second on the same connection: once this record shows up, the one before it has been
  // dealt with, so its absence below means that it was dropped and not merely late.
  send("I:ui:Other {}", "kept");
  auto l = ci("logger");
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return streams(l).contains("I:ui:Other {}"); }, 3s));
  EXPECT_FALSE(streams(l).contains("I:ui:Project Settings: {}"));
  EXPECT_EQ(dropped(), dropped_before + 1);
  // The count is used up: the next one is stored.
  send("I:ui:Project Settings: {}", "second");
  EXPECT_TRUE(
      instrument_sim::testkit::eventually([&] { return streams(l).contains("I:ui:Project Settings: {}"); }, 3s));
}

// A held commit keeps every row uncommitted: the writes that would commit fail, and a stop
// of the instance loses the rows, as a power cut before the commit would; cleared, the
// logger commits again.
TEST_F(Faults, AHeldCommitLeavesTheRowsUncommittedUntilCleared) {
  const auto card = dir.path() / "mnt/sdcard";
  // Gives the logger a known file, which can be read from the card directory behind its back.
  ctl("unit", {"start", "logger@held.wdb"});
  auto l = ci("logger");
  // The source goes in after the level letter: "I:Before: {}" from "ui" is stored as "I:ui:Before:
  // {}". This row is committed before the hold and must survive the stop.
  ctl("emit", {"ui", "I:Before: {}", "[0]"});
  ASSERT_TRUE(l.run("write_db", {}, 5s));
  fault(R"({"service": "logger", "mode": "hold_commit"})");
  ctl("emit", {"ui", "I:Held: {}", "[1]"});
  EXPECT_TRUE(streams(l).contains("I:ui:Held: {}"));  // queries see it
  EXPECT_EQ(json::parse(ctl("get_state"))["logger"]["uncommitted"], true);
  for (const char* command : {"write_db", "start_write", "stop_write"}) {
    auto r = l.run(command, {}, 5s);
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error().text(), "The commit is held") << command;
  }
  std::this_thread::sleep_for(1500ms);  // no periodic commit either
  // file_rows reads the database file separately from the logger, so it finds committed rows only,
  // while streams() above asks the logger itself.
  EXPECT_TRUE(file_rows(card / "held.wdb", "I:ui:Held: {}").empty());
  EXPECT_EQ(ctl("unit", {"stop", "logger@*"}), "inactive");
  // The committed row outlives the stop and the held one does not, so stopping must not commit
  // what is pending.
  EXPECT_EQ(file_rows(card / "held.wdb", "I:ui:Before: {}").size(), 1u);
  EXPECT_TRUE(file_rows(card / "held.wdb", "I:ui:Held: {}").empty());

  ctl("clear_faults");
  // The same file is opened again, so the new row lands next to the one committed before the hold.
  ctl("unit", {"start", "logger@held.wdb"});
  auto again = ci("logger");
  ctl("emit", {"ui", "I:After: {}", "[2]"});
  ASSERT_TRUE(again.run("write_db", {}, 5s));
  // Committed again. (Whether rows wait uncommitted at this instant depends on the instrument
  // lines that keep arriving, so "uncommitted" is not asked here.)
  EXPECT_EQ(file_rows(card / "held.wdb", "I:ui:After: {}").size(), 1u);
}

// The log intake holds a pushed record of the chosen format text, and what comes after it,
// until the faults are cleared; "held" shows it meanwhile.
TEST_F(Faults, PushHangHoldsTheChosenRecordUntilCleared) {
  fault(R"({"service": "push", "command": "I:ui:Held {}", "mode": "hang"})");
  namespace ws = kvr_interface::websocket;
  auto c = ws::connect_with_config("ws://" + addr + "/debug/push/", std::nullopt, 3, ws::Clock::now() + 2s);
  ASSERT_TRUE(c);
  for (const char* format : {"I:ui:Held {}", "I:ui:After {}"}) {
    const std::string record =
        json{{"items", json::array({1})}, {"raw_timestamp", 1.7e9}, {"source_id", "ui"}, {"string", format},
             {"timestamp", 1.7e9}}
            .dump();
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
    // Both sends succeed although the intake holds the first record: sending does not wait for a
    // record to be stored.
    ASSERT_TRUE(c->connection.send_binary(bytes, ws::Clock::now() + 2s));
  }
  // Held records are listed as "push/" and the format text. Without this wait the two absence
  // checks below could pass just because nothing had arrived yet.
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] { return json::parse(ctl("get_state"))["held"] == json::array({"push/I:ui:Held {}"}); }, 5s));
  auto l = ci("logger");
  EXPECT_FALSE(streams(l).contains("I:ui:Held {}"));
  EXPECT_FALSE(streams(l).contains("I:ui:After {}"));
  ctl("clear_faults");
  // Both records must turn up: the release stores the held one and what queued behind it, and
  // loses neither.
  EXPECT_TRUE(instrument_sim::testkit::eventually(
      [&] { return streams(l).contains("I:ui:Held {}") && streams(l).contains("I:ui:After {}"); }, 5s));
}

TEST_F(Faults, ASensorLineStopsWhenItsEmitterIsSwitchedOff) {
  auto l = ci("logger");
  const std::string fmt = "S:drtu:DRTU filtered log: F1: {} F2: {} A1: {} A2: {} P1: {} P2: {}";
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return streams(l).contains(fmt); }, 3s));
  const auto id = streams(l)[fmt];
  ctl("set_state", {R"({"emit": {"drtu": false}})"});
  // Gives lines already on their way time to land before the start of the window is taken, so that
  // they do not count as new.
  std::this_thread::sleep_for(300ms);
  const auto since = now_us();
  std::this_thread::sleep_for(1s);
  // No row in a full second from since. The power line, queried over the same window below, shows
  // that the logger was still storing rows.
  EXPECT_TRUE(query_float(l, id, since, {0}).ts.empty());
  // The power lines go on.
  const auto pwr = streams(l)["S:pwr:FP adjusted tilt: {} X {} Y"];
  EXPECT_FALSE(query_float(l, pwr, since, {0}).ts.empty());
  ctl("set_state", {R"({"emit": {"drtu": true}})"});
  // Taken after the emitter is switched on again, so rows from before the pause cannot satisfy the
  // wait.
  const auto again = now_us();
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return !query_float(l, id, again, {0}).ts.empty(); }, 3s));
}

}  // namespace
