// Software updates from the browser: the upload of an update archive to where the update
// procedure takes it, and the steps after it, each handed to the executor.
#pragma once

#include <string_view>
#include <vector>

#include "webserver/route.hpp"

namespace panelhost::software_update {

struct Parts;

// Where an uploaded archive is kept for the update procedure.
inline constexpr std::string_view kUpdateDir = "/mnt/sdcard/updates";
inline constexpr std::string_view kUpdateArchive = "/mnt/sdcard/updates/update.tar.gz";

// "/software_update", "/update_reboot", "/update_finalise", "/update_revert" and
// "/update_core".
std::vector<webserver::Route> routes(const Parts& parts);

}  // namespace panelhost::software_update
