// The live-state keys the operator page subscribes to (static/assets/app.js), as its
// subscription message.
#pragma once

namespace bench {

// Holds one JSON object that maps each of 31 live-state keys to true, ready to be sent unchanged
// as a WebSocket message. The adjacent raw strings join into a single line, so every piece but the
// last must end with its comma or the JSON breaks.
inline constexpr const char* kPageSubscription =
    R"({"station_list":true,"time_state":true,"tilt_status":true,"battery_state":true,"power_state":true,)"
    R"("storage_state":true,"command_state":true,"qa_values":true,"user_parameters":true,"update_status":true,)"
    R"("device_identity":true,"current_station_timeseries":true,"project_settings":true,"current_db_file":true,)"
    R"("hostname":true,"log_status":true,"connected_storage":true,"tilt_calib_state":true,"nl_calib_state":true,)"
    R"("phase_calib_state":true,"drift_calib_state":true,"pressure_calib_state":true,"pressure_state":true,)"
    R"("uptime_status":true,"network_state":true,"gps_state":true,"project_defaults":true,)"
    R"("calibration_log_state":true,"export_configs":true,"project_list":true,"remote_debug_state":true})";

}  // namespace bench
