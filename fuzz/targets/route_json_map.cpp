// The JSON maps that the station, gimbal, calibration, system, storage and project routes read
// their bodies as: whatever is accepted is an object whose every value has the kind asked for,
// and the numbers read from it convert without loss; a station id that is accepted is written
// in one canonical form that reads back as itself.
#include "fuzz_support.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/core/station_values.hpp"

namespace api = panelhost::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text({data, size});
  for (auto kind : {api::MapElement::Text, api::MapElement::U32, api::MapElement::I128, api::MapElement::Any}) {
    const auto map = api::parse_json_map(text, kind);
    if (!map) {
      FUZZ_CHECK(!map.error().empty(), "a refused body has no reason");
      continue;
    }
    FUZZ_CHECK(map->is_object(), "a body that is not an object passed");
    (void)map->dump();  // as the routes log a value: once per level of nesting
    for (const auto& [key, v] : map->items()) {
      switch (kind) {
        case api::MapElement::Text: FUZZ_CHECK(v.is_string(), "a member that is not a text passed"); break;
        case api::MapElement::U32:
          FUZZ_CHECK(v.is_number_unsigned(), "a member that is not an unsigned number passed");
          FUZZ_CHECK(v.get<std::uint64_t>() == v.get<std::uint32_t>(), "a member beyond 32 bits passed");
          break;
        case api::MapElement::I128: {
          FUZZ_CHECK(v.is_number_integer(), "a member that is not an integer passed");
          const __int128 n = api::as_i128(v);
          FUZZ_CHECK(v.is_number_unsigned() ? n == static_cast<__int128>(v.get<std::uint64_t>())
                                            : n == static_cast<__int128>(v.get<std::int64_t>()),
                     "an integer changed in its conversion");
          break;
        }
        case api::MapElement::Any: break;
      }
    }
    if (kind != api::MapElement::Text) continue;
    // The station routes' id.
    if (auto id = map->find("station_uuid"); id != map->end()) {
      if (auto uuid = panelhost::parse_uuid(id->get<std::string>())) {
        const auto canonical = panelhost::uuid_text(*uuid);
        const auto again = panelhost::parse_uuid(canonical);
        FUZZ_CHECK(again && panelhost::uuid_text(*again) == canonical, "a station id does not read back");
      }
    }
  }
  return 0;
}
