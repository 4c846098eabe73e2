// Making, in a test, the database a writer leaves when it is killed in the middle of a commit
// (a power cut). Header only: the tests that use it link SQLite themselves.
#pragma once

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace instrument_sim::testkit {

// Runs `sql` on the database at `file` in a transaction, with a rollback journal and a cache
// too small to hold what it writes, in a child process that ends without committing: what
// spilled into the file stays there, the journal of what the file held before stays beside
// it, and no process holds either. The empty text when it did so; what went wrong otherwise.
inline std::string cut_short_in_a_commit(const std::filesystem::path& file, const std::string& sql) {
  const pid_t child = ::fork();
  if (child == -1) return "could not start the writer";
  if (child == 0) {
    sqlite3* db = nullptr;
    const std::string all = "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 5; BEGIN; " + sql;
    const bool written = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                         sqlite3_exec(db, all.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    ::_exit(written ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "lost the writer";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the writer's statements failed";
  if (!std::filesystem::exists(file.string() + "-journal")) return "the writer left no journal";
  return {};
}

}  // namespace instrument_sim::testkit
