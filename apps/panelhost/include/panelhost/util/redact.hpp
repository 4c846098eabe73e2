// Secrets taken out of a text before it is stored or shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace panelhost {

// The text with each occurrence of a secret, as it is and as a JSON string writes it,
// replaced by kRedacted.
inline constexpr std::string_view kRedacted = "[redacted]";
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace panelhost
