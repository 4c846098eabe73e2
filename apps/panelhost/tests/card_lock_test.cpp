/*
 * Runs lock_card from two real processes, because a refusal has to carry the other process's id. A
 * forked child takes the lock and keeps it while the parent tries the same path. Two pipes set the
 * order: one tells the parent that the child has tried, the other lets the child end.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "panelhost/startup/card_lock.hpp"

using panelhost::startup::lock_card;

// A lock held by another process is refused with that process named; once it ends, the lock
// is free. A lock file that cannot be opened is no holder: the caller goes on.
TEST(CardLock, AnotherHolderIsNamedAndAFileThatCannotBeOpenedHoldsNothing) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "card-lock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto lock_file = dir / ".record_ledger.lock";

  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The result is gone at the end of this statement, yet the parent still expects a refusal: the
    // lock lasts with the process, not with the returned value.
    const char taken = lock_card(lock_file) ? '1' : '0';
    (void)!::write(ready[1], &taken, 1);
    // Blocks until the parent writes its byte, so the child is still alive while the parent tries
    // the lock.
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char taken = 0;
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  EXPECT_EQ(taken, '1');
  const auto second = lock_card(lock_file);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held);
  EXPECT_EQ(second.error().holder, child);
  EXPECT_NE(second.error().text.find("Another panelhost (process " + std::to_string(child) + ") uses the card"),
            std::string::npos)
      << second.error().text;
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  // Waiting for the child proves that it has ended before the lock is tried again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(lock_card(lock_file)) << "the lock stayed after its holder ended";

  const auto unopened = lock_card(dir / "no-such-folder" / ".record_ledger.lock");
  ASSERT_FALSE(unopened);
  EXPECT_FALSE(unopened.error().held);
  EXPECT_NE(unopened.error().text.find("Could not open the card's lock file"), std::string::npos);
  std::filesystem::remove_all(dir);
}
