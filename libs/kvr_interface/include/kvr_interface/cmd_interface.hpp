// The blocking client of the service command protocol: one connection to one service
// channel behind the local service router, opened lazily on the first call.
//
// Every attempt pings the service ("ASDF") and waits for the Pong before it sends the
// request; the reply is matched by its request id. A command time-out keeps the
// connection; a connection error drops it and the next attempt reconnects.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_interface/clock.hpp"
#include "kvr_interface/websocket.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace kvr_interface::cmd_interface {

using serdesbuf::Bytes;
using serdesbuf::SerdesValue;
using Duration = std::chrono::nanoseconds;

class CommandError {
 public:
  enum class Kind : std::uint8_t { CommandFailed, ConnectionError, CommandTimeout };

  static CommandError command_failed(std::string text);
  static CommandError connection_error(websocket::Error error);
  static CommandError command_timeout();

  Kind kind() const { return kind_; }
  bool is_timeout() const { return kind_ == Kind::CommandTimeout; }
  // The service's text of a CommandFailed; empty otherwise.
  const std::string& text() const { return text_; }
  // The transport error of a ConnectionError; null otherwise.
  const websocket::Error* ws_error() const { return ws_ ? &*ws_ : nullptr; }

  // "Command failed: <text>", "Connection error: <diagnostic of the error>", "Command timeout".
  std::string display() const;
  // CommandFailed("<text>"), ConnectionError(<diagnostic>), CommandTimeout.
  std::string debug_string() const;

 private:
  explicit CommandError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::optional<websocket::Error> ws_;
};

// Time-outs of the transport become CommandTimeout, every other failure ConnectionError.
CommandError map_ws_error(websocket::Error error);

class CommandInterface {
 public:
  // router_addr is "host:port"; the channel URL is "ws://{router}/device/{service}/channel/".
  CommandInterface(std::string_view router_addr, std::string_view service);
  CommandInterface(CommandInterface&&) noexcept;
  CommandInterface& operator=(CommandInterface&&) noexcept;
  ~CommandInterface();

  const std::string& url() const;
  bool connected() const;

  // One command within `timeout`; the reply payload decoded as one List value.
  std::expected<SerdesValue, CommandError> run(std::string_view command, const std::vector<SerdesValue>& args,
                                               Duration timeout);
  // The same, with the payload bytes undecoded.
  std::expected<Bytes, CommandError> run_command(std::string_view command, const std::vector<SerdesValue>& args,
                                                 Duration timeout);
  // Total time and time per attempt; time-outs are not retried.
  std::expected<Bytes, CommandError> run_command_timeout(std::string_view command, const std::vector<SerdesValue>& args,
                                                         Duration total, Duration per_attempt);
  // Attempt k must finish k * per_attempt after the start; up to `retries` time-outs
  // are retried; connection errors reconnect after 100, 400, 900, 1600, 2500, then 3000 ms.
  std::expected<Bytes, CommandError> run_command_retries(std::string_view command, const std::vector<SerdesValue>& args,
                                                         Duration total, Duration per_attempt, std::uint32_t retries);
  // One attempt with the given reply time-out; connects first when needed.
  std::expected<Bytes, CommandError> run_command_inner(std::string_view command, const std::vector<SerdesValue>& args,
                                                       Duration reply_timeout);

  // Close and drop the connection; the next call connects anew.
  void disconnect();

  // The clock of the retry engine's elapsed time and back-off sleeps (the steady clock
  // unless set); the transport's own deadlines stay in real time.
  void set_clock(std::shared_ptr<kvr_interface::Clock> clock);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr_interface::cmd_interface

namespace kvr_interface {
using cmd_interface::CommandError;
using cmd_interface::CommandInterface;
}  // namespace kvr_interface
