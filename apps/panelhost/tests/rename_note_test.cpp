// A rename noted on the card and cut short: what a restart makes of the note, and how the
// settings read back from the database finish the rename.
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/project/rename.hpp"

using namespace panelhost;
using panelhost::testing::put_file;
namespace fs = std::filesystem;

namespace {

const std::string kFrom = "/mnt/sdcard/2024_05_01_g_Base.wdb";
const std::string kTo = "/mnt/sdcard/2024_05_01_g_Ren2.wdb";

class RenameNote : public panelhost::testing::BoardFixture {
 protected:
  fs::path note() const { return at("mnt/sdcard/.rename_project"); }
  void noted() { ASSERT_TRUE(project::write_rename_note({kFrom, kTo, "Base", "Ren2"})); }
  static ProjectSettings named(const std::string& name) {
    ProjectSettings s;
    s.name = name;
    s.read_time = 7;
    return s;
  }
};

// At the restart: the note decides by where the file is and which project is taken up.
TEST_F(RenameNote, ARestartFinishesAMovedRenameOfTheOpenProjectAndForgetsAnyOther) {
  struct Case {
    const char* what;
    bool moved;
    std::optional<std::string> taken;
    bool owed;
  };
  const Case cases[] = {
      {"moved, and the renamed project is taken up", true, kTo, true},
      {"moved, but no project is taken up", true, std::nullopt, false},
      {"not moved: the rename did not happen", false, kFrom, false},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(at(kFrom.substr(1)));
    fs::remove(at(kTo.substr(1)));
    put_file(at((c.moved ? kTo : kFrom).substr(1)), "db");
    noted();
    project::mend_rename_cut_after_move();
    const auto owed = project::rename_owed_after_restart(c.taken);
    ASSERT_EQ(owed.has_value(), c.owed);
    if (owed) {
      EXPECT_EQ(owed->db_file, kTo);
      EXPECT_EQ(owed->old_name, "Base");
      EXPECT_EQ(owed->new_name, "Ren2");
      EXPECT_TRUE(owed->log_again);
      EXPECT_TRUE(fs::exists(note()));  // until the record is read back
      fs::remove(note());
    }
    EXPECT_FALSE(fs::exists(note()));
    // A moved file is reached under its old name by the logger started under it; a file
    // not moved is left as it is.
    EXPECT_EQ(fs::is_symlink(at(kFrom.substr(1))), c.moved);
    if (c.moved) {
      EXPECT_EQ(fs::read_symlink(at(kFrom.substr(1))), fs::path(kTo).filename());
    }
  }
  EXPECT_FALSE(project::rename_owed_after_restart(kTo));  // no note
  ::testing::internal::GetCapturedStdout();
}

// At the restart, a plain file at both names of a noted rename: only an empty database that
// the logger made at the old name after the move goes, and only when the moved file holds
// the project's records. Any other pair stays as it is, for the move to be asked again.
TEST_F(RenameNote, AFileAtTheOldNameStaysUnlessItIsAnEmptyDatabaseBesideTheMovedProject) {
  const auto database = [&](const std::string& path, const std::string& rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(at(path.substr(1)).c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE streams (id INTEGER PRIMARY KEY, format TEXT NOT NULL UNIQUE);"
        "CREATE TABLE rows (stream INTEGER NOT NULL, ts INTEGER NOT NULL, items TEXT NOT NULL);"
        "INSERT INTO streams VALUES (1, 'I:ui:Project Settings: {}'), "
        "(2, 'I:ui:Start station uuid: {}, name: {}, calibration: {}'), (3, 'S:drtu:Frontend ADC values: {} {}');" +
        rows;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  const std::string settings = "INSERT INTO rows VALUES (1, 5, '[]'), (3, 6, '[]');";
  const std::string stations = "INSERT INTO rows VALUES (2, 5, '[]'), (3, 6, '[]');";
  const std::string instrument_only = "INSERT INTO rows VALUES (3, 6, '[]');";
  struct Case {
    const char* what;
    std::string from_rows;  // empty: an empty file
    std::string to_rows;
    bool from_a_database = true;
  };
  const Case cases[] = {
      {"the old name's file holds the project's settings", settings, settings},
      {"the old name's file holds stations", stations, settings},
      {"the moved file holds none of the project's records", instrument_only, instrument_only},
      {"the moved file is empty", "", ""},
      {"the old name's file is not a database", "", settings, false},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(at(kFrom.substr(1)));
    fs::remove(at(kTo.substr(1)));
    if (!c.from_a_database) {
      put_file(at(kFrom.substr(1)), "field notes, not a database\n");
    } else if (c.from_rows.empty()) {
      put_file(at(kFrom.substr(1)), "");
    } else {
      ASSERT_NO_FATAL_FAILURE(database(kFrom, c.from_rows));
    }
    if (c.to_rows.empty()) {
      put_file(at(kTo.substr(1)), "");
    } else {
      ASSERT_NO_FATAL_FAILURE(database(kTo, c.to_rows));
    }
    noted();
    project::mend_rename_cut_after_move();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at(kFrom.substr(1)))));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at(kTo.substr(1)))));
    EXPECT_TRUE(fs::exists(note()));
    fs::remove(note());
  }
  ::testing::internal::GetCapturedStdout();
}

// At the restart, before the note is decided: a rename of the logger's project whose file is
// still at the old path is asked of the logger again, and its answer settles where the file is.
TEST_F(RenameNote, ARestartAsksTheLoggerAgainForAMoveNotSeenYet) {
  using kvr_interface::CommandError;
  struct Case {
    const char* what;
    std::string taken;
    services::Done answer;
    bool moved_by_the_logger;  // the file is at the new path when the logger answers
    std::optional<std::string> settled;
    bool asked;
  };
  const Case cases[] = {
      {"the logger moves it now", kFrom, {}, true, kTo, true},
      {"the move cut short was made meanwhile: refused, the file at the new path", kFrom,
       std::unexpected(CommandError::command_failed("A file already exists at " + kTo)), true, kTo, true},
      {"refused, the file where it was", kFrom,
       std::unexpected(CommandError::command_failed("The database is read only")), false, kFrom, true},
      {"no answer: where the file ends is unknown", kFrom, std::unexpected(CommandError::command_timeout()), false,
       std::nullopt, true},
      {"another project is the logger's",
       "/mnt/sdcard/2024_05_01_g_Other.wdb",
       {},
       false,
       "/mnt/sdcard/2024_05_01_g_Other.wdb",
       false},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(at(kFrom.substr(1)));
    fs::remove(at(kTo.substr(1)));
    put_file(at(kFrom.substr(1)), "db");
    noted();
    bool asked = false;
    const auto settled = project::settle_move_under_way(c.taken, [&](const std::string& to) {
      asked = true;
      EXPECT_EQ(to, kTo);
      if (c.moved_by_the_logger) fs::rename(at(kFrom.substr(1)), at(kTo.substr(1)));
      return c.answer;
    });
    EXPECT_EQ(asked, c.asked);
    ASSERT_EQ(settled.has_value(), c.settled.has_value()) << (settled ? *settled : settled.error());
    if (settled) {
      EXPECT_EQ(*settled, *c.settled);
    }
    // A moved file keeps its old name as a link for the logger started under it.
    EXPECT_EQ(fs::is_symlink(at(kFrom.substr(1))), c.moved_by_the_logger);
    EXPECT_TRUE(fs::exists(note()));  // decided afterwards, by rename_owed_after_restart
    fs::remove(note());
  }
  ::testing::internal::GetCapturedStdout();
}

// While owed, settings read under the old name get the new one; the first read under another
// name is the rename's own record: the rename is whole and its note goes. Another project's
// settings are none of the rename's.
TEST_F(RenameNote, SettingsReadBackCarryTheNewNameUntilTheRenamesRecordIsRead) {
  PersistentSurveyState survey;
  survey.current_db_file.set(kTo);
  survey.rename_owed = RenameOwed{kTo, "Base", "Ren2", true};
  noted();
  EXPECT_EQ(project::settings_read_back(survey, named("Base")).name, "Ren2");
  EXPECT_EQ(project::settings_read_back(survey, named("Base")).read_time, 7u);
  ASSERT_TRUE(survey.rename_owed);
  EXPECT_FALSE(survey.rename_owed->log_again);  // logged once
  EXPECT_TRUE(fs::exists(note()));
  EXPECT_EQ(project::settings_read_back(survey, named("Ren2")).name, "Ren2");
  EXPECT_FALSE(survey.rename_owed);
  EXPECT_FALSE(fs::exists(note()));

  survey.rename_owed = RenameOwed{kTo, "Base", "Ren2", false};
  noted();
  survey.current_db_file.set(kFrom);
  EXPECT_EQ(project::settings_read_back(survey, named("Base")).name, "Base");
  EXPECT_FALSE(survey.rename_owed);
  EXPECT_TRUE(fs::exists(note()));
}

// A second rename writes its note while the first is still owed (its record not read back
// yet): the first's record read back afterwards finishes the first and leaves the second's
// note on the card, for a restart to finish the second.
TEST_F(RenameNote, AnEarlierRenamesReadBackLeavesALaterRenamesNote) {
  const std::string later = "/mnt/sdcard/2024_05_01_g_Ren3.wdb";
  PersistentSurveyState survey;
  survey.current_db_file.set(kTo);
  survey.rename_owed = RenameOwed{kTo, "Base", "Ren2"};
  noted();
  project::hand_note_to_next_rename(survey);
  ASSERT_TRUE(project::write_rename_note({kTo, later, "Ren2", "Ren3"}));
  EXPECT_EQ(project::settings_read_back(survey, named("Ren2")).name, "Ren2");
  EXPECT_FALSE(survey.rename_owed);
  ASSERT_TRUE(fs::exists(note()));
  EXPECT_NE(kvr_interface::read_file(note()).value_or("").find("Ren3"), std::string::npos);
}

}  // namespace
