// The "Authorization" header of the read-only interface: only the account's own name and
// password pass, whatever the header holds, and without an account nothing passes.
#include "fuzz_support.hpp"
#include "panelhost/util/basicauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(fuzz::as_text({data, size}));
  const auto req = webserver::Request::make(webserver::Method::Get, "/api/v1/projects", {{"Authorization", value}});
  const panelhost::BasicAuthAccount account{"ops", "s3cr:et"};
  if (auto auth = panelhost::BasicAuth::check(req, account)) {
    FUZZ_CHECK(auth->username == account.username && auth->password == account.password,
               "credentials other than the account's passed");
  } else {
    const unsigned status = auth.error().first;
    FUZZ_CHECK(status == 400 || status == 401 || status == 500, "a refusal with an unexpected status");
  }
  FUZZ_CHECK(!panelhost::BasicAuth::check(req, std::nullopt), "credentials passed without an account");
  return 0;
}
