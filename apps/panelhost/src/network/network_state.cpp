/*
 * Turns network records into JSON objects through one write_json overload per type. Each overload
 * opens an object, writes its named fields and closes it, so the begin and end calls must stay
 * paired. The strings are the keys a reader of the JSON sees. NetworkState's scan results are
 * ScanEntry records, so changing that overload changes the state's JSON too.
 */
#include "panelhost/network/network_state.hpp"

namespace panelhost {

void write_json(JsonWriter& w, const NetworkAddress& v) {
  w.begin_object();
  w.field("interface", v.interface);
  w.field("address", v.address);
  w.field("prefix_len", v.prefix_len);
  w.end_object();
}

void write_json(JsonWriter& w, const ScanEntry& v) {
  w.begin_object();
  w.field("ssid", v.ssid);
  w.field("signal_dbm", v.signal_dbm);
  w.field("secured", v.secured);
  w.field("known", v.known);
  w.end_object();
}

void write_json(JsonWriter& w, const NetworkState& v) {
  w.begin_object();
  w.field("radio_enabled", v.radio_enabled);
  w.field("radio_blocked", v.radio_blocked);
  w.field("ap_enabled", v.ap_enabled);
  w.field("ap_ssid", v.ap_ssid);
  w.field("ap_password", v.ap_password);
  w.field("client_state", v.client_state);
  w.field("connected_ssid", v.connected_ssid);
  w.field("signal_dbm", v.signal_dbm);
  w.field("addresses", v.addresses);
  w.field("known_networks", v.known_networks);
  w.field("scan_results", v.scan_results);
  w.field("scanning", v.scanning);
  w.field("scan_error", v.scan_error);
  w.field("polled", v.polled);
  w.end_object();
}

}  // namespace panelhost
