#pragma once
// The receiver configuration profile and the parsers of its three text choices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zedf9p/error.hpp"
#include "zedf9p/ubx/cfg.hpp"

namespace zedf9p {

struct BandPlan {
  enum Value : std::uint8_t { L1L2 = 0, L1L5 = 1 };
  Value value = L1L2;

  constexpr BandPlan() = default;
  constexpr BandPlan(Value v) : value(v) {}
  constexpr operator Value() const { return value; }

  // "l1l2", "L1/L2", "l2" -> L1L2; "l1l5", "l1-l5", "L5" -> L1L5 ("auto" is the service's business).
  static Result<BandPlan> parse(std::string_view text);
  // The plan a text names by an L1L5 / L1L2 marker, if any.
  static std::optional<BandPlan> band_marker(std::string_view text);
  // From MON-VER's module and firmware texts.
  static std::optional<BandPlan> for_version(std::optional<std::string_view> module,
                                             std::optional<std::string_view> firmware);
  std::string_view label() const { return value == L1L5 ? "L1/L5" : "L1/L2"; }
};

struct DynModel {
  enum Value : std::uint8_t {
    Portable = 0,
    Stationary = 2,
    Pedestrian = 3,
    Automotive = 4,
    Sea = 5,
    Airborne1g = 6,
    Airborne2g = 7,
    Airborne4g = 8,
    Wrist = 9,
    Bike = 10,
  };
  Value value = Portable;

  constexpr DynModel() = default;
  constexpr DynModel(Value v) : value(v) {}
  constexpr operator Value() const { return value; }

  // Case-insensitive, "-" and "_" ignored: "Stationary", "STATIC", "air_4g".
  static Result<DynModel> parse(std::string_view text);
  // The CFG-NAVSPG-DYNMODEL code.
  std::uint8_t code() const { return value; }
};

struct Constellations {
  BandPlan bands;
  bool single_band = false;  // track L1 only
  bool gps = false, galileo = false, beidou = false, glonass = false, qzss = false, sbas = false, navic = false;

  // Clears the seven flags and sets those named in a comma-separated text.
  Result<void> select(std::string_view text);
  // Warnings for constellations that the band plan cannot track.
  std::vector<std::string> unsupported() const;

  friend bool operator==(const Constellations&, const Constellations&) = default;
};

struct TimeMode {
  struct Rover {
    friend bool operator==(const Rover&, const Rover&) = default;
  };
  struct SurveyIn {
    std::uint32_t min_duration_s = 0;
    double accuracy_limit_m = 0;
    friend bool operator==(const SurveyIn&, const SurveyIn&) = default;
  };
  struct Fixed {
    double lat_deg = 0, lon_deg = 0, height_m = 0, accuracy_m = 0;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  std::variant<Rover, SurveyIn, Fixed> value{Rover{}};

  TimeMode() = default;
  TimeMode(Rover r) : value(r) {}
  TimeMode(SurveyIn s) : value(s) {}
  TimeMode(Fixed f) : value(f) {}
  bool is_rover() const { return std::holds_alternative<Rover>(value); }
  friend bool operator==(const TimeMode&, const TimeMode&) = default;
};

struct Profile {
  std::optional<std::uint32_t> uart2_rtcm_baud;  // UART2 dedicated to RTCM at this baud
  std::optional<std::uint32_t> uart1_baud;       // read by the worker, not by items()
  TimeMode time_mode;
  double rate_hz = 1.0;
  Constellations constellations;
  bool nmea_out = false;
  bool ppk_raw = false;
  bool diagnostics = false;
  std::uint8_t relposned_rate = 1;
  std::optional<bool> l5_health_override;
  DynModel dyn_model;
  std::int8_t min_elevation_deg = 10;

  // The ordered configuration items of this profile (values outside a key's range are not
  // clipped here; they fail when encoded).
  std::vector<CfgItem> items() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

}  // namespace zedf9p
