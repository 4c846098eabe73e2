// The URL-encoded form reader, given the body as the server holds it (a std::string). The
// fields it reads, percent-encoded again, must read back as the same fields.
#include <string>

#include "fuzz_support.hpp"
#include "webserver/form.hpp"
#include "webserver/http.hpp"

namespace {

std::string percent_encoded(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::as_text({data, size}));
  const auto form = webserver::parse_urlencoded(body);
  if (!form) return 0;
  std::string again;
  for (const auto& [name, value] : form->fields()) {
    if (!again.empty()) again += '&';
    again += percent_encoded(name) + "=" + percent_encoded(value);
  }
  const auto back = webserver::parse_urlencoded(again);
  FUZZ_CHECK(back.has_value(), "re-encoded form does not read");
  FUZZ_CHECK(back->fields() == form->fields(), "form fields changed in a round trip");
  // The typed readers that routes use refuse bad fields with an exception the route frame
  // turns into 422; nothing else may escape them.
  for (const auto& [name, value] : form->fields()) {
    try {
      (void)form->decimal(name);
    } catch (const webserver::Refuse&) {
    }
    try {
      (void)form->flag(name);
    } catch (const webserver::Refuse&) {
    }
  }
  return 0;
}
