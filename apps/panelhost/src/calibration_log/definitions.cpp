/*
 * Holds the fixed table of calibrations and the parameter paths that belong to each, with lookups
 * by key and by path. Recording and import use it to decide which changes belong in the log, to
 * name the calibrations an entry touched and to summarise them. The data is constexpr with static
 * storage, so the spans and pointers handed out stay valid for the whole run and reading them
 * needs no lock.
 */
#include "panelhost/calibration_log/definitions.hpp"

#include <algorithm>
#include <array>

namespace panelhost::calibration_log {

namespace {

constexpr std::array<CalibrationParam, 2> kTilt{
    {{"drtu/CHIP_CALIB_PARAMS/tilt_max_x", 0}, {"drtu/CHIP_CALIB_PARAMS/tilt_max_y", 0}}};
constexpr std::array<CalibrationParam, 2> kDrift{
    {{"drtu/CHIP_CALIB_PARAMS/drift_coeff", 0}, {"drtu/CHIP_CALIB_PARAMS/drift_start_ts", 0}}};
constexpr std::array<CalibrationParam, 1> kBias{{{"drtu/CHIP_CALIB_PARAMS/bias", 0}}};
constexpr std::array<CalibrationParam, 1> kScaleFactor{{{"drtu/CHIP_CALIB_PARAMS/scale_factor", 15000}}};
constexpr std::array<CalibrationParam, 1> kAlphaFactor{{{"drtu/CHIP_CALIB_PARAMS/alpha_factor", 1}}};
constexpr std::array<CalibrationParam, 2> kTemperature{
    {{"drtu/CHIP_CALIB_PARAMS/temp_coeff", 0}, {"drtu/CHIP_CALIB_PARAMS/temp_sensor", 1}}};
constexpr std::array<CalibrationParam, 1> kPressure{{{"drtu/CHIP_CALIB_PARAMS/pressure_coeff", 0}}};
constexpr std::array<CalibrationParam, 4> kNonlinearity{{{"drtu/CHIP_CALIB_PARAMS/freq1_mean", 0},
                                                         {"drtu/CHIP_CALIB_PARAMS/freq1_k2", 0},
                                                         {"drtu/CHIP_CALIB_PARAMS/freq2_mean", 0},
                                                         {"drtu/CHIP_CALIB_PARAMS/freq2_k2", 0}}};
constexpr std::array<CalibrationParam, 4> kPhase{{{"drtu/DRTU_PID_PARAMS/target_angle1", 80},
                                                  {"drtu/DRTU_PID_PARAMS/target_angle2", 80},
                                                  {"drtu/DRTU_IO_PARAMS/dac1_gain", 1.125},
                                                  {"drtu/DRTU_IO_PARAMS/dac2_gain", 1.125}}};
constexpr std::array<CalibrationParam, 4> kGimbal{{{"tilt/TILT_RANGE_PARAMS/range_min_x", -45},
                                                   {"tilt/TILT_RANGE_PARAMS/range_max_x", 45},
                                                   {"tilt/TILT_RANGE_PARAMS/range_min_y", -45},
                                                   {"tilt/TILT_RANGE_PARAMS/range_max_y", 45}}};

// The order here is the order in which calibrations_of lists keys and summarise lists
// calibrations. Entries store these keys, so after a rename an entry holding the old key no longer
// counts for its calibration. The array size must follow the rows: too many rows fail to compile,
// while too few leave an empty definition at the end.
constexpr std::array<CalibrationDef, 10> kDefinitions{{
    {"tilt", "Tilt Calibration", kTilt},
    {"drift", "Drift", kDrift},
    {"bias", "Bias", kBias},
    {"scale_factor", "Scale Factor", kScaleFactor},
    {"alpha_factor", "Alpha Factor", kAlphaFactor},
    {"temperature", "Temperature", kTemperature},
    {"pressure", "Pressure", kPressure},
    {"nl", "Nonlinearity", kNonlinearity},
    {"phase", "Drive Phase", kPhase},
    {"gimbal", "Gimbal Range", kGimbal},
}};

}  // namespace

std::span<const CalibrationDef> definitions() { return kDefinitions; }

// Returns null for an unknown key, otherwise a pointer into the static table, which the caller
// must not free.
const CalibrationDef* find_definition(std::string_view key) {
  for (const auto& d : kDefinitions) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

// Compares the whole path exactly: "drtu/CHIP_CALIB_PARAMS/bias" matches, while a bare "bias" or
// the unlisted core_serial of the same group does not.
bool is_calibration_parameter(std::string_view path) {
  return std::any_of(kDefinitions.begin(), kDefinitions.end(), [&](const CalibrationDef& d) {
    return std::any_of(d.parameters.begin(), d.parameters.end(),
                       [&](const CalibrationParam& p) { return p.path == path; });
  });
}

}  // namespace panelhost::calibration_log
