/*
 * Builds the parameter store that the server starts from: two groups of float settings written out
 * here as tables, plus a group supplied by the project defaults module, with the values saved in a
 * JSON file loaded on top. load_ui_parameters ties it together: it makes the configuration
 * directory, registers the groups in a fresh store and then loads the file. A directory that
 * cannot be made or a load that reports an error is logged rather than passed to the caller, who
 * still receives a store.
 */
#include "panelhost/live_state/ui_parameters.hpp"

#include <system_error>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/project_defaults/project_defaults.hpp"

namespace panelhost {
namespace {

using kvr_interface::ParamMember;
using kvr_interface::ParamStruct;
using serdesbuf::SerdesValue;

// Turns rows of id, default value and description into a group, with the members in the order of
// the rows. Values are stored as 32-bit floats, and a repeated id is not checked for here.
ParamStruct float_group(const char* description,
                        std::initializer_list<std::tuple<const char*, float, const char*>> members) {
  std::vector<std::pair<std::string, ParamMember>> list;
  for (const auto& [id, value, desc] : members) {
    list.emplace_back(id, ParamMember(desc, SerdesValue::float32(value), ""));
  }
  return ParamStruct(description, list, 2);
}

}  // namespace

ParamStruct qa_params_struct() {
  return float_group("QA threshold params",
                     {
                         {"boxtemp_error_limit", 0.001f, "Max box temp deviation"},
                         {"chip_error_limit", 0.001f, "Max chip temp deviation"},
                         {"box_heater_warn_low", 2.0f, "Min box heater percent"},
                         {"box_heater_warn_high", 90.0f, "Max box heater percent"},
                         {"chip_heater_warn_low", 10.0f, "Min chip heater percent"},
                         {"chip_heater_warn_high", 90.0f, "Max chip heater percent"},
                         {"internal_air_temp_warn_high", 60.0f, "Max internal air temp"},
                         {"internal_air_temp_warn_low", 10.0f, "Min internal air temp"},
                         {"max_station_tilt_error_start", 5.0f, "Maximum tilt error at station start"},
                         {"max_station_tilt_error_running", 10.0f, "Maximum tilt error while station running"},
                         {"fan_rpm_error_limit", 1000.0f, "Minimum fan speed"},
                         {"hf_stddev_warn_limit", 0.02f, "Max high frequency reading noise"},
                         {"amplitude_nominal", 0.0f, "Nominal chip drive amplitude"},
                         {"amplitude_error_limit", 2.0f, "Max drive amplitude deviation"},
                     });
}

// Counts are floats too, since float_group takes nothing else: pressure_station_count is 5.0, not
// an integer. The two pressure limits belong together: the target of 0.85 lies 0.05 below the leak
// limit of 0.9, so an instrument just pumped down to the target does not already count as leaking.
ParamStruct calib_params_struct() {
  return float_group(
      "Calibration parameters",
      {
          {"tilt_station_time", 30.0f, "Station time for tilt"},
          {"drift_station_time", 300.0f, "Station time for drift calibration"},
          {"drift_calc_interval", 5.0f, "Stations between drift calibration fits"},
          {"phase_step_time", 1.0f, "Time at each phase calibration step"},
          {"phase_angle_step", 10.0f, "Phase calibration sweep step size"},
          {"pressure_station_time", 30.0f, "Station time for pressure calibration"},
          {"pressure_station_count", 5.0f, "Readings per pressure calibration set"},
          {"pressure_temp_timeout", 1800.0f, "Longest wait for the temperature QA before pressure readings"},
          {"pressure_target", 0.85f, "Pressure to pump the instrument down to"},
          {"pressure_leak_limit", 0.9f, "Pressure a pumped-down instrument is treated as leaking above"},
      });
}

// The directory is spelled out here and again in load_ui_parameters, which creates it; a move has
// to change both, or the file's directory may not exist when a change is saved.
std::filesystem::path ui_parameter_file() {
  return kvr_interface::paths::resolve(std::string("/mnt/config/") + "ui/ui_parameters.json");
}

kvr_interface::ParameterStore load_ui_parameters() {
  const auto dir = kvr_interface::paths::resolve(std::string("/mnt/config/") + "ui");
  // With an error code passed in, create_directories reports a filesystem failure through it
  // instead of throwing, so start-up can go on.
  std::error_code ec;
  // Mode 0777 less the process umask; an existing directory is fine.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    // Serving goes on with the built-in values; changes cannot be saved until the
    // directory can be made.
    kvr_interface::log::error("E:Could not create the configuration directory {}: {}", {dir.string(), ec.message()});
  }
  // A lambda because the store may be needed twice: once to load into, and once more, untouched by
  // the file, if that load fails. The groups are registered before load_parameters runs.
  auto build = [] {
    kvr_interface::ParameterStore store(ui_parameter_file());
    store.add_param_struct(kQaParams, qa_params_struct());
    store.add_param_struct(kCalibParams, calib_params_struct());
    store.add_param_struct(project_defaults::kGroup, project_defaults::param_struct());
    return store;
  };
  kvr_interface::ParameterStore store = build();
  if (auto r = store.load_parameters(); !r) {
    // Never serve a half-loaded store: start again from the defaults and leave the file
    // as it is until the next change is saved.
    kvr_interface::log::error("E:Could not load the UI parameters from {}; using the built-in defaults: {}",
                              {ui_parameter_file().string(), r.error().debug_string()});
    store = build();
  }
  return store;
}

}  // namespace panelhost
