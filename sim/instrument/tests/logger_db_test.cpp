// The project database: streams, durability of committed and paused rows, read-only
// files, renaming.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "instrument_sim/logger_db.hpp"
#include "instrument_sim/testkit.hpp"
#include "sim_fixture.hpp"

using namespace instrument_sim;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using simtest::file_rows;

TEST(LoggerDb, StreamsAreNumberedByFirstArrivalAndRowsKeepTheirItems) {
  testkit::TempDir dir;
  auto db = LoggerDb::open_file(dir.path() / "a.wdb", false);
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->read_only());
  db->insert("S:drtu:B: {}", json::array({1}), 20);
  db->insert("I:ui:A: {}", json::array({"x"}), 10);
  db->insert("S:drtu:B: {}", json::array({2, 3.5, "extra"}), 5);
  auto st = db->streams();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], (std::pair<std::uint32_t, std::string>{1, "S:drtu:B: {}"}));
  EXPECT_EQ(st[1], (std::pair<std::uint32_t, std::string>{2, "I:ui:A: {}"}));
  auto rows = db->rows(1, 0, 100);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ts, 5u);  // by time, not arrival
  EXPECT_EQ(rows[0].items, json::array({2, 3.5, "extra"}));
  EXPECT_EQ(db->newest_ts(), 20u);
  ASSERT_TRUE(db->commit());
  EXPECT_EQ(file_rows(dir.path() / "a.wdb", "S:drtu:B: {}").size(), 2u);
}

// A record sent again after a lost connection is stored only when an equal row (stream,
// time, items) is not there yet; records sent once are all stored, equal or not.
TEST(LoggerDb, AResendIsStoredOnce) {
  testkit::TempDir dir;
  auto db = LoggerDb::open_file(dir.path() / "a.wdb", false);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->insert("I:ui:A: {}", json::array({"x"}), 10));
  EXPECT_FALSE(db->insert("I:ui:A: {}", json::array({"x"}), 10, true));
  EXPECT_TRUE(db->insert("I:ui:A: {}", json::array({"y"}), 10, true));
  EXPECT_TRUE(db->insert("I:ui:A: {}", json::array({"x"}), 11, true));
  EXPECT_TRUE(db->insert("I:ui:B: {}", json::array({"x"}), 10, true));
  EXPECT_TRUE(db->insert("I:ui:A: {}", json::array({"x"}), 10));
  EXPECT_EQ(db->rows(1, 0, 100).size(), 4u);
}

TEST(LoggerDb, UncommittedRowsAreVisibleToItsOwnQueriesAndLostWhenRolledBack) {
  testkit::TempDir dir;
  const auto path = dir.path() / "p.wdb";
  {
    auto db = LoggerDb::open_file(path, false);
    ASSERT_TRUE(db);
    db->insert("S:x: {}", json::array({1}), 1);
    ASSERT_TRUE(db->commit());
    db->insert("S:x: {}", json::array({2}), 2);
    db->insert("S:new: {}", json::array({3}), 3);
    EXPECT_EQ(db->newest_ts(), 3u);
    EXPECT_EQ(db->rows(1, 0, 10).size(), 2u);
    EXPECT_EQ(file_rows(path, "S:x: {}").size(), 1u);  // not durable yet
    db->rollback();
    EXPECT_EQ(db->newest_ts(), 1u);
    EXPECT_EQ(db->rows(1, 0, 10).size(), 1u);
    // The stream made in the dropped rows is gone; a later one takes the next id.
    db->insert("S:later: {}", json::array({4}), 4);
    EXPECT_EQ(db->streams().back(), (std::pair<std::uint32_t, std::string>{2, "S:later: {}"}));
    db->insert("S:x: {}", json::array({5}), 5);
    EXPECT_EQ(db->newest_ts(), 5u);
    db->insert("S:x: {}", json::array({0}), 0);  // late rows do not move it back
    EXPECT_EQ(db->newest_ts(), 5u);
  }  // closed without a commit: dropped
  auto again = LoggerDb::open_file(path, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows(1, 0, 10).size(), 1u);
  EXPECT_EQ(again->streams().size(), 1u);
}

TEST(LoggerDb, FilesThatCannotBeWrittenOrAreForeignAreServedReadOnly) {
  testkit::TempDir dir;
  // Not a database at all.
  std::ofstream(dir.path() / "junk.wdb") << "this is not a database";
  auto junk = LoggerDb::open_file(dir.path() / "junk.wdb", false);
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->read_only());
  junk->insert("S:x: {}", json::array({1}), 1);  // kept in memory only
  EXPECT_EQ(junk->rows(1, 0, 10).size(), 1u);
  EXPECT_TRUE(junk->commit());
  EXPECT_EQ(testkit::read_file(dir.path() / "junk.wdb"), "this is not a database");

  // A database of ours, forced read-only: its rows are served, nothing is written back.
  {
    auto db = LoggerDb::open_file(dir.path() / "ok.wdb", false);
    db->insert("S:x: {}", json::array({7}), 7);
    ASSERT_TRUE(db->commit());
  }
  auto ro = LoggerDb::open_file(dir.path() / "ok.wdb", true);
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->read_only());
  ASSERT_EQ(ro->rows(1, 0, 10).size(), 1u);
  ro->insert("S:x: {}", json::array({8}), 8);
  EXPECT_TRUE(ro->commit());
  EXPECT_EQ(file_rows(dir.path() / "ok.wdb", "S:x: {}").size(), 1u);
  EXPECT_FALSE(ro->rename_to(dir.path() / "other.wdb"));
}

TEST(LoggerDb, RenameMovesTheFileAndKeepsWriting) {
  testkit::TempDir dir;
  auto db = LoggerDb::open_file(dir.path() / "old.wdb", false);
  ASSERT_TRUE(db);
  db->insert("S:x: {}", json::array({1}), 1);
  ASSERT_TRUE(db->rename_to(dir.path() / "new.wdb"));
  EXPECT_FALSE(fs::exists(dir.path() / "old.wdb"));
  EXPECT_EQ(db->path(), dir.path() / "new.wdb");
  db->insert("S:x: {}", json::array({2}), 2);
  ASSERT_TRUE(db->commit());
  EXPECT_EQ(file_rows(dir.path() / "new.wdb", "S:x: {}").size(), 2u);
}

// A logger started under a renamed project's old name opens the file through the link left
// there: a later rename moves the file itself, never the link.
TEST(LoggerDb, RenameThroughALinkMovesTheFileTheLinkLeadsTo) {
  testkit::TempDir dir;
  {
    auto first = LoggerDb::open_file(dir.path() / "L1.wdb", false);
    ASSERT_TRUE(first);
    first->insert("S:x: {}", json::array({1}), 1);
    ASSERT_TRUE(first->commit());
  }
  fs::create_symlink("L1.wdb", dir.path() / "L0.wdb");
  auto db = LoggerDb::open_file(dir.path() / "L0.wdb", false);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->rename_to(dir.path() / "L2.wdb"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "L2.wdb")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "L1.wdb")));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "L0.wdb"));
  db->insert("S:x: {}", json::array({2}), 2);
  ASSERT_TRUE(db->commit());
  EXPECT_EQ(file_rows(dir.path() / "L2.wdb", "S:x: {}").size(), 2u);
}

TEST(BoardPath, AbsolutePathsGoBelowTheRootOnce) {
  EXPECT_EQ(board_path("/b", "/mnt/sdcard/x.wdb"), "/b/mnt/sdcard/x.wdb");
  EXPECT_EQ(board_path("/b/", "/b/mnt/sdcard/x.wdb"), "/b/mnt/sdcard/x.wdb");
  EXPECT_EQ(board_path("/b", "relative/x"), "relative/x");
  EXPECT_EQ(board_path("/", "/mnt/x"), "/mnt/x");
  EXPECT_EQ(board_path("/b", "/bb/x"), "/b/bb/x");
}

}  // namespace
