// Texts measured and trimmed by Unicode characters rather than bytes, as operators see
// them. Inputs are UTF-8; a byte that starts no valid sequence counts as one character.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace panelhost::unicode_text {

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// U+0000 to U+001F and U+007F to U+009F (tab and line feed included).
bool is_control(char32_t c);

// Calls f(code point) for every character; an invalid byte gives U+FFFD.
template <typename F>
void for_each_char(std::string_view s, F&& f);

// Number of characters.
std::size_t char_count(std::string_view s);

// The text without white space at both ends, or at its end.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

// Empty, or nothing but white space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// The first `n` characters (all of them when there are fewer).
std::string_view first_chars(std::string_view s, std::size_t n);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);

namespace detail {
// The character at s[i] and the bytes it takes.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i);
}  // namespace detail

template <typename F>
void for_each_char(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = detail::decode_at(s, i);
    f(c);
    i += n;
  }
}

}  // namespace panelhost::unicode_text
