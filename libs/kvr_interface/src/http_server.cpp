// The HTTP endpoint and the server WebSocket. This is the one unit of the library that
// includes Beast's HTTP parser and WebSocket stream (they are slow to compile).
#include "kvr_interface/http_server.hpp"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "serdesbuf/serdesbuf.hpp"

namespace kvr_interface::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Diagnostics of the endpoint go to standard output, one line per call.
template <typename... Args>
void diag(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

using serdesbuf::valid_utf8;  // header texts must be UTF-8

}  // namespace

// ---------------------------------------------------------------------------------------
// Small pure helpers

const std::string* Request::header(std::string_view name) const {
  if (auto it = headers.find(std::string(name)); it != headers.end()) return &it->second;
  // Header names are case-insensitive; the exact spelling is only the quick way in.
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, beast::string_view(name.data(), name.size()))) return &v;
  }
  return nullptr;
}

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string_view reason_phrase(std::string_view status) {
  // Peers read only the code; every status outside this table reads "Not Found".
  if (status == "200") return "OK";
  if (status == "400") return "Bad Request";
  if (status == "404") return "Not Found";
  if (status == "500") return "Internal Server Error";
  if (status == "503") return "Service Unavailable";  // the connection cap's answer
  if (status == "426") return "Upgrade Required";     // a WebSocket version other than 13
  return "Not Found";
}

std::string format_reply(std::string_view status, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string out;
  out.reserve(96 + body.size());
  out += "HTTP/1.1 ";
  out += status;
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
  if (headers.empty()) {
    out += "Content-Type:text/html\r\n";
  } else {
    for (const auto& [name, value] : headers) {
      out += name;
      out += ':';
      out += value;
      out += "\r\n";
    }
  }
  // A 101 is never followed by a body, and a 1xx reply must not carry a length.
  if (status == "101")
    out += "\r\n";
  else
    out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return out;
}

std::string convert_key(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // Beast's own SHA-1 and base64, which its WebSocket stream uses for the same key: the
  // service needs no cryptographic library mapped for them.
  namespace bd = boost::beast::detail;
  bd::sha1_context ctx;
  bd::init(ctx);
  bd::update(ctx, key.data(), key.size());
  bd::update(ctx, kGuid.data(), kGuid.size());
  unsigned char digest[bd::sha1_context::digest_size];
  bd::finish(ctx, digest);
  std::string out(bd::base64::encoded_size(sizeof digest), '\0');
  out.resize(bd::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

void set_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

std::uint64_t raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : rl.rlim_cur;
}

void return_large_blocks_at_once() {
  // A fixed threshold also turns off glibc's adjustment of it (and of the trim threshold).
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

// ---------------------------------------------------------------------------------------
// Per-connection core: the connection's own io_context, run only by the thread that uses
// the connection, so a time-out or a shutdown from elsewhere is just another handler.

namespace detail {

// The memory that messages in progress on all connections of one server draw on.
class MessageBudget {
 public:
  explicit MessageBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t n) {
    std::size_t used = used_.load();
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(std::size_t n) { used_.fetch_sub(n); }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

struct ConnCore {
  asio::io_context ioc{1};
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds idle_timeout{0};
  std::shared_ptr<MessageBudget> budget;
  // The socket currently in use (plain or under the WebSocket); touched only on the
  // connection's thread.
  tcp::socket* socket = nullptr;
  std::atomic<bool> shut{false};
  // The descriptor of a WebSocket that blocks in its own system calls (see SyncIo), so that
  // a shutdown from another thread can end a wait the io_context does not see.
  std::mutex blocking_mutex;
  int blocking_fd = -1;

  void close_socket() {
    if (socket == nullptr) return;
    {
      std::lock_guard lock(blocking_mutex);
      blocking_fd = -1;
    }
    error_code ec;
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
  }

  void shutdown_blocking() {
    std::lock_guard lock(blocking_mutex);
    if (blocking_fd >= 0) ::shutdown(blocking_fd, SHUT_RDWR);
  }

  // Runs the io_context until `done`. Past the deadline the socket is closed, the
  // operation is left to finish with an error, and false is returned.
  bool run_until(const bool& done, std::optional<Clock::time_point> deadline) {
    if (ioc.stopped()) ioc.restart();
    bool timed_out = false;
    while (!done) {
      std::size_t ran = 0;
      if (deadline && !timed_out) {
        ran = ioc.run_one_until(*deadline);
        if (ran == 0 && !done && Clock::now() >= *deadline) {
          timed_out = true;
          close_socket();
        }
      } else {
        ran = ioc.run_one();
      }
      if (ran == 0 && ioc.stopped()) {
        if (done) break;
        ioc.restart();
      }
    }
    return !timed_out;
  }
};

}  // namespace detail

void ConnectionHandle::shutdown() const {
  auto core = core_.lock();
  if (!core) return;
  core->shut.store(true);
  // The handler runs on the connection's thread at its next (or current) wait; a handler
  // still queued when the connection ends is dropped with its io_context, never run.
  detail::ConnCore* raw = core.get();
  asio::post(core->ioc, [raw] { raw->close_socket(); });
  core->shutdown_blocking();
}

namespace {

// A TCP socket whose synchronous writes can be swallowed. The upgrade reply is written by
// this module byte for byte; Beast's own handshake reply is then discarded.
//
// In blocking mode (a WebSocket served one message at a time by its thread, see
// ServerWebSocket::Impl::use_blocking) the descriptor blocks and Beast's synchronous reads and
// writes are plain system calls: one receive per read and one send per write, where the
// io_context's reactor spends a receive that finds nothing and two epoll calls on each
// message. The idle ping and the write time-out are kept with SO_RCVTIMEO and poll.
class MuteSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit MuteSocket(tcp::socket s) : sock_(std::move(s)) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() { return sock_; }
  const tcp::socket& next_layer() const { return sock_; }
  void mute(bool m) { muted_ = m; }

  bool blocking() const { return blocking_; }
  void set_blocking(bool on, std::chrono::milliseconds idle_timeout, std::chrono::milliseconds write_timeout) {
    blocking_ = on;
    idle_timeout_ = idle_timeout;
    write_timeout_ = write_timeout;
    pinged_ = false;
  }
  // Bounds the writes of one message; without it each write is bounded on its own.
  void set_write_deadline(std::optional<Clock::time_point> deadline) { write_deadline_ = deadline; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& b) {
    error_code ec;
    const std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& b, error_code& ec) {
    if (!blocking_) return sock_.read_some(b, ec);
    ec = {};
    Iov iov(b);
    if (iov.count == 0) return 0;
    for (;;) {
      msghdr msg{};
      msg.msg_iov = iov.v.data();
      msg.msg_iovlen = iov.count;
      const ssize_t got = ::recvmsg(sock_.native_handle(), &msg, 0);
      if (got > 0) {
        pinged_ = false;
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && idle_timeout_.count() > 0) {
        // Half the idle time without a byte (the receive time-out): one ping, as the stream's
        // own keep-alive sends it; nothing by the end of the idle time ends the wait.
        if (pinged_) {
          ec = beast::error::timeout;
          return 0;
        }
        pinged_ = true;
        static constexpr char kPing[] = {'\x89', '\x00'};
        if (!write_all(kPing, sizeof kPing, Clock::now() + write_timeout_, ec)) return 0;
        continue;
      }
      ec = error_code(errno, asio::error::get_system_category());
      return 0;
    }
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& b) {
    error_code ec;
    const std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& b, error_code& ec) {
    ec = {};
    if (muted_) return asio::buffer_size(b);
    if (!blocking_) return sock_.write_some(b, ec);
    Iov iov(b);
    if (iov.count == 0) return 0;
    return send_some(iov, write_deadline_.value_or(Clock::now() + write_timeout_), ec);
  }
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& b, Token&& token) {
    return sock_.async_read_some(b, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& b, Token&& token) {
    return sock_.async_write_some(b, std::forward<Token>(token));
  }

  // The blocking close of the TCP connection after the close handshake: our side is shut,
  // the peer's remaining bytes are read until it closes too, for at most the write time-out.
  void blocking_teardown(error_code& ec) {
    ec = {};
    const int fd = sock_.native_handle();
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + write_timeout_;
    char sink[2048];
    for (;;) {
      if (!wait_for(fd, POLLIN, deadline)) break;
      const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (got == 0) break;
      if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
  }

 private:
  // A buffer sequence as the system calls take it.
  struct Iov {
    static constexpr std::size_t kMax = 16;
    std::array<iovec, kMax> v{};
    std::size_t count = 0;
    template <class BufferSequence>
    explicit Iov(const BufferSequence& b) {
      for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && count < kMax; ++it) {
        const asio::const_buffer piece(*it);
        if (piece.size() == 0) continue;
        v[count].iov_base = const_cast<void*>(piece.data());
        v[count].iov_len = piece.size();
        ++count;
      }
    }
  };

  // Waits until the descriptor is ready for `events`; false once the deadline has passed.
  static bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the next system call reports the fault
    }
  }

  std::size_t send_some(const Iov& iov, Clock::time_point deadline, error_code& ec) {
    const int fd = sock_.native_handle();
    for (;;) {
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(iov.v.data());
      msg.msg_iovlen = iov.count;
      const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, asio::error::get_system_category());
        return 0;
      }
      if (!wait_for(fd, POLLOUT, deadline)) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }

  bool write_all(const char* data, std::size_t size, Clock::time_point deadline, error_code& ec) {
    while (size > 0) {
      const std::size_t n = send_some(Iov(asio::const_buffer(data, size)), deadline, ec);
      if (ec) return false;
      data += n;
      size -= n;
    }
    return true;
  }

  tcp::socket sock_;
  bool muted_ = false;
  bool blocking_ = false;
  bool pinged_ = false;
  std::chrono::milliseconds idle_timeout_{0};
  std::chrono::milliseconds write_timeout_{10000};
  std::optional<Clock::time_point> write_deadline_;
};

// Closing a WebSocket tears down the TCP socket underneath.
[[maybe_unused]] void teardown(beast::role_type role, MuteSocket& s, error_code& ec) {
  if (s.blocking()) {
    s.blocking_teardown(ec);
    return;
  }
  websocket::teardown(role, s.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, MuteSocket& s, TeardownHandler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

// Parses one request head in place: method, target and headers with their case as sent,
// at most 32 header lines.
class HeadParser : public http::basic_parser<true> {
 public:
  static constexpr std::size_t kMaxHeaders = 32;
  Request request;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int, error_code& ec) override {
    request.method.assign(method.data(), method.size());
    request.path.assign(target.data(), target.size());
    if (!valid_utf8(request.method) || !valid_utf8(request.path)) ec = http::error::bad_target;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (++count_ > kMaxHeaders) {
      ec = http::error::header_limit;
      return;
    }
    std::string v(value.data(), value.size());
    if (!valid_utf8(v)) {
      ec = http::error::bad_value;
      return;
    }
    request.headers[std::string(name.data(), name.size())] = std::move(v);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view, error_code&) override { return 0; }
  void on_finish_impl(error_code&) override {}

  std::size_t count_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// HeadReader

struct HeadReader::Impl {
  HeadParser parser;
  std::string buf;
  std::size_t parsed = 0;  // the parser takes whole lines as they complete; what it took is not offered again
  std::string error;
};

HeadReader::HeadReader(std::size_t max_head_bytes) : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  impl_->parser.eager(false);
}

HeadReader::~HeadReader() = default;

HeadReader::Status HeadReader::put(std::string_view bytes) {
  auto& m = *impl_;
  m.buf.append(bytes);
  error_code pec;
  m.parsed += m.parser.put(asio::buffer(m.buf.data() + m.parsed, m.buf.size() - m.parsed), pec);
  if (pec == http::error::need_more) return Status::NeedMore;
  if (pec) {
    m.error = pec.message();
    return Status::Bad;
  }
  return m.parser.is_header_done() ? Status::Done : Status::NeedMore;
}

const std::string& HeadReader::error() const { return impl_->error; }

Request HeadReader::take_request() { return std::move(impl_->parser.request); }

std::string HeadReader::leftover() const { return impl_->buf.substr(impl_->parsed); }

// ---------------------------------------------------------------------------------------
// Connection

struct Connection::Impl {
  std::shared_ptr<detail::ConnCore> core;
  tcp::socket socket;
  std::string leftover;  // bytes read past the request head

  Impl(std::shared_ptr<detail::ConnCore> c, tcp::socket s) : core(std::move(c)), socket(std::move(s)) {
    core->socket = &socket;
  }
  ~Impl() {
    if (core->socket == &socket) {
      core->close_socket();
      core->socket = nullptr;
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

bool Connection::write(std::string_view bytes) {
  if (!impl_ || !impl_->socket.is_open() || impl_->core->shut.load()) return false;
  auto& core = *impl_->core;
  bool done = false;
  error_code result;
  asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  bool in_time = core.run_until(done, Clock::now() + core.write_timeout);
  return in_time && !result;
}

void Connection::close() {
  if (!impl_) return;
  error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket.close(ec);
}

bool Connection::is_open() const { return impl_ && impl_->socket.is_open(); }

std::string Connection::remote_address() const {
  if (!impl_) return {};
  error_code ec;
  auto ep = impl_->socket.remote_endpoint(ec);
  if (ec) return {};
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

ConnectionHandle Connection::handle() const { return impl_ ? ConnectionHandle(impl_->core) : ConnectionHandle(); }

// ---------------------------------------------------------------------------------------
// ServerWebSocket

using WsStream = websocket::stream<MuteSocket, false>;

struct ServerWebSocket::Impl {
  std::shared_ptr<detail::ConnCore> core;
  WsStream ws;

  // The pending read of serve_client_frames, and what became of it.
  bool reading = false;
  bool read_done = false;
  error_code read_result;
  beast::flat_buffer dropped;

  Impl(std::shared_ptr<detail::ConnCore> c, tcp::socket s) : core(std::move(c)), ws(std::move(s)) {
    core->socket = &ws.next_layer().next_layer();
  }
  ~Impl() {
    if (reading && !read_done) {
      // The pending read refers to this object: let it end before the object does.
      core->close_socket();
      core->run_until(read_done, Clock::now() + std::chrono::seconds(1));
    }
    if (core->socket == &ws.next_layer().next_layer()) {
      core->close_socket();
      core->socket = nullptr;
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  tcp::socket& socket() { return ws.next_layer().next_layer(); }

  WsError map_error(const error_code& ec) const {
    if (core->shut.load()) return {WsErrorKind::Shutdown, "connection shut down"};
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe)
      return {WsErrorKind::Closed, ec.message()};
    return {WsErrorKind::Failed, ec.message()};
  }

  // Blocking system calls from now on, unless an asynchronous read is pending; false then.
  // A shutdown from another thread ends a blocked call by shutting the descriptor down.
  bool use_blocking() {
    MuteSocket& s = ws.next_layer();
    if (s.blocking()) return true;
    if (reading && !read_done) return false;
    error_code ec;
    socket().native_non_blocking(false, ec);
    if (ec) return false;
    if (core->idle_timeout.count() > 0) {
      const auto half = std::chrono::duration_cast<std::chrono::microseconds>(core->idle_timeout / 2);
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(half.count() / 1'000'000);
      tv.tv_usec = static_cast<suseconds_t>(half.count() % 1'000'000);
      if (::setsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        socket().native_non_blocking(true, ec);
        return false;
      }
    }
    {
      std::lock_guard lock(core->blocking_mutex);
      core->blocking_fd = socket().native_handle();
    }
    s.set_blocking(true, core->idle_timeout, core->write_timeout);
    return true;
  }

  // Back to the io_context (the next asynchronous operation makes the descriptor non-blocking).
  void leave_blocking() {
    MuteSocket& s = ws.next_layer();
    if (!s.blocking()) return;
    s.set_blocking(false, core->idle_timeout, core->write_timeout);
    std::lock_guard lock(core->blocking_mutex);
    core->blocking_fd = -1;
  }

  std::expected<void, WsError> write(bool binary, asio::const_buffer data) {
    if (!socket().is_open()) return std::unexpected(map_error(websocket::error::closed));
    ws.binary(binary);
    if (ws.next_layer().blocking()) {
      error_code ec;
      ws.next_layer().set_write_deadline(Clock::now() + core->write_timeout);
      ws.write(data, ec);
      ws.next_layer().set_write_deadline(std::nullopt);
      if (ec == asio::error::timed_out) {
        core->close_socket();
        return std::unexpected(WsError{WsErrorKind::TimedOut, "write timed out"});
      }
      if (ec) {
        core->close_socket();
        return std::unexpected(map_error(ec));
      }
      return {};
    }
    bool done = false;
    error_code result;
    ws.async_write(data, [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!core->run_until(done, Clock::now() + core->write_timeout))
      return std::unexpected(WsError{WsErrorKind::TimedOut, "write timed out"});
    if (result) {
      core->close_socket();
      return std::unexpected(map_error(result));
    }
    return {};
  }
};

ServerWebSocket::ServerWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerWebSocket::ServerWebSocket(ServerWebSocket&&) noexcept = default;
ServerWebSocket& ServerWebSocket::operator=(ServerWebSocket&&) noexcept = default;
ServerWebSocket::~ServerWebSocket() = default;

std::expected<Message, WsError> ServerWebSocket::read() {
  // The first bytes of every message are free; beyond them each piece is drawn from the
  // budget that all connections share before it is read, so that many large messages
  // arriving at once cannot take all the memory. The message goes straight into its own
  // vector: nothing large stays with the connection after it.
  constexpr std::size_t kFreeBytes = 64 * 1024;
  constexpr std::size_t kPiece = 64 * 1024;
  auto& im = *impl_;
  if (!im.socket().is_open()) return std::unexpected(im.map_error(websocket::error::closed));
  const bool blocking = im.use_blocking();
  if (blocking && im.core->shut.load()) {
    im.core->close_socket();
    return std::unexpected(im.map_error(asio::error::operation_aborted));
  }
  detail::MessageBudget* budget = im.core->budget.get();
  std::size_t drawn = 0;
  struct GiveBack {
    detail::MessageBudget* budget;
    std::size_t& drawn;
    ~GiveBack() {
      if (budget) budget->give(drawn);
    }
  } give_back{budget, drawn};
  Message m;
  auto into = asio::dynamic_buffer(m.data);
  do {
    const std::size_t after = m.data.size() + kPiece;
    if (budget && after > kFreeBytes + drawn) {
      const std::size_t need = after - kFreeBytes - drawn;
      if (!budget->take(need)) {
        im.core->close_socket();
        return std::unexpected(WsError{WsErrorKind::Failed, "no memory left for messages in progress"});
      }
      drawn += need;
    }
    error_code result;
    if (blocking) {
      im.ws.read_some(into, kPiece, result);
    } else {
      bool done = false;
      im.ws.async_read_some(into, kPiece, [&](error_code ec, std::size_t) {
        result = ec;
        done = true;
      });
      im.core->run_until(done, std::nullopt);
    }
    if (result) {
      im.core->close_socket();
      return std::unexpected(im.map_error(result));
    }
  } while (!im.ws.is_message_done());
  m.kind = im.ws.got_text() ? MessageKind::Text : MessageKind::Binary;
  return m;
}

std::expected<void, WsError> ServerWebSocket::send_binary(std::span<const std::uint8_t> data) {
  return impl_->write(true, asio::buffer(data.data(), data.size()));
}

std::expected<void, WsError> ServerWebSocket::send_text(std::string_view text) {
  return impl_->write(false, asio::buffer(text.data(), text.size()));
}

bool ServerWebSocket::serve_client_frames(std::chrono::milliseconds wait) {
  auto& im = *impl_;
  if (!im.socket().is_open()) return false;
  im.leave_blocking();
  if (!im.reading) {
    // A sending-only connection has no use for large messages from its client.
    im.ws.read_message_max(64 * 1024);
    im.reading = true;
    im.read_done = false;
    im.ws.async_read(im.dropped, [&im](error_code ec, std::size_t) {
      im.read_result = ec;
      im.read_done = true;
    });
  }
  auto& ioc = im.core->ioc;
  if (ioc.stopped()) ioc.restart();
  if (wait.count() <= 0) {
    ioc.poll();
  } else {
    const auto deadline = Clock::now() + wait;
    while (!im.read_done && Clock::now() < deadline) {
      if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) ioc.restart();
    }
  }
  if (!im.read_done) return true;
  im.reading = false;
  if (im.read_result) {
    // A Close has been answered and a protocol error sent its close code by now; either way the
    // connection is over.
    im.core->close_socket();
    return false;
  }
  im.dropped.clear();
  return true;
}

void ServerWebSocket::close() {
  auto& im = *impl_;
  if (!im.socket().is_open()) return;
  im.leave_blocking();
  bool done = false;
  im.ws.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
  auto limit = std::min<std::chrono::milliseconds>(im.core->write_timeout, std::chrono::seconds(2));
  im.core->run_until(done, Clock::now() + limit);
  im.core->close_socket();
}

bool ServerWebSocket::is_open() const { return impl_ && impl_->ws.next_layer().next_layer().is_open(); }

ConnectionHandle ServerWebSocket::handle() const { return impl_ ? ConnectionHandle(impl_->core) : ConnectionHandle(); }

// ---------------------------------------------------------------------------------------
// Replies and upgrade

void reply(Connection connection, std::string_view status,
           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  connection.write(format_reply(status, headers, body));
  connection.close();
}

void error(Connection connection, std::string_view status, std::string_view message) {
  reply(std::move(connection), status, {}, message);
}

std::optional<ServerWebSocket> do_websocket(Connection connection, const Request& request) {
  // Header names and the "Upgrade" and "Connection" tokens are matched without regard to case.
  // A missing "Connection" or "Sec-WebSocket-Version" is let pass, as it always was.
  const std::string* upgrade = request.header("Upgrade");
  const std::string* conn = request.header("Connection");
  const auto has = [](const std::string* value, const char* token) {
    return value != nullptr && http::token_list(beast::string_view(value->data(), value->size())).exists(token);
  };
  if (!has(upgrade, "websocket") || (conn != nullptr && !has(conn, "upgrade"))) {
    error(std::move(connection), "400", "No upgrade header");
    return std::nullopt;
  }
  const std::string* key = request.header("Sec-WebSocket-Key");
  if (key == nullptr) {
    error(std::move(connection), "400", "No websocket-key header");
    return std::nullopt;
  }
  if (const std::string* version = request.header("Sec-WebSocket-Version"); version != nullptr && *version != "13") {
    reply(std::move(connection), "426", {{"Sec-WebSocket-Version", "13"}}, "");
    return std::nullopt;
  }
  // A failed write shows up later as a failure of the WebSocket itself.
  connection.write(format_reply(
      "101", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", convert_key(*key)}}, ""));

  auto& ci = connection.impl();
  auto core = ci.core;
  std::string leftover = std::move(ci.leftover);
  core->socket = nullptr;  // the socket moves under the WebSocket
  auto impl = std::make_unique<ServerWebSocket::Impl>(core, std::move(ci.socket));
  impl->ws.read_message_max(16 * 1024 * 1024);
  impl->ws.auto_fragment(false);
  if (core->idle_timeout.count() > 0) {
    // The stream pings a silent peer at half the time and gives up at its end; it can only
    // do so while a read waits, which is where an idle connection spends its time.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = core->idle_timeout;
    t.keep_alive_pings = true;
    impl->ws.set_option(t);
  }

  // Beast's stream needs a handshake of its own to open: feed it a well-formed upgrade
  // request and swallow its reply. Bytes the client sent after its head follow it, so
  // they reach the first WebSocket read.
  static constexpr std::string_view kOpening =
      "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::string opening(kOpening);
  opening += leftover;
  impl->ws.next_layer().mute(true);
  error_code ec;
  impl->ws.accept(asio::buffer(opening), ec);
  impl->ws.next_layer().mute(false);
  if (ec) {
    diag("WebSocket open error: {}", ec.message());
    return std::nullopt;
  }
  return ServerWebSocket(std::move(impl));
}

// ---------------------------------------------------------------------------------------
// HttpServer

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  std::string address;
  std::uint16_t requested_port = 0;
  ServerOptions options;

  asio::io_context accept_ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::atomic<std::uint16_t> bound_port{0};
  Route route;
  std::thread accept_thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  asio::steady_timer retry_timer{accept_ioc};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t live = 0;
  std::list<std::weak_ptr<detail::ConnCore>> conns;
  std::shared_ptr<detail::MessageBudget> budget;

  void accept_next();
  void close_acceptor();
  void launch(std::shared_ptr<detail::ConnCore> core, tcp::socket socket);
  void connection_main(std::shared_ptr<detail::ConnCore> core, tcp::socket socket,
                       std::list<std::weak_ptr<detail::ConnCore>>::iterator entry);
  std::optional<Request> read_head(Connection::Impl& c);
};

// The handlers of the accept loop hold the state by plain pointer: they run only inside the
// loop, whose thread holds the state (start) or whose caller's server does (serve), and one
// left queued in the loop's io_context when the loop has ended goes with the state, instead of
// keeping it (and its open port) alive.
void HttpServer::State::accept_next() {
  if (stopping.load() || !acceptor || !acceptor->is_open()) return;
  auto core = std::make_shared<detail::ConnCore>();
  core->write_timeout = options.write_timeout;
  core->idle_timeout = options.idle_timeout;
  core->budget = budget;
  acceptor->async_accept(core->ioc, [this, core](error_code ec, tcp::socket socket) {
    if (stopping.load()) return;
    if (ec) {
      diag("Socket accept error: {}", ec.message());
      // A failing accept (no descriptors left) must not spin the thread.
      retry_timer.expires_after(std::chrono::milliseconds(100));
      retry_timer.async_wait([this](error_code) { accept_next(); });
      return;
    }
    launch(core, std::move(socket));
    accept_next();
  });
}

void HttpServer::State::close_acceptor() {
  error_code ec;
  if (acceptor) acceptor->close(ec);
  retry_timer.cancel();
}

void HttpServer::State::launch(std::shared_ptr<detail::ConnCore> core, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::list<std::weak_ptr<detail::ConnCore>>::iterator entry;
  {
    std::lock_guard lock(mu);
    if (stopping.load()) {
      socket.close(ec);
      return;
    }
    if (live >= options.max_connections) {
      // Answered without blocking the accept loop: the reply fits the socket buffer.
      std::string text = format_reply("503", {}, "Too many connections");
      socket.non_blocking(true, ec);
      socket.write_some(asio::buffer(text), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      return;
    }
    ++live;
    entry = conns.insert(conns.end(), core);
  }
  try {
    std::thread(&State::connection_main, shared_from_this(), core, std::move(socket), entry).detach();
  } catch (const std::system_error& e) {
    diag("could not start a connection thread: {}", e.what());
    std::lock_guard lock(mu);
    --live;
    conns.erase(entry);
    cv.notify_all();
  }
}

std::optional<Request> HttpServer::State::read_head(Connection::Impl& c) {
  auto& core = *c.core;
  HeadReader reader(options.max_head_bytes);
  std::string buf(1024, '\0');
  const auto deadline = Clock::now() + options.head_timeout;
  for (;;) {
    if (core.shut.load()) return std::nullopt;
    bool done = false;
    error_code result;
    std::size_t got = 0;
    c.socket.async_read_some(asio::buffer(buf.data(), buf.size()), [&](error_code ec, std::size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    const bool in_time = core.run_until(done, deadline);
    if (!in_time) {
      diag("Socket read error: no complete request head within {} ms", options.head_timeout.count());
      return std::nullopt;
    }
    if (result == asio::error::eof) return std::nullopt;  // the peer gave up
    if (result) {
      if (!core.shut.load()) diag("Socket read error: {}", result.message());
      return std::nullopt;
    }
    switch (reader.put(std::string_view(buf.data(), got))) {
      case HeadReader::Status::NeedMore: break;
      case HeadReader::Status::Bad: diag("Request parse error: {}", reader.error()); return std::nullopt;
      case HeadReader::Status::Done: c.leftover = reader.leftover(); return reader.take_request();
    }
  }
}

void HttpServer::State::connection_main(std::shared_ptr<detail::ConnCore> core, tcp::socket socket,
                                        std::list<std::weak_ptr<detail::ConnCore>>::iterator entry) {
  set_thread_name(options.thread_name);
  try {
    Connection conn(std::make_unique<Connection::Impl>(core, std::move(socket)));
    if (auto request = read_head(conn.impl())) route(std::move(conn), std::move(*request));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connection thread ended by an error: %s\n", e.what());
  }
  std::lock_guard lock(mu);
  conns.erase(entry);
  --live;
  cv.notify_all();
}

HttpServer::HttpServer(std::uint16_t port, bool remote, ServerOptions options)
    : HttpServer(remote ? "0.0.0.0" : "127.0.0.1", port, std::move(options)) {}

HttpServer::HttpServer(std::string address, std::uint16_t port, ServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->address = std::move(address);
  state_->requested_port = port;
  state_->options = std::move(options);
  state_->budget = std::make_shared<detail::MessageBudget>(state_->options.message_budget);
}

HttpServer::~HttpServer() { stop(); }

std::expected<void, std::string> HttpServer::bind() {
  auto& st = *state_;
  if (st.running.exchange(true)) return std::unexpected(std::string("server already running"));
  error_code ec;
  auto addr = asio::ip::make_address(st.address, ec);
  if (ec) {
    st.running = false;
    return std::unexpected(fmt::format("bad listen address {}: {}", st.address, ec.message()));
  }
  tcp::acceptor acc(st.accept_ioc);
  tcp::endpoint ep(addr, st.requested_port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    st.running = false;
    return std::unexpected(fmt::format("could not listen on {}:{}: {}", st.address, st.requested_port, ec.message()));
  }
  st.bound_port = acc.local_endpoint().port();
  st.acceptor.emplace(std::move(acc));
  return {};
}

void HttpServer::serve(Route route) {
  if (auto bound = bind(); !bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    std::exit(EXIT_FAILURE);
  }
  state_->route = std::move(route);
  state_->accept_next();
  state_->accept_ioc.run();
}

std::expected<void, std::string> HttpServer::start(Route route) {
  if (auto bound = bind(); !bound) return bound;
  state_->route = std::move(route);
  state_->accept_next();
  auto st = state_;
  state_->accept_thread = std::thread([st] {
    set_thread_name("http_accept");
    st->accept_ioc.run();
  });
  return {};
}

void HttpServer::stop(std::chrono::milliseconds wait) {
  auto& st = *state_;
  if (!st.running.load() || st.stopping.exchange(true)) return;
  // Closed by the accept loop while it runs. It may have ended already, at a connection that
  // came after the stop began: then its thread, once joined, runs nothing more, and the
  // acceptor is closed here.
  asio::post(st.accept_ioc, [s = &st] { s->close_acceptor(); });
  if (st.accept_thread.joinable()) {
    st.accept_thread.join();
    st.close_acceptor();
  }
  std::unique_lock lock(st.mu);
  for (auto& weak : st.conns) ConnectionHandle(weak).shutdown();
  st.cv.wait_for(lock, wait, [&] { return st.live == 0; });
}

std::uint16_t HttpServer::port() const { return state_->bound_port.load(); }

const std::string& HttpServer::address() const { return state_->address; }

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

std::size_t HttpServer::message_bytes_in_progress() const { return state_->budget->used(); }

}  // namespace kvr_interface::http_server
