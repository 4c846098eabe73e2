// The live record of one station and its 10 Hz gravity series, keyed by the station's
// UUID (compared as its 16 bytes, which is the order in which stations were started).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "panelhost/core/records.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost {

using Uuid = boost::uuids::uuid;

// Any usual text form: canonical, 32 digits, either in braces, or "urn:uuid:..."; hex
// digits of either case. Nothing for any other text.
std::optional<Uuid> parse_uuid(std::string_view text);
// Canonical lower-case form, 36 characters.
std::string uuid_text(const Uuid& u);

struct StationValues {
  std::string uuid;
  std::string name;
  bool deleted = false;
  std::uint64_t deleted_at = 0;
  bool loaded = false;
  std::optional<std::uint64_t> start_ts;
  std::optional<std::uint64_t> end_ts;
  std::optional<double> intended_length;
  // Why its reading ended, when this process ended it: "stop" (the operator's Stop), "outage"
  // (its project was closed while the logger did not answer), "close" (its project was closed
  // or changed while it was read); empty when it read to its end, or when that is not known
  // (a station of an earlier process, or ended by the abandoned-station rule).
  std::string ended_by;
  std::optional<double> grav_value;
  std::optional<double> drift_correction;
  std::optional<double> tilt_correction;
  std::optional<double> temp_correction;
  std::optional<double> pressure_correction;
  std::optional<double> tide_correction;
  std::optional<double> std_dev;
  std::optional<double> std_err;
  std::optional<double> temp;
  std::optional<double> pressure;
  std::optional<double> freq1_mean;
  std::optional<double> freq2_mean;
  std::optional<double> tilt_x;
  std::optional<double> tilt_y;
  std::optional<StationPosition> position;
  StationCalibration calibration;
  std::optional<std::string> notes;

  // StationValues { uuid: "...", name: "...", ... }
  std::string debug_string() const;
  bool operator==(const StationValues&) const = default;
};

struct RawStationValues {
  std::vector<double> grav_10hz_timeseries;
  std::vector<std::uint64_t> timeseries_10hz_timestamps;

  std::string debug_string() const;
  bool operator==(const RawStationValues&) const = default;
};

void write_json(JsonWriter& w, const StationValues& v);
void write_json(JsonWriter& w, const RawStationValues& v);

}  // namespace panelhost
