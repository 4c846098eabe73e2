// The server side of the service command protocol: a registry of named command handlers
// and the loop that serves one WebSocket connection with it.
//
// Each connection is served on its own thread, strictly one request at a time. Each
// command has its own lock, so two calls of one command never overlap, while different
// commands run in parallel.
//
//   rpc::RpcServer rpc;
//   rpc.add_command("get_gnss_time", [](serdesbuf::DesBuf& args) -> rpc::CommandResult { ... });
//   http_server::HttpServer http(5761, false);
//   http.serve(rpc::service_route(rpc, pull));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/rpc_error.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace kvr_interface::rpc {

using serdesbuf::Bytes;
using serdesbuf::DesBuf;

// A handler's reply payload (already in the value encoding), or its error.
using CommandResult = std::expected<Bytes, CommandError>;
// Gets a reader positioned at the first argument byte.
using CommandHandler = std::function<CommandResult(DesBuf& args)>;
// Runs around every call, inside the command's lock (for an unknown name, `call` yields
// the "Unknown command" error). For fault injection and call records of stand-ins.
using CallWrapper = std::function<CommandResult(std::string_view name, std::span<const std::uint8_t> args,
                                                const std::function<CommandResult()>& call)>;

// What one received binary message leads to.
struct MessageOutcome {
  std::optional<Bytes> reply;   // nothing: no reply is sent
  bool end_connection = false;  // an empty message ends the connection
};

// A shared handle: copies share one registry.
class RpcServer {
 public:
  RpcServer();

  // Stores the handler under the name; a handler already there is replaced.
  void add_command(std::string_view name, CommandHandler handler);
  bool has_command(std::string_view name) const;
  void set_call_wrapper(CallWrapper wrapper);

  // Calls the handler with a reader over `args`, under the registry's read lock and the
  // command's own lock; NotFound "Unknown command: {}" for a name that is not registered.
  CommandResult call_callback(std::string_view name, std::span<const std::uint8_t> args) const;

  // Decodes one binary message, logs, calls the handler and frames the reply.
  MessageOutcome handle_message(std::span<const std::uint8_t> message) const;

  // Serves the connection until it ends (peer close, read or send failure, an empty
  // binary message, or close_connections).
  void do_rpc(http_server::ServerWebSocket ws) const;

  // For routes: names the thread "rpc", upgrades the connection and serves it.
  void serve_connection(http_server::Connection connection, const http_server::Request& request) const;

  // Shuts down every connection being served now (their threads then end).
  void close_connections() const;
  std::size_t connection_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The log stream of the "debug"/"pull" path: `subscribe` makes a bus receiver as soon as
// the path is recognised (records logged during the upgrade wait in it); `serve` streams
// to the upgraded connection until it ends.
struct LogPull {
  std::function<log::LogReceiver()> subscribe;
  std::function<void(http_server::ServerWebSocket, log::LogReceiver)> serve;
};

// The route of a service endpoint, by the first two path segments: "device" then "rpc" or
// "default" serve `rpc` on a thread named "rpc"; "debug" then "pull" run `pull` on a
// thread named "log" (when given); everything else gets "404" "Not found".
http_server::Route service_route(RpcServer rpc, LogPull pull = {});

}  // namespace kvr_interface::rpc
