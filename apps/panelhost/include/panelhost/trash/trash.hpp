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
