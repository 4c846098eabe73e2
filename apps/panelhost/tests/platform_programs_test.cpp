// The program runner and the journal capture against the stand-in board.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "kvr_interface/clock.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/platform/system.hpp"

namespace panelhost::platform {
namespace {

using namespace std::chrono_literals;
using testing::BoardFixture;

class ProgramRunner : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    // A program of the board that records its call and then does what its first
    // argument says.
    script("/usr/bin/probe", R"(board_root=$KVR_ROOT
prog=probe
. "$board_root/lib/board-sim/common.sh"
board_begin probe -- "$@"
case ${1:-} in
  line) echo "one line" ;;
  start) echo "the error" >&2; exit 1 ;;
  fail-both) printf ' out text \n\n'; printf '\tthe error\n' >&2; exit 4 ;;
  big) i=0; while [ $i -lt 3000 ]; do
         echo "out $i ................................................................"
         echo "err $i ................................................................" >&2
         i=$((i+1)); done ;;
  stdin) if read -r x; then echo "got: $x"; else echo "end of input"; fi ;;
  signal) kill -9 $$ ;;
  bytes) printf 'a\377b\n' ;;
  pwd) pwd ;;
  *) exit 7 ;;
esac
)");
  }

  // A program past its limit without waiting the limit out: `run` gets a virtual clock and
  // runs on a thread of its own; once `hanging` holds (the program is known to hang), the
  // clock is moved on by `limit`. What `run` returned.
  template <typename Run, typename Hanging, typename TestClock = kvr_interface::VirtualClock>
  static auto past_limit(Run run, Hanging hanging, std::chrono::milliseconds limit) {
    auto clock = std::make_shared<TestClock>();
    auto result = std::async(std::launch::async, [&] { return run(clock); });
    EXPECT_TRUE(testing::eventually(hanging)) << "the program never got to its hang";
    clock->advance(limit);
    EXPECT_EQ(result.wait_for(300s), std::future_status::ready) << "the run outlived its limit";
    return result.get();
  }
  // True once the program has written its process id into the board file `name`.
  bool pid_written(const std::string& name) const {
    const auto text = testing::slurp(at(name));
    return !text.empty() && text.back() == '\n';
  }
};

// The caller of a busy machine: it reads the clock late. When the program is already running
// at its first reading, that reading waits until the test has moved time on, as when the
// program gets to its hang before the caller gets to its next line.
class FirstReadingLate final : public kvr_interface::Clock {
 public:
  time_point now() override {
    if (!read_.exchange(true) && program_running()) {
      EXPECT_TRUE(testing::eventually([&] { return time_.elapsed() > duration::zero(); }))
          << "the test never moved time on";
    }
    return time_.now();
  }
  void sleep(duration d) override { time_.sleep(d); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& ready) override {
    return time_.wait_until(lock, cv, deadline, ready);
  }
  void advance(duration d) { time_.advance(d); }

 private:
  // True when this process has a child, exited or not.
  static bool program_running() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  }
  std::atomic<bool> read_{false};
  kvr_interface::VirtualClock time_;
};

struct CommandCase {
  const char* name;
  std::string program;
  Arguments args;
  bool ok;
  std::string text;
};

TEST_F(ProgramRunner, RunCommandAnswersInTheOperatorsWords) {
  const CommandCase cases[] = {
      {"one line with its line end", "/usr/bin/probe", {"line"}, true, "one line\n"},
      {"non-zero exit: empty output part, error line trimmed",
       "/usr/bin/probe",
       {"start", "x"},
       false,
       "/usr/bin/probe start x failed: \nthe error"},
      {"both outputs trimmed",
       "/usr/bin/probe",
       {"fail-both"},
       false,
       "/usr/bin/probe fail-both failed: out text\nthe error"},
      {"no arguments: two spaces", "/usr/bin/probe", {}, false, "/usr/bin/probe  failed: \n"},
      {"ended by a signal", "/usr/bin/probe", {"signal"}, false, "/usr/bin/probe signal failed: \n"},
      {"missing program",
       "/usr/bin/not-there",
       {"a"},
       false,
       "Failed to run /usr/bin/not-there: No such file or directory (os error 2)"},
      {"a bare name is not looked up in PATH",
       "sh",
       {"-c", "echo no"},
       false,
       "Failed to run sh: No such file or directory (os error 2)"},
      {"standard input is empty", "/usr/bin/probe", {"stdin"}, true, "end of input\n"},
      {"invalid UTF-8 replaced",
       "/usr/bin/probe",
       {"bytes"},
       true,
       "a\xEF\xBF\xBD"
       "b\n"},
  };
  for (const auto& c : cases) {
    auto r = run_command(c.program, c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.name;
  }
  // Arguments reach the program one by one, without a shell in between.
  ASSERT_TRUE(run_command("/usr/bin/probe", {"line", "two words", "$HOME;*"}));
  EXPECT_EQ(calls("probe").back(), (Arguments{"line", "two words", "$HOME;*"}));
}

TEST_F(ProgramRunner, BothOutputsPastAPipeBufferAreReadWhole) {
  auto r = run_program("/usr/bin/probe", {"big"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), r->err.size());
  EXPECT_GT(r->out.size(), 200'000u);
  auto last_line = r->out.rfind('\n', r->out.size() - 2) + 1;
  EXPECT_EQ(r->out.substr(last_line, 9), "out 2999 ");
  EXPECT_EQ(r->err.substr(last_line, 9), "err 2999 ");
}

TEST_F(ProgramRunner, ExitStatusAndWorkingDirectory) {
  auto r = run_program("/usr/bin/probe", {"other"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 7);
  auto killed = run_program("/usr/bin/probe", {"signal"});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->status.code.has_value());
  // A fixed working directory lies below the board root, like every fixed path.
  auto in_dir = run_program("/usr/bin/probe", {"pwd"}, {.start_dir = "/opt/interface"});
  ASSERT_TRUE(in_dir);
  EXPECT_EQ(in_dir->out, (root / "opt/interface").string() + "\n");
  auto quiet = run_program("/usr/bin/probe", {"line"}, {.discard_output = true});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->status.success());
  EXPECT_EQ(quiet->out, "");
}

TEST_F(ProgramRunner, APipeOfOneRunDoesNotLeakIntoAProgramStartedMeanwhile) {
  // The first program waits until the second has started; if the second inherited the
  // first one's output pipe, the first run could not end before the second program does.
  script("/usr/bin/first", "while [ ! -e \"$KVR_ROOT/second-started\" ]; do sleep 0.05; done\necho first\n");
  script(
      "/usr/bin/second",
      "touch \"$KVR_ROOT/second-started\"\nwhile [ ! -e \"$KVR_ROOT/release\" ]; do sleep 0.05; done\necho second\n");
  auto first = std::async(std::launch::async, [] { return run_command("/usr/bin/first", {}); });
  ASSERT_TRUE(testing::eventually([&] { return true; }));
  auto second = std::async(std::launch::async, [] { return run_command("/usr/bin/second", {}); });
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get(), "first\n");
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  testing::put_file(at("release"), "");
  EXPECT_EQ(second.get(), "second\n");
}

TEST_F(ProgramRunner, TimedRunReturnsTheOutputAndKillsAProgramPastItsLimit) {
  auto r = run_command_with_timeout("/usr/bin/probe", {"big"}, 30s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->size(), 200'000u);
  EXPECT_EQ(r->find("err "), std::string::npos);  // standard error is discarded

  // The exit status is not looked at.
  auto failing = run_command_with_timeout("/usr/bin/probe", {"start"}, 30s);
  ASSERT_TRUE(failing);
  EXPECT_EQ(*failing, "");

  EXPECT_EQ(run_command_with_timeout("/usr/bin/not-there", {}, 30s).error(),
            "Failed to run /usr/bin/not-there: No such file or directory (os error 2)");

  // The stand-in sleeps in a child of its own; the kill reaches the whole group, so the
  // reader ends too instead of waiting out the sleep.
  delay("journalctl", 600);
  auto hung = past_limit([](auto clock) { return run_command_with_timeout("/usr/bin/journalctl", {}, 1s, clock); },
                         [&] { return !calls("journalctl").empty(); }, 1s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "/usr/bin/journalctl did not finish within 1 seconds");
}

TEST_F(ProgramRunner, CaptureJournalArgumentsAndExcerpt) {
  std::string journal;
  for (int i = 0; i < 3000; ++i)
    journal += "Dec 14 08:02:11.123456 grav-07 logger@x.wdb[812]: message " + std::to_string(i) + " ..........\n";
  testing::put_file(at("var/log/journal.txt"), journal);

  const auto since = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + 3min + 4s + 987ms;
  auto all = capture_journal(std::nullopt, since, 4000);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, journal);
  auto unit = capture_journal(std::string("logger@x.wdb"), since, 2);
  ASSERT_TRUE(unit);
  EXPECT_EQ(std::count(unit->begin(), unit->end(), '\n'), 2);

  auto c = calls("journalctl");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (Arguments{"--no-pager", "--output", "short-precise", "--since", "2024-05-01 12:03:04 UTC", "--lines",
                             "4000"}));
  EXPECT_EQ(c[1], (Arguments{"--no-pager", "--output", "short-precise", "--since", "2024-05-01 12:03:04 UTC", "--lines",
                             "2", "--unit", "logger@x.wdb"}));
}

TEST_F(ProgramRunner, CaptureJournalGivesUpAfterTenSeconds) {
  delay("journalctl", 600);
  auto clock = std::make_shared<kvr_interface::VirtualClock>();
  auto r = std::async(std::launch::async,
                      [&] { return capture_journal(std::nullopt, std::chrono::system_clock::now(), 10, clock); });
  ASSERT_TRUE(testing::eventually([&] { return !calls("journalctl").empty(); }));
  // Not a moment before ten seconds.
  clock->advance(10s - 1ms);
  EXPECT_EQ(r.wait_for(200ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(r.wait_for(300s), std::future_status::ready);
  auto got = r.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "/usr/bin/journalctl did not finish within 10 seconds");
}

TEST_F(ProgramRunner, ALimitKillsTheWholeGroupAndKeepsWhatCameBefore) {
  // The program leaves a child of its own holding both pipes, and then waits for it.
  script("/usr/bin/hang", R"(echo started
echo warming up >&2
sleep 3600 &
echo $! > "$KVR_ROOT/sleeper.pid"
wait
)");
  auto r = past_limit([](auto clock) { return run_program("/usr/bin/hang", {}, {.limit = 1s, .clock = clock}); },
                      [&] { return pid_written("sleeper.pid"); }, 1s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->err, "warming up\n");
  const pid_t sleeper = std::stoi(testing::slurp(at("sleeper.pid")));
  EXPECT_TRUE(testing::eventually([&] { return ::kill(sleeper, 0) != 0; })) << "the child outlived the limit";

  // Within its limit a program ends as usual.
  auto quick = run_program("/usr/bin/probe", {"line"}, {.limit = 60s});
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timed_out);
  EXPECT_TRUE(quick->status.success());
  EXPECT_EQ(quick->out, "one line\n");
}

TEST_F(ProgramRunner, TheLimitHoldsAfterTheProgramClosesItsOutputs) {
  // Without the limit this would hold its caller for as long as it sleeps.
  script("/usr/bin/closes-and-hangs", R"(echo started
exec >/dev/null 2>&1
echo $$ > "$KVR_ROOT/hanger.pid"
exec sleep 120
)");
  auto hangs = [&] { return pid_written("hanger.pid"); };
  auto r =
      past_limit([](auto clock) { return run_program("/usr/bin/closes-and-hangs", {}, {.limit = 2s, .clock = clock}); },
                 hangs, 2s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->out, "started\n");
  const pid_t hanger = std::stoi(testing::slurp(at("hanger.pid")));
  EXPECT_NE(::kill(hanger, 0), 0) << "the program outlived its limit";

  std::filesystem::remove(at("hanger.pid"));
  auto journal = past_limit(
      [](auto clock) { return run_command_with_timeout("/usr/bin/closes-and-hangs", {}, 2s, clock); }, hangs, 2s);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error(), "/usr/bin/closes-and-hangs did not finish within 2 seconds");

  // Without captured outputs the limit holds all the same.
  std::filesystem::remove(at("hanger.pid"));
  auto quiet = past_limit(
      [](auto clock) {
        return run_program("/usr/bin/closes-and-hangs", {}, {.discard_output = true, .limit = 2s, .clock = clock});
      },
      hangs, 2s);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->timed_out);
}

TEST_F(ProgramRunner, ALimitRunsFromBeforeTheProgramStarts) {
  script("/usr/bin/hangs", R"(echo $$ > "$KVR_ROOT/hanger.pid"
exec sleep 120
)");
  auto hangs = [&] { return pid_written("hanger.pid"); };
  using Late = std::shared_ptr<FirstReadingLate>;
  struct Runner {
    const char* name;
    std::function<bool(Late)> timed_out;
  };
  const Runner runners[] = {
      {"run_program",
       [](Late clock) {
         auto r = run_program("/usr/bin/hangs", {}, {.limit = 2s, .clock = clock});
         return r && r->timed_out;
       }},
      {"run_program without outputs",
       [](Late clock) {
         auto r = run_program("/usr/bin/hangs", {}, {.discard_output = true, .limit = 2s, .clock = clock});
         return r && r->timed_out;
       }},
      {"run_command_with_timeout",
       [](Late clock) {
         auto r = run_command_with_timeout("/usr/bin/hangs", {}, 2s, clock);
         return !r && r.error() == "/usr/bin/hangs did not finish within 2 seconds";
       }},
  };
  for (const auto& runner : runners) {
    SCOPED_TRACE(runner.name);
    std::filesystem::remove(at("hanger.pid"));
    EXPECT_TRUE((past_limit<decltype(runner.timed_out), decltype(hangs), FirstReadingLate>(runner.timed_out, hangs, 2s)));
    const pid_t hanger = std::stoi(testing::slurp(at("hanger.pid")));
    EXPECT_NE(::kill(hanger, 0), 0) << "the program outlived its limit";
  }
}

TEST_F(ProgramRunner, AChildLeftHoldingTheOutputsDoesNotHoldTheRun) {
  // The program ends at once with status 0; a child of its own keeps both pipes open.
  script("/usr/bin/leaves-child", R"(echo done
echo "still here" >&2
sleep 120 &
echo $! > "$KVR_ROOT/child.pid"
exit 0
)");
  auto r = run_program("/usr/bin/leaves-child", {}, {.limit = 30s});
  const pid_t child = std::stoi(testing::slurp(at("child.pid")));
  ::kill(child, SIGKILL);  // started for this test only
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->err, "still here\n");

  // The journal capture ends with the program too, not with its child or at its limit.
  auto journal = run_command_with_timeout("/usr/bin/leaves-child", {}, 30s);
  ::kill(std::stoi(testing::slurp(at("child.pid"))), SIGKILL);
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ(*journal, "done\n");
}

TEST(TextForms, WordsAndTime) {
  EXPECT_EQ(joined_words("kvr-os  2024.05.1   \n(build 512)  \n"), "kvr-os 2024.05.1 (build 512)");
  EXPECT_EQ(joined_words(" \n "), "");
  EXPECT_EQ(joined_words("a\xE3\x80\x80"
                         "b\xC2\xA0 c\xC2"),
            "a b c\xC2");
  EXPECT_EQ(utc_text(std::chrono::system_clock::time_point{} + std::chrono::microseconds(1'700'000'000'999'999)),
            "2023-11-14 22:13:20 UTC");
}

// The journal window and the error log's times are UTC whatever zone the board is set to.
TEST(TextForms, TimeIsUtcInAnyZone) {
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  for (const char* zone : {"Europe/Berlin", "America/Los_Angeles", "Asia/Kolkata"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    EXPECT_EQ(utc_text(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000)),
              "2023-11-14 22:13:20 UTC")
        << zone;
  }
  if (before)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// A file that cannot be read (here a directory in its place) is an error value, never a throw:
// the poll threads that read board files must not end.
TEST_F(BoardFixture, UnreadableBoardFileIsAnError) {
  std::filesystem::create_directories(at("etc/unreadable_file"));
  auto read = read_board_file("/etc/unreadable_file");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().value(), EISDIR);
}

}  // namespace
}  // namespace panelhost::platform
