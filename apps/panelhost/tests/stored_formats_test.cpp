// What a load reads of a project file on the card before anything changes: the format
// texts of its log's streams, or that the file is no such database.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panelhost/platform/storage.hpp"

namespace panelhost::platform {
namespace {

namespace fs = std::filesystem;

// Builds a folder of small files, one for each kind, then runs stored_formats on each and checks
// either the list it returns or the way it refuses. The process id in the folder's name keeps
// parallel runs apart.
TEST(StoredFormats, OfEveryKindOfFileACardMayHold) {
  const fs::path dir = fs::temp_directory_path() / ("kvr-stored-formats-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A fatal assertion inside a lambda returns only from the lambda, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  const auto database = [&](const std::string& name, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / name).c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  std::ofstream(dir / "notes.wdb") << "field notes, not a database\n";
  // SQLite takes a zero-length file for a database without tables, so this one is accepted with an
  // empty list, unlike the text file above.
  std::ofstream(dir / "empty.wdb").close();
  ASSERT_NO_FATAL_FAILURE(database("other.wdb", "CREATE TABLE samples (value REAL);"));
  const std::string tables =
      "CREATE TABLE streams (id INTEGER PRIMARY KEY, format TEXT NOT NULL UNIQUE);"
      "CREATE TABLE rows (stream INTEGER NOT NULL, ts INTEGER NOT NULL, items TEXT NOT NULL);";
  // Stream 2 has two rows and stream 3 has none, so the expected list names 'S:x: {}' once and
  // leaves out 'S:y: {}'.
  ASSERT_NO_FATAL_FAILURE(
      database("project.wdb", tables + "INSERT INTO streams VALUES (1, 'I:ui:Project Settings: {}'), "
                                       "(2, 'S:x: {}'), (3, 'S:y: {}');"
                                       "INSERT INTO rows VALUES (1, 5, '[]'), (2, 6, '[]'), (2, 7, '[]');"));
  // Streams listed whose records never reached the file.
  ASSERT_NO_FATAL_FAILURE(
      database("unwritten.wdb", tables + "INSERT INTO streams VALUES (1, 'I:ui:Project Settings: {}');"));
  // A valid SQLite file with no rows table: it is refused as no such database, while
  // unwritten.wdb, whose rows table is merely empty, is accepted.
  ASSERT_NO_FATAL_FAILURE(database("streams_only.wdb",
                                   "CREATE TABLE streams (id INTEGER PRIMARY KEY, format TEXT NOT NULL UNIQUE);"
                                   "INSERT INTO streams VALUES (1, 'I:ui:Project Settings: {}');"));

  struct Case {
    const char* file;
    std::optional<std::vector<std::string>> formats;  // none: refused
    // Compared only for refusals; it tells a file of the wrong kind from one that could not be
    // found.
    bool not_a_database = false;
  } cases[] = {
      {"project.wdb", std::vector<std::string>{"I:ui:Project Settings: {}", "S:x: {}"}},
      {"unwritten.wdb", std::vector<std::string>{}},
      {"streams_only.wdb", std::nullopt, true},
      {"empty.wdb", std::vector<std::string>{}},
      {"notes.wdb", std::nullopt, true},
      {"other.wdb", std::nullopt, true},
      {"missing.wdb", std::nullopt, false},  // gone meanwhile: the logger's listing tells
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto read = stored_formats(dir / c.file);
    // Asks whether a list is expected at all, so an expected empty list still takes this branch.
    if (c.formats) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, *c.formats);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().not_a_database, c.not_a_database) << read.error().text;
      EXPECT_FALSE(read.error().text.empty());
    }
  }
  // Reading changes nothing: the empty file stays empty.
  EXPECT_EQ(fs::file_size(dir / "empty.wdb"), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace panelhost::platform
