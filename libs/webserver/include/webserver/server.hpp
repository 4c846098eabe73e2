// The HTTP server: mounts, managed state, response hooks, launch and shutdown.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "webserver/config.hpp"
#include "webserver/http.hpp"
#include "webserver/route.hpp"

namespace webserver {

// Runs on every answer (error answers and upgrades included) after it is made.
struct ResponseHook {
  std::string name;
  std::function<void(const Request&, Response&)> on_response;
};

// Adds "X-Content-Type-Options", "X-Frame-Options" and "Permissions-Policy" to answers
// that lack them; in force unless Config::security_headers is off.
ResponseHook security_headers_hook();

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Config& config() const;

  template <class T>
  void manage(std::shared_ptr<T> state) {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  void mount(std::string_view base, std::vector<Route> routes);
  // Runs `guard` on every request whose path lies under `base`, before any route is tried
  // (and before the answer that none matched); a guard that does not pass answers at once,
  // a forward counting as a refusal with its status. It runs on the I/O thread: a few
  // quick system calls at most.
  void guard_mount(std::string_view base, Guard guard);
  void attach(ResponseHook hook);

  // Binds and starts serving in the background; the bound port on success. From then on the
  // process ignores SIGPIPE: a peer that goes away fails the write to it, and no more.
  std::expected<std::uint16_t, std::string> start();
  // Asks the server to stop; safe from any thread and from signal-watching code.
  void shutdown();
  // Blocks until the server has stopped.
  void wait();
  // start(), then serve until SIGTERM or SIGINT (SIGINT only when the program did not start
  // with it ignored); the launch error if it could not start.
  std::expected<void, std::string> launch();

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> state);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace webserver
