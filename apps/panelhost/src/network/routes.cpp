/*
 * Serves the HTTP routes that change the network configuration, request a scan or tell a client
 * which interface it came in on. A configuration change follows one path: parse the body, validate
 * where needed, edit a private copy of the shared configuration, and hand it to apply, whose
 * result becomes the answer. The scan route only raises a flag that the poll loop in state.cpp
 * picks up. The from_json functions pair the field tables with callbacks that receive a field's
 * index.
 */
#include "panelhost/network/routes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "panelhost/core/context.hpp"
#include "panelhost/network/config.hpp"
#include "panelhost/platform/network.hpp"
#include "webserver/http.hpp"

namespace panelhost::network {

namespace {

// The order is part of the contract: ConnectRequest::from_json treats index 0 as ssid and index 1
// as password, so reordering entries here means changing its callbacks as well.
constexpr std::array<FieldDesc, 2> kConnectFields{{{"ssid", FieldKind::Required}, {"password", FieldKind::Optional}}};
constexpr std::array<FieldDesc, 1> kForgetFields{{{"ssid", FieldKind::Required}}};
constexpr std::array<FieldDesc, 3> kAccessPointFields{
    {{"enabled", FieldKind::Required}, {"ssid", FieldKind::Required}, {"password", FieldKind::Required}}};
constexpr std::array<FieldDesc, 1> kRadioFields{{{"enabled", FieldKind::Required}}};

// The lock lasts only for this statement, so handlers edit their copy without holding it and apply
// can take it again.
NetworkConfig config_copy(const Parts& parts) { return *parts.config.lock_p(); }

webserver::Outcome applied(const Parts& parts, NetworkConfig config) {
  return api::answer_sentence(apply(parts, std::move(config)));
}

// Removes each entry with this name, duplicates included; a name that is not saved leaves the list
// unchanged.
void remove_network(NetworkConfig& config, std::string_view ssid) {
  std::erase_if(config.networks, [&](const WifiNetwork& n) { return n.ssid == ssid; });
}

// Answers before any scan has run. Requests that arrive before the next poll pass collapse into
// one scan, because the flag is only true or false; results show up later in the published state.
webserver::Outcome wifi_scan(const Parts& parts, webserver::Request&) {
  *parts.scan_requested.lock_p() = true;
  return api::answer_empty();
}

// The password has three cases. Absent means reuse the saved one, and fails if the network is not
// saved; an empty string is stored as it is, without the length check; anything else must pass
// validate_passphrase.
webserver::Outcome wifi_connect(const Parts& parts, webserver::Request& req) {
  auto body = api::read_body<ConnectRequest>(req);
  if (auto ok = validate_ssid(body.ssid); !ok) return api::answer_sentence(ok);
  NetworkConfig config = config_copy(parts);
  std::string password;
  if (!body.password) {
    auto saved = std::find_if(config.networks.begin(), config.networks.end(),
                              [&](const WifiNetwork& n) { return n.ssid == body.ssid; });
    if (saved == config.networks.end())
      return api::answer_sentence(std::unexpected(fmt::format("No saved password for {}", body.ssid)));
    // Copied out before remove_network erases the entry that saved points to.
    password = saved->password;
  } else if (!body.password->empty()) {
    if (auto ok = validate_passphrase(*body.password); !ok) return api::answer_sentence(ok);
    password = *body.password;
  }
  remove_network(config, body.ssid);
  // The network goes to the front, and the removal above keeps its name unique. With A and B
  // saved, connecting to B gives B, A; connecting to C gives C, A, B.
  config.networks.insert(config.networks.begin(), WifiNetwork{body.ssid, std::move(password)});
  return applied(parts, std::move(config));
}

// Forgetting an unknown name is not an error: the unchanged configuration still goes through apply
// and is written again.
webserver::Outcome wifi_forget(const Parts& parts, webserver::Request& req) {
  auto body = api::read_body<ForgetRequest>(req);
  NetworkConfig config = config_copy(parts);
  remove_network(config, body.ssid);
  return applied(parts, std::move(config));
}

// The name is checked even when the access point is being switched off, because all three values
// replace the stored ones together. An empty password skips the length check.
webserver::Outcome wifi_access_point(const Parts& parts, webserver::Request& req) {
  auto body = api::read_body<AccessPointRequest>(req);
  if (auto ok = validate_ssid(body.ssid); !ok) return api::answer_sentence(ok);
  if (!body.password.empty()) {
    if (auto ok = validate_passphrase(body.password); !ok) return api::answer_sentence(ok);
  }
  NetworkConfig config = config_copy(parts);
  config.ap = AccessPointConfig{body.enabled, std::move(body.ssid), std::move(body.password)};
  return applied(parts, std::move(config));
}

webserver::Outcome wifi_radio(const Parts& parts, webserver::Request& req) {
  auto body = api::read_body<RadioRequest>(req);
  NetworkConfig config = config_copy(parts);
  config.radio_enabled = body.enabled;
  return applied(parts, std::move(config));
}

webserver::Outcome connection_source(webserver::Request& req) {
  return api::answer_json(to_json_text(connection_source_of(req.client_address())));
}

}  // namespace

JsonRead<ConnectRequest> ConnectRequest::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) {
    return read_record<ConnectRequest>(
        p, "struct ConnectRequest", kConnectFields,
        [](JsonPull& p, std::size_t i, ConnectRequest& r) {
          if (i == 0) {
            r.ssid = p.read_string();
          } else {
            r.password = p.read<std::optional<std::string>>();
          }
        },
        [](std::size_t i, ConnectRequest& r) {
          // Puts the password back to nullopt, the state wifi_connect reads as a request to use
          // the saved one.
          if (i == 1) r.password.reset();
        });
  });
}

JsonRead<ForgetRequest> ForgetRequest::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) {
    return read_record<ForgetRequest>(
        p, "struct ForgetRequest", kForgetFields,
        [](JsonPull& p, std::size_t, ForgetRequest& r) { r.ssid = p.read_string(); }, keep_fresh_default);
  });
}

JsonRead<AccessPointRequest> AccessPointRequest::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) {
    return read_record<AccessPointRequest>(
        p, "struct AccessPointRequest", kAccessPointFields,
        [](JsonPull& p, std::size_t i, AccessPointRequest& r) {
          // The case numbers are positions in kAccessPointFields and must change with it.
          switch (i) {
            case 0: r.enabled = p.read_bool(); break;
            case 1: r.ssid = p.read_string(); break;
            case 2: r.password = p.read_string(); break;
          }
        },
        keep_fresh_default);
  });
}

JsonRead<RadioRequest> RadioRequest::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) {
    return read_record<RadioRequest>(
        p, "struct RadioRequest", kRadioFields,
        [](JsonPull& p, std::size_t, RadioRequest& r) { r.enabled = p.read_bool(); }, keep_fresh_default);
  });
}

void write_json(JsonWriter& w, const ConnectionSource& v) {
  w.begin_object();
  w.field("client_ip", v.client_ip);
  w.field("interface", v.interface);
  w.field("over_wifi", v.over_wifi);
  w.end_object();
}

// Without a client address the result keeps its default values. When no interface is found the
// name is empty, so over_wifi is false; "wlan0" gives true and "eth0" false.
ConnectionSource connection_source_of(const std::optional<std::string>& client_ip) {
  ConnectionSource s;
  if (!client_ip) return s;
  s.client_ip = *client_ip;
  s.interface = platform::client_interface(*client_ip).value_or("");
  s.over_wifi = s.interface.starts_with("wlan");
  return s;
}

// Handlers that call read_body are declared with BodyKind::Json, the others with None.
// connection_source uses no shared parts, so it is registered without with_parts.
std::vector<webserver::Route> routes(Parts parts) {
  using webserver::BodyKind;
  using webserver::Method;
  std::vector<webserver::Route> r;
  r.push_back(api::declare(Method::Post, "/wifi_scan", "wifi_scan", BodyKind::None, api::with_parts(parts, wifi_scan)));
  r.push_back(api::declare(Method::Post, "/wifi_connect", "wifi_connect", BodyKind::Json,
                           api::with_parts(parts, wifi_connect)));
  r.push_back(
      api::declare(Method::Post, "/wifi_forget", "wifi_forget", BodyKind::Json, api::with_parts(parts, wifi_forget)));
  r.push_back(api::declare(Method::Post, "/wifi_access_point", "wifi_access_point", BodyKind::Json,
                           api::with_parts(parts, wifi_access_point)));
  r.push_back(
      api::declare(Method::Post, "/wifi_radio", "wifi_radio", BodyKind::Json, api::with_parts(parts, wifi_radio)));
  r.push_back(api::declare(webserver::Method::Get, "/connection_source", "connection_source", BodyKind::None,
                           connection_source));
  return r;
}

}  // namespace panelhost::network
