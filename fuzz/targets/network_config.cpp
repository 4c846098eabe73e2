// The reader of the saved Wi-Fi configuration, which holds whatever was last written to the
// configuration partition: what reads must write in the pretty layout and read back
// unchanged, and the passphrase finder must take any text.
#include "fuzz_support.hpp"
#include "panelhost/network/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text({data, size});
  (void)panelhost::network::passphrases_in(text);
  const auto config = panelhost::network::parse_config(text);
  if (!config) {
    (void)config.error().display();
    return 0;
  }
  const auto written = panelhost::network::config_text(*config);
  // Only texts that are not UTF-8 cannot be written; the file reader refuses those first.
  if (!written) return 0;
  const auto back = panelhost::network::parse_config(*written);
  FUZZ_CHECK(back.has_value(), "a written configuration does not read back");
  FUZZ_CHECK(*back == *config, "a configuration changed in a write and read");
  FUZZ_CHECK(panelhost::network::config_text(*back) == written,
             "a configuration is written differently the second time");
  const auto passphrases = panelhost::network::passphrases_in(*written);
  FUZZ_CHECK(passphrases.size() == config->networks.size() + 1, "a stored passphrase is not found in the written file");
  return 0;
}
