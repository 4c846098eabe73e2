// Calls a route as the server does (its guards, then its handler) on a request built in
// the test, for route tests that need no listening server.
#pragma once

#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "panelhost/live_state/project_state.hpp"
#include "webserver/http.hpp"
#include "webserver/route.hpp"

namespace panelhost::testing {

// Status 0 is no HTTP status: call() gives it when the handler returns neither a Response nor a
// Failure.
struct RouteAnswer {
  unsigned status = 0;
  std::string body;
};

class RouteTable {
 public:
  RouteTable(std::shared_ptr<UIState> state, std::vector<webserver::Route> routes) : routes_(std::move(routes)) {
    managed_[std::type_index(typeid(UIState))] = std::move(state);
  }

  // The request takes the route's own method, so a test picks a route by path alone. Passing
  // std::nullopt as client sets no address in place of the loopback default.
  RouteAnswer call(const std::string& path, std::optional<std::string> body = std::nullopt,
                   std::optional<std::string> client = std::string("127.0.0.1"),
                   std::vector<webserver::Header> headers = {}) const {
    const webserver::Route* route = nullptr;
    // The search runs to the end, so when two routes share a path the later one is called.
    for (const auto& r : routes_) {
      if (r.path == path) route = &r;
    }
    if (route == nullptr) return {404, "no route " + path};
    auto req = webserver::Request::make(route->method, "/api" + path, std::move(headers));
    req.set_managed(&managed_);
    req.set_client_address(std::move(client));
    if (body) req.set_text(*body);
    // Guards run in their stored order and the first Failure ends the call before the handler.
    // They stand outside the try, so a Refuse thrown by a guard reaches the test itself.
    for (const auto& g : route->guards) {
      auto out = g(req);
      if (auto* f = std::get_if<webserver::Failure>(&out)) return {f->status, {}};
    }
    try {
      auto out = route->handler(req);
      if (auto* res = std::get_if<webserver::Response>(&out)) return {res->status, res->body};
      if (auto* f = std::get_if<webserver::Failure>(&out)) return {f->status, {}};
      return {0, "the handler forwarded"};
    } catch (const webserver::Refuse& r) {
      return {r.status, r.what()};
    }
  }

 private:
  webserver::Request::Managed managed_;
  std::vector<webserver::Route> routes_;
};

}  // namespace panelhost::testing
