/*
 * Walks UTF-8 text one decoded character at a time, so that counting, trimming and cutting keep
 * characters whole. The loops get a code point and its length in bytes from the decoder and step
 * by that length. The trimming and cutting functions return views into the caller's text, which
 * must outlive them.
 */
#include "panelhost/util/unicode_text.hpp"

#include <utility>

#include "serdesbuf/utf8.hpp"

namespace panelhost::unicode_text {

namespace detail {

std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  return serdesbuf::utf8_decode_at(s, i);
}

}  // namespace detail

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for_each_char(s, [&](char32_t) { ++n; });
  return n;
}

std::string_view trim_end(std::string_view s) {
  // The end of the last character that is not white space.
  std::size_t keep = 0;
  // White space inside the text is kept: for "a b " keep goes 1, 1, 3, 3. Text of white space
  // alone gives an empty view.
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = detail::decode_at(s, i);
    i += n;
    if (!is_white_space(c)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = detail::decode_at(s, start);
    if (!is_white_space(c)) break;
    start += n;
  }
  return trim_end(s.substr(start));
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += detail::decode_at(s, i).second;
  return s.substr(0, i);
}

std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = detail::decode_at(s, i).second;
    // A character that would cross the limit is dropped whole: "aé€" (1, 2 and 3 bytes) cut at 4
    // gives 3 bytes.
    if (i + n > max_bytes) break;
    i += n;
  }
  return s.substr(0, i);
}

}  // namespace panelhost::unicode_text
