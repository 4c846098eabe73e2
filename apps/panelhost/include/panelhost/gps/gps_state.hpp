// What the browser shows about the GNSS service: the logged half (rebuilt from the
// service's status lines by the database poll) and the NTRIP settings last read from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "panelhost/util/record_json.hpp"

namespace panelhost {

struct GpsSolution {
  bool connected = false;
  bool configured = false;
  bool simulated = false;
  std::uint8_t gnss_quality = 0;
  std::uint8_t fix_type = 0;
  bool fix_ok = false;
  bool differential = false;
  std::uint8_t carrier = 0;
  std::uint8_t num_sv = 0;
  bool operator==(const GpsSolution&) const = default;
};

// A height or accuracy the receiver does not give (many leave the geoid separation, the
// altitude or the HDOP out) is absent, never 0.
struct GpsPosition {
  double lat_deg = 0;
  double lon_deg = 0;
  std::optional<double> height_m;
  std::optional<double> height_msl_m;
  std::optional<double> h_acc_m;
  std::optional<double> v_acc_m;
  bool operator==(const GpsPosition&) const = default;
};

// A count the receiver did not give (null in the service's line) is not known.
struct GpsSatellites {
  std::optional<std::uint32_t> used;
  std::optional<std::uint32_t> tracked;
  std::uint32_t rtcm_corrected = 0;
  bool operator==(const GpsSatellites&) const = default;
};

struct GpsDop {
  double pdop = 0;
  double hdop = 0;
  double vdop = 0;
  bool operator==(const GpsDop&) const = default;
};

struct GnssTime {
  double utc_unix = 0;
  double seconds_since_fix = 0;
  std::int64_t offset_us = 0;
  bool operator==(const GnssTime&) const = default;
};

struct GpsBaseline {
  double length_m = 0;
  std::uint16_t ref_station_id = 0;
  bool valid = false;
  std::uint8_t carrier = 0;
  bool observations_missing = false;
  bool operator==(const GpsBaseline&) const = default;
};

struct GpsCorrections {
  bool supported = false;
  bool configured = false;
  bool enabled = false;
  bool running = false;
  std::uint64_t bytes_injected = 0;
  std::uint64_t frames_injected = 0;
  std::uint64_t frames_rejected = 0;
  std::uint64_t messages_received = 0;
  std::uint64_t messages_used = 0;
  std::optional<std::uint16_t> reference_station_id;
  std::optional<double> seconds_since_data;
  std::optional<double> age_min_s;
  std::optional<double> age_max_s;
  bool operator==(const GpsCorrections&) const = default;
};

struct GpsLink {
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t ubx_messages = 0;
  std::uint64_t nmea_sentences = 0;
  std::uint64_t rtcm_frames = 0;
  std::uint64_t bytes_discarded = 0;
  std::uint64_t bad_checksums = 0;
  bool operator==(const GpsLink&) const = default;
};

struct GpsReceiverInfo {
  std::string hardware;
  std::string software;
  std::optional<std::string> firmware;
  std::optional<std::string> protocol;
  std::optional<std::string> module;
  bool operator==(const GpsReceiverInfo&) const = default;
};

struct NtripSettings {
  bool enabled = false;
  std::string host;
  std::uint32_t port = 2101;
  std::string mountpoint;
  std::string username;
  bool has_password = false;  // the password itself is never kept here
  bool send_gga = true;
  std::string source;
  bool known = false;
  bool operator==(const NtripSettings&) const = default;
};

// Equality compares floats numerically, so a group holding NaN differs from every value.
struct GpsState {
  bool polled = false;
  bool reachable = false;
  std::string error;
  std::string correction_error;
  std::optional<GpsSolution> solution;
  std::optional<GpsPosition> position;
  std::optional<GpsSatellites> satellites;
  std::optional<GpsDop> dop;
  std::optional<GnssTime> time;
  std::optional<GpsBaseline> baseline;
  std::optional<GpsCorrections> corrections;
  std::optional<GpsLink> link;
  std::optional<GpsReceiverInfo> receiver;
  NtripSettings ntrip;

  // Clears the logged half for a new project; `reachable` and `ntrip` stay.
  void reset_logged();

  bool operator==(const GpsState&) const = default;
};

void write_json(JsonWriter& w, const GpsSolution& v);
void write_json(JsonWriter& w, const GpsPosition& v);
void write_json(JsonWriter& w, const GpsSatellites& v);
void write_json(JsonWriter& w, const GpsDop& v);
void write_json(JsonWriter& w, const GnssTime& v);
void write_json(JsonWriter& w, const GpsBaseline& v);
void write_json(JsonWriter& w, const GpsCorrections& v);
void write_json(JsonWriter& w, const GpsLink& v);
void write_json(JsonWriter& w, const GpsReceiverInfo& v);
void write_json(JsonWriter& w, const NtripSettings& v);
void write_json(JsonWriter& w, const GpsState& v);

}  // namespace panelhost
