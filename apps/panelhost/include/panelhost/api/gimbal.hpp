// Levelling the instrument, stepping one gimbal motor by hand and setting up the motors'
// bus identifiers: each route checks its request and hands one Command to the executor.
#pragma once

#include <string_view>
#include <vector>

#include "panelhost/api/parts.hpp"
#include "panelhost/util/record_json.hpp"
#include "webserver/route.hpp"

namespace panelhost::api::gimbal {

// The body of "/configure_gimbal_motor_ids"; "reverse" may be left out (false).
struct MotorIdRequest {
  bool reverse = false;

  static JsonRead<MotorIdRequest> from_json(std::string_view text);
};

// The gimbal's range parameters lie within ±45°, so no single step can be larger than the
// 90° between its ends.
inline constexpr double kLargestMove = 90.0;

// "/zero_tilt", "/move_gimbal" and "/configure_gimbal_motor_ids".
std::vector<webserver::Route> routes(const Parts& parts);

}  // namespace panelhost::api::gimbal
