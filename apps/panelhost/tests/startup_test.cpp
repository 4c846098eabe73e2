/*
 * Checks how start-up reads its argument list, what a throwing thread does to the process, and
 * what the server configuration holds. The two thread tests form a pair that differs in the last
 * argument of spawn_named: with true the exception ends the process, with false only the thread.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "panelhost/startup/startup.hpp"

using namespace panelhost::startup;

TEST(Startup, RecordErrorArgument) {
  using V = std::vector<std::string_view>;
  // An absent option gives nullopt, while an option without a value gives an empty string; the
  // first occurrence wins.
  struct Case {
    V args;
    std::optional<std::string> want;
  } cases[] = {
      {{"panelhost"}, std::nullopt},
      {{"panelhost", "--record-error", "logger@x.service"}, "logger@x.service"},
      {{"panelhost", "--record-error"}, ""},
      {{"panelhost", "-v", "--record-error", "a", "--record-error", "b", "c"}, "a"},
      {{"panelhost", "--Record-Error", "a"}, std::nullopt},
      {{"panelhost", "-record-error", "a"}, std::nullopt},
      {{"panelhost", "--record-errors", "a"}, std::nullopt},
      {{"--record-error", "a"}, std::nullopt},  // the program name is never an option
  };
  for (const auto& c : cases) EXPECT_EQ(record_error_argument(c.args), c.want);
}

TEST(StartupDeathTest, GuardedThreadFailureEndsTheProcessWithStatus5) {
  // This style runs the test binary afresh for the child, so no threads of the parent are carried
  // into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Should the guard not act, the child leaves with status 0 after 20 seconds, which fails the
  // match instead of hanging.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the guard's line goes to standard output; show it to the matcher
        spawn_named(
            "db_poll", [] { throw std::runtime_error("broken invariant"); }, true);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(5), "broken invariant(.|\n)*dropped while unwinding\n");
}

TEST(Startup, UnguardedThreadFailureEndsOnlyThatThread) {
  std::atomic<bool> after{false};
  ASSERT_TRUE(spawn_named(
      "console", [] { throw std::runtime_error("stderr gone"); }, false));
  ASSERT_TRUE(spawn_named(
      "other", [&] { after = true; }, true));
  // Waits at most 200 x 10 ms = 2 s for the second thread, whose run proves that the process
  // outlived the first.
  for (int i = 0; i < 200 && !after; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(after);
}

TEST(Startup, ServerConfigurationLimits) {
  ::unsetenv("PANELHOST_PORT");
  ::setenv("PANELHOST_WORKERS", "3", 1);
  auto c = server_config("/tmp/uploads-x");
  ::unsetenv("PANELHOST_WORKERS");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->temp_dir, "/tmp/uploads-x");
  EXPECT_EQ(c->limits.string, 1'000'000u);
  EXPECT_EQ(c->limits.json, 64'000'000u);
  EXPECT_EQ(c->limits.data_form, 400'000'000u);
  EXPECT_EQ(c->limits.file, 400'000'000u);
  EXPECT_EQ(c->limits.form, webserver::Limits{}.form);  // URL-encoded forms keep the default
  EXPECT_EQ(c->address, "127.0.0.1");
  EXPECT_EQ(c->port, 8000);
  EXPECT_EQ(c->workers, 3u);
}
