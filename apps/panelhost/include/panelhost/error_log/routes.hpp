// The error log's routes under "/api/": GET "/error_log" (the listing), "/error_log/entry/<id>"
// (an entry's text), "/error_log/download/<id>" (the same as a file) and "/error_log/archive"
// (the whole log as one streamed gzip file).
#pragma once

#include <vector>

#include "webserver/route.hpp"

namespace panelhost::error_log {

std::vector<webserver::Route> routes();

}  // namespace panelhost::error_log
