// Starting a station reading and the station edits. An edit writes one event line into
// the project log; the database poll reads it back and applies it to the station list.
#pragma once

#include <cstdint>
#include <vector>

#include "panelhost/api/parts.hpp"
#include "webserver/route.hpp"

namespace panelhost::api::station {

// The largest number of stations one "/start_station" may ask for.
inline constexpr std::int64_t kMaxRepeats = 1000;

// "/start_station", "/rename_station", "/delete_station", "/undelete_station",
// "/modify_station_notes" and "/increment_station".
std::vector<webserver::Route> routes(const Parts& parts);

}  // namespace panelhost::api::station
