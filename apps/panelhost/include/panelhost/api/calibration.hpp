// Starting, steering and clearing the instrument's calibration runs. The runs themselves
// are procedures of the executor; these routes hand it their Command, begin a pressure
// run, or return a run's live state to its empty form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "panelhost/api/parts.hpp"
#include "panelhost/util/record_json.hpp"
#include "webserver/route.hpp"

namespace panelhost::api::calibration {

// The body of "/clear_calib_state": which calibration's run state to clear.
struct ClearCalibRequest {
  std::string calibration;

  static JsonRead<ClearCalibRequest> from_json(std::string_view text);
};

// "/start_tilt_calib", "/start_nl_calib", "/stop_nl_calib", "/start_phase_calib",
// "/start_drift_calib", "/calc_drift_calib", "/start_pressure_calib",
// "/pressure_calib_readings", "/calc_pressure_calib", "/clear_calib_state" and
// "/retroactive_station_cal".
std::vector<webserver::Route> routes(const Parts& parts);

}  // namespace panelhost::api::calibration
