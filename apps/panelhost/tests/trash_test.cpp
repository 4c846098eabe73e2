// The project trash on a folder of its own: names, clashes, listing order and emptying.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "panelhost/trash/trash.hpp"

using namespace panelhost;
namespace fs = std::filesystem;

namespace {

// Runs the trash functions against a temporary folder that stands for the card, with its trash in
// the subfolder "trash". Each test gets a new folder, fills it through file and set_mtime, calls
// move_to_trash, list, restore or empty, and then looks at both the result and what is left on
// disk. Modification times matter throughout, since the listing takes a project's deletion time
// from them. Name checks need no folder and run as plain tests.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/panelhost-trash-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // EmptyingReportsEveryFailure leaves the trash read-only, and remove_all could not delete its
    // contents without this. In tests that made no trash folder the error goes into ec and is
    // ignored.
    fs::permissions(dir_ / "trash", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Makes the parent folders too, so file("trash/a.wdb") also creates the trash. The default
  // content is two bytes long.
  void file(const fs::path& rel, std::string_view content = "db") {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << content;
  }
  // AT_SYMLINK_NOFOLLOW stamps a link itself and not the file it leads to.
  void set_mtime(const fs::path& rel, std::time_t t) {
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  fs::path dir_;
};

// A name must end in lower-case ".wdb" and hold no slash, backslash or control character, 0x7f
// included. A bare ".wdb" passes, and so does "x.y.wdb", but "x..wdb" does not.
TEST(TrashNames, ProjectFileNameRule) {
  for (const char* ok : {".wdb", "2024_05_01_grav_07_North ridge.wdb", "x.y.wdb"}) {
    EXPECT_TRUE(trash::check_project_name(ok)) << ok;
  }
  for (const char* bad :
       {"", "x.WDB", "x..wdb", "../x.wdb", "a/b.wdb", "a\\b.wdb", "x", "wdb", "a\nb.wdb", "a\tb.wdb", "a\x7f.wdb"}) {
    auto r = trash::check_project_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string(bad) + " is not a project file name");
  }
}

TEST_F(TrashTest, MovesIntoTheTrashUnderAFreeName) {
  file("x.wdb", "new");
  file("trash/x.wdb", "old");
  file("trash/x_dup.wdb", "older");
  auto moved = trash::move_to_trash(dir_, "x.wdb");
  ASSERT_TRUE(moved) << moved.error();
  // "_dup" is added to the stem until the name is free: x.wdb and x_dup.wdb are taken, which
  // leaves x_dup_dup.wdb.
  EXPECT_EQ(*moved, "x_dup_dup.wdb");
  EXPECT_FALSE(fs::exists(dir_ / "x.wdb"));
  std::ifstream in(dir_ / "trash/x_dup_dup.wdb");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "new");
  // What was in the trash is untouched.
  std::ifstream old(dir_ / "trash/x.wdb");
  old >> content;
  EXPECT_EQ(content, "old");

  // A dangling link holds its name too.
  file("y.wdb");
  // The target does not exist, so a check that follows links would report this name as free.
  fs::create_symlink("nowhere.wdb", dir_ / "trash/y.wdb");
  EXPECT_EQ(trash::move_to_trash(dir_, "y.wdb").value(), "y_dup.wdb");
}

TEST_F(TrashTest, MoveRefusals) {
  // The name passes the name check, so the refusal comes from it being a folder and not a regular
  // file.
  fs::create_directories(dir_ / "folder.wdb");
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"folder.wdb", "folder.wdb is not on the card"},
      {"missing.wdb", "missing.wdb is not on the card"},
      {"../x.wdb", "../x.wdb is not a project file name"},
      {"x.txt", "x.txt is not a project file name"},
  };
  for (const auto& c : cases) {
    auto r = trash::move_to_trash(dir_, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text);
  }
  // None of the refusals above may create the trash folder as a side effect.
  EXPECT_FALSE(fs::exists(dir_ / "trash"));

  // A trash folder that cannot be made.
  file("a.wdb");
  file("trash");  // a plain file where the folder belongs
  auto r = trash::move_to_trash(dir_, "a.wdb");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not make the trash directory: ")) << r.error();
  // When the move fails the project must still be where it was.
  EXPECT_TRUE(fs::exists(dir_ / "a.wdb"));
}

TEST_F(TrashTest, DeletionTimeListingAndRestore) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  file("b.wdb", "bbbb");
  // An old time before the move shows that moving stamps the file with the current time; otherwise
  // deleted_at would be 1000 and fall below the lower bound.
  set_mtime("b.wdb", 1000);
  ASSERT_TRUE(trash::move_to_trash(dir_, "b.wdb"));
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  file("trash/a.wdb", "a");
  file("trash/c.wdb", "c");
  file("trash/old.wdb", "o");
  file("trash/notes.txt");
  fs::create_directories(dir_ / "trash/dir.wdb");
  fs::create_symlink("a.wdb", dir_ / "trash/link.wdb");
  set_mtime("trash/a.wdb", 5000);
  set_mtime("trash/c.wdb", 5000);
  // A time before the epoch is listed as 0, since deleted_at is compared as an unsigned number and
  // -10 would turn into a huge one.
  set_mtime("trash/old.wdb", -10);

  auto l = trash::list(dir_);
  // Of the seven entries, notes.txt, the folder and the link are left out. The rest come newest
  // first, and a.wdb and c.wdb, equal in time, follow by name.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].name, "b.wdb");
  EXPECT_GE(l[0].deleted_at, static_cast<std::uint64_t>(before));
  EXPECT_LE(l[0].deleted_at, static_cast<std::uint64_t>(after));
  EXPECT_EQ(l[0].size_bytes, 4u);
  EXPECT_EQ(l[1], (TrashedProject{"a.wdb", 1, 5000}));
  EXPECT_EQ(l[2], (TrashedProject{"c.wdb", 1, 5000}));
  EXPECT_EQ(l[3], (TrashedProject{"old.wdb", 1, 0}));

  // Restoring next to a file of the same name keeps both, and keeps the deletion time.
  file("a.wdb", "on the card");
  auto restored = trash::restore(dir_, "a.wdb");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, "a_dup.wdb");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a_dup.wdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 5000);
  // The first restore moved a.wdb out of the trash, so a second one finds nothing.
  EXPECT_EQ(trash::restore(dir_, "a.wdb").error(), "a.wdb is not in the trash");
  EXPECT_EQ(trash::restore(dir_, "dir.wdb").error(), "dir.wdb is not in the trash");
  EXPECT_EQ(trash::restore(dir_, "a/b.wdb").error(), "a/b.wdb is not a project file name");
}

// A link among the projects is the old name that a rename left for the logger: no project,
// so it is neither moved nor restored, and what it leads to is left alone.
TEST_F(TrashTest, ALinkIsNoProjectAndItsTargetIsLeftAlone) {
  file("elsewhere/target.db", "keep");
  set_mtime("elsewhere/target.db", 1000);
  fs::create_symlink(dir_ / "elsewhere/target.db", dir_ / "l.wdb");
  auto moved = trash::move_to_trash(dir_, "l.wdb");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "l.wdb is not on the card");
  EXPECT_TRUE(fs::is_symlink(dir_ / "l.wdb"));
  fs::create_directories(dir_ / "trash");
  fs::create_symlink(dir_ / "elsewhere/target.db", dir_ / "trash/t.wdb");
  auto restored = trash::restore(dir_, "t.wdb");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "t.wdb is not in the trash");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "elsewhere/target.db").c_str(), &st), 0);
  // The move stamps a file with the current time; an unchanged 1000 shows that no stamp went
  // through either link to the target.
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
}

TEST_F(TrashTest, Emptying) {
  // A missing trash folder counts as already empty: success with an empty list, not an error.
  auto none = trash::empty(dir_);  // no trash folder at all
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(trash::list(dir_).empty());

  file("trash/a.wdb");
  file("trash/b.wdb");
  file("trash/keep.txt");
  fs::create_directories(dir_ / "trash/dir.wdb");
  set_mtime("trash/a.wdb", 100);
  set_mtime("trash/b.wdb", 200);
  auto removed = trash::empty(dir_);
  ASSERT_TRUE(removed) << removed.error();
  // Only regular project files are removed, and they are returned in the listing's order, newest
  // first; the text file and the folder stay.
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_EQ((*removed)[0].name, "b.wdb");
  EXPECT_EQ((*removed)[1].name, "a.wdb");
  EXPECT_TRUE(fs::exists(dir_ / "trash/keep.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "trash/dir.wdb"));
}

TEST_F(TrashTest, EmptyingReportsEveryFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from a read-only folder";
  file("trash/a.wdb");
  // Read and execute still allow listing the folder, but removing an entry needs write permission
  // on the folder itself, so the deletion of a.wdb fails.
  fs::permissions(dir_ / "trash", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = trash::empty(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not empty the trash: a.wdb: Permission denied");
}

}  // namespace
