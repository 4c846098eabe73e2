// Client WebSocket connections over plain TCP, following handshake redirects.
//
// There is no TLS: whatever scheme a URL or a redirect names, the connection is made as
// "ws". Every operation takes a deadline. A read that runs into its deadline stays
// pending and the next read goes on with it, so a slow peer never breaks the connection.
// A Connection serves one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "serdesbuf/serdesbuf.hpp"

namespace kvr_interface::websocket {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Per-connection settings; both programs pass none and get these defaults.
struct Config {
  std::size_t max_message_size = 64u << 20;
};

// The server's answer to the opening handshake.
struct Response {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    ConnectionClosed,    // the peer closed the connection properly
    AlreadyClosed,       // used after it was closed or failed
    Io,                  // operating-system error (a time-out is would-block)
    Protocol,            // a WebSocket protocol violation
    Url,                 // missing host, unable to connect, unsupported URL
    Http,                // the handshake was answered with another status than 101
    InvalidHeaderValue,  // a redirect Location that is not visible ASCII
    InvalidUri,          // a URL or redirect Location that does not parse
  };

  static Error connection_closed() { return Error(Kind::ConnectionClosed, {}); }
  static Error already_closed() { return Error(Kind::AlreadyClosed, {}); }
  static Error io(std::error_code ec);
  // What a socket read or write that runs into its time-out reports.
  static Error timed_out();
  static Error protocol(std::string detail) { return Error(Kind::Protocol, std::move(detail)); }
  static Error no_host_name() { return Error(Kind::Url, "NoHostName"); }
  static Error unable_to_connect(std::string uri);
  static Error unsupported_url(std::string detail) { return Error(Kind::Url, std::move(detail)); }
  static Error http(Response response);
  static Error invalid_header_value() { return Error(Kind::InvalidHeaderValue, {}); }
  static Error invalid_uri(std::string detail) { return Error(Kind::InvalidUri, std::move(detail)); }

  Kind kind() const { return kind_; }
  std::error_code io_error() const { return io_; }
  const Response* response() const { return response_ ? response_.get() : nullptr; }
  // An I/O error of the would-block kind: a read or write that ran into its time-out.
  bool is_would_block() const;

  // Display text ("IO error: Connection refused", "HTTP error: 302 Found").
  std::string text() const;
  // Diagnostic text (Io(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }),
  // Url(UnableToConnect("ws://...")), Http(Response { status: 302, ... })).
  std::string debug_string() const;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::error_code io_{};
  std::shared_ptr<const Response> response_;
};

enum class MessageKind : std::uint8_t { Text, Binary, Ping, Pong, Close };

struct Message {
  MessageKind kind = MessageKind::Binary;
  // Text as its UTF-8 bytes; for Close the reason text.
  serdesbuf::Bytes payload;
};

class Connection {
 public:
  struct Impl;

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // closes

  // Send one message and flush it. A write that does not finish by the deadline
  // reports would-block and stays pending; the next send waits for it first.
  std::expected<void, Error> send_binary(std::span<const std::uint8_t> payload, Deadline deadline);
  std::expected<void, Error> send_text(std::string_view text, Deadline deadline);
  std::expected<void, Error> send_ping(std::span<const std::uint8_t> payload, Deadline deadline);

  // The next message: data, or a Ping or Pong from the peer (Pings are answered
  // already), or the peer's Close once. Reports would-block at the deadline; the read
  // then stays pending and the next call goes on with it.
  std::expected<Message, Error> read(Deadline deadline);

  // Close politely (bounded by a short time) and release the socket.
  void close();
  bool is_open() const;

  // The address of the peer as "host:port" (diagnostics).
  std::string peer() const;

 private:
  friend struct ConnectAccess;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Connected {
  Connection connection;
  Response response;
};

// One handshake attempt: the URI to connect to and the Host header to send.
struct HandshakeRequest {
  std::string uri;   // scheme "ws"
  std::string host;  // value of the Host header
};

// The request for a URL: its URI with the scheme set to "ws" and its own Host header.
std::expected<HandshakeRequest, Error> request_for_url(std::string_view url);

// Request of a redirect attempt: the new URI, the first request's headers.
HandshakeRequest create_request(const HandshakeRequest& first, std::string uri);

// Resolve, connect (addresses in order of resolution), switch on TCP_NODELAY and
// perform one handshake, all by the deadline.
std::expected<Connected, Error> try_client_handshake(const HandshakeRequest& request,
                                                     const std::optional<Config>& config, Deadline deadline);

// Connect to a ws:// URL, following up to `max_redirects` redirects of the handshake;
// each redirect writes "Redirecting to <uri>" to standard output.
std::expected<Connected, Error> connect_with_config(std::string_view url, const std::optional<Config>& config,
                                                    std::uint8_t max_redirects, Deadline deadline = kNoDeadline);

}  // namespace kvr_interface::websocket
