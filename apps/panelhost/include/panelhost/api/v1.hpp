// The read-only JSON interface for clients other than the browser, behind basic
// authentication: the entries of the data card as projects, a summary of the open
// project's stations, and one station's details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panelhost/api/parts.hpp"
#include "panelhost/util/basicauth.hpp"
#include "webserver/route.hpp"

namespace panelhost::api::v1 {

// A time in microseconds since 1970 as RFC 3339 text in UTC with the offset "+00:00":
// no fraction on a whole second, 3 digits on a whole millisecond, else 6.
std::string rfc3339_text(std::uint64_t micros);

// "/v1/projects" (the project databases on the card, as the storage routes list them),
// "/v1/projects/current/station_summary" and
// "/v1/projects/current/stations/<id>/details", each behind the account's credentials.
std::vector<webserver::Route> routes(const Parts& parts, const std::optional<BasicAuthAccount>& account);

}  // namespace panelhost::api::v1
