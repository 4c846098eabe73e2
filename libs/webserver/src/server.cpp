#include "webserver/server.hpp"

#include <linux/sockios.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "blocking_pool.hpp"
#include "kvr_interface/json_parse.hpp"
#include "kvr_interface/stop_signals.hpp"
#include "multipart.hpp"
#include "offload.hpp"
#include "websocket_accept.hpp"

namespace webserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using net::as_tuple;
using net::use_awaitable;

ResponseHook security_headers_hook() {
  return {"security headers", [](const Request&, Response& res) {
            static const std::pair<const char*, const char*> headers[] = {
                {"X-Content-Type-Options", "nosniff"},
                {"X-Frame-Options", "SAMEORIGIN"},
                {"Permissions-Policy", "interest-cohort=()"},
            };
            for (auto [k, v] : headers)
              if (!res.has_header(k)) res.add_header(k, v);
          }};
}

namespace {

struct MountedRoute {
  Route route;
  std::string pattern;
  RoutePattern split;
  int rank;
};

// Guards of every request under a base path, by its segments.
struct MountGuard {
  std::vector<std::string> base;
  std::vector<Guard> guards;
  std::string name;
};

bool under(const Request& req, const std::vector<std::string>& base) {
  const auto& seg = req.segments();
  return seg.size() >= base.size() && std::equal(base.begin(), base.end(), seg.begin());
}

bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    const auto item = trim_blanks(value.substr(0, comma));
    if (header_name_equals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The base64 form of a 16-byte nonce: 22 characters of the alphabet and "==".
bool valid_websocket_key(std::string_view key) {
  auto base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  return key.size() == 24 && key.ends_with("==") && std::all_of(key.begin(), key.end() - 2, base64);
}

// 0 for a valid WebSocket upgrade, else the status of the refusal: 426 for a version other
// than 13 (the client may try again with the one named in the answer), 400 for the rest.
unsigned upgrade_refusal(const Request& req, unsigned version) {
  if (req.method() != Method::Get || version < 11) return 400;
  bool conn = false, up = false;
  for (auto v : req.header_values("Connection")) conn = conn || has_token(v, "upgrade");
  for (auto v : req.header_values("Upgrade")) up = up || has_token(v, "websocket");
  auto ver = req.header("Sec-WebSocket-Version");
  auto key = req.header("Sec-WebSocket-Key");
  if (!conn || !up || !ver || !key || !valid_websocket_key(*key)) return 400;
  return *ver == "13" ? 0 : 426;
}

// The client holds the body back until "100 Continue" asks for it.
bool awaits_continue(const Request& req) {
  auto expect = req.header("Expect");
  return expect && header_name_equals(*expect, "100-continue");
}

// A body over its route's limit.
Failure too_large(std::uint64_t limit) {
  return {413, fmt::format("The request is too large: this address takes at most {} bytes.", limit)};
}

Failure multipart_refusal(unsigned status, const detail::MultipartReader& reader) {
  if (status == 413) return too_large(reader.limit_passed());
  // A full disk is no fault of the body: say what kept the file, and that room is lacking.
  if (const int e = reader.spool_error(); status == 500 && e != 0)
    return {e == ENOSPC || e == EDQUOT ? 507u : 500u,
            fmt::format("The uploaded file could not be stored: {}.", std::generic_category().message(e))};
  return {status, "The multipart form body is malformed."};
}

std::string json_refusal(const kvr_interface::JsonParseError& e) {
  if (e.kind == kvr_interface::JsonParseError::Kind::TooDeep) return kvr_interface::too_deep_sentence();
  return fmt::format("The body is not valid JSON: {}.", kvr_interface::without_library_code(e.message));
}

// Connections below the descriptor limit now in force: what is left stays for files,
// pipes, service connections and the 503 answers. Each open WebSocket also costs memory,
// hence the ceiling.
std::size_t connection_cap() {
  constexpr std::size_t kReserve = 256, kCeiling = 1024;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return kCeiling / 2;
  const std::size_t soft = rl.rlim_cur == RLIM_INFINITY ? kCeiling + kReserve : static_cast<std::size_t>(rl.rlim_cur);
  return std::min(kCeiling, soft > 2 * kReserve ? soft - kReserve : soft / 2);
}

// The allocator keeps what a request freed for later allocations, in every arena a thread
// used (the I/O thread read the body, a pool thread handled it). After a large body that
// would stay with the process; once the request is gone it is given back to the system.
struct GiveBackAfterLargeBody {
  static constexpr std::uint64_t kLarge = 256 * 1024;
  std::uint64_t body_bytes = 0;
  GiveBackAfterLargeBody() = default;
  GiveBackAfterLargeBody(const GiveBackAfterLargeBody&) = delete;
  GiveBackAfterLargeBody& operator=(const GiveBackAfterLargeBody&) = delete;
  ~GiveBackAfterLargeBody() {
    if (body_bytes >= kLarge) ::malloc_trim(0);
  }
};

}  // namespace

// The time-out on a request's header: one timer per connection that is moved on only when
// it fires before the deadline, not a timer started and cancelled around every read of a
// keep-alive connection. Past the deadline the pending read is cancelled.
class HeaderWatch {
 public:
  HeaderWatch(beast::tcp_stream& stream, std::chrono::seconds limit)
      : state_(std::make_shared<State>(stream)), limit_(limit) {}
  // The timer goes with the connection: a pending wait would keep it, and its state, for
  // up to the whole time-out after the connection has ended.
  ~HeaderWatch() {
    state_->stream = nullptr;
    state_->timer.cancel();
  }
  HeaderWatch(const HeaderWatch&) = delete;
  HeaderWatch& operator=(const HeaderWatch&) = delete;

  // Before a header is read: it must be whole within the limit.
  void start() {
    state_->deadline = std::chrono::steady_clock::now() + limit_;
    state_->waiting = true;
    if (!state_->armed) arm(state_);
  }
  // The header arrived (or the read failed).
  void stop() { state_->waiting = false; }

 private:
  struct State {
    explicit State(beast::tcp_stream& s) : stream(&s), timer(s.get_executor()) {}
    beast::tcp_stream* stream;  // none once the connection's session has ended
    net::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    bool waiting = false;
    bool armed = false;
  };

  static void arm(const std::shared_ptr<State>& st) {
    st->armed = true;
    st->timer.expires_at(st->deadline);
    st->timer.async_wait([st](const boost::system::error_code& ec) {
      st->armed = false;
      if (ec || !st->stream || !st->waiting) return;
      if (std::chrono::steady_clock::now() < st->deadline) {
        arm(st);
        return;
      }
      beast::error_code cec;
      st->stream->socket().cancel(cec);
    });
  }

  std::shared_ptr<State> state_;
  std::chrono::seconds limit_;
};

struct Server::Impl {
  explicit Impl(Config c) : config(std::move(c)) {}

  Config config;
  Request::Managed managed;
  std::vector<MountedRoute> routes;
  std::vector<MountGuard> mount_guards;
  std::vector<ResponseHook> hooks;
  // One event loop per I/O thread, each connection kept on one of them from its accept on:
  // no hand-over of completions between threads, no wake-ups of a second thread for the
  // work of a connection that another one serves.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  std::size_t next_loop = 0;  // where the next connection goes (the acceptor's loop only)
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::signal_set> signals;
  std::vector<std::thread> threads;
  std::unique_ptr<detail::BlockingPool> pool;
  std::atomic<bool> started{false};
  std::size_t max_connections = 0;  // resolved at start
  std::atomic<std::size_t> connections{0};
  std::atomic<unsigned> refusing{0};

  struct Exchange {
    beast::tcp_stream& stream;
    beast::flat_buffer& buf;
    http::request_parser<http::buffer_body>& parser;
    std::uint64_t& body_bytes;  // read by the body reader
    bool continued = false;     // "100 Continue" asked for the body
  };

  void finish(const Request& req, Response& res) {
    for (auto& h : hooks) {
      try {
        if (h.on_response) h.on_response(req, res);
      } catch (const std::exception& e) {
        std::cerr << fmt::format("Response hook \"{}\" failed: {}\n", h.name, e.what());
      }
    }
  }

  Outcome run_handler(const Route& route, Request& req, bool with_guards) {
    try {
      if (with_guards)
        for (auto& g : route.guards) {
          auto go = g(req);
          if (auto* f = std::get_if<Failure>(&go)) return *f;
          if (auto* fw = std::get_if<Forward>(&go)) return *fw;
        }
      if (!route.handler) return Failure{500};
      return route.handler(req);
    } catch (const Refuse& r) {
      return Failure{r.status, r.sentence};
    } catch (const std::exception& e) {
      std::cerr << fmt::format("Handler \"{}\" failed: {}\n", route.name, e.what());
      return Failure{500};
    } catch (...) {
      std::cerr << fmt::format("Handler \"{}\" failed\n", route.name);
      return Failure{500};
    }
  }

  GuardOutcome run_guards(const std::vector<Guard>& guards, Request& req, std::string_view name) {
    try {
      for (auto& g : guards) {
        auto go = g(req);
        if (!std::holds_alternative<Pass>(go)) return go;
      }
      return Pass{};
    } catch (const Refuse& r) {
      return Failure{r.status, r.sentence};
    } catch (const std::exception& e) {
      std::cerr << fmt::format("Guard of \"{}\" failed: {}\n", name, e.what());
      return Failure{500};
    }
  }

  // Reads the body for a route's reader; the refusal, if any. A body over the limit is
  // refused as soon as its length or the bytes read so far say so: what is held never
  // exceeds the limit by more than one read.
  net::awaitable<std::optional<Failure>> read_body(const Route& route, Request& req, Exchange& x) {
    const auto& lim = config.limits;
    auto& hdr = x.parser.get();
    std::uint64_t limit = 0;
    enum class Form { None, UrlEncoded, Multipart } form = Form::None;
    std::unique_ptr<detail::MultipartReader> multipart;
    switch (route.body) {
      case BodyKind::None: co_return std::nullopt;
      case BodyKind::Text: limit = route.limit.value_or(lim.string); break;
      case BodyKind::Json: limit = route.limit.value_or(lim.json); break;
      case BodyKind::Form: {
        auto ct = detail::parse_content_type(std::string_view(hdr[http::field::content_type]));
        if (ct.type == "application/x-www-form-urlencoded") {
          form = Form::UrlEncoded;
          limit = route.limit.value_or(lim.form);
        } else if (ct.type == "multipart/form-data") {
          auto b = ct.params.find("boundary");
          if (b == ct.params.end() || b->second.empty() || b->second.size() > 200)
            co_return Failure{400, "The multipart form body has no usable boundary."};
          form = Form::Multipart;
          limit = lim.data_form;
          multipart = std::make_unique<detail::MultipartReader>(b->second, lim, route.limit.value_or(lim.form),
                                                                config.temp_dir);
        } else {
          co_return Failure{415,
                            "This address takes a form body (application/x-www-form-urlencoded or "
                            "multipart/form-data)."};
        }
        break;
      }
    }
    const auto length = x.parser.content_length();
    if (length && *length > limit) co_return too_large(limit);

    // An HTTP/1.0 client knows no interim answer (it would take it for the final one) and
    // sends its body anyway: it is asked for nothing.
    if (awaits_continue(req) && hdr.version() >= 11) {
      http::response<http::empty_body> cont{http::status::continue_, hdr.version()};
      x.stream.expires_after(std::chrono::seconds(config.idle_timeout_s));
      auto [ec, n] = co_await http::async_write(x.stream, cont, as_tuple(use_awaitable));
      (void)n;
      if (ec) co_return Failure{400};
      x.continued = true;
    }

    std::string body;
    if (length && !multipart) body.reserve(static_cast<std::size_t>(*length));
    std::vector<char> chunk(64 * 1024);
    // Each piece read is checked against the limit at once; the slow-body cut-off still
    // asks for a chunk's worth of bytes within the idle time-out, however it is split.
    std::size_t since_deadline = 0;
    x.stream.expires_after(std::chrono::seconds(config.idle_timeout_s));
    while (!x.parser.is_done()) {
      x.parser.get().body().data = chunk.data();
      x.parser.get().body().size = chunk.size();
      x.parser.get().body().more = true;
      auto [ec, n] = co_await http::async_read_some(x.stream, x.buf, x.parser, as_tuple(use_awaitable));
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Failure{400, "The body did not arrive whole."};
      std::size_t got = chunk.size() - x.parser.get().body().size;
      if ((since_deadline += got) >= chunk.size()) {
        since_deadline = 0;
        x.stream.expires_after(std::chrono::seconds(config.idle_timeout_s));
      }
      std::string_view data(chunk.data(), got);
      x.body_bytes += got;
      if (multipart) {
        if (auto st = multipart->feed(data)) co_return multipart_refusal(st, *multipart);
      } else {
        if (body.size() + got > limit) co_return too_large(limit);
        body.append(data);
      }
    }

    switch (route.body) {
      case BodyKind::Text:
        if (!valid_utf8(body)) co_return Failure{400, "The body is not UTF-8 text."};
        req.set_text(std::move(body));
        break;
      case BodyKind::Json: {
        // Checked without building the value (Request::json builds it when asked for); the
        // depth first, so that nothing later recurses over a value nested without bound.
        if (kvr_interface::nesting_beyond(body)) co_return Failure{400, kvr_interface::too_deep_sentence()};
        if (!nlohmann::json::accept(body))
          co_return Failure{400, json_refusal(kvr_interface::parse_json(body).error())};
        req.set_json_text(std::move(body));
        break;
      }
      case BodyKind::Form:
        if (form == Form::Multipart) {
          if (auto st = multipart->finish()) co_return multipart_refusal(st, *multipart);
          req.set_form(multipart->take());
        } else {
          auto f = parse_urlencoded(body);
          if (!f)
            co_return Failure{400,
                              "The form body is not URL-encoded: a \"%\" is not followed by two hexadecimal "
                              "digits, or it holds a character that must be encoded."};
          req.set_form(std::move(*f));
        }
        break;
      case BodyKind::None: break;
    }
    co_return std::nullopt;
  }

  // How far the walk through the routes has come: the route to try next, and what the
  // routes before it passed on.
  struct Walk {
    std::size_t next = 0;
    Failure last{404};
  };

  // HEAD takes the GET routes: the same answer, sent without its body.
  static bool takes_method(const Route& route, Method method) {
    return route.method == method || (method == Method::Head && route.method == Method::Get);
  }

  // The answer that this thread can make at once: the mount guards, then the routes as long
  // as each one that matches answers here (a quick handler, no body, no upgrade). Nothing
  // when a route needs more (a body to read, an upgrade, a handler for the pool): `walk`
  // then names it, and `dispatch` goes on from there. Most requests never need a coroutine
  // of their own.
  std::optional<Response> answer_at_once(Request& req, Walk& walk) {
    for (const auto& mg : mount_guards) {
      if (!under(req, mg.base)) continue;
      auto g = run_guards(mg.guards, req, mg.name);
      if (auto* f = std::get_if<Failure>(&g)) return error_response(f->status, f->sentence);
      if (auto* fw = std::get_if<Forward>(&g)) return error_response(fw->status);
    }
    for (; walk.next < routes.size(); ++walk.next) {
      const auto& mr = routes[walk.next];
      const Route& route = mr.route;
      if (!takes_method(route, req.method())) continue;
      auto m = mr.split.match(req);
      if (!m) continue;
      if (route.websocket || route.body != BodyKind::None || !route.quick) return std::nullopt;
      req.set_params(std::move(m->params), std::move(m->tail));
      Outcome out = run_handler(route, req, true);
      if (auto* r = std::get_if<Response>(&out)) return std::move(*r);
      if (auto* f = std::get_if<Failure>(&out)) return error_response(f->status, f->sentence);
      walk.last = Failure{std::get<Forward>(out).status};
    }
    return error_response(walk.last.status, walk.last.sentence);
  }

  // The answer for one request from where `answer_at_once` stopped, or nothing when a
  // WebSocket took the connection.
  net::awaitable<std::optional<Response>> dispatch(std::shared_ptr<Request> req, Exchange& x, Walk walk) {
    Failure last = std::move(walk.last);
    std::optional<BodyKind> read_kind;
    for (std::size_t i = walk.next; i < routes.size(); ++i) {
      const auto& mr = routes[i];
      const Route& route = mr.route;
      if (!takes_method(route, req->method())) continue;
      auto m = mr.split.match(*req);
      if (!m) continue;
      req->set_params(std::move(m->params), std::move(m->tail));

      // Guards alone first where the body or an upgrade comes between them and the handler.
      if ((route.websocket || route.body != BodyKind::None) && !route.guards.empty()) {
        auto g = co_await detail::offload(*pool, [&] { return run_guards(route.guards, *req, route.name); });
        if (auto* f = std::get_if<Failure>(&g)) co_return error_response(f->status, f->sentence);
        if (auto* fw = std::get_if<Forward>(&g)) {
          last = Failure{fw->status};
          continue;
        }
      }

      if (route.websocket) {
        if (const unsigned refused = upgrade_refusal(*req, x.parser.get().version()); refused == 426) {
          Response r = error_response(426);
          r.headers.push_back({"Sec-WebSocket-Version", "13"});
          co_return r;
        } else if (refused != 0) {
          last = Failure{400, "This address takes a WebSocket upgrade only."};
          continue;
        }
        Response switching = Response::empty(101);
        finish(*req, switching);
        http::request<http::empty_body> upgrade_req(x.parser.get().base());
        auto ws = co_await detail::accept_websocket(std::move(x.stream), std::move(upgrade_req),
                                                    std::move(switching.headers), *pool, config, route.limit);
        if (!ws) co_return std::nullopt;
        try {
          co_await route.websocket(req, std::move(*ws));
        } catch (const std::exception& e) {
          std::cerr << fmt::format("WebSocket \"{}\" failed: {}\n", route.name, e.what());
        }
        co_return std::nullopt;
      }

      Outcome out;
      if (route.body == BodyKind::None && route.quick) {
        out = run_handler(route, *req, true);
      } else if (route.body == BodyKind::None) {
        out = co_await detail::offload(*pool, [&] { return run_handler(route, *req, true); });
      } else {
        if (!read_kind) {
          auto st = co_await read_body(route, *req, x);
          if (st && st->status == 415) {
            last = std::move(*st);
            continue;
          }
          if (st) co_return error_response(st->status, st->sentence);
          read_kind = route.body;
        } else if (*read_kind != route.body) {
          continue;
        }
        out = co_await detail::offload(*pool, [&] { return run_handler(route, *req, false); });
      }
      if (auto* r = std::get_if<Response>(&out)) co_return std::move(*r);
      if (auto* f = std::get_if<Failure>(&out)) co_return error_response(f->status, f->sentence);
      last = Failure{std::get<Forward>(out).status};
    }
    co_return error_response(last.status, last.sentence);
  }

  // Fields that the server writes itself from how the answer goes out.
  static bool server_field(std::string_view name) {
    return header_name_equals(name, "Connection") || header_name_equals(name, "Content-Length") ||
           header_name_equals(name, "Transfer-Encoding");
  }

  // The header of a whole answer as it goes on the wire: the status line; the answer's fields in
  // their order, those of one name together where the first of them stands, each value without
  // the blanks around it; "Connection" as the version and keep-alive ask (HTTP/1.1 says only
  // "close", HTTP/1.0 only "keep-alive"); the body's length, when it has one; the blank line.
  static std::string answer_header(const Response& r, unsigned version, bool keep_alive,
                                   std::optional<std::uint64_t> length) {
    std::string out;
    out.reserve(512);
    out += "HTTP/";
    out += static_cast<char>('0' + version / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    out += std::to_string(r.status);
    out += ' ';
    const auto known = http::int_to_status(r.status);
    out += known == http::status::unknown ? reason_phrase(r.status) : std::string_view(http::obsolete_reason(known));
    out += "\r\n";
    auto field = [&](std::string_view name, std::string_view value) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    };
    const auto& hs = r.headers;
    for (std::size_t i = 0; i < hs.size(); ++i) {
      const std::string_view name = hs[i].first;
      if (server_field(name)) continue;
      bool earlier = false;
      for (std::size_t j = 0; j < i && !earlier; ++j) earlier = header_name_equals(hs[j].first, name);
      if (earlier) continue;
      field(name, trim_blanks(hs[i].second));
      for (std::size_t k = i + 1; k < hs.size(); ++k)
        if (header_name_equals(hs[k].first, name)) field(hs[k].first, trim_blanks(hs[k].second));
    }
    if (version >= 11 && !keep_alive) field("Connection", "close");
    if (version < 11 && keep_alive) field("Connection", "keep-alive");
    if (length) field("Content-Length", std::to_string(*length));
    out += "\r\n";
    return out;
  }

  // Bytes sent on the socket and not yet acknowledged by the peer; -1 when unknown.
  static int unacknowledged(tcp::socket& socket) {
    int queued = 0;
    return ::ioctl(socket.native_handle(), SIOCOUTQ, &queued) == 0 ? queued : -1;
  }

  // Until the socket takes more: false when the peer took nothing for the idle time-out. The
  // socket only counts as writable again once a third of its buffer is free, which a slow reader
  // may take longer than the time-out to make room for while reading all along: so what it
  // acknowledges, looked at a few times per time-out, counts as progress too (the first look also
  // sees the acknowledgement a peer delays for what was sent last, at most one look's time
  // late). The timer is made at the first wait of an answer; most never wait.
  net::awaitable<bool> wait_writable(tcp::socket& socket, std::optional<net::steady_timer>& timer) {
    using namespace net::experimental::awaitable_operators;
    if (!timer) timer.emplace(socket.get_executor());
    const std::chrono::milliseconds limit = std::chrono::seconds(config.idle_timeout_s);
    const auto look = std::min<std::chrono::milliseconds>(limit / 4, std::chrono::seconds(1));
    int least = unacknowledged(socket);
    auto progress_at = std::chrono::steady_clock::now();
    for (;;) {
      timer->expires_after(look);
      auto ready = co_await (socket.async_wait(tcp::socket::wait_write, as_tuple(use_awaitable)) ||
                             timer->async_wait(as_tuple(use_awaitable)));
      if (ready.index() == 0) co_return !std::get<0>(std::get<0>(ready));
      const int now = unacknowledged(socket);
      if (now < 0 || least < 0) co_return false;
      const auto at = std::chrono::steady_clock::now();
      if (now < least) {
        least = now;
        progress_at = at;
      } else if (at - progress_at >= limit) {
        co_return false;
      }
    }
  }

  // Header and body (none for HEAD) in one non-blocking send straight away, held back
  // (MSG_MORE) when more follows from elsewhere; what the socket's buffer cannot take at once
  // follows as it takes more, the idle time-out counted from its last progress (a slow but
  // steady reader gets the whole answer, one that takes nothing for that long is cut off).
  net::awaitable<bool> send_now(beast::tcp_stream& stream, std::string_view header, std::string_view body,
                                bool more_follows) {
    auto& socket = stream.socket();
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
    std::optional<net::steady_timer> timer;
    for (;;) {
      std::array<iovec, 2> pieces{iovec{const_cast<char*>(header.data()), header.size()},
                                  iovec{const_cast<char*>(body.data()), body.size()}};
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = body.empty() ? 1 : 2;
      const ssize_t sent = ::sendmsg(socket.native_handle(), &message, flags);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      const std::size_t from_header = std::min(done, header.size());
      header.remove_prefix(from_header);
      body.remove_prefix(done - from_header);
      if (header.empty() && body.empty()) co_return true;
      if (!co_await wait_writable(socket, timer)) co_return false;
    }
  }

  net::awaitable<bool> write_stream(beast::tcp_stream& stream, Response& r, bool keep_alive, unsigned version,
                                    bool head) {
    stream.expires_after(std::chrono::seconds(config.idle_timeout_s));  // for the header
    const bool chunked = version >= 11;
    http::response<http::empty_body> res;
    res.version(version);
    res.result(r.status);
    if (res.result() == http::status::unknown) res.reason(reason_phrase(r.status));
    for (const auto& [k, v] : r.headers)
      if (!server_field(k)) res.insert(k, v);
    res.keep_alive(keep_alive);
    if (chunked) {
      res.chunked(true);
    } else {
      res.keep_alive(false);  // the end of the body is the end of the connection
    }
    http::response_serializer<http::empty_body> sr{res};
    auto [hec, hn] = co_await http::async_write_header(stream, sr, as_tuple(use_awaitable));
    (void)hn;
    if (hec) co_return false;
    if (head) co_return chunked&& keep_alive;
    for (;;) {
      std::optional<std::string> piece;
      try {
        piece = co_await detail::offload(*pool, [&] { return r.stream(); });
      } catch (const std::exception& e) {
        std::cerr << fmt::format("Streamed answer cut off: {}\n", e.what());
        co_return false;
      }
      if (!piece) break;
      if (piece->empty()) continue;
      stream.expires_after(std::chrono::seconds(config.idle_timeout_s));
      beast::error_code wec;
      if (chunked) {
        std::tie(wec, std::ignore) =
            co_await net::async_write(stream, http::make_chunk(net::buffer(*piece)), as_tuple(use_awaitable));
      } else {
        std::tie(wec, std::ignore) = co_await net::async_write(stream, net::buffer(*piece), as_tuple(use_awaitable));
      }
      if (wec) co_return false;
    }
    if (!chunked) co_return false;
    stream.expires_after(std::chrono::seconds(config.idle_timeout_s));
    auto [lec, ln] = co_await net::async_write(stream, http::make_chunk_last(), as_tuple(use_awaitable));
    (void)ln;
    co_return !lec && keep_alive;
  }

  // The body of a file answer straight from the file to the socket by the kernel, in as
  // few calls as the socket's buffer allows; a peer that takes nothing for the idle
  // time-out, or a file that ends early, ends the connection.
  net::awaitable<bool> send_file(beast::tcp_stream& stream, int fd, std::uint64_t size) {
    auto& socket = stream.socket();
    beast::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);  // once per connection
    if (ec) co_return false;
    off_t offset = 0;
    std::optional<net::steady_timer> timer;
    while (static_cast<std::uint64_t>(offset) < size) {
      const auto left = size - static_cast<std::uint64_t>(offset);
      const ssize_t sent = ::sendfile(socket.native_handle(), fd, &offset,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
      if (sent > 0) continue;
      if (sent == 0) co_return false;  // the file is shorter than it was
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      if (!co_await wait_writable(socket, timer)) co_return false;
    }
    co_return true;
  }

  // A HEAD answer is the header of the GET answer, Content-Length included, and no body.
  net::awaitable<bool> write(beast::tcp_stream& stream, Response& r, bool keep_alive, unsigned version,
                             bool head = false) {
    if (r.stream) co_return co_await write_stream(stream, r, keep_alive, version, head);
    if (r.file) {
      const std::uint64_t size = r.file->size;
      // The header is held back (MSG_MORE) when the body follows, so that both leave in the same
      // packets.
      if (!co_await send_now(stream, answer_header(r, version, keep_alive, size), {}, !head && size > 0))
        co_return false;
      if (head) co_return true;
      co_return co_await send_file(stream, r.file->fd, size);
    }
    const std::string_view body = r.shared_body ? std::string_view(*r.shared_body) : std::string_view(r.body);
    // An informational answer, 204 and 304 have no body, nor its length.
    const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
    const auto length = bodiless ? std::nullopt : std::optional<std::uint64_t>(body.size());
    co_return co_await send_now(stream, answer_header(r, version, keep_alive, length),
                                head || bodiless ? std::string_view() : body, false);
  }

  // After refusing a body half-way: stop sending, then read and drop what the client is
  // still sending for a while, so that it sees the answer rather than a reset.
  net::awaitable<void> linger(beast::tcp_stream& stream, beast::flat_buffer& buf,
                              std::chrono::seconds wait = std::chrono::seconds(5)) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    buf.consume(buf.size());
    std::vector<char> sink(64 * 1024);
    std::uint64_t total = 0;
    auto until = std::chrono::steady_clock::now() + wait;
    while (total < (64u << 20) && std::chrono::steady_clock::now() < until) {
      stream.expires_at(until);
      auto [rec, n] = co_await stream.async_read_some(net::buffer(sink), as_tuple(use_awaitable));
      if (rec) break;
      total += n;
    }
  }

  net::awaitable<void> session(tcp::socket socket) {
    std::optional<std::string> client;
    {
      boost::system::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      if (!peer_ec) client = peer.address().to_string();
    }
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    HeaderWatch header_watch(stream, std::chrono::seconds(config.idle_timeout_s));
    try {
      for (;;) {
        GiveBackAfterLargeBody give_back;  // outlives the request of this turn
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(config.limits.header));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream.expires_never();  // the watch alone times the header
        header_watch.start();
        // Read from the socket itself: the stream's own time-out has nothing to do here.
        auto [ec, n] = co_await http::async_read_header(stream.socket(), buf, parser, as_tuple(use_awaitable));
        header_watch.stop();
        (void)n;
        if (ec) {
          unsigned status = 0;
          if (ec == http::error::header_limit)
            status = 431;
          else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message)
            status = 400;
          if (status) {
            auto dummy = Request::make(Method::Get, "/");
            auto res = error_response(status, status == 400 ? "The request is not valid HTTP/1.1." : "");
            finish(dummy, res);
            co_await write(stream, res, false, 11);
          }
          break;
        }
        auto& hdr = parser.get();
        std::vector<Header> headers;
        headers.reserve(static_cast<std::size_t>(std::distance(hdr.begin(), hdr.end())));
        for (const auto& f : hdr) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        std::shared_ptr<Request> req;
        try {
          req = std::make_shared<Request>(Request::make(method_from_name(std::string_view(hdr.method_string())),
                                                        std::string(hdr.target()), std::move(headers)));
        } catch (const std::exception&) {
        }
        if (!req) {
          auto dummy = Request::make(Method::Get, "/");
          auto res = error_response(400, "The request's target is not a valid path.");
          finish(dummy, res);
          co_await write(stream, res, false, hdr.version());
          break;
        }
        req->set_managed(&managed);
        req->set_client_address(client);
        req->set_method_text(std::string(hdr.method_string()));
        bool keep_alive = hdr.keep_alive();
        unsigned version = hdr.version();

        Exchange x{stream, buf, parser, give_back.body_bytes};
        Walk walk;
        auto res = answer_at_once(*req, walk);
        if (!res) {
          res = co_await dispatch(req, x, std::move(walk));
          if (!res) co_return;  // the WebSocket session owned the connection
        }
        // An unread body is skipped when small, else the connection ends with this answer. A
        // body that the client holds back until asked for is never asked for: waiting for it
        // would hold the answer until the idle time-out.
        if (!parser.is_done()) {
          auto cl = parser.content_length();
          const bool held_back = awaits_continue(*req) && !x.continued;
          if (cl && *cl <= 64 * 1024 && !parser.chunked() && !held_back) {
            std::vector<char> sink(64 * 1024);
            while (!parser.is_done()) {
              parser.get().body().data = sink.data();
              parser.get().body().size = sink.size();
              stream.expires_after(std::chrono::seconds(config.idle_timeout_s));
              auto [rec, rn] = co_await http::async_read(stream, buf, parser, as_tuple(use_awaitable));
              (void)rn;
              if (rec == http::error::need_buffer) rec = {};
              if (rec) {
                keep_alive = false;
                break;
              }
            }
          } else {
            keep_alive = false;
          }
        }
        finish(*req, *res);
        bool body_left = !parser.is_done();
        // Uploaded files go before the answer does: the handler has had them.
        req->set_form({});
        if (!co_await write(stream, *res, keep_alive, version, req->method() == Method::Head)) break;
        if (!keep_alive) {
          if (body_left) co_await linger(stream, buf);
          break;
        }
      }
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    } catch (const std::exception& e) {
      std::cerr << fmt::format("Connection failed: {}\n", e.what());
    }
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto& loop = *loops[next_loop++ % loops.size()];
      // One thread runs each loop: the connection's handlers never run at once.
      auto [ec, socket] = co_await acceptor->async_accept(loop, as_tuple(use_awaitable));
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
        // Out of descriptors and the like: pause rather than spin.
        net::steady_timer t(acceptor->get_executor(), std::chrono::milliseconds(100));
        co_await t.async_wait(as_tuple(use_awaitable));
        continue;
      }
      beast::error_code oec;
      socket.set_option(tcp::no_delay(true), oec);
      auto ex = socket.get_executor();
      if (connections.load() >= max_connections) {
        // A few refusals at a time get a proper answer; beyond that the socket just closes.
        if (refusing.load() < kMaxRefusing) {
          ++refusing;
          net::co_spawn(ex, refuse(std::move(socket)), [this](std::exception_ptr) { --refusing; });
        }
        continue;
      }
      ++connections;
      net::co_spawn(ex, session(std::move(socket)), [this](std::exception_ptr) { --connections; });
    }
  }

  static constexpr unsigned kMaxRefusing = 32;

  // 503 to a connection past the cap, read from the descriptors kept in reserve.
  net::awaitable<void> refuse(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buf;
    auto dummy = Request::make(Method::Get, "/");
    auto res = error_response(503);
    finish(dummy, res);
    if (co_await write(stream, res, false, 11)) co_await linger(stream, buf, std::chrono::seconds(2));
  }
};

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
  if (impl_->config.security_headers) {
    // Attached last at start() so that hooks attached by the program come first.
  }
}

Server::~Server() {
  shutdown();
  wait();
  if (impl_->pool) impl_->pool->stop();
}

const Config& Server::config() const { return impl_->config; }

void Server::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  impl_->managed[type] = std::move(state);
}

void Server::mount(std::string_view base, std::vector<Route> routes) {
  for (auto& r : routes) {
    auto pattern = join_path(base, r.path);
    RoutePattern split(pattern);
    const int rank = r.rank ? *r.rank : default_rank(pattern);
    impl_->routes.push_back({std::move(r), std::move(pattern), std::move(split), rank});
  }
}

void Server::guard_mount(std::string_view base, Guard guard) {
  auto segments = path_segments(base);
  for (auto& mg : impl_->mount_guards) {
    if (mg.base == segments) {
      mg.guards.push_back(std::move(guard));
      return;
    }
  }
  impl_->mount_guards.push_back({std::move(segments), {std::move(guard)}, std::string(base)});
}

void Server::attach(ResponseHook hook) { impl_->hooks.push_back(std::move(hook)); }

std::expected<std::uint16_t, std::string> Server::start() {
  auto& im = *impl_;
  if (im.started.exchange(true)) return std::unexpected("server already started");
  // A file answer goes out by sendfile, which has no way to say "no signal": a client that
  // goes away in the middle of one would end the whole process by SIGPIPE. Every write of the
  // server sees EPIPE instead and ends only that connection. (Children inherit the ignored
  // signal: a program that starts some gives them its default back.)
  std::signal(SIGPIPE, SIG_IGN);
  std::stable_sort(im.routes.begin(), im.routes.end(),
                   [](const MountedRoute& a, const MountedRoute& b) { return a.rank < b.rank; });
  if (im.config.security_headers) im.hooks.push_back(security_headers_hook());
  im.pool = std::make_unique<detail::BlockingPool>(im.config.max_blocking, "http_blocking",
                                                   std::chrono::milliseconds(im.config.blocking_idle_ms));
  im.max_connections = im.config.max_connections ? im.config.max_connections : connection_cap();

  const unsigned n = im.config.resolved_workers();
  for (unsigned i = 0; i < n; ++i) {
    im.loops.push_back(std::make_unique<net::io_context>(1));
    im.keep_running.push_back(net::make_work_guard(*im.loops.back()));
  }
  auto& first_loop = *im.loops.front();
  beast::error_code ec;
  tcp::resolver resolver(first_loop);
  auto results = resolver.resolve(im.config.address, std::to_string(im.config.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return std::unexpected(fmt::format("cannot resolve address \"{}\": {}", im.config.address, ec.message()));
  auto endpoint = results.begin()->endpoint();
  im.acceptor.emplace(first_loop);
  im.acceptor->open(endpoint.protocol(), ec);
  if (!ec) im.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor->bind(endpoint, ec);
  if (!ec) im.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    im.acceptor.reset();
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", im.config.address, im.config.port, ec.message()));
  }
  auto port = im.acceptor->local_endpoint().port();
  net::co_spawn(first_loop, im.accept_loop(), net::detached);
  for (auto& loop : im.loops)
    im.threads.emplace_back([&loop = *loop] {
      pthread_setname_np(pthread_self(), "http_io");
      for (;;) {
        try {
          loop.run();
          return;
        } catch (const std::exception& e) {
          std::cerr << fmt::format("I/O thread: {}\n", e.what());
        }
      }
    });
  return port;
}

void Server::shutdown() {
  // The loops are made at start(); a server never started has none.
  for (auto& loop : impl_->loops) loop->stop();
}

void Server::wait() {
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

std::expected<void, std::string> Server::launch() {
  auto port = start();
  if (!port) return std::unexpected(port.error());
  auto& im = *impl_;
  // SIGTERM, and SIGINT unless the program started with it ignored.
  im.signals.emplace(*im.loops.front());
  for (int signal : kvr_interface::stop_signals()) im.signals->add(signal);
  im.signals->async_wait([this](const beast::error_code& ec, int) {
    if (!ec) shutdown();
  });
  std::cout << fmt::format("Listening on http://{}:{}", im.config.address, *port) << std::endl;
  wait();
  return {};
}

}  // namespace webserver
