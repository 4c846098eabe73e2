// The secrets the system itself keeps (its saved passwords), so that journal lines taken
// into the error log never store them in the clear (redact, in util/redact.hpp, takes
// them out).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace panelhost::error_log {

// A place where the system keeps secrets; it gives them (empty texts are ignored) or none
// when it has nothing readable.
using SecretSource = std::vector<std::string> (*)();

// The NTRIP caster password in the GNSS service's parameter file.
std::vector<std::string> gnss_caster_password();

// What every source gives, at the time of the call.
std::vector<std::string> known_secrets();

}  // namespace panelhost::error_log
