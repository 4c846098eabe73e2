// The program as the board runs it: its command line, the control client mode, and the
// service-manager stand-in switching its logger.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <filesystem>

#include "instrument_sim/testkit.hpp"
#include "sim_fixture.hpp"

using namespace instrument_sim::testkit;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// All steps share one simulator child and one environment map. make-root first lays out the board
// root, the child then listens on the address in SERIAL_LINK_ADDR, and each later client run given
// env finds the child through that address, since none of them names it on its command line.
TEST(Program, ControlClientAndServiceManagerStandIn) {
  TempDir dir{"kvr-simproc"};
  ASSERT_EQ(run({std::string(BOARD_SIM_DIR) + "/make-root", dir.str()}).exit_code, 0);
  const auto port = free_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EnvChanges env{{"SERIAL_LINK_ADDR", addr}, {"KVR_ROOT", dir.str()}, {"KVR_SIM_BIN", INSTRUMENT_SIM_BIN}};
  Child sim({INSTRUMENT_SIM_BIN, "--no-gps", "--seed", "7"}, env, dir.path(), "instrument-sim");
  // The wait is an assertion because the steps below talk to the child. On a timeout its stderr is
  // the only trace of why it did not come up.
  ASSERT_TRUE(wait_for_port(port, std::chrono::seconds(10))) << sim.err();
  EXPECT_TRUE(fs::is_directory(dir.path() / "var/lib/instrument-sim"));

  auto st = run({INSTRUMENT_SIM_BIN, "ctl", "get_state"}, env);
  ASSERT_EQ(st.exit_code, 0) << st.err;
  EXPECT_EQ(st.err, "");  // the client logs nothing of its own
  auto j = json::parse(st.out);
  // No logger unit has been started yet, so the logger reports its temporary database.
  EXPECT_EQ(j["logger"]["instance"], "<temp>");

  // A refusal goes to stderr with exit code 1 and leaves stdout empty, so a caller that parses
  // stdout never takes an error for a reply.
  auto bad = run({INSTRUMENT_SIM_BIN, "ctl", "fault", "{\"service\": \"drtu\", \"mode\": \"nonsense\"}"}, env);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("Unknown fault mode: nonsense"), std::string::npos);
  EXPECT_TRUE(bad.out.empty());

  // Words go to the control channel as they are, brackets and all.
  for (const char* items : {"[\"abc\"]", "[1,2]", "[]"}) {
    SCOPED_TRACE(items);
    auto emitted = run({INSTRUMENT_SIM_BIN, "ctl", "emit", "drtu", "I:Odd row {}", items}, env);
    EXPECT_EQ(emitted.exit_code, 0) << emitted.err;
    EXPECT_EQ(emitted.err, "");
  }
  // An object is valid JSON, so this refusal depends on the kind of the value and not on a parse
  // error.
  auto not_array = run({INSTRUMENT_SIM_BIN, "ctl", "emit", "drtu", "I:Odd row {}", "{}"}, env);
  EXPECT_EQ(not_array.exit_code, 1);
  EXPECT_NE(not_array.err.find("JSON array"), std::string::npos);

  // Help needs no running simulator and names every command and fault mode.
  auto help = run({INSTRUMENT_SIM_BIN, "--listen", "127.0.0.1:1", "ctl", "help"});
  // The help run gets neither env nor the child's port, so success here cannot come from the
  // simulator running beside it.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  for (const char* word :
       {"get_state",   "set_state", "fault",   "clear_faults", "get_calls",
        "clear_calls", "emit",      "unit",    "reset",        "error",
        "delay",       "hang",      "empty",   "raw",          "down",
        "disconnect",  "\"level\"", "\"usb\"", "\"poll\"",     "Example: instrument-sim ctl fault '{"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }

  // The board's service manager switches the logger to a project file.
  auto sc = run({(dir.path() / "usr/bin/systemctl").string(), "stop", "logger@*"}, env);
  // The full path selects the systemctl inside the temporary root, so the host's own service
  // manager is not involved.
  EXPECT_EQ(sc.exit_code, 0) << sc.err;
  sc = run({(dir.path() / "usr/bin/systemctl").string(), "start", "logger@2024_05_01_grav-07_x.wdb"}, env);
  EXPECT_EQ(sc.exit_code, 0) << sc.err;
  // The part of the unit name after the @ is the file name on the card, and the file must exist as
  // soon as start has returned.
  EXPECT_TRUE(fs::exists(dir.path() / "mnt/sdcard/2024_05_01_grav-07_x.wdb"));
  auto act = run({(dir.path() / "usr/bin/systemctl").string(), "is-active", "logger@2024_05_01_grav-07_x.wdb"}, env);
  EXPECT_EQ(act.out, "active\n");
  EXPECT_EQ(act.exit_code, 0);
  // Rows reach the file some time after the start, so the test polls for up to five seconds
  // instead of reading once.
  ASSERT_TRUE(eventually(
      [&] {
        return !simtest::file_rows(dir.path() / "mnt/sdcard/2024_05_01_grav-07_x.wdb",
                                   "S:drtu:TILT2-ST: X:{} Y:{} T:{} TS:{}")
                    .empty();
      },
      std::chrono::seconds(5)));

  auto stopped = sim.stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0);
}

// A malformed option ends with exit code 2, while a port already in use only has to give some
// nonzero code.
TEST(Program, RefusesABadCommandLine) {
  auto r = run({INSTRUMENT_SIM_BIN, "--listen", "nonsense"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("invalid --listen"), std::string::npos);
  auto busy_port = free_port();
  TempDir dir{"kvr-simproc"};
  Child first(
      {INSTRUMENT_SIM_BIN, "--no-gps", "--listen", "127.0.0.1:" + std::to_string(busy_port), "--root", dir.str()}, {},
      dir.path(), "first");
  // The first instance must hold the port before the second starts. Otherwise the second could
  // bind it and keep running instead of failing.
  ASSERT_TRUE(wait_for_port(busy_port, std::chrono::seconds(10)));
  auto second =
      run({INSTRUMENT_SIM_BIN, "--no-gps", "--listen", "127.0.0.1:" + std::to_string(busy_port), "--root", dir.str()});
  EXPECT_NE(second.exit_code, 0);
}

// A program stopped by a signal leaves no temporary folder, also while its other threads go
// on writing into it until it ends.
TEST(Program, AFolderItsThreadsWriteIntoGoesWhenItIsStopped) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    TempDir logs{"kvr-busy-logs"};
    Child busy({BUSY_TEMP_DIR_BIN}, {}, logs.path(), "busy");
    std::string folder;
    ASSERT_TRUE(eventually(
        [&] {
          // Output can arrive in pieces, so the path counts as complete only once its newline is
          // there. A shorter read could leave a cut-off path, and the check below would then find
          // that nonexistent path gone.
          const auto out = busy.out();
          if (out.find('\n') == std::string::npos) return false;
          folder = out.substr(0, out.find('\n'));
          return true;
        },
        std::chrono::seconds(30)))
        << busy.err();
    ASSERT_EQ(::kill(busy.pid(), sig), 0);
    // The process must be gone before the folder is checked, because its threads may write into it
    // until then.
    EXPECT_TRUE(eventually([&] { return !busy.running(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, std::chrono::seconds(30))) << folder << " left";
  }
}

}  // namespace
