// A text made fit to stand in a file name offered for download.
#pragma once

#include <string>
#include <string_view>

namespace panelhost {

// ASCII letters, digits and "-" stay, every other character becomes "_"; "olvex" for an
// empty text.
std::string safe_name(std::string_view text);

}  // namespace panelhost
