// The project trash: deleted project databases wait in the folder "trash" beside the
// project files until they are restored, emptied or removed for space. Plain functions
// over the file system; every caller passes the project folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "panelhost/core/project_list.hpp"

namespace panelhost::trash {

// Succeeds for a project file name: not empty, no "/", "\", "..", no control character,
// ending in ".wdb". Otherwise "{} is not a project file name".
std::expected<void, std::string> check_project_name(std::string_view name);

// A move into the trash or out of it, its target chosen before the file moves (what is kept
// on the card for the project is moved first). Paths relative to the project folder.
struct PlannedMove {
  std::string from;    // "NAME.wdb" or "trash/NAME.wdb"
  std::string to;      // likewise
  std::string target;  // the file's name where it goes
  bool into_trash = false;
};

// The checks of move_to_trash and a free name in the trash (the trash folder made).
std::expected<PlannedMove, std::string> plan_move_to_trash(const std::filesystem::path& folder, std::string_view name);
// The checks of restore and a free name in the folder.
std::expected<PlannedMove, std::string> plan_restore(const std::filesystem::path& folder, std::string_view name);
// Moves the file as planned, never over an entry (EEXIST when the target was taken
// meanwhile), and stamps a trashed file's modification time with now; the error number.
std::expected<void, int> carry_out(const std::filesystem::path& folder, const PlannedMove& move);
// "Could not move NAME to the trash: ..." or "Could not restore NAME: ...".
std::string move_failure(const PlannedMove& move, int err);

// Moves folder/name into folder/trash, stamps its modification time with now (the
// deletion time) and returns its name there. Never replaces an entry of the trash.
std::expected<std::string, std::string> move_to_trash(const std::filesystem::path& folder, std::string_view name);

// Moves folder/trash/name back into folder and returns its new name there. Never replaces
// an entry of the folder.
std::expected<std::string, std::string> restore(const std::filesystem::path& folder, std::string_view name);

// A name that no entry of folder/trash (in_trash) or of folder uses: the name itself, or
// its stem with "_dup" appended as often as needed, then ".wdb".
std::string free_name(const std::filesystem::path& folder, std::string_view name, bool in_trash);

// The trashed project files, newest deletion first (equal times by name); empty when the
// trash cannot be read.
std::vector<TrashedProject> list(const std::filesystem::path& folder);

// Removes every listed trashed file; the entries removed, or "Could not empty the trash:
// " with every failure.
std::expected<std::vector<TrashedProject>, std::string> empty(const std::filesystem::path& folder);

}  // namespace panelhost::trash
