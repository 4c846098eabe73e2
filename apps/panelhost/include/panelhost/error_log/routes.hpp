// The error log's routes under "/api/": GET "/error_log" (the listing), "/error_log/entry/<id>"
// (an entry's text), "/error_log/download/<id>" (the same as a file) and "/error_log/archive"
// (the whole log as one streamed gzip file), which is named after the host name of the
// live data.
#pragma once

#include <vector>

#include "panelhost/core/lock_p.hpp"
#include "webserver/route.hpp"

namespace panelhost {
struct LiveData;
}

namespace panelhost::error_log {

std::vector<webserver::Route> routes(const Mutex<LiveData>& live_data);

}  // namespace panelhost::error_log
