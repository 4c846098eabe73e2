/*
 * Reduces a text to ASCII letters, digits, "-" and "_"; different texts can give the same name,
 * and an empty one gets a fixed name.
 */
#include "panelhost/util/safe_name.hpp"

#include "panelhost/util/debug_text.hpp"

namespace panelhost {

std::string safe_name(std::string_view text) {
  if (text.empty()) return "olvex";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
    // One "_" per character, not per byte.
    const std::size_t n = debug_text::utf8_sequence_length(text, i);
    // An invalid byte counts as one character, so the loop moves on.
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace panelhost
