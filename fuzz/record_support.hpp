// Round trip of the records that panelhost reads with its strict JSON reader.
#pragma once

#include <string_view>

#include "fuzz_support.hpp"
#include "panelhost/record_json.hpp"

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

// Reads the text as record R; a record that reads is written and must read back equal.
// One exception by the record rules: a number beyond a 32-bit float's range reads as infinity
// and is written as null, which a float member does not take; such a record is not compared.
template <typename R>
void record_round_trip(std::string_view text) {
  const auto r = R::from_json(text);
  if (!r) {
    (void)r.error().display();
    return;
  }
  const std::string text_written = written(*r);
  const auto back = R::from_json(text_written);
  if (!back && back.error().message.starts_with("invalid type: null")) return;
  FUZZ_CHECK(back.has_value(), "a written record does not read back");
  FUZZ_CHECK(*back == *r, "a record changed in a write and read");
  FUZZ_CHECK(written(*back) == text_written, "a record is written differently the second time");
}

}  // namespace fuzz
