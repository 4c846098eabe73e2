/*
 * Serves three POST routes that control a GNSS correction service, and keeps the panel's copy of
 * its NTRIP settings in step with it. Commands pass through run over the shared fixrelay client,
 * under its lock. The two handlers that change settings read the parameters back with
 * refresh_settings and signal state_changed before they report a failed command, while
 * gps_time_sync hands a clock offset to the platform layer. The fixrelay lock is released before
 * the live data lock is taken, so a slow command does not block readers of the live data.
 */
#include "panelhost/gps/gps.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/json_parse.hpp"
#include "kvr_interface/log.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/services/service_commands.hpp"
#include "panelhost/util/unicode_text.hpp"
#include "webserver/http.hpp"

namespace panelhost::gps {

namespace lg = kvr_interface::log;
using kvr_interface::CommandInterface;
using kvr_interface::params::get_param;

namespace {

constexpr std::string_view kNtripGroup = "NTRIP_PARAMS";

// A field's position here is the index that NtripRequest::from_json switches on, so a change of
// order must be made in both places.
constexpr std::array<FieldDesc, 6> kNtripFields{{{"host", FieldKind::Required},
                                                 {"port", FieldKind::Required},
                                                 {"mountpoint", FieldKind::Required},
                                                 {"username", FieldKind::Required},
                                                 {"password", FieldKind::Optional},
                                                 {"send_gga", FieldKind::Required}}};
// With a single field, the reader callback in CorrectionsRequest::from_json can ignore its index.
constexpr std::array<FieldDesc, 1> kCorrectionsFields{{{"enabled", FieldKind::Required}}};

// Takes a client the caller has already locked, so it serves both run, which waits for the lock,
// and refresh_settings_if_idle, which does not.
std::expected<SerdesValue, std::string> run_on(CommandInterface& ci, std::string_view command,
                                               const std::vector<SerdesValue>& args, Duration timeout) {
  auto reply = ci.run(command, args, timeout);
  if (!reply) return std::unexpected(reply.error().display());
  return std::move(*reply);
}

// Folds two kinds of failure into one error text: a failed command passes its own message on, and
// a reply that is not a list is quoted in a new message.
std::expected<ParamGroups, std::string> parameters_from(std::expected<SerdesValue, std::string> reply) {
  if (!reply) return std::unexpected(reply.error());
  auto list = reply->into_list();
  if (!list) return std::unexpected(fmt::format("unexpected reply to get_parameters: {}", reply->debug_string()));
  return kvr_interface::params::parse_param_vals(*list);
}

// Stores what a "get_parameters" gave: new settings only when they differ; a failure is
// told once the settings have been known, and changes nothing.
void take_settings(const Parts& parts, const std::expected<ParamGroups, std::string>& groups) {
  if (!groups) {
    // The guard is a temporary that ends with this statement, so the lock is free again before the
    // warning is logged.
    const bool known = parts.live.lock_p()->gps_state.get().ntrip.known;
    if (known) lg::warn("W:Could not read the GNSS parameters: {}", {groups.error()});
    return;
  }
  NtripSettings next = settings_from(*groups);
  // The comparison and the store share one lock, so no other writer can get in between. The
  // settings themselves are built before it is taken.
  auto live = parts.live.lock_p();
  if (live->gps_state.get().ntrip != next) live->gps_state.get_mut().ntrip = std::move(next);
}

webserver::Outcome refused(std::string text) { return api::answer_sentence(std::unexpected(std::move(text))); }

bool has_control(std::string_view text) {
  bool found = false;
  unicode_text::for_each_char(text, [&](char32_t c) { found = found || unicode_text::is_control(c); });
  return found;
}

// Every check comes before the first command that writes, so a refused form changes nothing on the
// service.
webserver::Outcome gps_ntrip(const Parts& parts, webserver::Request& req) {
  auto body = api::read_body<NtripRequest>(req);
  const std::string host(unicode_text::trim(body.host));
  // Leading slashes go because caster_url puts in its own: "//BASE1" becomes "BASE1". Trimming
  // comes first, so "/ BASE1" keeps its inner space and validate_field refuses it.
  std::string_view mount = unicode_text::trim(body.mountpoint);
  while (mount.starts_with('/')) mount.remove_prefix(1);
  const std::string mountpoint(mount);
  const std::string username(unicode_text::trim(body.username));

  if (host.empty()) return refused("The caster address cannot be empty");
  if (mountpoint.empty()) return refused("The mountpoint cannot be empty");
  if (body.port < 1 || body.port > kLargestPort)
    return refused(fmt::format("The port must be between 1 and {}", kLargestPort));
  if (auto ok = validate_field("The caster address", host, "@/:"); !ok) return refused(ok.error());
  if (auto ok = validate_field("The mountpoint", mountpoint, "@"); !ok) return refused(ok.error());
  if (auto ok = validate_field("The username", username, ":"); !ok) return refused(ok.error());

  std::string password;
  // A given password, even an empty one, replaces the stored one. A missing one is read back from
  // the service, because the URL below is built whole and has to carry it.
  if (body.password) {
    password = std::move(*body.password);
  } else {
    auto groups = gps_parameters(parts);
    if (!groups) return refused(groups.error());
    password = get_param<std::string>(*groups, kNtripGroup, "password").value_or("");
  }
  if (has_control(password)) return refused("The password cannot contain line breaks");
  // This also covers a stored password: a request that blanks the username and leaves the password
  // out is refused while one is stored. To clear both, it must send an empty password too.
  if (!password.empty() && username.empty()) return refused("A password needs a username to go with it");

  // send_gga has no place in the caster URL, so it is set as a parameter of its own. If that
  // fails, the handler stops before set_ntrip.
  if (auto stored = run(parts, "set_parameters",
                        services::set_parameter_args(kNtripGroup, "send_gga", SerdesValue::boolean(body.send_gga)));
      !stored)
    return refused(stored.error());

  // The text brings its own '@', as caster_url adds none: username "u" alone gives "u@", with
  // password "p" it gives "u:p@", and no username leaves it empty.
  std::string credentials;
  if (!username.empty())
    credentials = password.empty() ? fmt::format("{}@", username) : fmt::format("{}:{}@", username, password);
  auto set =
      run(parts, "set_ntrip", {SerdesValue::str(caster_url(credentials, host, body.port, mountpoint))}, kWorkerTimeout);
  // Runs even when set_ntrip failed, since send_gga may have changed by then.
  refresh_settings(parts);
  parts.state_changed.send();
  if (!set) return refused(set.error());
  return api::answer_empty();
}

webserver::Outcome gps_corrections(const Parts& parts, webserver::Request& req) {
  auto body = api::read_body<CorrectionsRequest>(req);
  auto switched = run(parts, body.enabled ? "start_ntrip" : "stop_ntrip", {}, kWorkerTimeout);
  // The refresh does not depend on the result, so after a failed or timed-out switch the panel
  // still shows what the service reports.
  refresh_settings(parts);
  parts.state_changed.send();
  if (!switched) return refused(switched.error());
  return api::answer_empty();
}

webserver::Outcome gps_time_sync(const Parts& parts, webserver::Request&) {
  auto reply = run(parts, "get_gnss_time", {});
  if (!reply) return refused(reply.error());
  auto list = reply->into_list();
  if (!list) return refused("the reply was not a list of values");
  // front() on an empty list is undefined, so this check must stay ahead of it.
  if (list->empty()) return refused("the reply was empty");
  auto bytes = list->front().into_bytes();
  if (!bytes) return refused("the reply was not a JSON string");
  auto read =
      kvr_interface::parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!read) return refused(fmt::format("the reply was not valid JSON: {}", read.error().message));
  const nlohmann::json& parsed = *read;
  // Any JSON value that is not an object takes end() and is refused below. A reply of {"offset_s":
  // 0.25} passes and is applied as 250000 microseconds.
  const auto offset = parsed.is_object() ? parsed.find("offset_s") : parsed.end();
  if (!parsed.is_object() || offset == parsed.end() || !offset->is_number())
    return refused("The GNSS server did not report a clock offset");
  if (auto stepped = platform::apply_time_sync(offset_micros(offset->get<double>())); !stepped)
    return refused(stepped.error());
  parts.state_changed.send();
  return api::answer_empty();
}

}  // namespace

// The lock is held until the command has returned, so callers queue here and their commands do not
// interleave.
std::expected<SerdesValue, std::string> run(const Parts& parts, std::string_view command,
                                            const std::vector<SerdesValue>& args, Duration timeout) {
  auto ci = parts.fixrelay.lock_p();
  return run_on(*ci, command, args, timeout);
}

std::expected<ParamGroups, std::string> gps_parameters(const Parts& parts) {
  return parameters_from(run(parts, "get_parameters", {}));
}

// Parameters that get_param does not deliver fall back to defaults, such as port 2101 and send_gga
// on. The password is reduced to whether there is one; its text is not copied into the settings.
NtripSettings settings_from(const ParamGroups& groups) {
  NtripSettings s;
  s.enabled = get_param<bool>(groups, kNtripGroup, "enabled").value_or(false);
  s.host = get_param<std::string>(groups, kNtripGroup, "host").value_or("");
  s.port = get_param<std::uint32_t>(groups, kNtripGroup, "port").value_or(2101);
  s.mountpoint = get_param<std::string>(groups, kNtripGroup, "mountpoint").value_or("");
  s.username = get_param<std::string>(groups, kNtripGroup, "username").value_or("");
  s.has_password = !get_param<std::string>(groups, kNtripGroup, "password").value_or("").empty();
  s.send_gga = get_param<bool>(groups, kNtripGroup, "send_gga").value_or(true);
  s.known = true;
  // source stays empty unless host and mountpoint are both set. It carries the username but no
  // password, unlike the URL that gps_ntrip sends.
  if (!s.host.empty() && !s.mountpoint.empty()) {
    const std::string user = s.username.empty() ? std::string() : fmt::format("{}@", s.username);
    s.source = caster_url(user, s.host, s.port, s.mountpoint);
  }
  return s;
}

// Joins the parts as they are, without escaping. credentials must be empty or end in '@'.
std::string caster_url(std::string_view credentials, std::string_view host, std::uint32_t port,
                       std::string_view mountpoint) {
  return fmt::format("ntrip://{}{}:{}/{}", credentials, host, port, mountpoint);
}

void refresh_settings(const Parts& parts) { take_settings(parts, gps_parameters(parts)); }

// True means the client was free and a read was tried, not that it succeeded. False means the
// client was in use, and nothing was changed.
bool refresh_settings_if_idle(const Parts& parts) {
  std::expected<ParamGroups, std::string> groups;
  {
    auto ci = parts.fixrelay.try_lock_p();
    if (!ci) return false;
    groups = parameters_from(run_on(**ci, "get_parameters", {}, kCommandTimeout));
  }
  take_settings(parts, groups);
  return true;
}

// An empty value passes, so gps_ntrip tests host and mountpoint for emptiness itself, while an
// empty username stays allowed.
std::expected<void, std::string> validate_field(std::string_view label, std::string_view value,
                                                std::string_view forbidden) {
  bool blank = false;
  unicode_text::for_each_char(value, [&](char32_t c) {
    blank = blank || c <= 0x20 || unicode_text::is_control(c) || unicode_text::is_white_space(c);
  });
  if (blank) return std::unexpected(fmt::format("{} cannot contain spaces or line breaks", label));
  // Going byte by byte is enough because the callers forbid only ASCII characters, which never
  // occur inside a multi-byte UTF-8 sequence. The first hit is named: "a/b:c" checked against
  // "@/:" reports '/'.
  for (char c : value) {
    if (forbidden.find(c) != std::string_view::npos)
      return std::unexpected(fmt::format("{} cannot contain '{}'", label, c));
  }
  return {};
}

// Converts seconds to whole microseconds, dropping the fraction towards zero: 0.0000019 gives 1
// and -0.0000019 gives -1.
__int128 offset_micros(double seconds) {
  const double us = seconds * 1'000'000.0;
  // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
  // settled before the cast. The largest __int128 is 2^127 - 1, which is why reaching 2^127
  // already counts as too large. Infinities end at the limits as well.
  if (std::isnan(us)) return 0;
  constexpr double kLimit = 170141183460469231731687303715884105728.0;  // 2^127
  if (us >= kLimit) return std::numeric_limits<__int128>::max();
  if (us <= -kLimit) return std::numeric_limits<__int128>::min();
  return static_cast<__int128>(us);
}

JsonRead<NtripRequest> NtripRequest::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) {
    return read_record<NtripRequest>(
        p, "struct NtripRequest", kNtripFields,
        [](JsonPull& p, std::size_t i, NtripRequest& r) {
          switch (i) {
            case 0: r.host = p.read_string(); break;
            case 1: r.port = p.read_u32(); break;
            case 2: r.mountpoint = p.read_string(); break;
            case 3: r.username = p.read_string(); break;
            case 4: r.password = p.read<std::optional<std::string>>(); break;
            case 5: r.send_gga = p.read_bool(); break;
          }
        },
        [](std::size_t i, NtripRequest& r) {
          // Index 4 is password. Leaving it unset is what tells gps_ntrip to keep the stored one.
          if (i == 4) r.password.reset();
        });
  });
}

JsonRead<CorrectionsRequest> CorrectionsRequest::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) {
    return read_record<CorrectionsRequest>(
        p, "struct CorrectionsRequest", kCorrectionsFields,
        [](JsonPull& p, std::size_t, CorrectionsRequest& r) { r.enabled = p.read_bool(); }, keep_fresh_default);
  });
}

// The body kinds must suit the handlers: the first two parse JSON from the request, while
// gps_time_sync does not look at its request.
std::vector<webserver::Route> routes(Parts parts) {
  using webserver::BodyKind;
  std::vector<webserver::Route> r;
  r.push_back(api::declare(webserver::Method::Post, "/gps_ntrip", "gps_ntrip", BodyKind::Json,
                           api::with_parts(parts, gps_ntrip)));
  r.push_back(api::declare(webserver::Method::Post, "/gps_corrections", "gps_corrections", BodyKind::Json,
                           api::with_parts(parts, gps_corrections)));
  r.push_back(api::declare(webserver::Method::Post, "/gps_time_sync", "gps_time_sync", BodyKind::None,
                           api::with_parts(parts, gps_time_sync)));
  return r;
}

}  // namespace panelhost::gps
