// The user-parameter table: the rows the browser shows and edits, one per parameter key
// ("service/GROUP/member"), with category, description, unit and the editing constraint
// (`param_type`), built from the services' parameter maps and panelhost's own store; and
// the older layout in which the tilt service holds the chip calibration.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kvr_interface/params.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::user_params {

using ParamGroups = kvr_interface::params::GroupMap;

// How a row reads its member and what its value looks like.
enum class RowKind {
  Bool,     // yes/no, "?"
  F64,      // 64-bit float read
  TiltF32,  // 32-bit float read from the drtu's chip calibration (the two tilt limits)
  U32,      // unsigned 32-bit integer
  UiF32,    // 32-bit float of panelhost's own store
  Scaled,   // fixed-point drtu value shown in degrees or volts
};

struct RowSpec {
  std::string_view service;  // "drtu", "tilt", "logger" or "ui"
  std::string_view group;
  std::string_view member;
  std::string_view category;
  std::string_view description;
  std::string_view unit;
  std::string_view param_type;
  RowKind kind;
  double fallback;                 // shown when the member gives no value (yes/no: non-zero is true)
  bool only_when_present = false;  // not written at all while the member is missing
  // A value outside the range that a write may still give: what the instrument holds for
  // none (a drift start time of 0 is no drift start, as a reset to the defaults leaves it).
  std::optional<double> none_value = std::nullopt;

  // "service/GROUP/member".
  std::string key() const;
};

// Every row in the order it is built.
std::span<const RowSpec> row_table();
// The row of a key (segments after the third ignored), or nothing.
const RowSpec* find_row(std::string_view key);

// The editing constraint of a row's type text.
struct Constraint {
  enum class Kind { Range, YesNo, Choice } kind = Kind::Range;
  double min = 0;             // Range
  double max = 0;             // Range
  std::string_view min_text;  // Range: the bounds as the type text writes them
  std::string_view max_text;
  std::size_t choices = 0;  // Choice: labels counted
};
std::optional<Constraint> parse_param_type(std::string_view param_type);

// The parameter maps a pass builds the rows from.
struct ServiceTables {
  const ParamGroups& drtu;
  const ParamGroups& tilt;
  const ParamGroups& logger;
};

// Inserts or replaces every row that can be built; rows without a value where the table
// says "only when present" (and the scaled rows without a display value) keep what an
// earlier pass left. Reads `ui` (its own lock) while the caller holds "live_data".
void build_rows(UserParameters& table, const ServiceTables& maps, const kvr_interface::ParameterStore& ui);

// The drtu's chip calibration built from the tilt service's older groups: "CHIP_CALIB_PARAMS"
// with the scale factor, bias and the two coefficients brought to the drtu's units, and the
// two tilt limits of "TILT_CALIB_PARAMS". Refused (with the reason) when a member is missing
// or not a number, or the scale factor is zero or not finite, since the bias is divided by it.
std::expected<kvr_interface::ParamStruct, std::string> legacy_chip_calibration(const ParamGroups& tilt);

}  // namespace panelhost::user_params
