/*
 * Keeps a registry of named command handlers and serves them over websockets. A request enters
 * through service_route, which passes RPC paths to serve_connection; do_rpc then reads messages in
 * a loop, handle_message decodes each one and encodes the reply, and call_callback runs the
 * handler. The shared State has two independent locks, one for the registry and one for the list
 * of open connections.
 */
#include "kvr_interface/rpc.hpp"

#include <cstdio>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kvr_interface/frame.hpp"

namespace kvr_interface::rpc {

namespace {

struct Entry {
  explicit Entry(std::string_view name)
      : got(log::kInfo, "I:Got command {}", {name}), finished(log::kInfo, "I:Finished command {}", {name}) {}

  std::mutex mutex;  // held while the handler runs
  CommandHandler handler;
  // The two records of every call, made once: a call only stamps and sends them, so the
  // first costs the reply next to nothing.
  log::PreparedRecord got, finished;
};

}  // namespace

struct RpcServer::State {
  // Guards `commands` and `wrapper`. call_callback holds it shared while a handler runs, so
  // add_command and set_call_wrapper wait for running calls, and a handler must not call either of
  // them itself.
  mutable std::shared_mutex registry_mutex;
  // Entries are shared so that a replaced handler finishes a call already under way.
  std::unordered_map<std::string, std::shared_ptr<Entry>> commands;
  CallWrapper wrapper;

  // Guards `connections`, where do_rpc keeps one handle for as long as it serves a socket.
  std::mutex conn_mutex;
  std::list<http_server::ConnectionHandle> connections;
};

RpcServer::RpcServer() : state_(std::make_shared<State>()) {}

void RpcServer::add_command(std::string_view name, CommandHandler handler) {
  // The entry is completed before the lock is taken, so other threads never see it without its
  // handler. An existing command of the same name is replaced.
  auto entry = std::make_shared<Entry>(name);
  entry->handler = std::move(handler);
  std::unique_lock lock(state_->registry_mutex);
  state_->commands.insert_or_assign(std::string(name), std::move(entry));
}

bool RpcServer::has_command(std::string_view name) const {
  std::shared_lock lock(state_->registry_mutex);
  return state_->commands.contains(std::string(name));
}

void RpcServer::set_call_wrapper(CallWrapper wrapper) {
  std::unique_lock lock(state_->registry_mutex);
  state_->wrapper = std::move(wrapper);
}

CommandResult RpcServer::call_callback(std::string_view name, std::span<const std::uint8_t> args) const {
  std::shared_lock lock(state_->registry_mutex);
  auto it = state_->commands.find(std::string(name));
  if (it == state_->commands.end()) {
    // Unknown names also go through the wrapper, so it sees every call and can act around the
    // not-found result.
    auto missing = [&]() -> CommandResult {
      return std::unexpected(CommandError::not_found("Unknown command: " + std::string(name)));
    };
    if (state_->wrapper) return state_->wrapper(name, args, missing);
    return missing();
  }
  Entry& entry = *it->second;
  // Calls of the same command run one after another, while different commands may run at the same
  // time. The plain reference to the entry stays valid because the registry lock is still held.
  std::lock_guard entry_lock(entry.mutex);
  auto call = [&]() -> CommandResult {
    // A new reader is made on each invocation, so a wrapper that invokes `call` twice has the
    // arguments read from the start both times.
    DesBuf reader(args);
    return entry.handler(reader);
  };
  if (state_->wrapper) return state_->wrapper(name, args, call);
  return call();
}

// An empty message ends the connection, an unsupported header is skipped without a reply, and an
// invalid one gets a fixed error reply. Otherwise the handler's result or error is encoded under
// the request's id.
MessageOutcome RpcServer::handle_message(std::span<const std::uint8_t> message) const {
  MessageOutcome out;
  const frame::DecodedRequest request = frame::decode_request(message);
  switch (request.fault) {
    case frame::RequestFault::Empty: out.end_connection = true; return out;
    case frame::RequestFault::UnsupportedHeader:
      log::warn("W:Got message header {} which is unsupported", {static_cast<unsigned>(request.header)});
      return out;
    case frame::RequestFault::InvalidHeader:
      log::warn("W:Invalid command header in message");
      out.reply = frame::encode_invalid_header_reply();
      log::info("I:Finished command {}", {request.name});
      return out;
    case frame::RequestFault::None: break;
  }
  // This shared copy keeps the prepared records alive after the lock is released, even if the
  // command is replaced before the finished record is sent. call_callback looks the name up again
  // by itself.
  std::shared_ptr<Entry> known;
  {
    std::shared_lock lock(state_->registry_mutex);
    if (auto it = state_->commands.find(request.name); it != state_->commands.end()) known = it->second;
  }
  if (known)
    log::log(known->got);
  else
    log::info("I:Got command {}", {request.name});
  CommandResult result = call_callback(request.name, request.args);
  out.reply =
      result ? frame::encode_reply_ok(request.id, *result) : frame::encode_reply_error(request.id, result.error());
  if (known)
    log::log(known->finished);
  else
    log::info("I:Finished command {}", {request.name});
  return out;
}

void RpcServer::do_rpc(http_server::ServerWebSocket ws) const {
  // List iterators stay valid while other connections come and go, so this one can be used to
  // erase the entry at the end.
  std::list<http_server::ConnectionHandle>::iterator registered;
  {
    std::lock_guard lock(state_->conn_mutex);
    registered = state_->connections.insert(state_->connections.end(), ws.handle());
  }
  try {
    for (;;) {
      auto message = ws.read();
      if (!message) break;
      // Messages of other kinds are ignored without ending the connection.
      if (message->kind != http_server::MessageKind::Binary) continue;
      MessageOutcome outcome = handle_message(message->data);
      if (outcome.end_connection) break;
      if (outcome.reply && !ws.send_binary(*outcome.reply)) break;
    }
  } catch (const std::exception& e) {
    // A handler that throws ends only this connection; its command's lock is released
    // on the way out, so the command stays usable.
    std::fprintf(stderr, "RPC connection ended by an error: %s\n", e.what());
  }
  ws.close();
  std::lock_guard lock(state_->conn_mutex);
  state_->connections.erase(registered);
}

void RpcServer::serve_connection(http_server::Connection connection, const http_server::Request& request) const {
  http_server::set_thread_name("rpc");
  if (auto ws = http_server::do_websocket(std::move(connection), request)) do_rpc(std::move(*ws));
}

// Only shuts the sockets down; each entry is removed by the do_rpc that added it. The lock keeps
// handles from being erased during the loop.
void RpcServer::close_connections() const {
  std::lock_guard lock(state_->conn_mutex);
  for (const auto& handle : state_->connections) handle.shutdown();
}

std::size_t RpcServer::connection_count() const {
  std::lock_guard lock(state_->conn_mutex);
  return state_->connections.size();
}

http_server::Route service_route(RpcServer rpc, LogPull pull) {
  return
      [rpc = std::move(rpc), pull = std::move(pull)](http_server::Connection connection, http_server::Request request) {
        const auto segments = http_server::path_segments(request.path);
        // Both pull functions must be set, otherwise the path falls through to the 404 reply.
        if (segments.size() >= 2 && segments[0] == "debug" && segments[1] == "pull" && pull.subscribe && pull.serve) {
          log::LogReceiver receiver = pull.subscribe();
          http_server::set_thread_name("log");
          if (auto ws = http_server::do_websocket(std::move(connection), request))
            pull.serve(std::move(*ws), std::move(receiver));
          return;
        }
        // Both names lead to the same server. Only the first two segments count, so /device/rpc/x
        // matches too.
        if (segments.size() >= 2 && segments[0] == "device" && (segments[1] == "rpc" || segments[1] == "default")) {
          rpc.serve_connection(std::move(connection), request);
          return;
        }
        http_server::error(std::move(connection), "404", "Not found");
      };
}

}  // namespace kvr_interface::rpc
