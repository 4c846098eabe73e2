// Round trip of the records that panelhost reads with its strict JSON reader.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_support.hpp"
#include "panelhost/util/record_json.hpp"

namespace fuzz {

// The record's text as panelhost writes it.
template <typename R>
std::string written(const R& r) {
  if constexpr (requires { r.to_json(); }) {
    return r.to_json();
  } else {
    return panelhost::to_json_text(r);
  }
}

// Whether the text holds a number (anywhere) whose magnitude a 32-bit float cannot hold.
inline bool holds_number_beyond_f32(std::string_view text) {
  const auto number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (std::size_t i = 0; i < text.size();) {
    if (!number_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && number_char(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    float v = 0;
    if (std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc::result_out_of_range) {
      // Out of range by a negative exponent is tiny and reads as 0.
      const auto e = token.find_first_of("eE");
      if (e == std::string_view::npos || token.find('-', e) == std::string_view::npos) return true;
    }
    i = end;
  }
  return false;
}

// Reads the text as record R; a record that reads is written and must read back equal.
// One exception by the record rules: a number beyond a 32-bit float's range reads into a float
// member as infinity, which is written as null. A float member does not take null back, and an
// optional float member takes it back as absent. Only those two are let pass, for an input
// that holds such a number: the reader's float refusal of null, and a record that reads back
// different while it writes the same text. A null written for any other member (a text, a
// list, a 64-bit number) is a finding.
template <typename R>
void record_round_trip(std::string_view text) {
  const auto r = R::from_json(text);
  if (!r) {
    (void)r.error().display();
    return;
  }
  const std::string text_written = written(*r);
  const auto back = R::from_json(text_written);
  const bool beyond_f32 = holds_number_beyond_f32(text);
  if (!back && back.error().message == "invalid type: null, expected f32" && beyond_f32) return;
  FUZZ_CHECK(back.has_value(), "a written record does not read back");
  if (!(*back == *r) && beyond_f32 && written(*back) == text_written) return;
  FUZZ_CHECK(*back == *r, "a record changed in a write and read");
  FUZZ_CHECK(written(*back) == text_written, "a record is written differently the second time");
}

}  // namespace fuzz
