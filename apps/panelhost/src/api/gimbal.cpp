#include "panelhost/api/gimbal.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "panelhost/api/parts.hpp"
#include "panelhost/core/context.hpp"

namespace panelhost::api::gimbal {

using webserver::Outcome;
using webserver::Request;

namespace {

constexpr std::array<FieldDesc, 1> kMotorIdFields{{{"reverse", FieldKind::Default}}};

Outcome zero_tilt(const Parts& parts, Request&) { return answer_hand_over(parts.command_sender, cmd::Level{}); }

Outcome move_gimbal(const Parts& parts, Request& req) {
  const auto body = json_map(req, MapElement::Any);
  const auto* axis = &body_member(body, "axis");
  if (!axis->is_string()) refuse_body_member("axis", "a text", *axis);
  const auto* amount = &body_member(body, "move_amount");
  if (!amount->is_number()) refuse_body_member("move_amount", "a number", *amount);
  // Any other axis text would step the Y motor, and an amount beyond the range (or one
  // that is infinite once narrowed to the service's float) would drive it to its stop.
  const auto axis_text = axis->get<std::string>();
  if (axis_text != "X" && axis_text != "Y") {
    return answer_sentence(std::unexpected(fmt::format("The gimbal axis is X or Y, not {}", axis->dump())));
  }
  const double degrees = amount->get<double>();
  if (!std::isfinite(degrees) || std::fabs(degrees) > kLargestMove) {
    return answer_sentence(std::unexpected(
        fmt::format("A gimbal move is from {} to {} degrees, not {}", -kLargestMove, kLargestMove, amount->dump())));
  }
  return answer_hand_over(parts.command_sender, cmd::MoveGimbalMotor{axis_text, static_cast<float>(degrees)});
}

Outcome configure_gimbal_motor_ids(const Parts& parts, Request& req) {
  const auto body = typed_body<MotorIdRequest>(req);
  if (auto r = hand_over(parts.command_sender, cmd::ConfigureGimbalMotorIds{body.reverse}); !r) {
    return answer_sentence(
        std::unexpected(fmt::format("Could not configure the motor ids: {}", send_error_text(r.error()))));
  }
  return answer_empty();
}

}  // namespace

JsonRead<MotorIdRequest> MotorIdRequest::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) {
    return read_record<MotorIdRequest>(
        p, "struct MotorIdRequest", kMotorIdFields,
        [](JsonPull& p, std::size_t, MotorIdRequest& r) { r.reverse = p.read_bool(); },
        [](std::size_t, MotorIdRequest& r) { r.reverse = false; });
  });
}

std::vector<webserver::Route> routes(const Parts& parts) {
  using webserver::BodyKind;
  return {
      declare_action("/zero_tilt", "zero_tilt", BodyKind::None, parts, zero_tilt),
      declare_action("/move_gimbal", "move_gimbal", BodyKind::Text, parts, move_gimbal),
      declare_action("/configure_gimbal_motor_ids", "configure_gimbal_motor_ids", BodyKind::Json, parts,
                     configure_gimbal_motor_ids),
  };
}

}  // namespace panelhost::api::gimbal
