// The six project routes; the life cycle they drive is the project module's.
#pragma once

#include <vector>

#include "webserver/route.hpp"

namespace panelhost::api::project {

// "/new_project", "/load_project", "/close_project", "/rename_project",
// "/update_project_settings" and "/copy_file_to".
std::vector<webserver::Route> routes();

}  // namespace panelhost::api::project
