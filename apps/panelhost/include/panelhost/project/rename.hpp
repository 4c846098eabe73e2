// A rename of the open project made whole across a crash. The logger moves the database
// file, and only after that does the record of the settings with the new name reach it: a
// process killed in between would leave a file named after the new name whose project is
// still called by the old one. So the rename is noted on the card before the file moves,
// and the note goes only once the new name's record has been read back from the database;
// a restart that finds the note finishes the rename when the file has moved, and forgets
// it when it has not. A logger finishes a move it received whatever becomes of the caller,
// so a move not seen at the restart may still come: the logger is asked for it again first.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "panelhost/core/records.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost::project {

// The rename note on the card, beside the projects (hidden from the card's file server).
inline constexpr std::string_view kRenameNote = "/mnt/sdcard/.rename_project";
// The sibling it is written to first.
inline constexpr std::string_view kRenameNoteWriting = ".rename_project.writing";

// A rename on its way: the database paths before and after, and the project's two names.
struct RenameNote {
  std::string from;
  std::string to;
  std::string old_name;
  std::string new_name;
};

// A plain file (not a link, not a folder) at the board path `path`.
bool regular_file(std::string_view path);

// Written whole (sibling, sync, rename) before the logger is asked to move the file; the
// error text when the card cannot take it.
std::expected<void, std::string> write_rename_note(const RenameNote& note);
void remove_rename_note();

// At start-up, before the open project is looked for: a rename cut short after the logger
// moved the file, before the link at the old name was left, gets that link now. The logger
// runs under the unit named after the old name, and reaches its file (and is followed to
// it) through the link. When the logger has been started again meanwhile (a power cut), it
// made an empty database at the old name and records into it: that file, which holds
// neither settings nor stations while the moved one holds the project's, is removed, and
// the logger that recorded it starts again on the moved file. What was mended is said in
// the output and the error log.
void mend_rename_cut_after_move();

// A New about to make its file at `path`: a rename note whose old path that is tells of a
// file that moved away (its project is not open, as a New is under way), and goes, so that a
// restart does not take the New's file for the empty database a logger made after that move.
// The caller holds the project switch, as a rename does.
void forget_rename_from(std::string_view path);

// Sends "rename_db" with the new path to the logger.
using MoveAgain = std::function<services::Done(const std::string& to)>;

// At start-up, once the project the logger records (`taken`) is known: when a note tells
// of a rename of it whose file is still at the old path, the logger is asked for the move
// again, so that where the file stays is settled before the project is taken up (a logger
// answers the calls one after another, the one cut short first). The path the project is
// taken up at: the new one when the file has moved, by this call or by the one cut short
// (a refusal with the file at the new path and none at the old); the old one when it has
// not. The error text when the logger did not answer: where the file ends is unknown then.
std::expected<std::string, std::string> settle_move_under_way(const std::string& taken, const MoveAgain& move_again);

// At start-up, once it is known which project database the restarted program takes up
// (`taken`, none when none): the rename a note tells of that was cut short. When the logger
// had moved the file and it is the project taken up, the rename is owed to it (its record
// is logged again once the settings are read, see settings_read_back); otherwise the note
// goes, with a line that says what became of the rename.
std::optional<RenameOwed> rename_owed_after_restart(const std::optional<std::string>& taken);

// At start-up, before rename_owed_after_restart settles the note: the rename a note tells of
// whose file has moved (to a plain file at the new path, none left at the old one), so that
// what is kept on the card for the old path follows it; nothing when there is none.
std::optional<RenameNote> moved_rename();

// A rename is about to write its note over the note of a rename still owed: from now on the
// owed one's read-back leaves the note alone. The caller holds "persistent_survey_state", as
// the read-back does.
void hand_note_to_next_rename(PersistentSurveyState& survey);

// The settings read back from the open project's database, as the project has them: a newer
// save the ledger keeps on the card for it stands for them (kept_settings); while
// a rename of that project is owed, the settings read before its record get the new name
// (the record is logged again when the rename was cut short by a restart); a record read
// under any other name than the old one is the rename's own or a later one, and the rename
// is whole, and its note goes unless a later rename has written its own. The caller holds
// "persistent_survey_state".
ProjectSettings settings_read_back(PersistentSurveyState& survey, ProjectSettings read);

}  // namespace panelhost::project
