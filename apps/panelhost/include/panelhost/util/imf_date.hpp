// HTTP dates in the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <chrono>
#include <string>

namespace panelhost {

// Always 29 characters for years 1970 to 9999; the fraction of a second is dropped.
std::string format_imf(std::chrono::system_clock::time_point t);

}  // namespace panelhost
