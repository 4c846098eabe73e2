/*
 * Runs a scripted WebSocket server on its own io thread, with helpers for ports, held replies and
 * payloads. The acceptor makes a session for each connection; the session reads the HTTP upgrade
 * request, redirects or accepts it, then loops: read a message, decode and record it, reply, read
 * again. A session lives through the shared pointer that its pending operation captures. Session
 * state belongs to the io thread, while the handler, behaviour, counters and records are shared
 * with the test thread under a mutex. Calls that must reach the sessions from outside are posted
 * to the io thread and waited for.
 */
#include "fake_service.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "kvr_interface/frame.hpp"

namespace kvr_interface::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct FakeService::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // Guards the fields from handler down to targets. It is not held while a Handler runs, so a test
  // can read the records even when a reply is held back.
  mutable std::mutex mutex;
  Handler handler;
  Behaviour behaviour;
  int connections = 0;
  int handshakes = 0;
  std::vector<FakeRequest> received;
  std::vector<std::string> hosts;
  std::vector<std::string> targets;

  struct Session;
  // Weak, so that a finished session is freed along with its last callback; accept() sweeps out
  // the expired entries.
  std::vector<std::weak_ptr<Session>> sessions;  // io thread only
  std::vector<std::shared_ptr<Session>> held;    // sessions kept open without a pending operation

  // Returns a copy, so a session decides everything about one request from one consistent state
  // even if the test changes the switches meanwhile.
  Behaviour snapshot() const {
    std::lock_guard lock(mutex);
    return behaviour;
  }

  void accept();
};

struct FakeService::Impl::Session : std::enable_shared_from_this<Session> {
  FakeService::Impl* svc;  // outlives every session: its io thread is joined first
  bws::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
  std::string target;
  std::deque<std::pair<Bytes, bool>> outgoing;  // message, as text
  asio::steady_timer timer;

  Session(FakeService::Impl* s, tcp::socket sock) : svc(s), ws(std::move(sock)), timer(ws.get_executor()) {}

  // Reads the upgrade request as plain HTTP first, because on_request() needs its target and Host
  // header and may answer with a redirect instead of accepting the WebSocket.
  void start() {
    http::async_read(ws.next_layer(), buf, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->on_request();
    });
  }

  void on_request() {
    Behaviour b = svc->snapshot();
    target = std::string(req.target());
    {
      // Recorded before anything is sent back, so a client that has its answer finds the handshake
      // already counted.
      std::lock_guard lock(svc->mutex);
      ++svc->handshakes;
      svc->hosts.emplace_back(req[http::field::host]);
      svc->targets.push_back(target);
    }
    if (b.redirect_status) {
      // The status is sent as given, so a test can also use one that is no redirect, such as 404.
      // The response is a member because it must outlive the asynchronous write.
      res.result(*b.redirect_status);
      res.version(11);
      if (b.redirect_location) res.set(http::field::location, *b.redirect_location);
      // The explicit zero length lets the client finish reading the response without waiting for
      // the connection to close.
      res.set(http::field::content_length, "0");
      http::async_write(ws.next_layer(), res, [self = shared_from_this()](beast::error_code, std::size_t) {
        beast::error_code ignored;
        self->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        self->ws.next_layer().close(ignored);
      });
      return;
    }
    ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->svc->mutex);
        ++self->svc->connections;
      }
      // Message reads append to the same buffer, so bytes left over from the HTTP read would end
      // up in front of the first message.
      self->buf.consume(self->buf.size());
      // Looked at once per connection, here: switching read_nothing on later does not affect a
      // connection that is already reading.
      if (self->svc->snapshot().read_nothing) {
        self->svc->held.push_back(self);  // stays open, unread
      } else {
        self->read();
      }
    });
  }

  // Beast answers Pings while a read is pending, which is why a silent service still sends Pongs
  // and one that reads nothing does not.
  void read() {
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->on_message();
    });
  }

  void on_message() {
    auto data = buf.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    // Copied out before the buffer is consumed, since the pointer refers to the buffer's own
    // storage.
    Bytes raw(p, p + data.size());
    buf.consume(buf.size());
    auto decoded = frame::decode_request(raw);
    // A message that does not decode is skipped: it is neither recorded nor answered, and the
    // connection goes on.
    if (decoded.fault != frame::RequestFault::None) {
      read();
      return;
    }
    FakeRequest request{decoded.name, decoded.id, Bytes(decoded.args.begin(), decoded.args.end()), raw, target};
    Behaviour b = svc->snapshot();
    Handler handler;
    {
      // The request is recorded before the switches are applied, so requests() also counts those
      // that get silence, a close or a drop. The handler is copied here to be called without the
      // lock.
      std::lock_guard lock(svc->mutex);
      svc->received.push_back(request);
      handler = svc->handler;
    }
    if (b.close_on_request) {
      ws.async_close(bws::close_code::normal, [self = shared_from_this()](beast::error_code) {});
      return;
    }
    if (b.drop_on_request) {
      drop();
      return;
    }
    if (b.silent) {
      read();
      return;
    }
    // Runs on the io thread, so a handler that blocks stops every connection of this service, not
    // just this one.
    FakeReply reply = handler ? handler(request) : FakeReply{0, request.args};
    if (b.short_message_first) {
      // The id goes low byte first: 0x0107 becomes 07 01.
      outgoing.emplace_back(Bytes{frame::kReplyHeader, static_cast<std::uint8_t>(request.id),
                                  static_cast<std::uint8_t>(request.id >> 8), 0},
                            false);
    }
    if (b.wrong_id_first) {
      // The cast wraps, so the wrong id for 65535 is 0 and still differs from the real one.
      outgoing.emplace_back(frame::encode_reply_ok(static_cast<std::uint16_t>(request.id + 1), {}), false);
    }
    outgoing.emplace_back(frame::encode_reply(request.id, reply.status, reply.payload), false);
    if (b.delay.count() > 0) {
      timer.expires_after(b.delay);
      timer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->write_next();
      });
    } else {
      write_next();
    }
  }

  // Sends the queue in order, one write at a time, and reads the next request once it is empty.
  // Requests that arrive meanwhile wait in the socket.
  void write_next() {
    if (outgoing.empty()) {
      read();
      return;
    }
    ws.text(outgoing.front().second);
    // The buffer only points at the queued bytes, so the entry must stay in the queue until the
    // write has completed.
    ws.async_write(asio::buffer(outgoing.front().first),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec) return;
                     self->outgoing.pop_front();
                     self->write_next();
                   });
  }

  // Must run on the io thread. Closing the socket makes the pending operation fail, and its
  // callback then returns without starting another, which lets go of the session. Cancelling the
  // timer does the same for a delayed reply.
  void drop() {
    beast::error_code ignored;
    timer.cancel();
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
  }
};

// Keeps one accept pending by calling itself after each connection. Closing the acceptor delivers
// an error, which ends the chain.
void FakeService::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) return;
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(this, std::move(sock));
    std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions.push_back(session);
    session->start();
    accept();
  });
}

// Port 0 lets the kernel choose. The socket listens before the thread starts, so address() is
// valid and clients can connect as soon as the constructor returns. The first accept is queued
// before run(), which would return at once if it had no work.
FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// The closing work runs on the io thread and is waited for before stop(), since stopping first
// could leave it unrun. A handler that is still blocked holds this up, so it must be released
// beforehand.
FakeService::~FakeService() {
  std::promise<void> closed;
  auto fut = closed.get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), &closed] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& w : impl->sessions) {
      if (auto s = w.lock()) s->drop();
    }
    impl->held.clear();
    closed.set_value();
  });
  fut.wait();
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FakeService::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeService::address() const { return "127.0.0.1:" + std::to_string(port()); }

void FakeService::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeService::set_behaviour(Behaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour = std::move(behaviour);
}

// The listener stays open, so clients can connect again. Calling this from a Handler would
// deadlock: the io thread would wait for work that only it can run.
void FakeService::drop_connections() {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), &done] {
    for (auto& w : impl->sessions) {
      if (auto s = w.lock()) s->drop();
    }
    impl->held.clear();
    done.set_value();
  });
  fut.wait();
}

int FakeService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}
int FakeService::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}
int FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->received.size());
}
std::vector<FakeRequest> FakeService::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}
std::vector<std::string> FakeService::host_headers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hosts;
}
std::vector<std::string> FakeService::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

namespace {

// The kernel's range for port 0 and outgoing connections, first and last port.
std::pair<unsigned, unsigned> ephemeral_ports() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned lo = 0, hi = 0;
  if (in >> lo >> hi) return {lo, hi};
  // Linux's usual defaults, for when the file cannot be read.
  return {32768, 60999};
}

// Tries a real bind and gives the port up again on return. After the first error the remaining
// steps are skipped.
bool bindable(std::uint16_t port) {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);  // as the servers bind
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

}  // namespace

std::uint16_t unused_port() {
  // The generator is shared by all callers in the process and is not thread-safe by itself.
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}());
  std::lock_guard lock(mu);
  // A thousand ports or more outside the kernel's range: below it where there is room, else
  // above it.
  const auto [lo, hi] = ephemeral_ports();
  // With the range 32768-60999 the choice is 20000-32767. With 1024-60999 there is no room below,
  // so it becomes 61000-65535. A range that reaches 65535 from 1024 leaves nothing and throws.
  unsigned first = 20000, end = lo;
  if (lo < first + 1000) {
    first = hi + 1;
    end = 65536;
  }
  if (end < first + 1000)
    throw std::runtime_error("the kernel's port range " + std::to_string(lo) + "-" + std::to_string(hi) +
                             " leaves no room for the tests' ports");
  // One directory per user, so that lock files created by another user do not get in the way.
  const auto dir = std::filesystem::temp_directory_path() / ("kvr-test-ports-" + std::to_string(::getuid()));
  std::filesystem::create_directories(dir);
  std::uniform_int_distribution<unsigned> any(first, end - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(any(pick));
    // A flock belongs to this one open file, so a later call that picks the same port fails to
    // lock it even within the same process.
    const int fd = ::open((dir / std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "port lock file");
    // Kept open until the process ends, when the kernel drops the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) return port;
    ::close(fd);
  }
  throw std::runtime_error("no unused loopback port in " + std::to_string(first) + "-" + std::to_string(end - 1));
}

// Binds with port 0 and asks the kernel which port it chose. Without any accept(), the kernel
// still completes TCP connections into the backlog, so clients connect and then wait.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close() may overwrite errno. The close is needed here, as a constructor
    // that throws gets no destructor call.
    int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "listen");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

Bytes text_payload(std::string_view text) {
  serdesbuf::SerBuf buf;
  buf.push_str_typed(text);
  return std::move(buf).take();
}

Bytes values_payload(const std::vector<serdesbuf::SerdesValue>& values) {
  serdesbuf::SerBuf buf;
  buf.push_value_typed(serdesbuf::SerdesValue::list(values));
  return std::move(buf).take();
}

// Captures copies of the name and the shared future, so the handler stays usable after this object
// is gone. Once released, later requests with that name pass straight through.
Handler HeldReplies::handler() const {
  return [held = held_, released = released_](const FakeRequest& request) {
    if (request.name == held) released.wait();
    return FakeReply{0, request.args};
  };
}

// Empties the pointer before setting the value, so a second call, such as the destructor's after
// an explicit release, does nothing. Setting a promise twice would throw.
void HeldReplies::release() {
  if (release_) std::exchange(release_, nullptr)->set_value();
}

}  // namespace kvr_interface::testkit
