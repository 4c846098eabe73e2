// A minimal blocking HTTP/1 endpoint that exists only to accept WebSocket connections.
//
// Every accepted connection gets its own thread: it reads the request head (bounded by a
// time-out, so a silent client holds up nobody else) and then calls the route with the
// connection and the parsed head. The route answers, upgrades or hands on the connection on
// that same thread; when it returns, the thread ends and the connection is closed.
//
// Beast stays out of this header: connections and WebSockets are opaque handles.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr_interface::http_server {

// One parsed request head. The body is never read.
struct Request {
  std::string method;
  std::string path;  // exactly as sent, query included
  // Header names keep the case they were sent with; a repeated name keeps its last value.
  std::map<std::string, std::string> headers;

  // The value of the header named `name`, compared without regard to case, if present.
  const std::string* header(std::string_view name) const;
};

// The path split at every "/" with the empty pieces dropped ("//device//rpc/" gives
// "device", "rpc"). The query stays part of the last segment.
std::vector<std::string_view> path_segments(std::string_view path);

// The request-head parser of the connection threads, apart from the socket: the bytes of each
// read go in, the head comes out once complete.
class HeadReader {
 public:
  enum class Status { NeedMore, Done, Bad };

  explicit HeadReader(std::size_t max_head_bytes);
  ~HeadReader();
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // Appends the bytes of one read and parses every line that is complete.
  Status put(std::string_view bytes);
  // Why the head was refused, after Bad.
  const std::string& error() const;
  // After Done: the head, and the bytes that followed it.
  Request take_request();
  std::string leftover() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
struct ConnCore;
}

// A thread-safe way to shut a connection down from another thread (server stop, a service
// taken down by a test). Holds no ownership: once the connection is gone it does nothing.
class ConnectionHandle {
 public:
  ConnectionHandle() = default;
  explicit ConnectionHandle(std::weak_ptr<detail::ConnCore> core) : core_(std::move(core)) {}
  // Makes every pending and later read and write of the connection fail.
  void shutdown() const;
  bool expired() const { return core_.expired(); }

 private:
  std::weak_ptr<detail::ConnCore> core_;
};

// An accepted TCP stream before (or instead of) a WebSocket upgrade. Move-only; closed when
// dropped.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Writes all bytes with one write, bounded by the server's write time-out.
  bool write(std::string_view bytes);
  void close();
  bool is_open() const;
  std::string remote_address() const;
  ConnectionHandle handle() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

enum class MessageKind { Binary, Text };

struct Message {
  MessageKind kind = MessageKind::Binary;
  std::vector<std::uint8_t> data;
};

enum class WsErrorKind {
  Closed,    // the peer closed the connection (close frame or end of stream)
  Shutdown,  // shut down from this side (ConnectionHandle::shutdown, server stop)
  TimedOut,  // a write did not finish within the write time-out
  Failed,    // any other transport or protocol failure
};

struct WsError {
  WsErrorKind kind = WsErrorKind::Failed;
  std::string text;
};

// The server side of an upgraded connection. All calls block the calling thread; while a
// read waits, pings from the peer are answered. Move-only; closed when dropped.
class ServerWebSocket {
 public:
  struct Impl;
  explicit ServerWebSocket(std::unique_ptr<Impl> impl);
  ServerWebSocket(ServerWebSocket&&) noexcept;
  ServerWebSocket& operator=(ServerWebSocket&&) noexcept;
  ~ServerWebSocket();

  // The next data message (binary or text); control frames are handled inside. A message
  // that the server's message budget cannot hold ends the connection (Failed).
  std::expected<Message, WsError> read();
  // One message each, bounded by the server's write time-out. A failed write leaves the
  // connection closed.
  std::expected<void, WsError> send_binary(std::span<const std::uint8_t> data);
  std::expected<void, WsError> send_text(std::string_view text);
  // For a connection that only sends: keeps one read pending for the client's frames and runs
  // the connection's I/O for up to `wait` (0: only what is ready now). Pings are answered, a
  // Close is answered and ends the connection, data messages are dropped, and a protocol error
  // closes the connection with its close code. False once the connection has ended. Not to be
  // mixed with read().
  bool serve_client_frames(std::chrono::milliseconds wait);
  // Sends a close frame (best effort, bounded) and closes the socket.
  void close();
  bool is_open() const;
  ConnectionHandle handle() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Called on the connection's own thread once its request head has been read.
using Route = std::function<void(Connection, Request)>;

struct ServerOptions {
  // Longest time a client may take to send its request head.
  std::chrono::milliseconds head_timeout{5000};
  // Longest time one reply or WebSocket message may take to write.
  std::chrono::milliseconds write_timeout{10000};
  // Connection threads alive at once; a connection beyond this is answered "503" and closed.
  std::size_t max_connections = 256;
  // Largest request head in bytes (the head may also hold at most 32 header lines).
  std::size_t max_head_bytes = 64 * 1024;
  // Name of a connection thread while it reads the head; routes rename it ("rpc", "log").
  std::string thread_name = "http";
  // A WebSocket peer that sends nothing for half this time is pinged while its connection
  // waits for a message, and closed when nothing at all has arrived by its end (0: never).
  std::chrono::milliseconds idle_timeout{0};
  // Bytes that the WebSocket messages being received on all connections together may hold
  // beyond the first 64 KiB of each; a message that would need more ends its connection.
  std::size_t message_budget = 64u << 20;
};

class HttpServer {
 public:
  // Listens on "127.0.0.1", or on every interface ("0.0.0.0") when remote is true.
  HttpServer(std::uint16_t port, bool remote, ServerOptions options = {});
  // Listens on the given address.
  HttpServer(std::string address, std::uint16_t port, ServerOptions options = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();  // stops

  // Binds and accepts on the calling thread until stop(). A bind failure ends the process
  // with a failure status.
  void serve(Route route);
  // Binds and accepts on a thread of its own; returns at once. Fails when binding fails or
  // the server already runs.
  std::expected<void, std::string> start(Route route);
  // Stops accepting, shuts every open connection down and waits (up to `wait`) for the
  // connection threads to end.
  void stop(std::chrono::milliseconds wait = std::chrono::seconds(5));

  // The bound port (the chosen one when constructed with port 0); 0 before binding.
  std::uint16_t port() const;
  const std::string& address() const;
  // Connection threads alive now.
  std::size_t connection_count() const;
  // Bytes that the messages being read now hold of the shared message budget.
  std::size_t message_bytes_in_progress() const;

 private:
  struct State;
  std::expected<void, std::string> bind();
  std::shared_ptr<State> state_;
};

// Upgrades a connection: checks "Upgrade" (exactly "websocket") and "Sec-WebSocket-Key",
// answers "101" and returns the WebSocket; or answers "400" and closes, returning nothing.
std::optional<ServerWebSocket> do_websocket(Connection connection, const Request& request);

// Writes a reply with that status, "Content-Type:text/html" and the message as body, then
// closes. A write failure is ignored.
void error(Connection connection, std::string_view status, std::string_view message);

// Writes a reply with the given headers (none: "Content-Type:text/html") and body, then
// closes. A write failure is ignored.
void reply(Connection connection, std::string_view status,
           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

// The text of one reply: status line, headers ("Name:value"), Content-Length, body.
std::string format_reply(std::string_view status, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body);

// The reason phrase peers see for a status ("404" gives "Not Found").
std::string_view reason_phrase(std::string_view status);

// The Sec-WebSocket-Accept value for a client key.
std::string convert_key(std::string_view key);

// Names the calling thread for the operating system (at most 15 characters are kept).
void set_thread_name(std::string_view name);

// Raises this process's soft limit on open descriptors to its hard limit, so that a server
// can hold as many connections as the system allows; returns the soft limit now in force.
std::uint64_t raise_descriptor_limit();

// Makes the allocator hand every large block (256 KiB and more) back to the system as soon
// as it is freed. Without this, glibc raises its threshold after the first large free and
// keeps later message buffers in per-thread arenas, resident long after the message.
void return_large_blocks_at_once();

}  // namespace kvr_interface::http_server
