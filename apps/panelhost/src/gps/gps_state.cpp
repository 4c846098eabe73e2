/*
 * Clears the part of the GPS state that belongs to a logging session, and turns the state into
 * JSON for the panel. The writer for GpsState is the entry point: it hands its members to the
 * writer, and the smaller overloads here supply the objects nested inside. The key strings are
 * what readers of the JSON see, so renaming one changes the output format even if the C++ member
 * keeps its name. The writers only read their argument; any locking is up to the caller.
 */
#include "panelhost/gps/gps_state.hpp"

namespace panelhost {

// LiveData::reset calls this instead of assigning a fresh GpsState. reachable and ntrip are left
// as they are; losing ntrip.known would also keep take_settings from warning about failed reads
// until one had succeeded again.
void GpsState::reset_logged() {
  polled = false;
  error.clear();
  correction_error.clear();
  solution.reset();
  position.reset();
  satellites.reset();
  dop.reset();
  time.reset();
  baseline.reset();
  corrections.reset();
  link.reset();
  receiver.reset();
}

void write_json(JsonWriter& w, const GpsSolution& v) {
  w.begin_object();
  w.field("connected", v.connected);
  w.field("configured", v.configured);
  w.field("simulated", v.simulated);
  w.field("gnss_quality", v.gnss_quality);
  w.field("fix_type", v.fix_type);
  w.field("fix_ok", v.fix_ok);
  w.field("differential", v.differential);
  w.field("carrier", v.carrier);
  w.field("num_sv", v.num_sv);
  w.end_object();
}

void write_json(JsonWriter& w, const GpsPosition& v) {
  w.begin_object();
  w.field("lat_deg", v.lat_deg);
  w.field("lon_deg", v.lon_deg);
  w.field("height_m", v.height_m);
  w.field("height_msl_m", v.height_msl_m);
  w.field("h_acc_m", v.h_acc_m);
  w.field("v_acc_m", v.v_acc_m);
  w.end_object();
}

void write_json(JsonWriter& w, const GpsSatellites& v) {
  w.begin_object();
  w.field("used", v.used);
  w.field("tracked", v.tracked);
  w.field("rtcm_corrected", v.rtcm_corrected);
  w.end_object();
}

void write_json(JsonWriter& w, const GpsDop& v) {
  w.begin_object();
  w.field("pdop", v.pdop);
  w.field("hdop", v.hdop);
  w.field("vdop", v.vdop);
  w.end_object();
}

// gps_time_sync does not use the offset written here; it asks the service for a new one when the
// clock is to be set.
void write_json(JsonWriter& w, const GnssTime& v) {
  w.begin_object();
  w.field("utc_unix", v.utc_unix);
  w.field("seconds_since_fix", v.seconds_since_fix);
  w.field("offset_us", v.offset_us);
  w.end_object();
}

void write_json(JsonWriter& w, const GpsBaseline& v) {
  w.begin_object();
  w.field("length_m", v.length_m);
  w.field("ref_station_id", v.ref_station_id);
  w.field("valid", v.valid);
  w.field("carrier", v.carrier);
  w.field("observations_missing", v.observations_missing);
  w.end_object();
}

void write_json(JsonWriter& w, const GpsCorrections& v) {
  w.begin_object();
  w.field("supported", v.supported);
  w.field("configured", v.configured);
  w.field("enabled", v.enabled);
  w.field("running", v.running);
  w.field("bytes_injected", v.bytes_injected);
  w.field("frames_injected", v.frames_injected);
  w.field("frames_rejected", v.frames_rejected);
  w.field("messages_received", v.messages_received);
  w.field("messages_used", v.messages_used);
  w.field("reference_station_id", v.reference_station_id);
  w.field("seconds_since_data", v.seconds_since_data);
  w.field("age_min_s", v.age_min_s);
  w.field("age_max_s", v.age_max_s);
  w.end_object();
}

void write_json(JsonWriter& w, const GpsLink& v) {
  w.begin_object();
  w.field("bytes_in", v.bytes_in);
  w.field("bytes_out", v.bytes_out);
  w.field("ubx_messages", v.ubx_messages);
  w.field("nmea_sentences", v.nmea_sentences);
  w.field("rtcm_frames", v.rtcm_frames);
  w.field("bytes_discarded", v.bytes_discarded);
  w.field("bad_checksums", v.bad_checksums);
  w.end_object();
}

void write_json(JsonWriter& w, const GpsReceiverInfo& v) {
  w.begin_object();
  w.field("hardware", v.hardware);
  w.field("software", v.software);
  w.field("firmware", v.firmware);
  w.field("protocol", v.protocol);
  w.field("module", v.module);
  w.end_object();
}

// Only has_password tells of a password, and source is built by settings_from without it, so the
// password text does not reach this JSON. known is false until a first read of the parameters has
// succeeded, which lets a reader tell unread settings from empty ones.
void write_json(JsonWriter& w, const NtripSettings& v) {
  w.begin_object();
  w.field("enabled", v.enabled);
  w.field("host", v.host);
  w.field("port", v.port);
  w.field("mountpoint", v.mountpoint);
  w.field("username", v.username);
  w.field("has_password", v.has_password);
  w.field("send_gga", v.send_gga);
  w.field("source", v.source);
  w.field("known", v.known);
  w.end_object();
}

// The state dictionary sends this object under the single key gps_state, so a change to one member
// sends all of them again.
void write_json(JsonWriter& w, const GpsState& v) {
  w.begin_object();
  w.field("polled", v.polled);
  w.field("reachable", v.reachable);
  w.field("error", v.error);
  w.field("correction_error", v.correction_error);
  w.field("solution", v.solution);
  w.field("position", v.position);
  w.field("satellites", v.satellites);
  w.field("dop", v.dop);
  w.field("time", v.time);
  w.field("baseline", v.baseline);
  w.field("corrections", v.corrections);
  w.field("link", v.link);
  w.field("receiver", v.receiver);
  w.field("ntrip", v.ntrip);
  w.end_object();
}

}  // namespace panelhost
