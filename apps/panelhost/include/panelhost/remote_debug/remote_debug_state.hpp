// The remote-support tunnel as the browser sees it (live key "remote_debug_state").
#pragma once

#include <string>

#include "panelhost/util/record_json.hpp"

namespace panelhost {

struct RemoteDebugState {
  std::string tunnel_state;
  bool tunnel_running = false;
  std::string tunnel_error;
  std::string public_key;
  std::string key_path;
  std::string key_error;
  bool operator==(const RemoteDebugState&) const = default;
};

void write_json(JsonWriter& w, const RemoteDebugState& v);

}  // namespace panelhost
