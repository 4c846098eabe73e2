#include "zedf9p/corrections.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <span>
#include <system_error>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>

#include "zedf9p/log.hpp"
#include "zedf9p/ntrip_reply.hpp"

namespace zedf9p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Ms = std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// Source text

Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::pair{std::string(text), std::uint16_t{2101}};
  const auto host = text.substr(0, colon);
  const auto port_text = text.substr(colon + 1);
  auto bad = [&] { return fail(Error::other(fmt::format("'{}' is not a port number", port_text))); };
  auto digits = port_text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return bad();
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return bad();
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(v)};
}

namespace {

bool has_control_or_blank(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == ' ') return true;
  }
  return false;
}

}  // namespace

Result<void> NtripConfig::check() const {
  if (has_control_or_blank(host)) return fail(Error::other("NTRIP host must not contain control characters or blanks"));
  if (has_control_or_blank(mountpoint)) {
    return fail(Error::other("NTRIP mountpoint must not contain control characters or blanks"));
  }
  if (user && (has_control_or_blank(*user) || user->find(':') != std::string::npos)) {
    return fail(Error::other("NTRIP user name must not contain control characters, blanks or ':'"));
  }
  return {};
}

Result<Source> Source::parse(std::string_view text) {
  if (text == "-") return Source{Stdin{}};
  if (text.starts_with("file:")) return Source{File{std::string(text.substr(5))}};
  if (text.starts_with("tcp://")) {
    auto hp = split_host_port(text.substr(6));
    if (!hp) return fail(hp.error());
    return Source{Tcp{std::move(hp->first), hp->second}};
  }
  if (text.starts_with("ntrip://")) {
    const auto rest = text.substr(8);
    std::optional<std::string_view> creds;
    std::string_view addr = rest;
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
      creds = rest.substr(0, at);
      addr = rest.substr(at + 1);
    }
    const auto slash = addr.find('/');
    if (slash == std::string_view::npos) return fail(Error::other("ntrip:// URL needs a /MOUNTPOINT"));
    auto hp = split_host_port(addr.substr(0, slash));
    if (!hp) return fail(hp.error());
    NtripConfig c;
    c.host = std::move(hp->first);
    c.port = hp->second;
    c.mountpoint = std::string(addr.substr(slash + 1));
    if (creds) {
      if (const auto colon = creds->find(':'); colon != std::string_view::npos) {
        c.user = std::string(creds->substr(0, colon));
        c.password = std::string(creds->substr(colon + 1));
      } else {
        c.user = std::string(*creds);
      }
    }
    if (auto ok = c.check(); !ok) return fail(ok.error());
    return Source{Ntrip{std::move(c)}};
  }
  return Source{File{std::string(text)}};
}

// ---------------------------------------------------------------------------------------------
// Chunk channel

ChunkSender::ChunkSender(kvr_interface::channel::Sender<Chunk> tx, std::shared_ptr<detail::NoticeSlot> notice)
    : tx_(std::move(tx)), notice_(std::move(notice)) {}

bool ChunkSender::send(Chunk chunk) { return tx_.send(std::move(chunk)).has_value(); }

bool ChunkSender::wait_receiver_gone(std::chrono::milliseconds d) { return tx_.wait_receiver_gone(d); }

void ChunkSender::notify(std::optional<std::string> error) {
  std::lock_guard lock(notice_->mutex);
  if (notice_->error == error) return;
  notice_->error = std::move(error);
  notice_->fresh = true;
}

std::optional<Chunk> ChunkReceiver::try_recv() {
  auto c = rx_.try_recv();
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::optional<Chunk> ChunkReceiver::recv_for(std::chrono::milliseconds timeout) {
  auto c = rx_.recv_timeout(timeout);
  if (!c) return std::nullopt;
  return std::move(*c);
}

bool ChunkReceiver::closed() const { return rx_.closed(); }

std::optional<SourceNotice> ChunkReceiver::take_notice() {
  std::lock_guard lock(notice_->mutex);
  if (!notice_->fresh) return std::nullopt;
  notice_->fresh = false;
  return SourceNotice{notice_->error};
}

std::pair<ChunkSender, ChunkReceiver> chunk_channel(std::size_t capacity) {
  auto [tx, rx] = kvr_interface::channel::bounded<Chunk>(capacity);
  auto notice = std::make_shared<detail::NoticeSlot>();
  return {ChunkSender(std::move(tx), notice), ChunkReceiver(std::move(rx), notice)};
}

void PositionSlot::set(std::string sentence) {
  std::lock_guard lock(mutex_);
  sentence_ = std::move(sentence);
}

std::optional<std::string> PositionSlot::get() const {
  std::lock_guard lock(mutex_);
  return sentence_;
}

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string timed_out_text() { return errno_text(EAGAIN); }

std::string duration_text(Ms d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// A thread started with its name: the creator names it before anyone can count the threads, as a
// new thread has its creator's name until it is given its own.
template <typename Body>
std::thread named_thread(const char* name, Body body) {
  std::thread thread(std::move(body));
  ::pthread_setname_np(thread.native_handle(), name);
  return thread;
}

// Stopping a source thread

// Lets the owner of a source's thread end the thread's waits for its peer, so the thread
// notices at once that its receiving end is gone.
class StopState {
 public:
  StopState() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  StopState(const StopState&) = delete;
  StopState& operator=(const StopState&) = delete;
  ~StopState() {
    if (fd_ >= 0) ::close(fd_);
  }

  void request() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (running_) running_->stop();
    if (fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
  }

  // io.run_for(d), ended early by a stop (also one that came before).
  void run_for(asio::io_context& io, Ms d) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      running_ = &io;
    }
    io.run_for(d);
    std::lock_guard lock(mutex_);
    running_ = nullptr;
  }

  // Readable once a stop was requested (-1 when it could not be made: polls then run out
  // their time-out).
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;
  bool stopped_ = false;
  asio::io_context* running_ = nullptr;
};

// The stop of the source running on this thread, if it was spawned.
thread_local StopState* this_thread_stop = nullptr;

// Host names

// The system's lookup of a host's addresses (it waits for as long as the name servers take).
Result<std::vector<std::string>> system_lookup(const std::string& host) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto found = resolver.resolve(host, "", ec);
  if (ec) return fail(Error::io(ec.message()));
  std::vector<std::string> addresses;
  for (const auto& entry : found) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

}  // namespace

namespace detail {

struct LookupAnswer {
  LookupAnswer() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  LookupAnswer(const LookupAnswer&) = delete;
  LookupAnswer& operator=(const LookupAnswer&) = delete;
  ~LookupAnswer() {
    if (fd >= 0) ::close(fd);
  }
  void give(Result<std::vector<std::string>> found) {
    std::lock_guard lock(mutex);
    answer = std::move(found);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  const int fd;  // readable once the answer is there
  std::mutex mutex;
  std::optional<Result<std::vector<std::string>>> answer;
};

}  // namespace detail

namespace corrections {

// Shared by the copies of the timings and by the threads "name-lookup", which may outlive them all.
struct NameLookups::State {
  struct Job {
    std::string host;
    Lookup lookup;
    std::shared_ptr<detail::LookupAnswer> answer;
  };
  // Looks the job's name up, then the queued one's as long as one was asked for meanwhile.
  static void run(const std::shared_ptr<State>& state, Job job) {
    while (true) {
      job.answer->give(job.lookup(job.host));
      std::lock_guard lock(state->mutex);
      state->running.erase(job.host);
      if (!state->next) return;
      job = std::move(*state->next);
      state->next.reset();
      state->running.emplace(job.host, job.answer);
    }
  }
  // The lookup queued is no longer wanted (another name was asked for after it): the sources
  // still waiting for it are told so.
  void drop_next() {
    if (next) next->answer->give(fail(Error::other("the name was not looked up: another caster was asked for")));
    next.reset();
  }

  std::mutex mutex;
  std::size_t asked = 0;
  std::map<std::string, std::shared_ptr<detail::LookupAnswer>> running;  // by name
  std::optional<Job> next;
};

NameLookups::NameLookups() : state_(std::make_shared<State>()) {}

Result<std::shared_ptr<detail::LookupAnswer>> NameLookups::ask(const std::string& host, const Lookup& lookup) const {
  std::lock_guard lock(state_->mutex);
  ++state_->asked;
  if (const auto running = state_->running.find(host); running != state_->running.end()) {
    state_->drop_next();
    return running->second;
  }
  if (state_->next && state_->next->host == host) return state_->next->answer;
  auto answer = std::make_shared<detail::LookupAnswer>();
  if (answer->fd < 0) return fail(Error::io(errno_text(errno)));
  State::Job job{host, lookup ? lookup : Lookup(system_lookup), answer};
  state_->drop_next();
  if (state_->running.size() >= most_at_once) {
    state_->next = std::move(job);
    return answer;
  }
  try {
    named_thread("name-lookup", [state = state_, job]() mutable { State::run(state, std::move(job)); }).detach();
  } catch (const std::system_error& e) {
    return fail(Error::other(fmt::format("could not start the name lookup: {}", e.what())));
  }
  state_->running.emplace(host, answer);
  return answer;
}

std::size_t NameLookups::asked() const {
  std::lock_guard lock(state_->mutex);
  return state_->asked;
}

std::string NameLookups::unanswered(const std::string& host, std::chrono::milliseconds waited) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->running.contains(host) && !state_->running.empty()) {
    std::string names;
    for (const auto& [name, answer] : state_->running) names += (names.empty() ? "" : ", ") + name;
    return fmt::format(
        "{} was not looked up within {}: the name servers have not yet answered for {}, asked before it", host,
        duration_text(waited), names);
  }
  return fmt::format("the name servers gave no address for {} within {}", host, duration_text(waited));
}

}  // namespace corrections

namespace {

// The addresses of `host` at `port`. A numeric address stands for itself; a name is looked up in
// the timings' lookups, on a thread that nothing waits for: a stop of this thread's source, or the
// deadline, ends the wait at once, and the answer, when it comes, goes to the sources then waiting
// for it.
Result<std::vector<tcp::endpoint>> look_up(const std::string& host, std::uint16_t port, const corrections::Timings& t,
                                           std::chrono::steady_clock::time_point deadline) {
  auto endpoints_of = [port](const std::vector<std::string>& texts) {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : texts) {
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(text, ec);
      if (!ec) endpoints.emplace_back(address, port);
    }
    return endpoints;
  };
  {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  }
  auto asked = t.lookups.ask(host, t.lookup);
  if (!asked) return fail(asked.error());
  const auto& shared = *asked;
  while (true) {
    const auto left = std::chrono::ceil<Ms>(deadline - std::chrono::steady_clock::now());
    if (left <= Ms(0)) return fail(Error::other(t.lookups.unanswered(host, t.connect_timeout)));
    std::array<pollfd, 2> p{pollfd{shared->fd, POLLIN, 0},
                            pollfd{this_thread_stop ? this_thread_stop->fd() : -1, POLLIN, 0}};
    const int pr = ::poll(p.data(), p.size(), static_cast<int>(std::min<Ms::rep>(left.count(), 60000)));
    if (pr < 0 && errno != EINTR) return fail(Error::io(errno_text(errno)));
    if (pr > 0 && p[1].revents != 0) return fail(Error::other("the name lookup was stopped"));
    if (pr > 0 && p[0].revents != 0) {
      std::lock_guard lock(shared->mutex);
      if (!shared->answer) continue;
      if (!*shared->answer) return fail(shared->answer->error());
      return endpoints_of(**shared->answer);
    }
  }
}

// One TCP connection with its own io_context: every operation is asynchronous and bounded by
// run_for, so a silent peer costs a time-out, never a hang.
class Conn {
 public:
  enum class ReadStatus { Data, Timeout, Eof, Error };
  struct ReadResult {
    ReadStatus status;
    std::size_t n = 0;
    std::string error;
  };

  Conn() : sock_(io_) {}

  // The host's addresses are looked up first (a stop ends the wait at once), then tried in turn;
  // the time-out bounds both.
  static Result<std::unique_ptr<Conn>> connect(const std::string& host, std::uint16_t port,
                                               const corrections::Timings& t) {
    const auto deadline = std::chrono::steady_clock::now() + t.connect_timeout;
    const auto endpoints = look_up(host, port, t, deadline);
    if (!endpoints) return fail(endpoints.error());
    auto c = std::make_unique<Conn>();
    boost::system::error_code result = asio::error::would_block;
    bool done = false;
    asio::async_connect(c->sock_, *endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
      result = ec;
      done = true;
    });
    c->run_for(std::max(Ms(0), std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now())));
    if (!done) {
      boost::system::error_code ignored;
      c->sock_.close(ignored);
      c->io_.restart();
      c->io_.run();
      return fail(Error::io(errno_text(ETIMEDOUT)));
    }
    if (result) return fail(Error::io(result.message()));
    return c;
  }

  // A second handle on the same connection, with an io_context of its own.
  Result<std::unique_ptr<Conn>> duplicate() {
    const int fd = ::dup(sock_.native_handle());
    if (fd < 0) return fail(Error::io(errno_text(errno)));
    auto c = std::make_unique<Conn>();
    c->stop_ = nullptr;  // used by the uploader, which the streaming side stops
    boost::system::error_code ec;
    c->sock_.assign(sock_.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(Error::io(ec.message()));
    }
    return c;
  }

  void set_no_delay() {
    boost::system::error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
  }

  ReadResult read_some(std::span<std::uint8_t> buf, Ms timeout) {
    bool done = false;
    boost::system::error_code result;
    std::size_t got = 0;
    sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                          [&](const boost::system::error_code& ec, std::size_t n) {
                            done = true;
                            result = ec;
                            got = n;
                          });
    io_.restart();
    run_for(timeout);
    if (!done) {
      boost::system::error_code ignored;
      sock_.cancel(ignored);
      io_.restart();
      io_.run();
    }
    if (got > 0) return {ReadStatus::Data, got, {}};
    if (result == asio::error::eof) return {ReadStatus::Eof, 0, {}};
    if (!result || result == asio::error::operation_aborted || result == asio::error::would_block ||
        result == asio::error::try_again || result == asio::error::timed_out) {
      return {ReadStatus::Timeout, 0, {}};
    }
    return {ReadStatus::Error, 0, result.message()};
  }

  Result<void> write_all(std::span<const std::uint8_t> bytes, Ms timeout) {
    bool done = false;
    boost::system::error_code result;
    asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()),
                      [&](const boost::system::error_code& ec, std::size_t) {
                        done = true;
                        result = ec;
                      });
    io_.restart();
    run_for(timeout);
    if (!done) {
      boost::system::error_code ignored;
      sock_.cancel(ignored);
      io_.restart();
      io_.run();
      return fail(Error::io(timed_out_text()));
    }
    if (result) return fail(Error::io(result.message()));
    return {};
  }

  // Ends the connection for every handle on it (a blocked peer handle returns at once).
  void shutdown() {
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  void run_for(Ms d) {
    if (stop_)
      stop_->run_for(io_, d);
    else
      io_.run_for(d);
  }

  asio::io_context io_;
  tcp::socket sock_;
  StopState* stop_ = this_thread_stop;
};

std::string base64(std::string_view in) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(in.size()), '\0');
  out.resize(b64::encode(out.data(), in.data(), in.size()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// GGA uploader of one caster connection. It ends with that connection: the streaming side
// stops and joins it before reconnecting, so no thread or socket outlives its connection.

class Uploader {
 public:
  Uploader(std::unique_ptr<Conn> conn, std::shared_ptr<PositionSlot> slot, corrections::Timings t)
      : conn_(std::move(conn)), slot_(std::move(slot)), timings_(t) {}

  bool start() {
    try {
      thread_ = named_thread("ntrip-gga", [this] { body(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // The caller shuts the connection down first, so a write in progress returns at once.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void body() {
    while (true) {
      if (auto s = slot_->get()) {
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
        if (!conn_->write_all(bytes, timings_.write_timeout)) break;
        log::corrections()->trace("sent position report to caster");
      }
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, timings_.upload_interval, [&] { return stop_; })) break;
    }
  }

  std::unique_ptr<Conn> conn_;
  std::shared_ptr<PositionSlot> slot_;
  corrections::Timings timings_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// True when the receiving end went away meanwhile.
bool wait_between_connections(ChunkSender& tx, const corrections::Timings& t, Ms d) {
  if (!t.clock) return tx.wait_receiver_gone(d);
  t.clock->sleep(d);
  return tx.wait_receiver_gone(Ms(0));
}

enum class Outcome {
  Ended,    // the caster accepted; the stream ended or failed later
  Failed,   // no accepted reply: connect, request or read failure
  Refused,  // the caster refused the request
  ReceiverGone,
};

// Reads the status line and the header lines; lines longer than the reader's buffer are refused.
Result<ntrip::ReplyHead> read_head(Conn& conn, Ms timeout) {
  ntrip::HeadReader reader;
  std::array<std::uint8_t, ntrip::head_buffer> tmp{};
  auto st = ntrip::HeadReader::Status::NeedMore;
  while (st == ntrip::HeadReader::Status::NeedMore) {
    auto r = conn.read_some(std::span(tmp.data(), reader.room()), timeout);
    switch (r.status) {
      case Conn::ReadStatus::Data: st = reader.feed(std::span(tmp.data(), r.n)); break;
      case Conn::ReadStatus::Eof: st = reader.finish(); break;
      case Conn::ReadStatus::Timeout: return fail(Error::io(timed_out_text()));
      case Conn::ReadStatus::Error: return fail(Error::io(r.error));
    }
  }
  if (st == ntrip::HeadReader::Status::TooLong) return fail(Error::other("caster reply head line too long"));
  return reader.take();
}

std::string request_text(const NtripConfig& c, std::string_view mount) {
  std::string req = fmt::format(
      "GET /{} HTTP/1.1\r\nHost: {}:{}\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP zedf9p/0.1.0\r\n"
      "Connection: close\r\n",
      mount, c.host, c.port);
  if (c.user) req += fmt::format("Authorization: Basic {}\r\n", base64(*c.user + ":" + c.password.value_or("")));
  req += "\r\n";
  return req;
}

Outcome ntrip_connection(const NtripConfig& c, ChunkSender& tx, const std::shared_ptr<PositionSlot>& slot,
                         const corrections::Timings& t) {
  auto lg = log::corrections();
  auto conn_error = [&](const Error& e, Outcome o = Outcome::Failed) {
    if (tx.wait_receiver_gone(Ms(0))) return Outcome::ReceiverGone;  // stopped: not the caster's fault
    lg->warn("NTRIP: {}", e.text());
    tx.notify(e.text());
    return o;
  };
  auto stream_ended = [&] {
    lg->warn("NTRIP stream ended");
    tx.notify("NTRIP stream ended");
  };
  auto conn = Conn::connect(c.host, c.port, t);
  if (!conn) return conn_error(conn.error());
  (*conn)->set_no_delay();
  auto second = (*conn)->duplicate();
  if (!second) return conn_error(second.error());

  std::string_view mount = c.mountpoint;
  while (mount.starts_with('/')) mount.remove_prefix(1);
  const auto req = request_text(c, mount);
  if (auto w =
          (*conn)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()), t.write_timeout);
      !w) {
    return conn_error(w.error());
  }
  auto head = read_head(**conn, t.read_timeout);
  if (!head) return conn_error(head.error());
  if (!ntrip::status_accepted(*head)) {
    return conn_error(Error::other(fmt::format("caster refused the request: {}", head->status)), Outcome::Refused);
  }
  // Nothing can follow a head that the caster never finished: try again at once rather
  // than wait out the silence limit on a stream that has ended.
  if (head->cut) return conn_error(Error::other("caster closed the connection before the end of its reply head"));
  lg->info("NTRIP {}/{} -> {}", c.host, mount, head->status);

  std::unique_ptr<Uploader> uploader;
  if (slot) {
    uploader = std::make_unique<Uploader>(std::move(*second), slot, t);
    if (!uploader->start()) uploader.reset();
  }
  auto finish = [&](Outcome o) {
    (*conn)->shutdown();
    if (uploader) uploader->stop();
    return o;
  };

  ntrip::BodyDecoder body(*head);
  std::vector<std::uint8_t> decoded;
  bool streaming = false;  // data has come on this connection
  // Chunks hold at most one read's worth; the bytes read with the reply head can be more.
  auto send_pieces = [&](std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += corrections::read_size) {
      const auto piece = bytes.subspan(i, std::min(corrections::read_size, bytes.size() - i));
      if (!tx.send(Chunk(piece.begin(), piece.end()))) return false;
    }
    return true;
  };
  // Hands over the bytes of one read; false when the connection must end.
  auto deliver = [&](std::span<const std::uint8_t> bytes, Outcome& out) {
    if (bytes.empty()) return true;
    decoded.clear();
    const auto st = body.feed(bytes, decoded);
    if (!decoded.empty() && !streaming) {
      streaming = true;
      tx.notify(std::nullopt);
    }
    if (!send_pieces(decoded)) {
      out = Outcome::ReceiverGone;
      return false;
    }
    if (st == ntrip::Dechunker::Status::Bad) {
      conn_error(Error::other("malformed chunked reply from caster"));
      out = Outcome::Ended;
      return false;
    }
    if (st == ntrip::Dechunker::Status::Done) {
      stream_ended();
      out = Outcome::Ended;
      return false;
    }
    return true;
  };

  auto last_data = std::chrono::steady_clock::now();
  Outcome out = Outcome::Ended;
  if (!deliver(head->rest, out)) return finish(out);
  std::vector<std::uint8_t> buf(corrections::read_size);
  while (true) {
    auto r = (*conn)->read_some(buf, t.read_timeout);
    switch (r.status) {
      case Conn::ReadStatus::Data:
        last_data = std::chrono::steady_clock::now();
        if (!deliver(std::span(buf.data(), r.n), out)) return finish(out);
        break;
      case Conn::ReadStatus::Eof: stream_ended(); return finish(Outcome::Ended);
      case Conn::ReadStatus::Timeout:
        if (std::chrono::steady_clock::now() - last_data > t.caster_silence) {
          conn_error(Error::other(fmt::format("no data from caster for {}", duration_text(t.caster_silence))));
          return finish(Outcome::Ended);
        }
        if (!tx.send({})) return finish(Outcome::ReceiverGone);
        break;
      case Conn::ReadStatus::Error: conn_error(Error::io(r.error)); return finish(Outcome::Ended);
    }
  }
}

Result<void> run_ntrip(const NtripConfig& c, ChunkSender& tx, const std::shared_ptr<PositionSlot>& slot,
                       const corrections::Timings& t) {
  if (auto ok = c.check(); !ok) return fail(ok.error());
  unsigned refusals = 0;
  while (true) {
    Ms wait = t.reconnect_wait;
    switch (ntrip_connection(c, tx, slot, t)) {
      case Outcome::ReceiverGone: return {};
      case Outcome::Ended: refusals = 0; break;
      // A network fault says nothing about the login: the count of refusals stays, but a
      // link that comes back is tried again after the plain wait.
      case Outcome::Failed: break;
      case Outcome::Refused: wait = corrections::reconnect_wait(t, ++refusals); break;
    }
    if (!tx.send({})) return {};
    if (wait_between_connections(tx, t, wait)) return {};
  }
}

Result<void> run_tcp(const Source::Tcp& s, ChunkSender& tx, const corrections::Timings& t) {
  auto lg = log::corrections();
  std::vector<std::uint8_t> buf(corrections::read_size);
  while (true) {
    auto conn = Conn::connect(s.host, s.port, t);
    if (!conn) {
      if (tx.wait_receiver_gone(Ms(0))) return {};  // stopped while connecting
      lg->warn("connecting to tcp://{}:{}: {}", s.host, s.port, conn.error().text());
    } else {
      lg->info("connected to tcp://{}:{}", s.host, s.port);
      bool reading = true;
      while (reading) {
        auto r = (*conn)->read_some(buf, t.read_timeout);
        switch (r.status) {
          case Conn::ReadStatus::Data:
            if (!tx.send(Chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)))) return {};
            break;
          case Conn::ReadStatus::Timeout:
            if (!tx.send({})) return {};
            break;
          case Conn::ReadStatus::Eof:
            lg->warn("tcp://{}:{} closed the connection", s.host, s.port);
            reading = false;
            break;
          case Conn::ReadStatus::Error: return {};
        }
      }
    }
    if (!tx.send({})) return {};
    if (wait_between_connections(tx, t, t.reconnect_wait)) return {};
  }
}

// Files and standard input: read as fast as the worker takes the chunks.
Result<void> run_fd(int fd, ChunkSender& tx, const corrections::Timings& t) {
  std::vector<std::uint8_t> buf(corrections::read_size);
  while (true) {
    std::array<pollfd, 2> p{pollfd{fd, POLLIN, 0}, pollfd{this_thread_stop ? this_thread_stop->fd() : -1, POLLIN, 0}};
    const int pr = ::poll(p.data(), p.size(), static_cast<int>(t.read_timeout.count()));
    if (pr > 0 && p[1].revents != 0) return {};  // stopped
    if (pr < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno_text(errno)));
    }
    if (pr == 0) {
      if (!tx.send({})) return {};
      continue;
    }
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ETIMEDOUT) {
        if (!tx.send({})) return {};
        continue;
      }
      return fail(Error::io(errno_text(errno)));
    }
    if (n == 0) return {};
    if (!tx.send(Chunk(buf.begin(), buf.begin() + n))) return {};
  }
}

}  // namespace

namespace detail {

class SourceThread {
 public:
  // Longer than any wait of the source that a stop does not end (a write of the GGA uploader
  // that the streaming side waits for is ended by shutting the connection down).
  static constexpr Ms join_bound{10000};

  template <typename Body>
  SourceThread(const char* name, Body body) {
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = named_thread(name, [stop = stop_, ended = std::move(ended), body = std::move(body)]() mutable {
      this_thread_stop = stop.get();
      body();
      ended.set_value();
    });
  }
  SourceThread(const SourceThread&) = delete;
  SourceThread& operator=(const SourceThread&) = delete;

  // The receiving end is gone by now: the source ends at its next hand-over, or at once
  // when the stop ends its wait.
  ~SourceThread() {
    stop_->request();
    if (ended_.wait_for(join_bound) == std::future_status::ready) {
      thread_.join();
    } else {
      log::corrections()->error("correction thread did not stop within {}; left running", duration_text(join_bound));
      thread_.detach();
    }
  }

 private:
  std::shared_ptr<StopState> stop_ = std::make_shared<StopState>();
  std::future<void> ended_;
  std::thread thread_;
};

}  // namespace detail

// The receiving end's moves and destruction destroy a source's thread, so they are defined
// where that thread's type is complete (so is the constructor, which destroys it when a later member
// cannot be made).
ChunkReceiver::ChunkReceiver(kvr_interface::channel::Receiver<Chunk> rx, std::shared_ptr<detail::NoticeSlot> notice)
    : rx_(std::move(rx)), notice_(std::move(notice)) {}

ChunkReceiver::ChunkReceiver(ChunkReceiver&&) noexcept = default;

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& o) noexcept {
  if (this != &o) {
    ChunkReceiver old(std::move(*this));  // ends this one's source, channel first
    thread_ = std::move(o.thread_);
    rx_ = std::move(o.rx_);
    notice_ = std::move(o.notice_);
  }
  return *this;
}

ChunkReceiver::~ChunkReceiver() = default;

void ChunkReceiver::own(std::unique_ptr<detail::SourceThread> thread) { thread_ = std::move(thread); }

namespace corrections {

std::chrono::milliseconds reconnect_wait(const Timings& t, unsigned refusals) {
  Ms wait = t.reconnect_wait;
  for (unsigned i = 1; i < refusals && wait < t.refused_wait_max; ++i) wait *= 2;
  return std::min(wait, std::max(t.refused_wait_max, t.reconnect_wait));
}

Result<void> run(Source source, ChunkSender& tx, std::shared_ptr<PositionSlot> slot, Timings timings) {
  if (auto* n = std::get_if<Source::Ntrip>(&source.kind)) return run_ntrip(n->config, tx, slot, timings);
  if (auto* tcp_src = std::get_if<Source::Tcp>(&source.kind)) return run_tcp(*tcp_src, tx, timings);
  if (auto* f = std::get_if<Source::File>(&source.kind)) {
    const int fd = ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::io(errno_text(errno)));
    auto r = run_fd(fd, tx, timings);
    ::close(fd);
    return r;
  }
  static std::mutex stdin_mutex;  // one reader of standard input at a time
  std::lock_guard lock(stdin_mutex);
  return run_fd(STDIN_FILENO, tx, timings);
}

Result<ChunkReceiver> spawn(Source source, std::shared_ptr<PositionSlot> slot, Timings timings) {
  if (auto* n = std::get_if<Source::Ntrip>(&source.kind)) {
    if (auto ok = n->config.check(); !ok) return fail(ok.error());
  }
  auto [tx, rx] = chunk_channel(channel_capacity);
  try {
    rx.own(std::make_unique<detail::SourceThread>(
        "corrections", [src = std::move(source), tx = std::move(tx), slot = std::move(slot), timings]() mutable {
          if (auto r = run(std::move(src), tx, std::move(slot), timings); !r) {
            log::corrections()->error("correction source stopped: {}", r.error().text());
          }
        }));
  } catch (const std::system_error& e) {
    return fail(Error::other(fmt::format("could not start correction thread: {}", e.what())));
  }
  return std::move(rx);
}

}  // namespace corrections

}  // namespace zedf9p
