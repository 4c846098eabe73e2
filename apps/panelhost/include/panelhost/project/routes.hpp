// The six project routes, over the life cycle of this module.
#pragma once

#include <vector>

#include "webserver/route.hpp"

namespace panelhost::project {

struct Parts;

// "/new_project", "/load_project", "/close_project", "/rename_project",
// "/update_project_settings" and "/copy_file_to".
std::vector<webserver::Route> routes(const Parts& parts);

}  // namespace panelhost::project
