// The README's command blocks run as written (scripts/check-readme --quick): the programs started
// by hand record a new project through the board's service manager, the stand-in's control
// examples and the USB stick's commands work on that system, and everything the blocks started
// is stopped and removed afterwards. On ports of the test's own, on the whole build and on a
// tree as scripts/run leaves it. And a second system started beside the first, as the README
// shows, keeps both systems' logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "system_processes.hpp"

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
                   SOURCE_DIR, 170s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The benchmarks are not built there: said, not failed on.
  if (GetParam().programs_only) {
    EXPECT_NE(r.out.find("only checked to be targets of its build"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, Readme, testing::Values(Tree{"WholeBuild", false}, Tree{"ProgramsOnly", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One system of scripts/sim/run-system (what scripts/run starts) on ports of its own.
struct RunSystem {
  RunSystem(const fs::path& build, const fs::path& dir, const std::string& name, tk::EnvChanges extra = {})
      : http_port(tk::free_port()) {
    tk::EnvChanges env{{"SERIAL_LINK_ADDR", "127.0.0.1:" + std::to_string(tk::free_port())},
                       {"KVR_GPS_RPC_PORT", std::to_string(tk::free_port())},
                       {"PANELHOST_PORT", std::to_string(http_port)},
                       {"KVR_LOG_DIR", ""}};
    for (const auto& [key, value] : extra) env[key] = value;
    fs::create_directories(dir / name);
    child = std::make_unique<tk::Child>(
        std::vector<std::string>{std::string(SOURCE_DIR) + "/scripts/sim/run-system", build.string()}, env, dir / name,
        name);
  }
  // Until it has printed the address and the line after it that names its log folder, or ends.
  bool open() {
    const auto told = [&] { return !logs().empty() && child->out().find("Open http://") != std::string::npos; };
    tk::eventually([&] { return told() || !child->running(); }, 120s);
    return told();
  }
  // The folder it names for its programs' output.
  fs::path logs() const {
    std::smatch m;
    const std::string out = child->out();
    return std::regex_search(out, m, std::regex("program output in (.*)\n")) ? fs::path(m[1].str()) : fs::path();
  }
  std::string listening() const { return "Listening on http://127.0.0.1:" + std::to_string(http_port); }

  unsigned short http_port;
  std::unique_ptr<tk::Child> child;
};

TEST(RunScripts, ASecondSystemBesideTheFirstKeepsBothSystemsLogs) {
  if (!programs_built()) GTEST_SKIP() << "panelhost or fixrelay is not built";
  tk::TempDir tmp("two-systems");
  const fs::path build = programs_only_build(tmp);
  RunSystem first(build, tmp.path(), "first");
  ASSERT_TRUE(first.open()) << first.child->out() << first.child->err();
  RunSystem second(build, tmp.path(), "second");
  ASSERT_TRUE(second.open()) << second.child->out() << second.child->err();

  // Each system's panelhost log is its own, whole, from its first line.
  for (auto* s : {&first, &second}) {
    const std::string log = tk::read_file(s->logs() / "panelhost.log");
    EXPECT_NE(log.find(s->listening()), std::string::npos) << s->logs() << ":\n" << log;
    EXPECT_EQ(log.find('\0'), std::string::npos) << s->logs();
  }
  EXPECT_NE(first.logs(), second.logs());

  // A third given the first one's folder stops before it starts anything.
  RunSystem third(build, tmp.path(), "third", {{"KVR_LOG_DIR", first.logs().string()}});
  ASSERT_TRUE(tk::eventually([&] { return !third.child->running(); }, 60s)) << third.child->out();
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

}  // namespace
