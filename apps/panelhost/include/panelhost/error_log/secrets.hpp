// The secrets the system itself keeps (its saved passwords), so that journal lines taken
// into the error log never store them in the clear.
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

// The text with each occurrence of a secret, as it is and as a JSON string writes it,
// replaced by kRedacted.
inline constexpr std::string_view kRedacted = "[redacted]";
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace panelhost::error_log
