// Routes: a method, a path pattern, guards, a body reader and a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "webserver/http.hpp"

namespace webserver {

class WebSocket;

enum class BodyKind {
  None,  // not read
  Text,  // UTF-8 text under the "string" limit; too large gives 413, not UTF-8 400
  Json,  // JSON under the "json" limit; malformed gives 400, too large 413
  Form,  // URL-encoded ("form" limit) or multipart ("data-form"/"file"/"string" limits);
         // another content type forwards with 415
};

struct Pass {};
using GuardOutcome = std::variant<Pass, Failure, Forward>;

// Guards run before the body is read, in order; a guard may leave a value with
// Request::set_local for the handler.
using Guard = std::function<GuardOutcome(Request&)>;
// Handlers are plain blocking functions; they run on the blocking pool, or on the I/O
// thread itself for routes marked quick.
using Handler = std::function<Outcome(Request&)>;
// A WebSocket session: a coroutine on the I/O threads that owns the stream.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<Request>, WebSocket)>;

// Path patterns: "/static/<param>/<_>/<tail..>?<query>". "<name>" binds one segment,
// "<_>" matches one segment and binds nothing, a last "<name..>" matches zero or more
// segments, "?<name>" names an optional query parameter (it never stops a match).
struct Route {
  Method method = Method::Get;
  std::string path;
  std::optional<int> rank;  // lower ranks are tried first; default from the pattern
  std::string name;
  BodyKind body = BodyKind::None;
  std::vector<Guard> guards;
  Handler handler;
  WebSocketHandler websocket;  // set for upgrade routes (method GET)
  // A handler that only makes a few quick system calls (static files) runs on the I/O
  // thread: the trip to the blocking pool and back would cost more than the handler.
  bool quick = false;
  // The most the route reads, in bytes: the whole body of a text, JSON or URL-encoded form
  // body; the fields of multipart form data held in memory (uploaded files keep the "file"
  // and "data-form" limits); each message of an upgrade route. None: the server's limit for
  // the kind (for a multipart body's fields the "form" limit; for messages 16 MiB).
  std::optional<std::uint64_t> limit;

  static Route make(Method m, std::string path, Handler h);
  static Route get(std::string path, Handler h) { return make(Method::Get, std::move(path), std::move(h)); }
  static Route post(std::string path, Handler h) { return make(Method::Post, std::move(path), std::move(h)); }
  // GET that upgrades to a WebSocket; a request that is not a valid upgrade forwards with 400.
  static Route upgrade(std::string path, WebSocketHandler h);

  Route& with_rank(int r) {
    rank = r;
    return *this;
  }
  Route& named(std::string n) {
    name = std::move(n);
    return *this;
  }
  Route& reads(BodyKind k) {
    body = k;
    return *this;
  }
  Route& guard(Guard g) {
    guards.push_back(std::move(g));
    return *this;
  }
  Route& limited_to(std::uint64_t bytes) {
    limit = bytes;
    return *this;
  }
  Route& runs_quick() {
    quick = true;
    return *this;
  }
};

// The default rank of a pattern: fully static paths first, then partly dynamic, then
// wholly dynamic; within each, a query parameter goes before none.
int default_rank(std::string_view pattern);

// Whether a pattern matches a request's segments; the bound values on success.
struct Match {
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> tail;
};
std::optional<Match> match_pattern(std::string_view pattern, const Request& req);

// A pattern split once into its segments and query items, for matching many requests.
class RoutePattern {
 public:
  explicit RoutePattern(std::string_view pattern);
  std::optional<Match> match(const Request& req) const;

 private:
  std::vector<std::string> segments_, query_;
};

// Joins a mount base and a route path without a doubled or missing slash.
std::string join_path(std::string_view base, std::string_view path);

}  // namespace webserver
