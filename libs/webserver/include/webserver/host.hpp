// The host names that a server answers to under a mount. A page served from a foreign name
// that resolves to the server (DNS rebinding) is, for the browser, of the same origin as
// the server: every check of "Origin" against "Host" passes and the page reads the answers.
// Only the names the server really has are its own.
#pragma once

#include <functional>
#include <string_view>

#include "webserver/route.hpp"

namespace webserver {

// Whether a host name (lower case, without port or brackets) is one of the server's own
// beyond IP literals and "localhost".
using OwnNames = std::function<bool(std::string_view name)>;

// A guard (Server::guard_mount) that passes a request whose "Host" is an IP literal (v4, or
// v6 in brackets), "localhost" or a name that `own` accepts, each with or without a port,
// and one without "Host" (no browser sends such a request); any other is refused with 403
// and a sentence that names the host. A request with more than one "Host" is refused with 400.
Guard own_host_guard(OwnNames own);

}  // namespace webserver
