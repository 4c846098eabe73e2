#include "panelhost/remote_debug/remote_debug_state.hpp"

namespace panelhost {

void write_json(JsonWriter& w, const RemoteDebugState& v) {
  w.begin_object();
  w.field("tunnel_state", v.tunnel_state);
  w.field("tunnel_running", v.tunnel_running);
  w.field("tunnel_error", v.tunnel_error);
  w.field("public_key", v.public_key);
  w.field("key_path", v.key_path);
  w.field("key_error", v.key_error);
  w.end_object();
}

}  // namespace panelhost
