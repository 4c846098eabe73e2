/*
 * Kills the process outright, with no cleanup, at the point an environment variable names.
 */
#include "panelhost/platform/fault_point.hpp"

#include <signal.h>

#include <cstdlib>

namespace panelhost::platform {

void fault_point(std::string_view name) {
  const char* chosen = std::getenv(kFaultPointVariable);
  if (chosen != nullptr && name == chosen) ::raise(SIGKILL);
}

}  // namespace panelhost::platform
