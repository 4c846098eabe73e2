// The subscription messages a browser sends on the live-state WebSocket: what is accepted
// names each key of the live state with the boolean that the message's JSON object gives it
// last, and keeps no key the live state does not have.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "panelhost/live_state/state_dict.hpp"
#include "panelhost/live_state/state_ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text({data, size});
  const auto keys = panelhost::parse_subscription(text);
  if (!keys) return 0;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object(), "a message that is not a JSON object was accepted");
  for (const auto& [key, on] : *keys) {
    const auto it = doc.find(key);
    FUZZ_CHECK(it != doc.end() && it->is_boolean(), "a key that the message does not set to a boolean");
  }
  for (const auto& [key, v] : doc.items()) {
    bool last = false, seen = false;
    for (const auto& [k, on] : *keys) {
      if (k == key) {
        last = on;
        seen = true;
      }
    }
    if (!panelhost::is_state_key(key)) {
      FUZZ_CHECK(!seen, "a key the live state does not have was kept");
      continue;
    }
    FUZZ_CHECK(seen && last == v.get<bool>(), "a key's last value is not the one taken");
  }
  return 0;
}
