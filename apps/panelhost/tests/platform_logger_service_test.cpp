// Logger restarts, unit escaping and rename links, against the stand-in board.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "panelhost/platform/logger_service.hpp"

namespace panelhost::platform {
namespace {

namespace fs = std::filesystem;
using testing::BoardFixture;
using testing::put_file;
using testing::slurp;

// Letters, digits, underscores, colons and dots past the first character stay as they are. A slash
// becomes "-", so a real "-" has to be written \x2d or the two could not be told apart. Every
// other byte in these cases is written as \x and two lowercase hex digits, byte by byte: the two
// UTF-8 bytes of one umlaut give two escapes.
TEST(UnitInstance, EscapedAsTheServiceManagerDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"x.wdb", "x.wdb"},
      {"<temp>", "\\x3ctemp\\x3e"},
      {"2024_05_01_grav-07_North ridge.wdb", "2024_05_01_grav\\x2d07_North\\x20ridge.wdb"},
      {".hidden.wdb", "\\x2ehidden.wdb"},
      {"a/b", "a-b"},
      {"a\\b:c", "a\\x5cb:c"},
      {"\xC3\xA4", "\\xc3\\xa4"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_unit_instance(text), escaped) << text;
}

class LoggerService : public BoardFixture {
 protected:
  // The stand-in service manager hands logger units to the instrument stand-in; here a
  // program that takes every one.
  void SetUp() override {
    BoardFixture::SetUp();
    ::setenv("KVR_SIM_BIN", "/bin/true", 1);
  }
  void TearDown() override {
    ::unsetenv("KVR_SIM_BIN");
    BoardFixture::TearDown();
  }
  fs::path card(const std::string& name) const { return at("mnt/sdcard") / name; }
  // Returns what `f` printed to standard output. An ASSERT inside `f` leaves only `f`, so the test
  // goes on after a failed one.
  std::string captured(auto&& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(LoggerService, RestartStopsAllAndStartsTheInstanceOfTheFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/mnt/sdcard/x.wdb", "logger@x.wdb"},
      {"<temp>", "logger@\\x3ctemp\\x3e"},
      {"/mnt/sdcard/2024_05_01_grav-07_North ridge.wdb", "logger@2024_05_01_grav\\x2d07_North\\x20ridge.wdb"},
  };
  for (const auto& [path, unit] : cases) {
    // Emptied in each round, so that the calls compared below are those of this one restart.
    put_file(at("var/log/board-sim/calls.log"), "");
    EXPECT_TRUE(restart_database(path)) << path;
    // The order counts: the pattern first stops whichever instance runs, under any database name,
    // and only then is the one new instance started.
    EXPECT_EQ(calls("systemctl"), (std::vector<Arguments>{{"stop", "logger@*"}, {"start", unit}})) << path;
  }
}

TEST_F(LoggerService, TheDatabaseInServiceIsReadFromTheActiveUnits) {
  // The instance is turned back from its escaped form, so \x2d reads as "-" and \x20 as a blank.
  // No database is told when two loggers are active, when an escape is cut short (\x4 followed by
  // a dot), or when the only unit is not a logger.
  struct Case {
    const char* listing;
    std::optional<std::string> database;
  } cases[] = {
      {"logger@2024_05_01_grav\\x2d07_North\\x20ridge.wdb.service loaded active running Logger\n",
       "2024_05_01_grav-07_North ridge.wdb"},
      {"  logger@\\x3ctemp\\x3e.service loaded active running Logger\n", "<temp>"},
      {"", std::nullopt},
      {"logger@a.wdb.service loaded active running L\nlogger@b.wdb.service loaded active running L\n", std::nullopt},
      {"logger@a\\x4.wdb.service loaded active running L\n", std::nullopt},
      {"ui.service loaded active running UI\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    put_file(at("var/lib/board-sim/out/systemctl.list-units"), c.listing);
    EXPECT_EQ(logger_database_in_service(), c.database);
  }
  // A listing that fails gives the same answer as one without a logger.
  fail("systemctl.list-units", 1, "Failed to connect to bus");
  EXPECT_EQ(logger_database_in_service(), std::nullopt);
}

// A logger unit whose stop is under way is listed "deactivating" among all units, never
// among the active ones.
TEST_F(LoggerService, AUnitBeingStoppedIsTold) {
  // Both the unit's name and its state decide: an active logger does not count, and neither does
  // another unit that is deactivating.
  const std::pair<const char*, bool> cases[] = {
      {"logger@a.wdb.service loaded deactivating stop-sigterm Logger\n", true},
      {"logger@a.wdb.service loaded active running Logger\n", false},
      {"ui.service loaded deactivating stop-sigterm UI\n", false},
      {"", false},
  };
  for (const auto& [listing, stopping] : cases) {
    SCOPED_TRACE(listing);
    put_file(at("var/lib/board-sim/out/systemctl.list-units"), listing);
    EXPECT_EQ(logger_being_stopped(), stopping);
  }
  // When the units cannot be listed, no stop is taken to be under way.
  fail("systemctl.list-units", 1, "Failed to connect to bus");
  EXPECT_FALSE(logger_being_stopped());
}

TEST(UnitInstance, NamesWithinTheServiceManagersLimit) {
  EXPECT_EQ(logger_unit("x y.wdb"), "logger@x\\x20y.wdb");
  // "logger@" and ".service" leave 240 characters of the 255.
  EXPECT_TRUE(logger_unit_fits(std::string(240, 'a')));
  EXPECT_FALSE(logger_unit_fits(std::string(241, 'a')));
  // The limit applies to the escaped name: 61 blanks become 61 * 4 = 244 characters, over the 240,
  // although the plain text is short.
  EXPECT_FALSE(logger_unit_fits(std::string(61, ' ')));  // each blank is written in four
}

TEST_F(LoggerService, RestartFailuresReachTheCaller) {
  using Step = RestartFailure::Step;
  // Folds the result into one comparable pair. A restart that unexpectedly succeeds yields
  // "(restarted)", which matches none of the expected texts, so the comparison fails without
  // touching an error that is not there.
  auto failure = [](std::string_view path) {
    auto r = restart_database(path);
    return r ? std::pair{Step::Stop, std::string("(restarted)")} : std::pair{r.error().step, r.error().text};
  };
  EXPECT_EQ(failure("/mnt/sdcard/"), std::pair(Step::Stop, std::string("The database path /mnt/sdcard/ has no file name")));
  EXPECT_EQ(failure("/mnt/sdcard/.."),
            std::pair(Step::Stop, std::string("The database path /mnt/sdcard/.. has no file name")));
  EXPECT_TRUE(calls("systemctl").empty());  // nothing is stopped without an instance to start

  // The service manager's refusals in its own words: a refused stop starts nothing.
  fail("systemctl.stop.once", 1, "Failed to stop logger@*.service: Access denied\n");
  // The program's own error text follows the prefix with its line end trimmed.
  EXPECT_EQ(failure("x.wdb"),
            std::pair(Step::Stop, std::string("The service manager could not stop logger@*: Failed to stop "
                                              "logger@*.service: Access denied")));
  EXPECT_EQ(calls("systemctl"), (std::vector<Arguments>{{"stop", "logger@*"}}));
  // The refusal of the stop was for one call only, so here the stop passes and the failure belongs
  // to the start step.
  fail("systemctl.start.once", 1, "Job for logger@x.wdb.service failed.\n");
  EXPECT_EQ(failure("x.wdb"), std::pair(Step::Start, std::string("The service manager could not start "
                                                                 "logger@x.wdb: Job for logger@x.wdb.service failed.")));
  // No instrument stand-in to hand the unit to.
  ::unsetenv("KVR_SIM_BIN");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // replaced the value.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const auto not_found = failure("x.wdb");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(not_found, std::pair(Step::Stop, std::string("The service manager could not stop logger@*: Failed "
                                                                "to stop logger@*.service: instrument-sim not found "
                                                                "(set KVR_SIM_BIN)")));
  ::setenv("KVR_SIM_BIN", "/bin/true", 1);

  // With the program gone, the run itself fails instead of ending with an error status. The stop
  // comes first, so the failure is told as that step's.
  fs::remove(at("usr/bin/systemctl"));
  EXPECT_EQ(failure("x.wdb"),
            std::pair(Step::Stop, std::string("Failed to run /usr/bin/systemctl: No such file or directory (os error 2)")));
}

TEST_F(LoggerService, ServiceControlProgramFromTheEnvironmentIsRunAsGiven) {
  script("/opt/other-systemctl", "echo \"$@\" >>\"$KVR_ROOT/other-calls\"\n");
  ::setenv("SYSTEMCTL_PATH", at("opt/other-systemctl").c_str(), 1);
  auto r = restart_database("/mnt/sdcard/y.wdb");
  ::setenv("SYSTEMCTL_PATH", "/nowhere/systemctl", 1);
  auto missing = restart_database("/mnt/sdcard/y.wdb");
  ::unsetenv("SYSTEMCTL_PATH");
  EXPECT_TRUE(r);
  // The star arrives as written: no shell expands the pattern on its way to the program.
  EXPECT_EQ(slurp(at("other-calls")), "stop logger@*\nstart logger@y.wdb\n");
  EXPECT_TRUE(calls("systemctl").empty());
  EXPECT_EQ(missing.error().text, "Failed to run /nowhere/systemctl: No such file or directory (os error 2)");
}

TEST_F(LoggerService, OutputOfTheServiceManagerCannotStallTheRestart) {
  // 1 << 20 is 1,048,576 bytes, far more than a pipe holds by default on Linux. A restart that
  // waited for the program's end while leaving its output in a full pipe would never return.
  put_file(at("var/lib/board-sim/out/systemctl.stop"), std::string(1 << 20, 'x'));
  EXPECT_TRUE(restart_database("/mnt/sdcard/z.wdb"));
  EXPECT_EQ(calls("systemctl").size(), 2u);
}

TEST_F(LoggerService, RestartRemovesOnlyTheRenameLinks) {
  put_file(card("a.wdb"), "data");
  fs::create_symlink("a.wdb", card("b.wdb"));
  fs::create_symlink("a.wdb", card("c.txt"));
  // std::filesystem sees ".wdb" as a name without an extension, so a check by extension() alone
  // would miss this link.
  fs::create_symlink("a.wdb", card(".wdb"));
  fs::create_symlink("gone.wdb", card("dangling.wdb"));
  auto out = captured([] { ASSERT_TRUE(restart_database("/mnt/sdcard/a.wdb")); });
  EXPECT_TRUE(fs::is_regular_file(card("a.wdb")));
  EXPECT_TRUE(fs::is_symlink(card("c.txt")));
  // symlink_status looks at the link itself. A plain exists() follows it and would call the
  // dangling link gone even while it was still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(card("b.wdb"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(card(".wdb"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(card("dangling.wdb"))));
  for (const char* name : {"b.wdb", ".wdb", "dangling.wdb"})
    EXPECT_NE(out.find(std::string("Removed the link left at ") + name + " by an earlier rename\n"), std::string::npos)
        << out;
  EXPECT_EQ(out.find("a.wdb by"), std::string::npos);
  EXPECT_EQ(out.find("c.txt"), std::string::npos);
}

TEST_F(LoggerService, UnreadableCardIsReportedAndTheLoggerStillStarts) {
  auto target = fs::read_symlink(at("mnt/sdcard"));
  // Removes only the link to the card's folder, which makes the card unreadable but keeps its
  // contents. The link is put back before the checks.
  fs::remove(at("mnt/sdcard"));
  auto out = captured([] { ASSERT_TRUE(restart_database("/mnt/sdcard/a.wdb")); });
  fs::create_directory_symlink(target, at("mnt/sdcard"));
  // rfind with position 0 can match only at the very start, so 0 means that the output begins with
  // this report.
  EXPECT_EQ(
      out.rfind("Could not read /mnt/sdcard/ to clear the rename links: No such file or directory (os error 2)\n", 0),
      0u)
      << out;
  EXPECT_EQ(calls("systemctl").back(), (Arguments{"start", "logger@a.wdb"}));
}

TEST_F(LoggerService, RenameLeavesALinkToTheNewName) {
  put_file(card("b.wdb"), "the project");
  auto out = captured([] { note_database_renamed("/mnt/sdcard/a.wdb", "/mnt/sdcard/b.wdb"); });
  EXPECT_EQ(out, "Logger now writing /mnt/sdcard/b.wdb\n/mnt/sdcard/a.wdb now points at b.wdb\n");
  // The link holds the bare file name, which is resolved in the link's own folder and not from a
  // full path.
  EXPECT_EQ(fs::read_symlink(card("a.wdb")), "b.wdb");
  EXPECT_EQ(slurp(card("a.wdb")), "the project");

  // Renamed again: the old link is replaced.
  put_file(card("c.wdb"), "the project");
  // a.wdb is still the link to b.wdb from the first rename, so it is removed before the new one is
  // made. The message names the full path here, while the clearing at a restart names only the
  // file.
  out = captured([] { note_database_renamed("/mnt/sdcard/a.wdb", "/mnt/sdcard/c.wdb"); });
  EXPECT_EQ(out,
            "Logger now writing /mnt/sdcard/c.wdb\nRemoved the link left at /mnt/sdcard/a.wdb by an earlier "
            "rename\n/mnt/sdcard/a.wdb now points at c.wdb\n");
  EXPECT_EQ(fs::read_symlink(card("a.wdb")), "c.wdb");

  // A regular file at the old path stays.
  put_file(card("d.wdb"), "kept");
  // Only a link is cleared out of the way, so making the new one meets the regular file and fails
  // with error 17. That is printed and the project's data stays untouched.
  out = captured([] { note_database_renamed("/mnt/sdcard/d.wdb", "/mnt/sdcard/c.wdb"); });
  EXPECT_EQ(out,
            "Logger now writing /mnt/sdcard/c.wdb\nCould not leave a link at /mnt/sdcard/d.wdb pointing at c.wdb: "
            "File exists (os error 17)\n");
  EXPECT_EQ(slurp(card("d.wdb")), "kept");
}

TEST_F(LoggerService, DropRenameLinkTouchesOnlyLinks) {
  // A path where nothing exists is passed over without a message.
  auto out = captured([] { drop_rename_link("/mnt/sdcard/missing.wdb"); });
  EXPECT_EQ(out, "");
  put_file(card("file.wdb"), "x");
  fs::create_directory(card("dir.wdb"));
  // A regular file and a folder are left in place, also without a message, even though both names
  // end in .wdb.
  out = captured([] {
    drop_rename_link("/mnt/sdcard/file.wdb");
    drop_rename_link("/mnt/sdcard/dir.wdb");
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::exists(card("file.wdb")));
  EXPECT_TRUE(fs::exists(card("dir.wdb")));
  // A path already below the board root is not moved twice.
  fs::create_symlink("file.wdb", card("l.wdb"));
  out = captured([&] { drop_rename_link(card("l.wdb").string()); });
  EXPECT_EQ(out, "Removed the link left at " + card("l.wdb").string() + " by an earlier rename\n");
}

}  // namespace
}  // namespace panelhost::platform
