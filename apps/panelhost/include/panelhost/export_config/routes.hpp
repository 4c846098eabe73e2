// Replacing the whole list of export configurations from the browser: the checks every
// posted configuration must pass, and POST "/export_configs" under "/api/".
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "panelhost/export_config/parts.hpp"
#include "panelhost/export_config/store.hpp"
#include "webserver/route.hpp"

namespace panelhost::export_config {

// Limits of a posted list.
inline constexpr std::size_t kMaxConfigs = 100;

// The list to store (request order, each name trimmed), or the sentence of the first
// rule that fails. Touches no shared state.
std::expected<std::vector<ExportConfig>, std::string> validate(std::vector<ExportConfig> configs);

// POST "/export_configs": validates, swaps the list in under the lock "export_configs",
// saves it (the old list back when that fails), publishes and signals the change.
webserver::Route set_export_configs(Parts parts);

}  // namespace panelhost::export_config
