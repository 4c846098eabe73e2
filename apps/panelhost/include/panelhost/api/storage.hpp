// The project files on the card and the trash as the operator sees them: the storage
// routes and the live "project_list".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webserver/route.hpp"

namespace panelhost::project {
struct Parts;
}

namespace panelhost::api::storage {

// "project_log_name" of a raw JSON map of texts; a body that is not one, or lacks the key,
// throws (the request ends with 500).
std::string requested_project_name(const std::string& body);

// "/delete_project_log", "/restore_project_log", "/empty_trash", "/get_trash" and
// "/get_sdcard_downloads"; the changes work on the project's parts of the state.
std::vector<webserver::Route> routes(const project::Parts& parts);

// GET "/<name>" under the card's mount for a project database "*.wdb" in `card_dir`: the
// database as a snapshot (the logger may commit while it is read), ranked before the card's
// file server, to which every other name is left.
webserver::Route project_download(std::filesystem::path card_dir);

}  // namespace panelhost::api::storage
