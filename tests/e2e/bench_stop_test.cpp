// A benchmark stopped early, with SIGTERM as `kill` sends it or SIGINT as Ctrl-C does, stops
// the programs it started (they run in process groups of their own, which neither signal
// reaches) and removes its temporary folders, board roots with their cards under /dev/shm
// included. Each benchmark runs with a temporary directory of the test's own (TMPDIR), which
// its programs inherit: what is left is found by that.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "system_processes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace tk = instrument_sim::testkit;

struct BenchStop {
  const char* program;  // below the build folder
  std::vector<std::string> args;
  int signal;
  std::set<std::string> programs;  // what it runs while it measures
};

void PrintTo(const BenchStop& b, std::ostream* os) { *os << b.program << " " << ::strsignal(b.signal); }

// The process group of process `pid`, or -1 once it is gone.
int group_of(const std::string& pid) {
  const std::string stat = tk::read_file(fs::path("/proc") / pid / "stat");
  const auto name_end = stat.rfind(')');
  char state = 0;
  int parent = 0, group = -1;
  if (name_end == std::string::npos ||
      std::sscanf(stat.c_str() + name_end + 1, " %c %d %d", &state, &parent, &group) != 3)
    return -1;
  return group;
}

// The names of the processes other than `self` whose environment holds `entry`, and of those in
// `self`'s process group: the clean-up a stopped program leaves to finish after it ends runs
// there, and while it starts the program that removes the folders its environment reads empty.
std::multiset<std::string> processes_with(const std::string& entry, int self) {
  std::multiset<std::string> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (auto* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == self) continue;
    const std::string env = tk::read_file(fs::path("/proc") / e->d_name / "environ");
    const bool holds =
        env.find(std::string(1, '\0') + entry + '\0') != std::string::npos || env.starts_with(entry + '\0');
    if (!holds && group_of(e->d_name) != self) continue;
    std::string comm = tk::read_file(fs::path("/proc") / e->d_name / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    found.insert(comm);
  }
  ::closedir(d);
  return found;
}

// The card directories under /dev/shm of the board roots below `dir`.
std::vector<fs::path> cards_below(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "sdcard" && it->is_symlink(ec)) out.push_back(fs::read_symlink(it->path(), ec));
  }
  return out;
}

class BenchStopped : public ::testing::TestWithParam<BenchStop> {};

TEST_P(BenchStopped, EndsItsProgramsAndRemovesItsFolders) {
  const BenchStop& b = GetParam();
  const fs::path program = fs::path(BUILD_DIR) / b.program;
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
  tk::TempDir logs("bench-stop-logs");
  tk::TempDir tmp("bench-stop");
  const std::string marker = "TMPDIR=" + tmp.str();

  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), b.args.begin(), b.args.end());
  tk::Child bench(argv, {{"TMPDIR", tmp.str()}}, logs.path(), "bench");
  const int pid = bench.pid();

  // Measuring: its programs run, or (without programs) its folder is there.
  const bool measuring = tk::eventually(
      [&] {
        if (!bench.running()) return true;
        if (b.programs.empty()) return !fs::is_empty(tmp.path());
        const auto running = processes_with(marker, pid);
        for (const auto& p : b.programs) {
          if (!running.contains(p)) return false;
        }
        return true;
      },
      120s);
  ASSERT_TRUE(measuring && bench.running()) << "the benchmark did not get going:\n" << bench.out() << bench.err();
  const auto cards = cards_below(tmp.path());

  ASSERT_EQ(::kill(pid, b.signal), 0);
  EXPECT_TRUE(tk::eventually([&] { return !bench.running(); }, 60s)) << "still running after the signal";
  EXPECT_TRUE(tk::eventually([&] { return processes_with(marker, pid).empty(); }, 10s))
      << "left running: " << ::testing::PrintToString(processes_with(marker, pid));
  std::vector<std::string> left;
  std::string inside;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    // The test kit's port locks (one folder per user) stay for every program of the user.
    const std::string name = e.path().filename().string();
    if (name.starts_with("kvr-test-ports-")) continue;
    left.push_back(name);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(e.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      inside += "  " + fs::relative(it->path(), tmp.path()).string() + "\n";
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "left in its temporary directory, holding:\n"
                                              << inside << "its output:\n"
                                              << bench.out() << bench.err();
  for (const auto& c : cards) EXPECT_FALSE(fs::exists(c)) << c << " left under /dev/shm";
}

INSTANTIATE_TEST_SUITE_P(
    Benchmarks, BenchStopped,
    ::testing::Values(BenchStop{"bench/panelhost/panelhost_db_poll_idle",
                                {"600"},
                                SIGTERM,
                                {"instrument-sim", "fixrelay", "panelhost"}},
                      BenchStop{"bench/panelhost/panelhost_big_project",
                                {"--seconds", "600", "10"},
                                SIGINT,
                                {"instrument-sim", "fixrelay", "panelhost"}},
                      BenchStop{"bench/abuse/abuse_bench", {"panelhost"}, SIGTERM, {"panelhost"}},
                      BenchStop{"bench/panelhost/panelhost_state_ws_bench", {"flood", "600"}, SIGINT, {}}),
    [](const ::testing::TestParamInfo<BenchStop>& i) {
      std::string name = fs::path(i.param.program).filename().string();
      for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name + (i.param.signal == SIGINT ? "_SIGINT" : "_SIGTERM");
    });

}  // namespace
