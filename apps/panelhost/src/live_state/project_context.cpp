// The one UIState that the server manages, handed to the routes that take it.
#include <stdexcept>

#include "panelhost/core/context.hpp"
#include "panelhost/live_state/project_state.hpp"

namespace panelhost::api {

ProjectContext ProjectContext::of(const webserver::Request& req) {
  auto state = req.state<UIState>();
  if (!state) throw std::logic_error("no UIState managed by the server");
  return ProjectContext{std::move(state)};
}

const UIState& state_of(const webserver::Request& req) { return *req.local<ProjectContext>()->state; }

webserver::Guard ProjectContext::guard() {
  return [](webserver::Request& req) -> webserver::GuardOutcome {
    req.set_local(ProjectContext::of(req));
    return webserver::Pass{};
  };
}

}  // namespace panelhost::api
