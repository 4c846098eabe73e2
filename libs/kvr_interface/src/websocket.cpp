// The one translation unit of the client that includes Beast's WebSocket.
//
// Each connection owns its io_context. Operations are started asynchronously and the
// context is run until they complete or the caller's deadline passes; an operation that
// misses its deadline stays pending, so a late reply is still read by the next call and
// the connection stays usable (a blocking Beast read that times out would fail the
// stream for good).
#include "kvr_interface/websocket.hpp"

#include <cstdio>
#include <deque>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace kvr_interface::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Sorts Beast's codes into the client's own error kinds. A finished closing handshake is a normal
// end, while a bare end of stream is a protocol error. System codes are moved to the generic
// category because Error::is_would_block() accepts no other.
Error from_beast(const beast::error_code& ec) {
  if (ec == bws::error::closed) return Error::connection_closed();
  if (ec == asio::error::eof) return Error::protocol("Connection reset without closing handshake");
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return Error::io(std::error_code(ec.value(), std::generic_category()));
  }
  return Error::protocol(ec.message());
}

// Copies the response into a type without Beast in it. Repeated header fields stay separate
// entries in their received order, which decides what Response::header() finds.
Response convert(const http::response<http::string_body>& res) {
  Response out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  for (const auto& field : res) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = res.body();
  return out;
}

}  // namespace

// State of one connection. The completion handlers hold its address, so it lives behind a
// unique_ptr and moving a Connection moves only the pointer. Handlers run only while run_until()
// or drain() runs the context, so the flags need no lock as long as one thread at a time uses the
// connection.
struct Connection::Impl {
  asio::io_context ioc{1};  // declared first: destroyed after the stream
  bws::stream<tcp::socket> ws{ioc};

  beast::flat_buffer rbuf;
  // True from start_read() until read() takes the outcome, across calls that time out; it stops a
  // second async_read from being started beside the first.
  bool read_pending = false;
  bool read_done = false;
  bool read_binary = true;
  beast::error_code read_ec;

  // Stays true after a write misses its deadline. The next write must first see the old one
  // finish.
  bool write_pending = false;
  bool write_done = false;
  beast::error_code write_ec;
  // Holds the bytes being sent. An unfinished write still refers to them after the caller's own
  // buffer is gone.
  std::vector<std::uint8_t> wbuf;
  bws::ping_data ping_buf;

  std::deque<Message> control;  // Pings and Pongs seen while reading
  bool close_done = false;      // our Close was answered (or failed)
  bool close_reported = false;  // the peer's Close was handed out
  bool broken = false;          // a fatal error was seen
  bool released = false;        // the socket was closed by us
  std::string peer;

  Impl() {
    ws.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      // The peer's Close is not queued here: it ends the pending read with error::closed, and
      // read() makes the Close message from that.
      if (kind == bws::frame_type::close) return;
      // Keeps at most 64 entries by dropping the oldest, so a peer that sends many Pings during
      // one long read cannot grow the queue without end.
      if (control.size() >= 64) control.pop_front();
      control.push_back(Message{kind == bws::frame_type::ping ? MessageKind::Ping : MessageKind::Pong,
                                serdesbuf::Bytes(payload.begin(), payload.end())});
    });
  }

  // Runs the context until done() holds or the deadline passes.
  template <typename Done>
  bool run_until(Done done, Deadline deadline) {
    while (!done()) {
      // A context that has run out of work is stopped, and run_one() would then return 0 at once
      // without running newly started operations.
      if (ioc.stopped()) ioc.restart();
      std::size_t ran;
      if (deadline == kNoDeadline) {
        ran = ioc.run_one();
      } else {
        // Once the deadline is past no handler is run, so an operation that is ready but not yet
        // collected still counts as unfinished.
        if (Clock::now() >= deadline) return done();
        ran = ioc.run_one_until(deadline);
      }
      if (ran == 0 && ioc.stopped() && !done() && (deadline == kNoDeadline || Clock::now() < deadline)) {
        return false;  // nothing left that could complete
      }
    }
    return true;
  }

  // Lets every cancelled operation finish so no handler outlives the connection.
  void drain() {
    ioc.restart();
    // 500 ms is a ceiling: run_for() returns earlier when no work is left.
    ioc.run_for(std::chrono::milliseconds(500));
  }

  // Closing the socket makes its outstanding operations complete with an error, and drain() then
  // runs their handlers while the objects they refer to still exist. Errors are ignored because
  // the socket may never have been connected.
  void release_socket() {
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
    released = true;
    drain();
  }

  void start_read() {
    read_pending = true;
    read_done = false;
    ws.async_read(rbuf, [this](beast::error_code ec, std::size_t) {
      read_done = true;
      read_ec = ec;
      // The message type is noted here, at completion, because read() may collect the message in a
      // later call.
      read_binary = ws.got_binary();
    });
  }

  // Waits for the write in flight. On a time-out write_pending stays set and the write goes on
  // whenever the context next runs, so a timed-out message may still reach the peer. A failed
  // write marks the connection broken for good.
  std::expected<void, Error> finish_write(Deadline deadline) {
    if (!run_until([&] { return write_done; }, deadline)) return std::unexpected(Error::timed_out());
    write_pending = false;
    if (write_ec) {
      broken = true;
      return std::unexpected(from_beast(write_ec));
    }
    return {};
  }

  // Common path of data messages and Pings, which share one write slot. start() is called only
  // after an earlier write has finished, and the wait for that earlier write uses up the same
  // deadline. If it failed or is still unfinished, the new message is not started at all.
  template <typename Start>
  std::expected<void, Error> write(Start start, Deadline deadline) {
    if (released || broken) return std::unexpected(Error::already_closed());
    if (close_reported) return std::unexpected(Error::already_closed());
    if (write_pending) {
      if (auto r = finish_write(deadline); !r) return r;
    }
    write_pending = true;
    write_done = false;
    start();
    return finish_write(deadline);
  }

  void on_write(beast::error_code ec) {
    write_done = true;
    write_ec = ec;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
// The connection being replaced is closed first, which can block for the time close() takes.
// Without the self-check, assigning a connection to itself would close it.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Connection::~Connection() { close(); }

std::expected<void, Error> Connection::send_binary(std::span<const std::uint8_t> payload, Deadline deadline) {
  if (!impl_) return std::unexpected(Error::already_closed());
  Impl& im = *impl_;
  return im.write(
      [&] {
        // The copy is made inside the start function on purpose: write() calls it once the
        // previous message has left wbuf. Filling wbuf earlier would change a message still being
        // sent.
        im.wbuf.assign(payload.begin(), payload.end());
        im.ws.binary(true);
        im.ws.async_write(asio::buffer(im.wbuf), [&im](beast::error_code ec, std::size_t) { im.on_write(ec); });
      },
      deadline);
}

std::expected<void, Error> Connection::send_text(std::string_view text, Deadline deadline) {
  if (!impl_) return std::unexpected(Error::already_closed());
  Impl& im = *impl_;
  return im.write(
      [&] {
        im.wbuf.assign(text.begin(), text.end());
        im.ws.text(true);
        im.ws.async_write(asio::buffer(im.wbuf), [&im](beast::error_code ec, std::size_t) { im.on_write(ec); });
      },
      deadline);
}

std::expected<void, Error> Connection::send_ping(std::span<const std::uint8_t> payload, Deadline deadline) {
  if (!impl_) return std::unexpected(Error::already_closed());
  Impl& im = *impl_;
  // Checked before anything is started, since a control frame carries at most 125 bytes and
  // ping_buf has no room for more.
  if (payload.size() > im.ping_buf.max_size()) return std::unexpected(Error::protocol("Control frame too big"));
  return im.write(
      [&] {
        im.ping_buf.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
        im.ws.async_ping(im.ping_buf, [&im](beast::error_code ec) { im.on_write(ec); });
      },
      deadline);
}

// Returns one message per call, queued Pings and Pongs first. These are handed out even after the
// connection broke or was closed. A time-out leaves the read running, and the next call carries on
// with it.
std::expected<Message, Error> Connection::read(Deadline deadline) {
  if (!impl_) return std::unexpected(Error::already_closed());
  Impl& im = *impl_;
  if (!im.control.empty()) {
    Message m = std::move(im.control.front());
    im.control.pop_front();
    return m;
  }
  if (im.released || im.broken) return std::unexpected(Error::already_closed());
  if (im.close_reported) return std::unexpected(Error::connection_closed());
  if (!im.read_pending) im.start_read();
  // The result is not needed: the queue and read_done tell what happened. If a Ping and the data
  // message both arrived, the Ping is returned now and read_done keeps the data for the next call.
  im.run_until([&] { return im.read_done || !im.control.empty(); }, deadline);
  if (!im.control.empty()) {
    Message m = std::move(im.control.front());
    im.control.pop_front();
    return m;
  }
  if (!im.read_done) return std::unexpected(Error::timed_out());
  im.read_pending = false;
  im.read_done = false;
  if (!im.read_ec) {
    auto data = im.rbuf.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    Message m{im.read_binary ? MessageKind::Binary : MessageKind::Text, serdesbuf::Bytes(p, p + data.size())};
    // async_read appends to the buffer, so without this the next message would begin with the
    // bytes of this one.
    im.rbuf.consume(im.rbuf.size());
    return m;
  }
  if (im.read_ec == bws::error::closed) {
    // The peer's Close is handed out once as a message. Later reads get connection_closed, and
    // later writes get already_closed.
    im.close_reported = true;
    const auto& reason = im.ws.reason().reason;
    return Message{MessageKind::Close, serdesbuf::Bytes(reason.begin(), reason.end())};
  }
  im.broken = true;
  return std::unexpected(from_beast(im.read_ec));
}

// Does nothing on a moved-from or already closed connection, so the destructor may follow an
// explicit call. It blocks for at most about 700 ms: 200 ms for the peer's answer to the Close and
// 500 ms in drain().
void Connection::close() {
  if (!impl_ || impl_->released) return;
  Impl& im = *impl_;
  // The closing handshake is tried only on a stream with no unfinished write and no known end;
  // otherwise the socket is closed directly.
  if (!im.broken && !im.close_reported && !im.write_pending && im.ws.is_open()) {
    // A silent peer leaves the close pending past this call: its handler runs in drain(),
    // so it may touch only the connection's own state.
    im.ws.async_close(bws::close_code::normal, [&im](beast::error_code) { im.close_done = true; });
    im.run_until([&im] { return im.close_done; }, Clock::now() + std::chrono::milliseconds(200));
  }
  im.release_socket();
}

// Tells what this side has seen so far. A peer that vanished is noticed only when a read or write
// reports it.
bool Connection::is_open() const {
  return impl_ && !impl_->released && !impl_->broken && !impl_->close_reported && impl_->ws.is_open();
}

std::string Connection::peer() const { return impl_ ? impl_->peer : std::string(); }

// ---- connecting -------------------------------------------------------------------

struct ConnectAccess {
  static Connection make(std::unique_ptr<Connection::Impl> impl) { return Connection(std::move(impl)); }
};

std::expected<HandshakeRequest, Error> request_for_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(Error::invalid_uri(std::string(url)));
  boost::urls::url u(*parsed);
  u.set_scheme("ws");
  HandshakeRequest req;
  req.uri = std::string(u.buffer());
  req.host = std::string(u.encoded_host_and_port());
  return req;
}

HandshakeRequest create_request(const HandshakeRequest& first, std::string uri) {
  // Only the URI changes. The host stays that of the first request, so a redirected handshake
  // still sends the first host name in its Host header.
  HandshakeRequest r = first;
  r.uri = std::move(uri);
  return r;
}

// Makes one attempt: resolve, connect, handshake, all against the same absolute deadline. The
// handlers refer to local variables, so the time-out paths cancel the operation and drain the
// context before returning.
std::expected<Connected, Error> try_client_handshake(const HandshakeRequest& request,
                                                     const std::optional<Config>& config, Deadline deadline) {
  auto parsed = boost::urls::parse_uri(request.uri);
  if (!parsed) return std::unexpected(Error::invalid_uri(request.uri));
  const boost::urls::url_view& uri = *parsed;
  std::string host(uri.encoded_host());
  if (host.empty()) return std::unexpected(Error::no_host_name());
  // The URL form of an IPv6 address has brackets that the resolver does not take: "[::1]" becomes
  // "::1".
  if (host.front() == '[' && host.size() >= 2) host = host.substr(1, host.size() - 2);
  std::uint16_t port = uri.has_port() ? uri.port_number() : 80;
  std::string target(uri.encoded_target());
  if (target.empty()) target = "/";

  auto impl = std::make_unique<Connection::Impl>();
  Connection::Impl& im = *impl;

  // Resolve.
  tcp::resolver resolver(im.ioc);
  bool resolved = false;
  beast::error_code resolve_ec;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(host, std::to_string(port), [&](beast::error_code ec, tcp::resolver::results_type results) {
    resolved = true;
    resolve_ec = ec;
    endpoints = std::move(results);
  });
  if (!im.run_until([&] { return resolved; }, deadline)) {
    resolver.cancel();
    im.drain();
    return std::unexpected(Error::timed_out());
  }
  // The resolver's codes are not errno values: keep their own category and text.
  if (resolve_ec) return std::unexpected(Error::io(std::error_code(resolve_ec)));

  // Connect to the addresses in order; the first that accepts is used.
  bool connected = false;
  beast::error_code connect_ec;
  asio::async_connect(im.ws.next_layer(), endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
    connected = true;
    connect_ec = ec;
  });
  if (!im.run_until([&] { return connected; }, deadline)) {
    im.release_socket();
    return std::unexpected(Error::timed_out());
  }
  if (connect_ec || endpoints.empty()) {
    im.release_socket();
    return std::unexpected(Error::unable_to_connect(request.uri));
  }
  beast::error_code ec;
  // Sends small frames at once; otherwise the system may hold them back to join them with later
  // data.
  im.ws.next_layer().set_option(tcp::no_delay(true), ec);
  if (ec) {
    im.release_socket();
    return std::unexpected(Error::io(std::error_code(ec.value(), std::generic_category())));
  }
  auto remote = im.ws.next_layer().remote_endpoint(ec);
  if (!ec) im.peer = remote.address().to_string() + ":" + std::to_string(remote.port());

  Config settings = config.value_or(Config{});
  // A longer message makes the read fail, which marks the connection broken. Without automatic
  // fragmentation each message is sent as one frame.
  im.ws.read_message_max(settings.max_message_size);
  im.ws.auto_fragment(false);

  // Handshake.
  http::response<http::string_body> res;
  bool shaken = false;
  beast::error_code hs_ec;
  im.ws.async_handshake(res, request.host, target, [&](beast::error_code e) {
    shaken = true;
    hs_ec = e;
  });
  if (!im.run_until([&] { return shaken; }, deadline)) {
    im.release_socket();
    return std::unexpected(Error::timed_out());
  }
  if (hs_ec) {
    im.release_socket();
    // An answer such as 302 is passed on with its status and headers, which connect_with_config()
    // needs to follow the redirect.
    if (res.result_int() != 0 && res.result_int() != 101) return std::unexpected(Error::http(convert(res)));
    return std::unexpected(from_beast(hs_ec));
  }
  Response response = convert(res);
  return Connected{ConnectAccess::make(std::move(impl)), std::move(response)};
}

namespace {

// Accepts tab and printable ASCII only. An empty value passes, while any byte from 0x80 up is
// refused, so a UTF-8 "é" is too.
bool visible_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

}  // namespace

// Follows redirects until a handshake succeeds, fails otherwise or the limit is reached. The
// deadline covers the whole chain and is not renewed for each hop.
std::expected<Connected, Error> connect_with_config(std::string_view url, const std::optional<Config>& config,
                                                    std::uint8_t max_redirects, Deadline deadline) {
  auto first = request_for_url(url);
  if (!first) return std::unexpected(first.error());
  std::string current = first->uri;
  for (unsigned attempt = 0;; ++attempt) {
    HandshakeRequest req = create_request(*first, current);
    auto result = try_client_handshake(req, config, deadline);
    // attempt counts the redirects followed so far. With max_redirects 3 there are at most four
    // handshakes, and a redirect answer to the fourth is returned as the Http error it is.
    if (result || result.error().kind() != Error::Kind::Http || attempt >= max_redirects) return result;
    const Response* res = result.error().response();
    if (res->status < 300 || res->status > 399) return result;
    auto location = res->header("Location");
    if (!location) return result;
    if (!visible_header_text(*location)) return std::unexpected(Error::invalid_header_value());
    // Only an absolute Location can be followed; a relative one such as "/x" ends in invalid_uri.
    auto target = boost::urls::parse_uri(*location);
    if (!target) return std::unexpected(Error::invalid_uri(*location));
    boost::urls::url next(*target);
    next.set_scheme("ws");
    current = std::string(next.buffer());
    fmt::print("Redirecting to {}\n", current);
    // Flushed so that the line shows up at once even when stdout is a pipe or a file.
    std::fflush(stdout);
  }
}

}  // namespace kvr_interface::websocket
