// The end-to-end tests' reading of a project database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "instrument_sim/testkit.hpp"
#include "project_db.hpp"

namespace {

namespace fs = std::filesystem;

void exec(sqlite3* db, const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

// A logger killed while a large transaction had already spilled into the file leaves a hot
// journal beside it (made here by copying both while the writer still holds them): the rows
// committed before are read, those of the cut transaction are not.
TEST(ProjectDb, RowsCommittedBeforeAKilledWriterAreRead) {
  instrument_sim::testkit::TempDir dir;
  const fs::path live = dir.path() / "live.wdb";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
  exec(db, "PRAGMA journal_mode=DELETE");
  exec(db, "CREATE TABLE streams(id INTEGER PRIMARY KEY, format TEXT)");
  exec(db, "CREATE TABLE rows(stream INTEGER, ts INTEGER, items TEXT)");
  exec(db, "INSERT INTO streams VALUES (1, 'I:ui:note {}')");
  exec(db, "INSERT INTO rows VALUES (1, 1, '[\"kept\"]')");
  exec(db, "PRAGMA cache_size=5");
  exec(db, "BEGIN");
  for (int i = 0; i < 2000; ++i) exec(db, "INSERT INTO rows VALUES (1, 2, '" + std::string(200, 'x') + "')");
  ASSERT_TRUE(fs::exists(fs::path(live.string() + "-journal")));
  const fs::path cut = dir.path() / "cut.wdb";
  fs::copy_file(live, cut);
  fs::copy_file(live.string() + "-journal", cut.string() + "-journal");
  exec(db, "ROLLBACK");
  sqlite3_close(db);

  const auto rows = e2e::stored_rows(cut, "I:ui:note {}");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].items, "[\"kept\"]");
}

}  // namespace
