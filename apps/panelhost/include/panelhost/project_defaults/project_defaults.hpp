// The defaults for new projects: the group "PROJ_DEFAULT_PARAMS" of panelhost's own
// parameter store, its publication into the live value "project_defaults", and
// POST "/project_defaults" under "/api/", which checks each value by its kind.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvr_interface/params.hpp"
#include "panelhost/core/changetracker.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/project_defaults/state.hpp"
#include "panelhost/util/record_json.hpp"
#include "webserver/route.hpp"

namespace panelhost::project_defaults {

inline constexpr const char* kGroup = "PROJ_DEFAULT_PARAMS";

// How a member's new value is checked.
enum class Kind { ProjectType, WholeNumber, Degrees, Metres, Boolean, Text };

struct Member {
  const char* name;
  const char* default_text;
  Kind kind;
  // Degrees and Metres only: the range a value must lie in.
  double lowest = 0;
  double highest = 0;
};

// The one table of the members, their defaults and kinds, in store order.
extern const std::array<Member, 10> kMembers;

// The group with the ten text members at their defaults, flag 2.
kvr_interface::ParamStruct param_struct();

// The body of POST "/project_defaults": each member optional; absent or null leaves the
// default as it is. Other members are ignored; a member given twice is refused.
struct DefaultsRequest {
  std::array<std::optional<std::string>, 10> values;  // in the order of kMembers
  static JsonRead<DefaultsRequest> from_json(std::string_view text);
};

// The members to store (table order, trimmed), or the sentence of the first member that
// fails its check. Touches no shared state.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> validate(const DefaultsRequest& request);

// What of the live state the module writes.
struct Live {
  ChangeTracker<ProjectDefaults>& project_defaults;
};

// The parts of the shared state that the module works on.
struct Parts {
  kvr_interface::ParameterStore& store;  // panelhost's own, which holds the group
  LivePart<Live> live;
  const channels::StateChangedSender& state_changed;
};

// Copies the stored defaults into the live "project_defaults" when they differ. Raises
// no signal.
void publish(const Parts& parts);

// POST "/project_defaults": checks, stores, saves the parameter file, publishes and
// signals; 400 with one sentence on a refused value, a refused store or a failed save.
webserver::Route set_project_defaults(Parts parts);

}  // namespace panelhost::project_defaults
