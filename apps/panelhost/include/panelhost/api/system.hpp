// Device control that acts inside the request, without the executor: the device name,
// cancelling and dismissing the running command, the logger units, rebooting, restarting
// the "ui" service and stepping the system clock.
#pragma once

#include <vector>

#include "panelhost/api/parts.hpp"
#include "webserver/route.hpp"

namespace panelhost::api::system {

// "/rename_olvex", "/stop_command", "/clear_command", "/start_logger", "/reboot_board",
// "/restart_ui", "/stop_logger" and "/time_sync".
std::vector<webserver::Route> routes(const Parts& parts);

}  // namespace panelhost::api::system
