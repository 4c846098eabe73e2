// The project files on the card and the trash as the operator sees them: the storage
// routes and the live "project_list".
#pragma once

#include <cstdint>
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

}  // namespace panelhost::api::storage
