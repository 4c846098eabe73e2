// Server configuration: listening address, threads, body limits and the upload directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace webserver {

// Size limits of the body readers, in bytes.
struct Limits {
  std::uint64_t string = 8 * 1024;            // bodies read as plain text
  std::uint64_t json = 1024 * 1024;           // JSON bodies
  std::uint64_t form = 1024 * 1024;           // URL-encoded forms
  std::uint64_t data_form = 2 * 1024 * 1024;  // whole multipart bodies
  std::uint64_t file = 1024 * 1024;           // each uploaded file part
  std::uint64_t header = 16 * 1024;           // request line and headers
};

struct Config {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8000;
  unsigned workers = 0;               // I/O threads; 0 means one per core
  unsigned max_blocking = 64;         // cap on threads that run handlers, started on demand
  unsigned blocking_idle_ms = 10000;  // such a thread left without work this long ends
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
  Limits limits;
  unsigned idle_timeout_s = 30;  // keep-alive and slow-body cut-off
  bool security_headers = true;  // the default security-header hook
  // Connections served at once (WebSockets included); 0: below the descriptor limit in
  // force at start. A connection past the cap is answered 503 and closed.
  std::size_t max_connections = 0;
  // A WebSocket peer silent for half this time is pinged, and closed when nothing at all
  // has arrived by its end (0: never). Browsers answer pings by themselves.
  unsigned websocket_idle_timeout_s = 300;
  // A WebSocket message not written within this time ends the session: the peer stopped reading.
  unsigned websocket_write_timeout_s = 30;

  // Defaults overridden by <PREFIX>_ADDRESS, <PREFIX>_PORT, <PREFIX>_WORKERS and
  // <PREFIX>_MAX_BLOCKING from the environment. An unusable value is an error.
  static std::expected<Config, std::string> standard(std::string_view env_prefix);

  // The worker count with 0 resolved to the number of cores (at least 1).
  unsigned resolved_workers() const;
};

}  // namespace webserver
