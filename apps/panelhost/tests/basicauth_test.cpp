// The guard's refusals by status, and the challenge on every 401 whoever answered it.
#include <gtest/gtest.h>

#include <fstream>

#include "panelhost/util/basicauth.hpp"
#include "test_http.hpp"
#include "webserver/webserver.hpp"

using namespace panelhost;

namespace {

// Checks the Basic credential guard at three levels. Requests built in memory go straight to
// BasicAuth::check, which yields the user or a pair of status and error; an account file in a
// temporary directory goes through load_from; and a running server shows what guard and hook send
// over HTTP. The request helper adds one Authorization header per string, so an empty list means
// no header and two strings a repeated one.
webserver::Request with_auth(std::vector<std::string> values) {
  std::vector<webserver::Header> h;
  for (auto& v : values) h.emplace_back("Authorization", v);
  return webserver::Request::make(webserver::Method::Get, "/api/v1/projects", h);
}

}  // namespace

TEST(BasicAuth, CheckTable) {
  const BasicAuthAccount account{"ops-crew", "Rv4wotm82?"};
  const std::string good = "Basic " + test_http::base64("ops-crew:Rv4wotm82?");
  // The literal Base64 rows vary one good encoding. The 19 bytes of the credentials leave one
  // byte, '?' (0x3F), for the last group, which encodes as "Pw==". "Px==" decodes to the same byte
  // but sets one of the four unused bits, so a lenient decoder would accept it where a 400 is
  // expected.
  struct Case {
    std::vector<std::string> headers;
    unsigned status;  // 0: accepted
    // Rows that name no error expect Invalid, whether their status is 400, 401 or 500; the
    // repeated header is the one refusal told apart by its error.
    BasicAuthError error = BasicAuthError::Invalid;
  } cases[] = {
      {{good}, 0},
      {{}, 401},
      {{good, good}, 400, BasicAuthError::BadCount},
      {{"basic " + test_http::base64("ops-crew:Rv4wotm82?")}, 400},
      {{"Basic  " + test_http::base64("ops-crew:Rv4wotm82?")}, 400},
      {{"Basic "}, 400},
      {{"Bearer abcdef"}, 400},
      {{"Basic b3BzLWNyZXc6UnY0d290bTgyPw"}, 400},                  // padding left out
      {{"Basic b3BzLWNyZXc6UnY0d290bTgyPx=="}, 400},                // trailing bits set
      {{"Basic b3BzLWNy ZXc6UnY0d290bTgyPw=="}, 400},               // white space
      {{"Basic " + test_http::base64("ops-crewRv4wotm82?")}, 400},  // no colon
      {{"Basic " + test_http::base64("ops-crew:wrong")}, 401},
      {{"Basic " + test_http::base64("OPS-crew:Rv4wotm82?")}, 401},   // user name differs in case only
      {{"Basic " + test_http::base64("ops-crew:Rv4wotm82?:")}, 401},  // the password is split at the first colon only
      {{"Basic " + test_http::base64("ops-crew:\xff\xfe")}, 500},     // not UTF-8
  };
  for (const auto& c : cases) {
    // The row without a header has no element 0 to print, hence the check for empty.
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers[0]);
    auto r = BasicAuth::check(with_auth(c.headers), account);
    if (c.status == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->username, "ops-crew");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().first, c.status);
    EXPECT_EQ(r.error().second, c.error);
  }
  // Without an account nothing gets in, not even empty credentials.
  for (const auto& value : {good, "Basic " + test_http::base64(":")}) {
    // Credentials that would match the account above are refused too, and ":" decodes to an empty
    // user and password, which must not match a missing account.
    auto none = BasicAuth::check(with_auth({value}), std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().first, 401u);
  }
  // A password that itself holds a colon is compared whole.
  BasicAuthAccount colon{"u", "a:b"};
  EXPECT_TRUE(BasicAuth::check(with_auth({"Basic " + test_http::base64("u:a:b")}), colon));
  EXPECT_EQ(debug_text(BasicAuthError::BadCount), "BadCount");
}

TEST(BasicAuth, AccountSetting) {
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("basicauth-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "api_account.json";
  EXPECT_FALSE(BasicAuthAccount::load_from(file));  // missing: no account
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // load_from reads it.
  std::ofstream(file) << R"({"username": "field", "password": "s3cret"})";
  auto a = BasicAuthAccount::load_from(file);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->username, "field");
  EXPECT_EQ(a->password, "s3cret");
  // In order: a user name of the wrong type, no password, JSON cut short and an empty file. Each
  // write truncates the one before, and each must give no account, just as a missing file does.
  for (const char* damaged : {R"({"username": 3})", R"({"username": "u"})", "[", ""}) {
    std::ofstream(file) << damaged;
    EXPECT_FALSE(BasicAuthAccount::load_from(file)) << damaged;
  }
  std::filesystem::remove_all(dir);
}

TEST(BasicAuth, ChallengeOnEvery401Only) {
  webserver::Config c;
  // Port 0 lets the system pick a free port; start() returns the one to connect to.
  c.port = 0;
  c.workers = 1;
  webserver::Server server(c);
  auto ok = [](webserver::Request&) -> webserver::Outcome { return webserver::Response::text("data"); };
  // The guard sits on one route. The other route under /api/ has none and returns 401 from its own
  // handler, which shows that the challenge comes from the attached hook and does not depend on
  // the guard.
  server.mount(
      "/api/",
      {webserver::Route::get("/v1/projects", ok).guard(basic_auth_guard(BasicAuthAccount{"ops-crew", "Rv4wotm82?"})),
       webserver::Route::get("/other", [](webserver::Request&) -> webserver::Outcome {
         return webserver::Response::text("handler said no", 401);
       })});
  server.mount("/", {webserver::Route::get("/open", ok)});
  server.attach(www_authenticate_hook());
  auto port = *server.start();

  auto r = test_http::get(port, "/api/v1/projects");
  EXPECT_EQ(r.status, 401u);
  // Comparing the whole list also catches a challenge added twice.
  EXPECT_EQ(r.header_values("WWW-Authenticate"), std::vector<std::string>{std::string(kAuthenticateChallenge)});
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");

  r = test_http::get(port, "/api/v1/projects",
                     {{"Authorization", "Basic " + test_http::base64("ops-crew:Rv4wotm82?")}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "data");
  EXPECT_FALSE(r.header("WWW-Authenticate"));

  // The lower-case scheme is a malformed request (400), so it must not invite a new try with a
  // challenge.
  r = test_http::get(port, "/api/v1/projects",
                     {{"Authorization", "basic " + test_http::base64("ops-crew:Rv4wotm82?")}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_FALSE(r.header("WWW-Authenticate"));

  r = test_http::get(port, "/api/other");  // a 401 from any route gets the challenge
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.header("WWW-Authenticate"), std::string(kAuthenticateChallenge));

  r = test_http::get(port, "/open");  // no other route asks for credentials
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(r.header("WWW-Authenticate"));
}
