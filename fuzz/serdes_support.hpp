// Value comparisons for the targets that decode the value encoding.
#pragma once

#include "fuzz_support.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace fuzz {

using serdesbuf::SerdesValue;
using serdesbuf::Tag;

// Whether the encoder can write the value back (no unknown tag, no stray marker inside).
inline bool writable(const SerdesValue& v) {
  if (v.is(Tag::Unknown) || v.is(Tag::Nest) || v.is(Tag::Denest)) return false;
  if (const auto* l = std::get_if<SerdesValue::List>(&v.storage())) {
    for (const auto& e : *l)
      if (!writable(e)) return false;
  }
  return true;
}

// Equal values, with NaN equal to NaN.
inline bool same(const SerdesValue& a, const SerdesValue& b) {
  if (a.tag() != b.tag()) return false;
  if (a.is(Tag::Float)) return same_number(std::get<float>(a.storage()), std::get<float>(b.storage()));
  if (a.is(Tag::Double)) return same_number(std::get<double>(a.storage()), std::get<double>(b.storage()));
  if (a.is(Tag::List)) {
    const auto& x = std::get<SerdesValue::List>(a.storage());
    const auto& y = std::get<SerdesValue::List>(b.storage());
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace fuzz
