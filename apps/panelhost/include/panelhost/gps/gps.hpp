// What panelhost asks of the GNSS service: single commands on its interface "fixrelay",
// its NTRIP settings mirrored into the "ntrip" group of "gps_state", and the routes
// POST "/gps_ntrip", "/gps_corrections" and "/gps_time_sync" under "/api/".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/params.hpp"
#include "panelhost/core/changetracker.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/gps/gps_state.hpp"
#include "panelhost/util/record_json.hpp"
#include "serdesbuf/serdesbuf.hpp"
#include "webserver/route.hpp"

namespace panelhost::gps {

using kvr_interface::cmd_interface::Duration;
using serdesbuf::SerdesValue;
using ParamGroups = kvr_interface::params::GroupMap;

// A command that the service answers at once.
inline constexpr Duration kCommandTimeout = std::chrono::seconds(2);
// A command that the service hands to its receiver worker, which may take up to 60 s to
// answer: waited for a little longer, so that the operator hears the real outcome.
inline constexpr Duration kWorkerTimeout = std::chrono::seconds(65);

inline constexpr std::uint32_t kLargestPort = 65535;

// What of the live state the module writes: the "ntrip" group of "gps_state".
struct Live {
  ChangeTracker<GpsState>& gps_state;
};

// The parts of the shared state that the module works on.
struct Parts {
  const Mutex<kvr_interface::CommandInterface>& fixrelay;  // service "gps"
  LivePart<Live> live;
  const channels::StateChangedSender& state_changed;
};

// One command on the interface "fixrelay" (taken for its length): the reply, or the
// command error's display text.
std::expected<SerdesValue, std::string> run(const Parts& parts, std::string_view command,
                                            const std::vector<SerdesValue>& args, Duration timeout = kCommandTimeout);

// The service's parameter groups ("get_parameters").
std::expected<ParamGroups, std::string> gps_parameters(const Parts& parts);

// The NTRIP settings as the parameter groups give them (the password itself dropped).
NtripSettings settings_from(const ParamGroups& groups);
// The caster as a URL: "ntrip://{credentials}{host}:{port}/{mountpoint}".
std::string caster_url(std::string_view credentials, std::string_view host, std::uint32_t port,
                       std::string_view mountpoint);

// Rereads the NTRIP settings into "gps_state" (a change counted only when they differ).
void refresh_settings(const Parts& parts);
// The same, unless another command holds the interface: then nothing happens and the
// answer is false. The parameter poll uses it, so that its pass never waits behind a
// command that the service's receiver worker is still answering.
bool refresh_settings_if_idle(const Parts& parts);

// Refuses white space and control characters, then the first of the (ASCII) `forbidden`.
std::expected<void, std::string> validate_field(std::string_view label, std::string_view value,
                                                std::string_view forbidden);

// A time offset in seconds as whole microseconds: towards zero, held to the 128-bit
// range, NaN as 0.
__int128 offset_micros(double seconds);

// The request bodies; keys not listed are ignored, a repeated key is refused.
struct NtripRequest {
  std::string host;
  std::uint32_t port = 0;
  std::string mountpoint;
  std::string username;
  std::optional<std::string> password;  // absent or null: the stored one stays in use
  bool send_gga = true;
  static JsonRead<NtripRequest> from_json(std::string_view text);
};
struct CorrectionsRequest {
  bool enabled = false;
  static JsonRead<CorrectionsRequest> from_json(std::string_view text);
};

std::vector<webserver::Route> routes(Parts parts);

}  // namespace panelhost::gps
