// The decoder of a service's "get_parameters" listing, fed the reply payload. A listing it
// accepts, listed again, must decode to the same groups.
#include "kvr_interface/params.hpp"
#include "kvr_interface/params_commands.hpp"
#include "serdes_support.hpp"

namespace params = kvr_interface::params;
using serdesbuf::DesBuf;

namespace {

std::expected<params::GroupMap, std::string> decode(std::span<const std::uint8_t> payload) {
  DesBuf in(payload);
  auto list = in.pop_all_values_typed().into_list();
  return params::parse_param_vals(*list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto groups = decode({data, size});
  if (!groups) return 0;
  for (const auto& [gid, g] : *groups) {
    for (const auto& [mid, m] : g.members) (void)m.value.debug_string();
  }
  // Members whose value the encoder cannot write (an unknown tag) cannot come back.
  for (const auto& [gid, g] : *groups) {
    for (const auto& [mid, m] : g.members)
      if (!fuzz::writable(m.value)) return 0;
  }
  const auto again = params::encode_listing(*groups);
  const auto back = decode(again);
  FUZZ_CHECK(back.has_value(), "a listing of decoded groups does not decode");
  FUZZ_CHECK(back->size() == groups->size(), "group count changed in a round trip");
  for (std::size_t i = 0; i < groups->size(); ++i) {
    const auto& [gid, g] = groups->entries()[i];
    const auto& [bid, b] = back->entries()[i];
    FUZZ_CHECK(gid == bid && g.description == b.description && g.flag == b.flag, "group changed in a round trip");
    FUZZ_CHECK(g.members.size() == b.members.size(), "member count changed in a round trip");
    for (std::size_t k = 0; k < g.members.size(); ++k) {
      const auto& [mid, m] = g.members.entries()[k];
      const auto& [nid, n] = b.members.entries()[k];
      // A member listed without its marker is sent with marker 0.
      const auto marker = m.save_marker == params::kMarkerUnreported ? 0 : m.save_marker;
      FUZZ_CHECK(mid == nid && m.description == n.description && marker == n.save_marker,
                 "member changed in a round trip");
      FUZZ_CHECK(fuzz::same(m.value, n.value), "member value changed in a round trip");
    }
  }
  return 0;
}
