// The one UTF-8 decoder of the programs: everything that reads text character by
// character steps with these (valid_utf8 and utf8_lossy in serdesbuf.hpp follow the same
// rules: no overlong forms, surrogates or values past U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace serdesbuf {

// Length of the well-formed sequence that starts at text[i], or 0 when none starts there.
// i < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The character at text[i] and the bytes it takes; a byte that starts no well-formed
// sequence is one U+FFFD of one byte. i < text.size().
std::pair<char32_t, std::size_t> utf8_decode_at(std::string_view text, std::size_t i);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace serdesbuf
