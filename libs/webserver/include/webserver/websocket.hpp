// A server-side WebSocket stream handed to a session coroutine. Beast stays behind the
// pimpl. Reads and writes may run at the same time; writes are queued so that only one
// is ever in flight on the socket. A message may be 16 MiB at most; a silent peer is
// pinged and closed, and a write that stalls ends the session (Config sets both times).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace webserver {

class WebSocket {
 public:
  struct Message {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind;
    std::string data;
  };
  struct Impl;

  explicit WebSocket(std::shared_ptr<Impl> impl);

  // The next message; pings are answered by the stream itself and then reported. After
  // a Close the next read fails. An error means the stream has ended.
  boost::asio::awaitable<std::expected<Message, std::error_code>> read();
  boost::asio::awaitable<std::error_code> write_binary(std::string_view data);
  boost::asio::awaitable<std::error_code> write_text(std::string_view data);
  boost::asio::awaitable<void> close();
  // Ends the connection at once, without the closing handshake, for a peer that broke
  // the session's rules; pending reads and writes fail. Call it from the session's own
  // coroutines (they run on the connection's own I/O thread).
  void drop();

  // Runs a blocking function on the server's blocking pool and resumes here afterwards.
  boost::asio::awaitable<void> run_blocking(std::function<void()> fn);

  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace webserver
