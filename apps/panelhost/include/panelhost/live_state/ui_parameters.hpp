// panelhost's own parameter groups, kept in "ui/ui_parameters.json" under "/mnt/config/":
// "QA_PARAMS" (limits of the quality checks), "CALIB_PARAMS" (timing and targets of the
// calibration procedures) and "PROJ_DEFAULT_PARAMS" (new-project defaults).
#pragma once

#include <filesystem>

#include "kvr_interface/params.hpp"

namespace panelhost {

inline constexpr const char* kQaParams = "QA_PARAMS";
inline constexpr const char* kCalibParams = "CALIB_PARAMS";

// The groups with their built-in defaults (32-bit floats, flag 2).
kvr_interface::ParamStruct qa_params_struct();
kvr_interface::ParamStruct calib_params_struct();

// The path of the parameter file below the board root.
std::filesystem::path ui_parameter_file();

// The store with the three groups, loaded from the file over the defaults. Creates the
// directory first. A directory that cannot be made or a file that cannot be read or
// parsed is logged, and the store keeps every built-in default (never a half-loaded
// store); the damaged file is left untouched until the next save.
kvr_interface::ParameterStore load_ui_parameters();

}  // namespace panelhost
