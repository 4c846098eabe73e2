// The corrections source that the GNSS service is given as a URL ("set_ntrip" and its
// options): whatever is read as a caster passes the request checks, and the URL that the
// operator's GNSS route writes for it reads back as the same caster.
#include "fuzz_support.hpp"
#include "panelhost/gps/gps.hpp"
#include "zedf9p/corrections.hpp"

namespace {

// The operator's route writes no empty user name or password: both mean none.
zedf9p::NtripConfig plain(zedf9p::NtripConfig c) {
  if (c.user && c.user->empty()) c.user.reset();
  if (c.password && c.password->empty()) c.password.reset();
  if (!c.user) c.password.reset();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text({data, size});
  const auto source = zedf9p::Source::parse(text);
  if (!source) return 0;
  const auto* ntrip = std::get_if<zedf9p::Source::Ntrip>(&source->kind);
  if (ntrip == nullptr) return 0;
  FUZZ_CHECK(ntrip->config.check().has_value(), "a caster that fails the request checks was read");
  const auto c = plain(ntrip->config);
  std::string credentials;
  if (c.user) credentials = c.password ? *c.user + ":" + *c.password + "@" : *c.user + "@";
  const auto url = panelhost::gps::caster_url(credentials, c.host, c.port, c.mountpoint);
  const auto back = zedf9p::Source::parse(url);
  FUZZ_CHECK(back.has_value(), "a written caster URL is refused");
  const auto* again = std::get_if<zedf9p::Source::Ntrip>(&back->kind);
  FUZZ_CHECK(again != nullptr && plain(again->config) == c, "a written caster URL reads as another caster");
  return 0;
}
