#include "kvr_interface/cmd_interface.hpp"

#include <fmt/format.h>

#include "kvr_interface/rpc_error.hpp"

namespace kvr_interface::cmd_interface {

CommandError CommandError::command_failed(std::string text) {
  CommandError e(Kind::CommandFailed);
  e.text_ = std::move(text);
  return e;
}
CommandError CommandError::connection_error(websocket::Error error) {
  CommandError e(Kind::ConnectionError);
  e.ws_ = std::move(error);
  return e;
}
CommandError CommandError::command_timeout() { return CommandError(Kind::CommandTimeout); }

std::string CommandError::display() const {
  switch (kind_) {
    case Kind::CommandFailed: return "Command failed: " + text_;
    case Kind::ConnectionError: return "Connection error: " + ws_->debug_string();
    case Kind::CommandTimeout: return "Command timeout";
  }
  return {};
}

std::string CommandError::debug_string() const {
  switch (kind_) {
    case Kind::CommandFailed: return "CommandFailed(" + debug_quoted(text_) + ")";
    case Kind::ConnectionError: return "ConnectionError(" + ws_->debug_string() + ")";
    case Kind::CommandTimeout: return "CommandTimeout";
  }
  return {};
}

CommandError map_ws_error(websocket::Error error) {
  if (error.is_would_block()) return CommandError::command_timeout();
  return CommandError::connection_error(std::move(error));
}

struct CommandInterface::Impl {
  std::string url;
};

CommandInterface::CommandInterface(std::string_view router_addr, std::string_view service)
    : impl_(std::make_unique<Impl>()) {
  impl_->url = fmt::format("ws://{}/device/{}/channel/", router_addr, service);
}
CommandInterface::CommandInterface(CommandInterface&&) noexcept = default;
CommandInterface& CommandInterface::operator=(CommandInterface&&) noexcept = default;
CommandInterface::~CommandInterface() = default;

const std::string& CommandInterface::url() const { return impl_->url; }
bool CommandInterface::connected() const { return false; }
void CommandInterface::disconnect() {}
void CommandInterface::set_timing(Timing) {}

std::expected<SerdesValue, CommandError> CommandInterface::run(std::string_view command,
                                                               const std::vector<SerdesValue>& args,
                                                               Duration timeout) {
  auto bytes = run_command(command, args, timeout);
  if (!bytes) return std::unexpected(bytes.error());
  serdesbuf::DesBuf reader(*bytes);
  return reader.pop_all_values_typed();
}

std::expected<Bytes, CommandError> CommandInterface::run_command(std::string_view command,
                                                                 const std::vector<SerdesValue>& args,
                                                                 Duration timeout) {
  return run_command_retries(command, args, timeout, timeout, 0);
}

std::expected<Bytes, CommandError> CommandInterface::run_command_timeout(std::string_view command,
                                                                         const std::vector<SerdesValue>& args,
                                                                         Duration total, Duration per_attempt) {
  return run_command_retries(command, args, total, per_attempt, 0);
}

std::expected<Bytes, CommandError> CommandInterface::run_command_retries(std::string_view,
                                                                         const std::vector<SerdesValue>&, Duration,
                                                                         Duration, std::uint32_t) {
  return std::unexpected(CommandError::command_timeout());
}

std::expected<Bytes, CommandError> CommandInterface::run_command_inner(std::string_view,
                                                                       const std::vector<SerdesValue>&, Duration) {
  return std::unexpected(CommandError::command_timeout());
}

}  // namespace kvr_interface::cmd_interface
