// Points where a test ends the process as a power cut would: `fault_point(name)` kills the
// process with SIGKILL when the environment variable PANELHOST_FAULT_POINT names that point,
// and does nothing otherwise (it is unset on the board). Each point is named plainly by what
// has just happened, e.g. "after-trash-move".
#pragma once

#include <string_view>

namespace panelhost::platform {

inline constexpr const char* kFaultPointVariable = "PANELHOST_FAULT_POINT";

void fault_point(std::string_view name);

}  // namespace panelhost::platform
