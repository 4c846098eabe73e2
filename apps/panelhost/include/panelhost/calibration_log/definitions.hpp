// The ten calibrations the log knows, each with its parameters (keys as the parameter
// write path takes them) and the default values a reset writes back. The table's order is
// the order of every list derived from it.
#pragma once

#include <span>
#include <string_view>

namespace panelhost::calibration_log {

struct CalibrationParam {
  std::string_view path;
  double default_value;
};

struct CalibrationDef {
  std::string_view key;
  std::string_view label;
  std::span<const CalibrationParam> parameters;
};

// The table, in its order.
std::span<const CalibrationDef> definitions();

// The calibration with exactly this key, or null.
const CalibrationDef* find_definition(std::string_view key);

// True when `path` is one of the table's parameter paths exactly.
bool is_calibration_parameter(std::string_view path);

}  // namespace panelhost::calibration_log
