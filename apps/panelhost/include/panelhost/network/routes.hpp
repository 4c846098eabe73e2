// The Wi-Fi routes under "/api/": POST "/wifi_scan", "/wifi_connect", "/wifi_forget",
// "/wifi_access_point", "/wifi_radio", and GET "/connection_source".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "panelhost/network/state.hpp"
#include "panelhost/util/record_json.hpp"
#include "webserver/route.hpp"

namespace panelhost::network {

// The request bodies; keys not listed are ignored, a repeated key is refused.
struct ConnectRequest {
  std::string ssid;
  std::optional<std::string> password;  // absent or null: not given
  static JsonRead<ConnectRequest> from_json(std::string_view text);
};
struct ForgetRequest {
  std::string ssid;
  static JsonRead<ForgetRequest> from_json(std::string_view text);
};
struct AccessPointRequest {
  bool enabled = false;
  std::string ssid;
  std::string password;
  static JsonRead<AccessPointRequest> from_json(std::string_view text);
};
struct RadioRequest {
  bool enabled = false;
  static JsonRead<RadioRequest> from_json(std::string_view text);
};

// The answer of GET "/connection_source".
struct ConnectionSource {
  std::string client_ip;
  std::string interface;
  bool over_wifi = false;
};
void write_json(JsonWriter& w, const ConnectionSource& v);
ConnectionSource connection_source_of(const std::optional<std::string>& client_ip);

std::vector<webserver::Route> routes(Parts parts);

}  // namespace panelhost::network
