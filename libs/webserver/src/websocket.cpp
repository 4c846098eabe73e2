#include <algorithm>
#include <deque>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "offload.hpp"
#include "websocket_accept.hpp"

namespace webserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::as_tuple;
using net::use_awaitable;

namespace {
// A read buffer grown past this by one large message is given back after it.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
// Beast has no limit per frame: a message is held to what one frame may carry.
constexpr std::size_t kMessageMax = 16u << 20;
}  // namespace

struct WebSocket::Impl {
  Impl(beast::tcp_stream&& s, detail::BlockingPool& p, std::chrono::seconds wt)
      : ws(std::move(s)), pool(p), write_timeout(wt), write_wait(ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  detail::BlockingPool& pool;
  std::chrono::seconds write_timeout;
  beast::flat_buffer read_buf;
  net::steady_timer write_wait;
  bool writing = false;
  std::chrono::steady_clock::time_point write_started;  // of the write in flight
  net::steady_timer stall_watch{write_wait.get_executor()};
  bool stall_watched = false;  // stall_watch is running
  bool close_reported = false;
  std::deque<Message> pending;  // control frames seen during a read, reported in order
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

net::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

net::awaitable<std::expected<WebSocket::Message, std::error_code>> WebSocket::read() {
  auto impl = impl_;
  if (!impl->pending.empty()) {
    auto m = std::move(impl->pending.front());
    impl->pending.pop_front();
    co_return m;
  }
  impl->read_buf.clear();
  auto [ec, n] = co_await impl->ws.async_read(impl->read_buf, as_tuple(use_awaitable));
  (void)n;
  if (ec == websocket::error::closed && !impl->close_reported) {
    impl->close_reported = true;
    co_return Message{Message::Kind::Close, std::string(impl->ws.reason().reason.c_str())};
  }
  if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  Message m{impl->ws.got_text() ? Message::Kind::Text : Message::Kind::Binary,
            beast::buffers_to_string(impl->read_buf.data())};
  if (impl->read_buf.capacity() > kKeptReadBuffer) {
    impl->read_buf.clear();
    impl->read_buf.shrink_to_fit();
  }
  if (impl->pending.empty()) co_return m;
  impl->pending.push_back(std::move(m));
  auto first = std::move(impl->pending.front());
  impl->pending.pop_front();
  co_return first;
}

namespace {
// A peer that stopped reading would hold the connection until TCP gives up: a write still
// in flight `write_timeout` after it started closes the socket. One timer per connection,
// moved on from write to write when it fires, instead of one set and cancelled per write.
void watch_stall(const std::shared_ptr<WebSocket::Impl>& impl, std::chrono::steady_clock::time_point deadline) {
  impl->stall_watched = true;
  impl->stall_watch.expires_at(deadline);
  impl->stall_watch.async_wait([weak = std::weak_ptr<WebSocket::Impl>(impl)](boost::system::error_code ec) {
    auto im = weak.lock();
    if (!im) return;
    im->stall_watched = false;
    if (ec || !im->writing) return;
    const auto due = im->write_started + im->write_timeout;
    if (std::chrono::steady_clock::now() >= due)
      beast::get_lowest_layer(im->ws).close();
    else
      watch_stall(im, due);
  });
}

net::awaitable<std::error_code> write_one(std::shared_ptr<WebSocket::Impl> impl, bool binary, std::string_view data) {
  // One write in flight: later writers wait for the current one to finish.
  while (impl->writing) {
    impl->write_wait.expires_at(net::steady_timer::time_point::max());
    co_await impl->write_wait.async_wait(as_tuple(use_awaitable));
  }
  impl->writing = true;
  impl->ws.binary(binary);
  impl->write_started = std::chrono::steady_clock::now();
  if (impl->write_timeout.count() > 0 && !impl->stall_watched)
    watch_stall(impl, impl->write_started + impl->write_timeout);
  auto [ec, n] = co_await impl->ws.async_write(net::buffer(data.data(), data.size()), as_tuple(use_awaitable));
  (void)n;
  impl->writing = false;
  impl->write_wait.cancel();
  co_return ec ? std::error_code(ec.value(), std::system_category()) : std::error_code{};
}
}  // namespace

net::awaitable<std::error_code> WebSocket::write_binary(std::string_view data) { return write_one(impl_, true, data); }

net::awaitable<std::error_code> WebSocket::write_text(std::string_view data) { return write_one(impl_, false, data); }

net::awaitable<void> WebSocket::close() {
  auto impl = impl_;
  if (!impl->ws.is_open()) co_return;
  auto [ec] = co_await impl->ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
  (void)ec;
}

void WebSocket::drop() { beast::get_lowest_layer(impl_->ws).close(); }

net::awaitable<void> WebSocket::run_blocking(std::function<void()> fn) {
  co_await detail::offload(impl_->pool, std::move(fn));
}

namespace detail {

net::awaitable<std::expected<WebSocket, boost::system::error_code>> accept_websocket(
    beast::tcp_stream stream, beast::http::request<beast::http::empty_body> req, std::vector<Header> extra_headers,
    BlockingPool& pool, const Config& config, std::optional<std::uint64_t> message_max) {
  stream.expires_never();  // the WebSocket keeps its own time-outs
  auto impl = std::make_shared<WebSocket::Impl>(std::move(stream), pool,
                                                std::chrono::seconds(config.websocket_write_timeout_s));
  auto& ws = impl->ws;
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  // A listening browser sends nothing, but it answers pings: a peer that stays silent
  // even to a ping is gone, and its connection is given back.
  if (config.websocket_idle_timeout_s == 0) {
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  } else {
    t.idle_timeout = std::chrono::seconds(config.websocket_idle_timeout_s);
    t.keep_alive_pings = true;
  }
  ws.set_option(t);
  ws.read_message_max(static_cast<std::size_t>(std::min<std::uint64_t>(message_max.value_or(kMessageMax), kMessageMax)));
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([headers = std::move(extra_headers)](websocket::response_type& res) {
    res.erase(beast::http::field::server);
    // A 101 has no body and must not carry a length, whatever a response hook added.
    for (const auto& [k, v] : headers)
      if (!beast::iequals(k, "Content-Length")) res.insert(k, v);
  }));
  auto* raw = impl.get();
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping)
      raw->pending.push_back({WebSocket::Message::Kind::Ping, std::string(payload)});
    else if (kind == websocket::frame_type::pong)
      raw->pending.push_back({WebSocket::Message::Kind::Pong, std::string(payload)});
  });
  auto [ec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return WebSocket(std::move(impl));
}

}  // namespace detail
}  // namespace webserver
