// The error log's files as the card holds them, whatever wrote them: a summary that is read
// writes back to the same entry, and an excerpt that unpacks packs and unpacks unchanged.
#include "fuzz_support.hpp"
#include "panelhost/error_log/store.hpp"

namespace el = panelhost::error_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_text({data, size});
  if (auto entry = el::parse_summary(bytes)) {
    const auto back = el::parse_summary(el::summary_text(*entry));
    FUZZ_CHECK(back.has_value(), "a written summary does not read back");
    FUZZ_CHECK(*back == *entry, "a summary changed in a write and read");
  } else {
    FUZZ_CHECK(!entry.error().empty(), "a refused summary has no reason");
  }
  if (auto text = el::gunzip(bytes)) {
    const auto again = el::gunzip(el::gzip(*text));
    FUZZ_CHECK(again.has_value() && *again == *text, "an excerpt changed in a pack and unpack");
    (void)el::truncate_excerpt(*text);
  }
  return 0;
}
