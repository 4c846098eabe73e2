// The README's command blocks run as written (scripts/check-readme --quick): the programs started
// by hand record a new project through the board's service manager, the stand-in's control
// examples and the USB stick's commands work on that system, and everything the blocks started
// is stopped and removed afterwards; the scripts/run block starts panelhost alone again and
// keeps its board root. On ports of the test's own, on the whole build and on a
// tree as scripts/run leaves it. A second system started beside the first, as the README shows,
// keeps both systems' logs and board roots; a system's board root, with the projects on its
// card, outlives the system, and panelhost alone starts again on a running system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "system_processes.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tk = instrument_sim::testkit;

// A build folder as scripts/run leaves it: configured in full (every target listed), with only
// the three programs built.
fs::path programs_only_build(const tk::TempDir& tmp) {
  const fs::path tree = tmp.path() / "build";
  for (const auto* program : {INSTRUMENT_SIM_BIN, FIXRELAY_BIN, PANELHOST_BIN}) {
    const fs::path rel = fs::relative(program, BUILD_DIR);
    fs::create_directories((tree / rel).parent_path());
    fs::create_symlink(program, tree / rel);
  }
  fs::create_directories(tree / "CMakeFiles");
  fs::copy_file(fs::path(BUILD_DIR) / "CMakeFiles" / "TargetDirectories.txt",
                tree / "CMakeFiles" / "TargetDirectories.txt");
  return tree;
}

bool programs_built() { return e2e::built(PANELHOST_BIN) && e2e::built(FIXRELAY_BIN); }

struct Tree {
  const char* name;
  bool programs_only;
};

void PrintTo(const Tree& tree, std::ostream* os) { *os << tree.name; }

class Readme : public testing::TestWithParam<Tree> {};

// check-readme bounds each of its waits by the one event it waits for (a program's start, a
// command's end); the whole check is as long as a busy machine makes those steps. This limit
// ends only a check that hangs, with its output, below the test's own limit in CTest.
constexpr auto kCheckHangs = 540s;

TEST_P(Readme, BlocksRunAsWritten) {
  if (!programs_built()) GTEST_SKIP() << "panelhost or fixrelay is not built";
  tk::TempDir tmp("readme");
  const std::string build = GetParam().programs_only ? programs_only_build(tmp).string() : BUILD_DIR;
  const std::string router = "127.0.0.1:" + std::to_string(tk::free_port());
  auto r = tk::run({std::string(SOURCE_DIR) + "/scripts/check-readme", "--quick", build},
                   {{"SERIAL_LINK_ADDR", router},
                    {"KVR_GPS_RPC_PORT", std::to_string(tk::free_port())},
                    {"PANELHOST_PORT", std::to_string(tk::free_port())},
                    {"TMPDIR", tmp.str()}},
                   SOURCE_DIR, kCheckHangs);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The benchmarks are not built there: said, not failed on.
  if (GetParam().programs_only) {
    EXPECT_NE(r.out.find("only checked to be targets of its build"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, Readme, testing::Values(Tree{"WholeBuild", false}, Tree{"ProgramsOnly", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ports of one system: chosen once, so that a later run can start on the same board.
struct Ports {
  unsigned short http = tk::free_port(), router = tk::free_port(), gps = tk::free_port();
};

// One system of scripts/sim/run-system (what scripts/run starts) on ports of its own.
struct RunSystem {
  RunSystem(const fs::path& build, const fs::path& dir, const std::string& name, tk::EnvChanges extra = {},
            const Ports& ports = {}, const std::vector<std::string>& options = {})
      : http_port(ports.http) {
    tk::EnvChanges env{{"SERIAL_LINK_ADDR", "127.0.0.1:" + std::to_string(ports.router)},
                       {"KVR_GPS_RPC_PORT", std::to_string(ports.gps)},
                       {"PANELHOST_PORT", std::to_string(http_port)},
                       {"KVR_LOG_DIR", ""}};
    for (const auto& [key, value] : extra) env[key] = value;
    fs::create_directories(dir / name);
    std::vector<std::string> argv{std::string(SOURCE_DIR) + "/scripts/sim/run-system"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(build.string());
    child = std::make_unique<tk::Child>(argv, env, dir / name, name);
  }
  // Until it has printed the address and the line after it that names its log folder, or ends.
  bool open() {
    const auto told = [&] { return !logs().empty() && child->out().find("Open http://") != std::string::npos; };
    tk::eventually([&] { return told() || !child->running(); }, 120s);
    return told();
  }
  // The text after `label` up to the end of its line of standard output, or up to `until`.
  std::string said(const std::string& label, const std::string& until = "\n") const {
    const std::string out = child->out();
    const auto at = out.find(label);
    if (at == std::string::npos) return {};
    const auto from = at + label.size();
    const auto end = out.find_first_of(until, from);
    return end == std::string::npos ? std::string() : out.substr(from, end - from);
  }
  // How many times `line` begins a line of its standard output.
  int times(const std::string& line) const {
    const std::string out = "\n" + child->out();
    int n = 0;
    for (auto at = out.find("\n" + line); at != std::string::npos; at = out.find("\n" + line, at + 1)) ++n;
    return n;
  }
  // The folder it names for its programs' output, and its board root.
  fs::path logs() const { return said("program output in "); }
  fs::path board() const { return said("Board root ", ";"); }
  std::string listening() const { return "Listening on http://127.0.0.1:" + std::to_string(http_port); }
  // The process id of one of the programs it started, 0 when none runs.
  int program(const std::string& name) const {
    auto r = tk::run({"pgrep", "-P", std::to_string(child->pid()), "-x", name});
    return r.exit_code == 0 ? std::stoi(r.out) : 0;
  }

  unsigned short http_port;
  std::unique_ptr<tk::Child> child;
};

// The board roots that the systems of a test leave under BUILD/board, removed with their cards
// (which lie under /dev/shm) when the test ends.
struct KeptBoards {
  explicit KeptBoards(fs::path build) : dir(std::move(build) / "board") {}
  ~KeptBoards() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_directory()) tk::run({std::string(BOARD_SIM_DIR) + "/remove-root", e.path().string()});
    }
  }
  fs::path dir;
};

TEST(RunScripts, ASecondSystemBesideTheFirstKeepsBothSystemsLogs) {
  if (!programs_built()) GTEST_SKIP() << "panelhost or fixrelay is not built";
  tk::TempDir tmp("two-systems");
  const fs::path build = programs_only_build(tmp);
  KeptBoards boards(build);
  RunSystem first(build, tmp.path(), "first");
  ASSERT_TRUE(first.open()) << "first did not print its address within 120 s: " << first.child->out()
                            << first.child->err();
  RunSystem second(build, tmp.path(), "second");
  ASSERT_TRUE(second.open()) << "second did not print its address within 120 s: " << second.child->out()
                             << second.child->err();

  // Each system's panelhost log is its own, whole, from its first line.
  for (auto* s : {&first, &second}) {
    const std::string log = tk::read_file(s->logs() / "panelhost.log");
    EXPECT_NE(log.find(s->listening()), std::string::npos) << s->logs() << ":\n" << log;
    EXPECT_EQ(log.find('\0'), std::string::npos) << s->logs();
  }
  EXPECT_NE(first.logs(), second.logs());
  // And a board root of its own, named by its port.
  for (auto* s : {&first, &second}) EXPECT_EQ(s->board(), build / "board" / std::to_string(s->http_port));

  // A third given the first one's folder stops before it starts anything.
  RunSystem third(build, tmp.path(), "third", {{"KVR_LOG_DIR", first.logs().string()}});
  ASSERT_TRUE(tk::eventually([&] { return !third.child->running(); }, 60s))
      << "third did not end within 60 s: " << third.child->out() << third.child->err();
  EXPECT_NE(third.child->err().find("the log folder " + first.logs().string() + " belongs to a system that runs"),
            std::string::npos)
      << third.child->err();
  EXPECT_FALSE(tk::wait_for_port(third.http_port, 0ms));
  const std::string log = tk::read_file(first.logs() / "panelhost.log");
  EXPECT_NE(log.find(first.listening()), std::string::npos) << log;
  EXPECT_FALSE(tk::read_file(first.logs() / "instrument-sim.log").empty());

  EXPECT_TRUE(first.child->stop().has_value());
  EXPECT_TRUE(second.child->stop().has_value());
}

// The threads of a process, each with the signals it blocks, catches and ignores (as
// /proc/PID/task/TID/status gives them, in hex).
struct SignalMasks {
  std::string task, blocked, caught, ignored;
};
std::vector<SignalMasks> signal_masks(int pid) {
  std::vector<SignalMasks> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    SignalMasks m{t.path().filename(), "", "", ""};
    std::istringstream in(tk::read_file(t.path() / "status"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("SigBlk:")) m.blocked = line.substr(7);
      if (line.starts_with("SigCgt:")) m.caught = line.substr(7);
      if (line.starts_with("SigIgn:")) m.ignored = line.substr(7);
    }
    out.push_back(m);
  }
  return out;
}
bool has_signal(const std::string& hex_mask, int sig) {
  return (std::stoull(hex_mask, nullptr, 16) >> (sig - 1)) & 1u;
}

// Ctrl-C in the terminal sends SIGINT to the whole process group: run-system and the programs
// it started. The programs leave it to run-system (they started with it ignored, as background
// jobs of a script do, and neither catch it nor wait for it), so it stops everything as on
// SIGTERM, says so and ends with status 0, and no program is reported as failed. The same when
// this test program itself runs with SIGINT ignored (started as a script's background job): the
// system it starts is started as from a terminal.
TEST(RunScripts, CtrlCStopsEverythingAsSigtermDoes) {
  if (!programs_built()) GTEST_SKIP() << "panelhost or fixrelay is not built";
  tk::TempDir tmp("ctrl-c");
  const fs::path build = programs_only_build(tmp);
  KeptBoards boards(build);
  for (const bool test_ignores_sigint : {false, true}) {
    SCOPED_TRACE(test_ignores_sigint ? "this test program ignoring SIGINT" : "from a terminal");
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    if (test_ignores_sigint) ::sigaction(SIGINT, &ignore, &before);
    RunSystem sys(build, tmp.path(), test_ignores_sigint ? "ignoring" : "system");
    if (test_ignores_sigint) ::sigaction(SIGINT, &before, nullptr);
    ASSERT_TRUE(sys.open()) << "it did not print its address within 120 s: " << sys.child->out() << sys.child->err();
    std::vector<int> programs;
    for (const char* name : {"instrument-sim", "fixrelay", "panelhost"}) {
      const int pid = sys.program(name);
      ASSERT_NE(pid, 0) << name;
      programs.push_back(pid);
      for (const auto& t : signal_masks(pid)) {
        // A thread that blocks even the fault signals is a sanitizer runtime's own: it blocks
        // every signal and waits for none. The program's threads never block SIGSEGV.
        if (has_signal(t.blocked, SIGSEGV)) continue;
        EXPECT_TRUE(has_signal(t.ignored, SIGINT)) << name << " thread " << t.task << " ignores " << t.ignored;
        EXPECT_FALSE(has_signal(t.blocked, SIGINT)) << name << " thread " << t.task << " blocks " << t.blocked;
        EXPECT_FALSE(has_signal(t.caught, SIGINT)) << name << " thread " << t.task << " catches " << t.caught;
      }
    }

    ASSERT_EQ(::kill(-sys.child->pid(), SIGINT), 0);
    ASSERT_TRUE(tk::eventually([&] { return !sys.child->running(); }, 60s))
        << "it did not end within 60 s of Ctrl-C: " << sys.child->out() << sys.child->err();
    // Its programs ended before it did.
    for (int pid : programs) EXPECT_NE(::kill(pid, 0), 0) << pid;
    EXPECT_EQ(sys.child->stop(), 0) << sys.child->out() << sys.child->err();
    EXPECT_NE(sys.child->out().find("Stopped by Ctrl-C. The board root " + sys.board().string() + " is kept"),
              std::string::npos)
        << sys.child->out();
    EXPECT_EQ(sys.child->err(), "");
  }
}

// A PATH on which every program is counted as it starts: each name of the given PATH leads to
// a script that notes the name in `log` and runs the program of that name.
std::string counting_path(const fs::path& dir, const fs::path& log, const std::string& path) {
  const fs::path bin = dir / "counted";
  fs::create_directories(bin);
  const fs::path wrapper = dir / "count-and-run";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "name=${0##*/}\n"
                            "echo \"$name\" >>'"
                         << log.string() << "'\ndirs='" << path
                         << "'\nIFS=:\nfor d in $dirs; do [ -x \"$d/$name\" ] && exec \"$d/$name\" \"$@\"; done\nexit 127\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  std::istringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) {
      std::error_code ignored;
      fs::create_symlink(wrapper, bin / e.path().filename(), ignored);
    }
  }
  return bin.string();
}

// A log folder held by a running system is refused at once, and the refusal's work does not
// grow with the processes on the machine: it starts as many programs with a few hundred more
// processes (each with a descriptor of the number that holds the folder) as without them. One
// program per process, on a busy machine with many processes, took longer than a test waits.
TEST(RunScripts, ARefusalDoesAsMuchWorkWhateverRunsOnTheMachine) {
  tk::TempDir tmp("refusal");
  const fs::path build = programs_only_build(tmp);
  const fs::path logs = tmp.path() / "logs";
  fs::create_directories(logs);
  // Held as a running system holds it (on another descriptor than its programs').
  const int held = ::open((logs / ".running").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const fs::path counted = tmp.path() / "programs-run";
  const std::string path = counting_path(tmp.path(), counted, std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  const auto refusal = [&](const std::string& name) {
    fs::remove(counted);
    auto r = tk::run({std::string(SOURCE_DIR) + "/scripts/sim/run-system", build.string()},
                     {{"KVR_LOG_DIR", logs.string()},
                      {"PATH", path},
                      {"PANELHOST_PORT", std::to_string(tk::free_port())},
                      {"SERIAL_LINK_ADDR", "127.0.0.1:" + std::to_string(tk::free_port())},
                      {"KVR_GPS_RPC_PORT", std::to_string(tk::free_port())}},
                     tmp.path(), 120s);
    EXPECT_EQ(r.exit_code, 1) << name << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("the log folder " + logs.string() + " belongs to a system that runs"), std::string::npos)
        << name << ": " << r.err;
    return tk::read_file(counted);
  };
  const std::string alone = refusal("alone");

  // 300 more processes, each with descriptor 9 open.
  tk::Child crowd({"/bin/bash", "-c", "for i in $(seq 300); do sleep 600 9</dev/null & done; echo started; wait"}, {},
                  tmp.path(), "crowd");
  ASSERT_TRUE(tk::eventually([&] { return crowd.out() == "started\n"; }, 60s)) << crowd.err();
  const std::string crowded = refusal("crowded");
  EXPECT_EQ(crowded, alone);
  ::close(held);
}

// The project files on the system's card, as the page lists them ("[]" when there are none).
std::string card_files(unsigned short port) { return test_http::get(port, "/api/get_sdcard_downloads").body; }

// A new project named `name`, taken up by the stand-in's logger: its file is on the card. An
// idle executor may refuse the project's hand-over in the instant between two of its waits
// (500): asked again then.
::testing::AssertionResult new_project(unsigned short port, const std::string& name) {
  test_http::Reply r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    r = test_http::request(port, "POST", "/api/new_project", {{"Content-Type", "application/x-www-form-urlencoded"}},
                           "name=" + name +
                               "&read_time=3&project_type=adhoc&csv_data=&numberofstations=1&numberofrepeats=1"
                               "&latitude=52.205338&longitude=0.121817&elevation=-25.5");
    if (r.status != 500) break;
  }
  if (r.status != 200) return ::testing::AssertionFailure() << "new project: " << r.status << " " << r.body;
  // The logger has made the project's database once the card lists it.
  if (!tk::eventually([&] { return card_files(port).find("_" + name + ".wdb") != std::string::npos; }, 30s)) {
    return ::testing::AssertionFailure() << "the card never listed " << name << ": " << card_files(port);
  }
  return ::testing::AssertionSuccess();
}

// The project file named `name` in the card folder, or an empty path.
fs::path project_file(const fs::path& card, const std::string& name) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(card, ec)) {
    if (e.path().filename().string().ends_with("_" + name + ".wdb")) return e.path();
  }
  return {};
}

TEST(RunScripts, TheBoardRootWithItsProjectsOutlivesTheSystem) {
  if (!programs_built()) GTEST_SKIP() << "panelhost or fixrelay is not built";
  tk::TempDir tmp("kept-board");
  const fs::path build = programs_only_build(tmp);
  KeptBoards boards(build);
  const Ports ports;
  const fs::path board = build / "board" / std::to_string(ports.http);

  // A panelhost that ends stops the system, and the board root stays with the project on its card.
  {
    RunSystem first(build, tmp.path(), "first", {}, ports);
    ASSERT_TRUE(first.open()) << "first did not print its address within 120 s: " << first.child->out()
                              << first.child->err();
    EXPECT_EQ(first.board(), board);
    ASSERT_TRUE(new_project(ports.http, "Ridge")) << first.child->out() << first.child->err();
    const int panelhost = first.program("panelhost");
    ASSERT_NE(panelhost, 0);
    ::kill(panelhost, SIGKILL);
    ASSERT_TRUE(tk::eventually([&] { return !first.child->running(); }, 60s))
        << "first did not end within 60 s: " << first.child->out();
    const std::string err = first.child->err();
    EXPECT_NE(err.find("panelhost (port " + std::to_string(ports.http) + ") exited with status 137"), std::string::npos)
        << err;
    // Said in its own words, not in the shell's job report ("line N: PID Killed (cd ...").
    EXPECT_EQ(err.find("Killed"), std::string::npos) << err;
    EXPECT_NE(err.find("The board root " + board.string() + " is kept, with the projects on its card"),
              std::string::npos)
        << err;
    const auto again = err.find("start again on the same board with: ");
    EXPECT_NE(err.find("PANELHOST_PORT=" + std::to_string(ports.http) + " ", again), std::string::npos) << err;
  }
  EXPECT_FALSE(project_file(board / "mnt" / "sdcard", "Ridge").empty()) << board;

  // A second run on that port finds the project, open as it was; panelhost alone starts again
  // on it while the rest runs on; SIGTERM stops it and keeps the board root.
  {
    RunSystem second(build, tmp.path(), "second", {}, ports);
    ASSERT_TRUE(second.open()) << "second did not print its address within 120 s: " << second.child->out()
                               << second.child->err();
    EXPECT_NE(second.child->out().find("Board: the board root of the last run on port " + std::to_string(ports.http)),
              std::string::npos)
        << second.child->out();
    EXPECT_NE(card_files(ports.http).find("_Ridge.wdb"), std::string::npos) << card_files(ports.http);
    EXPECT_NE(tk::read_file(second.logs() / "panelhost.log").find("it stays the open project"), std::string::npos);
    // The USB script finds this board root by the system's port.
    auto usb =
        tk::run({std::string(SOURCE_DIR) + "/scripts/sim/usb", "plug"},
                {{"BUILD_DIR", build.string()}, {"PANELHOST_PORT", std::to_string(ports.http)}, {"KVR_ROOT", ""}});
    EXPECT_EQ(usb.exit_code, 0) << usb.out << usb.err;
    EXPECT_NE(usb.out.find("(board root " + board.string() + ")"), std::string::npos) << usb.out;
    EXPECT_TRUE(fs::exists(board / "dev/disk/by-path/platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1"));

    const int sim = second.program("instrument-sim"), panelhost = second.program("panelhost");
    ::kill(second.child->pid(), SIGUSR1);
    ASSERT_TRUE(tk::eventually([&] { return !second.said("panelhost started again: ").empty(); }, 120s))
        << second.child->out() << second.child->err();
    EXPECT_EQ(second.program("instrument-sim"), sim);
    EXPECT_NE(second.program("panelhost"), panelhost);
    EXPECT_NE(card_files(ports.http).find("_Ridge.wdb"), std::string::npos);
    // Both starts' lines are in its log, the restart's after the first's.
    const std::string log = tk::read_file(second.logs() / "panelhost.log");
    EXPECT_NE(log.find(second.listening()), log.rfind(second.listening())) << log;
    // A restart asked for while panelhost is being started again is done once that start is.
    ::kill(second.child->pid(), SIGUSR1);
    ASSERT_TRUE(tk::eventually([&] { return second.times("panelhost stopped; starting it again") == 2; }, 120s))
        << "no second restart began within 120 s: " << second.child->out() << second.child->err();
    ::kill(second.child->pid(), SIGUSR1);
    ASSERT_TRUE(tk::eventually([&] { return second.times("panelhost started again: ") == 3; }, 120s))
        << "the restart asked for during a start was not done within 120 s: " << second.child->out()
        << second.child->err();

    EXPECT_EQ(second.child->stop(), 0);
    EXPECT_NE(second.child->out().find("The board root " + board.string() + " is kept"), std::string::npos)
        << second.child->out();
  }
  EXPECT_FALSE(project_file(board / "mnt" / "sdcard", "Ridge").empty()) << board;

  // --fresh starts on an empty card, with the kept board root moved aside whole.
  RunSystem fresh(build, tmp.path(), "fresh", {}, ports, {"--fresh"});
  ASSERT_TRUE(fresh.open()) << "fresh did not print its address within 120 s: " << fresh.child->out()
                            << fresh.child->err();
  EXPECT_EQ(card_files(ports.http), "[]");
  const fs::path aside = fresh.said("with its projects, is kept aside in ", " ");
  ASSERT_FALSE(aside.empty()) << fresh.child->out();
  EXPECT_EQ(aside.parent_path(), board.parent_path());
  EXPECT_FALSE(project_file(aside / "mnt" / "sdcard", "Ridge").empty()) << aside;
  EXPECT_TRUE(project_file(board / "mnt" / "sdcard", "Ridge").empty());
  EXPECT_EQ(fresh.child->stop(), 0);

  // A card that is gone (a restart of the machine empties /dev/shm) is said, not started on.
  const fs::path card = fs::read_symlink(board / "mnt" / "sdcard");
  if (card.string().starts_with("/dev/shm/")) {
    fs::remove_all(card);
    RunSystem lost(build, tmp.path(), "lost", {}, ports);
    ASSERT_TRUE(tk::eventually([&] { return !lost.child->running(); }, 60s))
        << "lost did not end within 60 s: " << lost.child->out();
    EXPECT_NE(
        lost.child->err().find("the card of the board root " + board.string() + " (" + card.string() + ") is gone"),
        std::string::npos)
        << lost.child->err();
    EXPECT_FALSE(tk::wait_for_port(ports.http, 0ms));
  }
}

// A run-system killed outright (SIGKILL, its terminal gone) leaves its programs running on the
// board root: a new run on that port, --fresh or not, neither moves that root aside nor lays a
// new one under them, and says what holds it.
TEST(RunScripts, ABoardRootThatProgramsStillUseIsNotTaken) {
  if (!programs_built()) GTEST_SKIP() << "panelhost or fixrelay is not built";
  tk::TempDir tmp("orphaned-board");
  const fs::path build = programs_only_build(tmp);
  KeptBoards boards(build);
  const Ports ports;
  const fs::path board = build / "board" / std::to_string(ports.http);

  RunSystem first(build, tmp.path(), "first", {}, ports);
  ASSERT_TRUE(first.open()) << "the first system never printed its address: " << first.child->out()
                            << first.child->err();
  ASSERT_TRUE(new_project(ports.http, "Ridge")) << first.child->out() << first.child->err();
  const int panelhost = first.program("panelhost");
  ASSERT_NE(panelhost, 0);
  ::kill(first.child->pid(), SIGKILL);
  ASSERT_TRUE(tk::eventually([&] { return !first.child->running(); }, 60s))
      << "run-system did not end on SIGKILL within 60 s";
  ASSERT_EQ(::kill(panelhost, 0), 0) << "its panelhost ended with it";

  for (const std::vector<std::string>& options : {std::vector<std::string>{"--fresh"}, std::vector<std::string>{}}) {
    const std::string name = options.empty() ? "again" : "fresh";
    RunSystem next(build, tmp.path(), name, {}, ports, options);
    ASSERT_TRUE(tk::eventually([&] { return !next.child->running(); }, 60s))
        << "the " << name << " run did not end within 60 s: " << next.child->out() << next.child->err();
    EXPECT_EQ(next.child->stop(), 1) << name;
    const std::string err = next.child->err();
    EXPECT_NE(err.find("belongs to a system that runs"), std::string::npos) << name << ": " << err;
    EXPECT_NE(err.find(std::to_string(panelhost) + " (panelhost)"), std::string::npos) << name << ": " << err;
    // Nothing moved: the board root alone (and its lock) under board/, the project on its card,
    // and the running panelhost still serves it.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(board.parent_path())) entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{board.filename().string(), board.filename().string() + ".running"}))
        << name;
    EXPECT_FALSE(project_file(board / "mnt" / "sdcard", "Ridge").empty()) << name;
    EXPECT_NE(card_files(ports.http).find("_Ridge.wdb"), std::string::npos) << name << ": " << card_files(ports.http);
  }
}

}  // namespace
