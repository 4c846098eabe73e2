// Round trip of the records that panelhost reads with its strict JSON reader.
#pragma once

#include <string_view>

#include "fuzz_support.hpp"

namespace fuzz {

// Reads the text as record R; a record that reads is written and must read back equal.
// Floating-point members compare through their own operator== (NaN never reads).
template <typename R>
void record_round_trip(std::string_view text) {
  const auto r = R::from_json(text);
  if (!r) {
    (void)r.error().display();
    return;
  }
  const std::string written = r->to_json();
  const auto back = R::from_json(written);
  FUZZ_CHECK(back.has_value(), "a written record does not read back");
  FUZZ_CHECK(*back == *r, "a record changed in a write and read");
  FUZZ_CHECK(back->to_json() == written, "a record is written differently the second time");
}

}  // namespace fuzz
