// HTTP basic authentication of the read-only "/v1" interface: the request guard
// BasicAuth and the response hook that adds the challenge to every 401.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "webserver/http.hpp"
#include "webserver/route.hpp"
#include "webserver/server.hpp"

namespace panelhost {

enum class BasicAuthError { BadCount, Invalid };
std::string_view debug_text(BasicAuthError e);

// The one account of the interface. Its name and password are a setting: the file
// "/mnt/config/ui/api_account.json" ({"username": ..., "password": ...}) when present,
// else the built-in defaults.
struct BasicAuthAccount {
    std::string username = "ops-crew";
    std::string password = "Rv4wotm82?";

    // Reads the setting file (through the board root); a missing file gives the defaults,
    // a damaged one too, with a line on standard error.
    static BasicAuthAccount load();
    static BasicAuthAccount load_from(const std::filesystem::path& file);
};

// The accepted credentials; exists only after a successful check.
struct BasicAuth {
    std::string username;
    std::string password;

    // The check of one request: the credentials, or the status and reason to refuse with.
    static std::expected<BasicAuth, std::pair<unsigned, BasicAuthError>> check(const webserver::Request& req,
                                                                               const BasicAuthAccount& account);
};

// The request guard: fails with the check's status, never forwards; leaves the BasicAuth
// value in the request for the handler.
webserver::Guard basic_auth_guard(BasicAuthAccount account);

// Appends "WWW-Authenticate: Basic realm="API", charset="UTF-8"" to every 401 answer.
webserver::ResponseHook www_authenticate_hook();

inline constexpr std::string_view kAuthenticateChallenge = "Basic realm=\"API\", charset=\"UTF-8\"";

}  // namespace panelhost
