// HTTP basic authentication of the read-only "/v1" interface: the request guard
// BasicAuth and the response hook that adds the challenge to every 401.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webserver/http.hpp"
#include "webserver/route.hpp"
#include "webserver/server.hpp"

namespace panelhost {

enum class BasicAuthError { BadCount, Invalid };
std::string_view debug_text(BasicAuthError e);

// The one account of the interface. Its name and password are a setting, never part of
// the program: the file "/mnt/config/ui/api_account.json" ({"username": ..., "password":
// ...}). Without a usable file there is no account, and the interface refuses every
// request with 401.
struct BasicAuthAccount {
  std::string username;
  std::string password;

  // Reads the setting file (through the board root); a missing or damaged file gives no
  // account, with a line on standard error that names the file (never its content).
  static std::optional<BasicAuthAccount> load();
  static std::optional<BasicAuthAccount> load_from(const std::filesystem::path& file);
};

// Where the account is set.
inline constexpr std::string_view kAccountFile = "/mnt/config/ui/api_account.json";

// The account's password as the file holds it now, quietly: none when there is no usable
// file. A secret that error-log excerpts must never show.
std::vector<std::string> api_account_password();

// The accepted credentials; exists only after a successful check.
struct BasicAuth {
  std::string username;
  std::string password;

  // The check of one request: the credentials, or the status and reason to refuse with.
  // With no account, well-formed credentials are refused as wrong ones (401).
  static std::expected<BasicAuth, std::pair<unsigned, BasicAuthError>> check(
      const webserver::Request& req, const std::optional<BasicAuthAccount>& account);
};

// The request guard: fails with the check's status, never forwards; leaves the BasicAuth
// value in the request for the handler.
webserver::Guard basic_auth_guard(std::optional<BasicAuthAccount> account);

// Appends "WWW-Authenticate: Basic realm="API", charset="UTF-8"" to every 401 answer.
webserver::ResponseHook www_authenticate_hook();

inline constexpr std::string_view kAuthenticateChallenge = "Basic realm=\"API\", charset=\"UTF-8\"";

}  // namespace panelhost
