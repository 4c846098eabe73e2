// A stand-in service for tests: a WebSocket server on a free loopback port that speaks
// the request and reply frames of the command protocol. Switches make it misbehave the
// ways real services and routers do (slow, silent, stale or short replies, no Pong,
// closing, redirecting).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serdesbuf/serdesbuf.hpp"

namespace kvr_interface::testkit {

using serdesbuf::Bytes;

struct FakeRequest {
  std::string name;
  std::uint16_t id = 0;
  Bytes args;          // the argument bytes after the id
  Bytes raw;           // the whole message
  std::string target;  // the path the connection was opened on
};

struct FakeReply {
  std::uint16_t status = 0;
  Bytes payload;  // sent as it is (status 0: result values; otherwise the error form)
};

// Answers a request; the default handler echoes the arguments with status 0.
using Handler = std::function<FakeReply(const FakeRequest&)>;

struct Behaviour {
  std::chrono::milliseconds delay{0};  // wait before each reply (the service reads nothing meanwhile)
  bool read_nothing = false;           // never read after the handshake: no Pong, no reply
  bool silent = false;                 // read (and answer Pings) but never reply to requests
  bool wrong_id_first = false;         // a reply carrying another id before the real one
  bool short_message_first = false;    // a 4-byte message (with the right id) before the reply
  bool close_on_request = false;       // answer a request by closing the WebSocket
  bool drop_on_request = false;        // answer a request by dropping the TCP connection
  // Answer the handshake with this status and (when set) a Location header.
  std::optional<unsigned> redirect_status;
  std::optional<std::string> redirect_location;
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>", the router address form.
  std::string address() const;

  void set_handler(Handler handler);
  void set_behaviour(Behaviour behaviour);

  // Drop every open connection without a closing handshake.
  void drop_connections();

  // Counters and records, safe to read from the test thread.
  int connections() const;  // WebSocket connections accepted
  int handshakes() const;   // HTTP upgrade requests seen, redirected ones included
  int requests() const;     // request frames received
  std::vector<FakeRequest> received() const;
  std::vector<std::string> host_headers() const;  // Host header of every handshake
  std::vector<std::string> targets() const;       // path of every handshake

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port with nothing listening on it (connections are refused), for a server the
// test starts later. It lies below the kernel's range of ports for port 0 and outgoing
// connections, so nothing else takes it meanwhile, and a lock file held until this process
// ends keeps tests that run side by side from choosing the same one.
std::uint16_t unused_port();

// A loopback port that takes TCP connections (into its backlog) but never answers
// anything: a peer that hangs in the handshake.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Replies held back until the test has seen what it waits for (a call that gave up, a read that
// timed out), instead of a delay that a busy machine may outlast. Its handler echoes the
// arguments, and first holds the replies to requests named `held`: the service reads nothing
// meanwhile, as a busy service does. The hold ends at release(), or when this is destroyed (so
// that the service's thread is let go whatever ends a test: declare it after the service).
class HeldReplies {
 public:
  explicit HeldReplies(std::string held) : held_(std::move(held)) {}
  ~HeldReplies() { release(); }
  HeldReplies(const HeldReplies&) = delete;
  HeldReplies& operator=(const HeldReplies&) = delete;

  Handler handler() const;
  void release();

 private:
  std::string held_;
  std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> released_ = release_->get_future().share();
};

// Encoders for handler replies.
Bytes text_payload(std::string_view text);  // one Bytes item
// The values as a reply payload: flat, with nested lists framed.
Bytes values_payload(const std::vector<serdesbuf::SerdesValue>& values);

}  // namespace kvr_interface::testkit

namespace serdesbuf {
// Readable values in test failure messages.
inline void PrintTo(const SerdesValue& value, std::ostream* os) { *os << value.debug_string(); }
}  // namespace serdesbuf
