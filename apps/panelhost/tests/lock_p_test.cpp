// The lock graph is process-wide and a lock-order failure leaves its tables unusable, so
// every scenario runs in a child process of its own, from an empty graph, with its
// standard output captured.
#include "panelhost/core/lock_p.hpp"

#include "panelhost/core/lock_p.hpp"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace panelhost::lock_p {
namespace {

struct ChildResult {
  std::string out;     // standard output of the child
  std::string result;  // what the scenario returned
  int status = -1;
};

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

ChildResult run_isolated(const std::function<std::string()>& scenario) {
  int out_pipe[2];
  int res_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(res_pipe), 0);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out_pipe[0]);
    ::close(res_pipe[0]);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    // The scenario starts from an empty graph whatever earlier tests of this process took.
    detail::forget_recorded_pairs();
    std::string r;
    try {
      r = scenario();
    } catch (const std::exception& e) {
      r = std::string("uncaught: ") + e.what();
    }
    std::fflush(stdout);
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(r.size())) {
      const ssize_t w = ::write(res_pipe[1], r.data() + off, r.size() - static_cast<std::size_t>(off));
      if (w <= 0) break;
      off += w;
    }
    ::_exit(0);
  }
  ::close(out_pipe[1]);
  ::close(res_pipe[1]);
  ChildResult c;
  c.out = read_all(out_pipe[0]);
  c.result = read_all(res_pipe[0]);
  ::close(out_pipe[0]);
  ::close(res_pipe[0]);
  ::waitpid(pid, &c.status, 0);
  return c;
}

// Runs `fn` on a named thread and returns what it returned, or the text of the lock
// error it raised ("error: ...").
std::string on_thread(const char* name, const std::function<std::string()>& fn) {
  std::string r;
  std::thread t([&] {
    if (name) set_thread_name(name);
    try {
      r = fn();
    } catch (const LockOrderError& e) {
      r = std::string("error: ") + e.what();
    }
  });
  t.join();
  return r;
}

bool has_pair(const std::string& a, const std::string& b) {
  const auto pairs = detail::recorded_pairs();
  return std::find(pairs.begin(), pairs.end(), std::pair{a, b}) != pairs.end();
}

TEST(LockOrder, InversionAcrossTwoThreadsIsCaughtBeforeBlocking) {
  const auto c = run_isolated([] {
    Mutex<int> live("live_data", 0);
    Mutex<int> tilt("tilt_server", 0);
    // A establishes live_data -> tilt_server and keeps live_data held.
    std::promise<void> a_holds;
    std::promise<void> b_done;
    std::thread a([&] {
      set_thread_name("A");
      auto l = live.lock_p();
      { auto t = tilt.lock_p(); }
      a_holds.set_value();
      b_done.get_future().wait();
    });
    a_holds.get_future().wait();
    // B holds tilt_server and asks for live_data, which A holds: it must fail at once
    // instead of waiting for A.
    auto fut = std::async(std::launch::async, [&] {
      return on_thread("B", [&]() -> std::string {
        auto t = tilt.lock_p();
        auto l = live.lock_p();
        return "took both";
      });
    });
    const bool finished = fut.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    b_done.set_value();
    a.join();
    if (!finished) return std::string("B blocked");
    std::string r = fut.get();
    r += has_pair("tilt_server", "live_data") ? "|recorded" : "|not recorded";
    return r;
  });
  EXPECT_EQ(c.result,
            "error: Loop in lock graph! Current stack: [\"tilt_server\"] live_data in thread Some(\"B\")"
            "|not recorded");
  EXPECT_EQ(c.out, "Some(\"live_data\") -> Some(\"tilt_server\") (Some(\"A\"))\n");
}

TEST(LockOrder, InversionThroughAThirdLockIsFound) {
  const auto c = run_isolated([] {
    Mutex<int> x("x", 0), y("y", 0), z("z", 0);
    on_thread("A", [&] {
      auto gx = x.lock_p();
      auto gy = y.lock_p();
      return std::string();
    });
    on_thread("B", [&] {
      auto gy = y.lock_p();
      auto gz = z.lock_p();
      return std::string();
    });
    return on_thread("C", [&]() -> std::string {
      auto gz = z.lock_p();
      auto gx = x.lock_p();
      return "took both";
    });
  });
  EXPECT_EQ(c.result, "error: Loop in lock graph! Current stack: [\"z\"] x in thread Some(\"C\")");
  // One line per recorded pair, in no fixed order.
  EXPECT_NE(c.out.find("Some(\"x\") -> Some(\"y\") (Some(\"A\"))\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("Some(\"y\") -> Some(\"z\") (Some(\"B\"))\n"), std::string::npos) << c.out;
  EXPECT_EQ(std::count(c.out.begin(), c.out.end(), '\n'), 2);
}

TEST(LockOrder, UnnamedThreadIsShownAsNone) {
  const auto c = run_isolated([] {
    Mutex<int> p("p", 0), q("q", 0);
    on_thread(nullptr, [&] {
      auto a = p.lock_p();
      auto b = q.lock_p();
      return std::string();
    });
    return on_thread(nullptr, [&]() -> std::string {
      auto b = q.lock_p();
      auto a = p.lock_p();
      return "took both";
    });
  });
  EXPECT_EQ(c.result, "error: Loop in lock graph! Current stack: [\"q\"] p in thread None");
  EXPECT_EQ(c.out, "Some(\"p\") -> Some(\"q\") (None)\n");
}

TEST(LockOrder, AfterACycleTheTablesAreUnusable) {
  const auto c = run_isolated([] {
    Mutex<int> p("p", 0), q("q", 0), r("r", 0);
    { auto g = r.lock_p(); }  // this thread is entered before the failure
    on_thread("A", [&] {
      auto a = p.lock_p();
      auto b = q.lock_p();
      return std::string();
    });
    on_thread("B", [&] {
      auto b = q.lock_p();
      auto a = p.lock_p();
      return std::string();
    });
    std::string out;
    // A lock taken with an empty stack touches no table and still works.
    {
      auto g = r.lock_p();
      out += "single ok";
    }
    try {
      auto g1 = r.lock_p();
      auto g2 = p.lock_p();
      out += "|nested ok";
    } catch (const LockOrderError&) {
      out += "|nested refused";
    }
    try {
      Mutex<int> s("s", 0);
      out += "|constructed";
    } catch (const LockOrderError&) {
      out += "|construction refused";
    }
    out += "|" + on_thread("C", [&] {
             auto g = r.lock_p();
             return std::string("new thread ok");
           });
    return out;
  });
  EXPECT_EQ(c.result.substr(0, c.result.rfind('|')), "single ok|nested refused|construction refused");
  EXPECT_EQ(c.result.rfind("|error: ", std::string::npos), c.result.rfind('|')) << c.result;
}

TEST(LockOrder, OutOfOrderReleaseIsFatalAndFreesTheLock) {
  const auto c = run_isolated([] {
    Mutex<int> x("x", 0), y("y", 0);
    std::string r = on_thread("T", [&]() -> std::string {
      auto gx = x.lock_p();
      auto gy = y.lock_p();
      gx.unlock();
      return "released";
    });
    // x's standard lock was released despite the error.
    std::string after = on_thread("U", [&] {
      auto gx = x.lock_p();
      return std::string("x free");
    });
    return r + "|" + after;
  });
  EXPECT_EQ(c.result, "error: Interleaved Mutex lock/unlock|x free");
  // The first line is the failed release; the guard of y, released while the thread
  // unwinds, reports the now mismatched stack as well.
  EXPECT_EQ(c.out.substr(0, c.out.find('\n') + 1), "Lock stack: [\"x\"] y x\n");
}

TEST(LockOrder, ReleasingAndTakingAnotherPairsWithTheRemainingTop) {
  const auto c = run_isolated([] {
    Mutex<int> x("x", 0), y("y", 0), z("z", 0);
    return on_thread("T", [&] {
      auto gx = x.lock_p();
      { auto gy = y.lock_p(); }
      auto gz = z.lock_p();
      std::string r;
      r += has_pair("x", "y") ? "xy " : "";
      r += has_pair("x", "z") ? "xz " : "";
      r += has_pair("y", "z") ? "yz " : "";
      return r;
    });
  });
  EXPECT_EQ(c.result, "xy xz ");
}

TEST(LockOrder, AKnownPairIsNotSearchedAgain) {
  const auto c = run_isolated([] {
    Mutex<int> x("x", 0), y("y", 0);
    auto nested = [&] {
      auto gx = x.lock_p();
      auto gy = y.lock_p();
      return std::string();
    };
    on_thread("A", nested);
    const auto before = detail::search_count();
    on_thread("B", nested);
    return std::to_string(detail::search_count() - before);
  });
  EXPECT_EQ(c.result, "0");
}

// A module's view of two members of a locked value: it holds the one lock while it lives
// (nobody else takes it meanwhile), under the lock's own name for the order check.
TEST(LockOrder, AViewOfPartOfALockedValueHoldsItsLockUntilItGoes) {
  const auto c = run_isolated([] {
    struct Whole {
      int a = 1;
      int b = 2;
      int c = 3;
    };
    struct View {
      int& a;
      const int& c;
    };
    Mutex<Whole> whole("live_data", Whole{});
    Mutex<int> other("network_config", 0);
    const LivePart<View> part([&whole] {
      auto guard = whole.lock_p();
      View view{guard->a, guard->c};
      return LiveGuard<View>(std::move(guard).hold(), view);
    });
    const auto taken_elsewhere = [&] {
      return on_thread("C", [&] { return std::string(whole.try_lock_p() ? "free" : "held"); });
    };
    std::string r;
    {
      auto live = part.lock_p();
      live->a = live->c + 10;
      r += taken_elsewhere();
      live.unlock();
      r += "|" + taken_elsewhere();
    }
    r += "|" + std::to_string(whole.lock_p()->a);
    on_thread("A", [&] {
      auto live = part.lock_p();
      auto config = other.lock_p();
      return std::string();
    });
    r += "|" + on_thread("B", [&] {
           auto config = other.lock_p();
           auto live = part.lock_p();
           return std::string("took both");
         });
    return r;
  });
  EXPECT_EQ(c.result,
            "held|free|13|error: Loop in lock graph! Current stack: [\"network_config\"] live_data in thread "
            "Some(\"B\")");
}

TEST(LockOrder, ALockWhoseHolderFailedIsHandedOut) {
  const auto c = run_isolated([] {
    Mutex<int> m("poisoned_one", 1);
    std::thread t([&] {
      try {
        auto g = m.lock_p();
        *g = 2;
        throw std::runtime_error("holder failed");
      } catch (const std::runtime_error&) {
      }
    });
    t.join();
    auto g = m.lock_p();
    return std::to_string(*g) + (m.is_poisoned() ? " poisoned" : " clean");
  });
  EXPECT_EQ(c.result, "2 poisoned");
}

TEST(LockOrder, TakingAHeldLockAgainIsRefused) {
  const auto c = run_isolated([] {
    Mutex<int> m("again", 0);
    return on_thread("T", [&]() -> std::string {
      auto a = m.lock_p();
      auto b = m.lock_p();
      return "deadlocked?";
    });
  });
  EXPECT_EQ(c.result.rfind("error: Lock \"again\" taken again", 0), 0u) << c.result;
}

TEST(ThreadNames, TheSystemGetsAShortNameAndMessagesTheFullOne) {
  EXPECT_EQ(os_thread_name("remote_debug_poll"), "remote_debug_po");
  EXPECT_EQ(os_thread_name("db_poll"), "db_poll");
  // A multi-byte character is not split.
  EXPECT_EQ(os_thread_name("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");

  std::string os_name;
  std::optional<std::string> full;
  std::thread t([&] {
    set_thread_name("remote_debug_poll");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    full = current_thread_name();
  });
  t.join();
  EXPECT_EQ(os_name, "remote_debug_po");
  EXPECT_EQ(full, "remote_debug_poll");
}

}  // namespace
}  // namespace panelhost::lock_p
