// The value decoder: a command's argument or reply bytes decoded as the programs do, printed,
// and encoded again; a clean decode must come back as the same value.
#include <nlohmann/json.hpp>

#include "serdes_support.hpp"

using serdesbuf::DesBuf;
using serdesbuf::SerBuf;
using serdesbuf::SerdesValue;

using fuzz::same;
using fuzz::writable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DesBuf in({data, size});
  SerdesValue all = in.pop_all_values_typed();
  const bool clean = !in.exhausted();

  // What the programs do with decoded values: show them, turn them into JSON, convert them.
  (void)all.debug_string();
  (void)all.to_json().dump();
  for (const auto& e : std::get<SerdesValue::List>(all.storage())) {
    (void)e.into_string();
    (void)e.into_f64();
    (void)e.into_u64();
    (void)e.into_list();
  }

  // One item at a time, as the command handlers read their arguments.
  DesBuf items({data, size});
  while (!items.at_end()) (void)items.pop_typed_value();

  if (clean && writable(all)) {
    SerBuf out;
    out.push_value_typed(all);
    DesBuf again(out.bytes());
    SerdesValue back = again.pop_all_values_typed();
    FUZZ_CHECK(!again.exhausted(), "re-encoded value does not decode");
    FUZZ_CHECK(same(all, back), "decode, encode, decode gives another value");
  }
  return 0;
}
