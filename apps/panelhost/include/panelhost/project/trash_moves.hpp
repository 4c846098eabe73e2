// A project's file moved into the trash, restored from it or deleted with the trash, with what
// is kept on the card for it (the push's records in the ledger, the station stops owed to it)
// journalled first: the ledger's line is on the card before the file moves or goes, so that a
// crash can never leave the file under a name whose kept records another project of that name
// would get. A note on the card beside the projects says what is under way; the next start
// settles a move or a delete cut short by it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "panelhost/core/project_list.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/trash/trash.hpp"

namespace panelhost::project {

// The note on the card (hidden from the card's file server), and the sibling it is written to first.
inline constexpr std::string_view kTrashNote = "/mnt/sdcard/.trash_move";
inline constexpr std::string_view kTrashNoteWriting = ".trash_move.writing";

// What is kept for the project file `from_file` now belongs to `to_file` (names relative to
// the project folder, e.g. "trash/NAME.wdb").
void kept_follows(const Parts& parts, const std::string& from_file, const std::string& to_file);

// Plans the move (`plan`: trash::plan_move_to_trash or trash::plan_restore), moves what is kept
// for the file, then the file. A move that fails moves the kept records back; one whose target
// was taken meanwhile is planned again. The file's name where it went, or the failure's sentence.
std::expected<std::string, std::string> move_with_kept(
    const Parts& parts, const std::function<std::expected<trash::PlannedMove, std::string>()>& plan);

// Empties the trash; what was kept for each file that went leaves the card with it, and stays
// for a file that could not be removed. As trash::empty.
std::expected<std::vector<TrashedProject>, std::string> empty_trash_with_kept(const Parts& parts);

// At start-up: a move cut short before the file moved gives the kept records back to the file
// where it still is; a trash emptied half-way lets go of what was kept for the files that went.
void settle_trash_note(const Parts& parts);

}  // namespace panelhost::project
