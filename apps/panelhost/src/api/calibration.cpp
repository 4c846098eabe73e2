/*
 * Turns web requests about calibrations into commands or small changes of the shared state. Most
 * handlers only build a cmd value and hand it to parts.command_sender, so the calibration itself
 * runs outside the request. Three work on shared state instead: stopping a non-linearity run names
 * its id in cancelled_command, while starting a pressure run and clearing a finished display write
 * live_data under its lock. routes() ties each handler to its path, body kind and the Parts they
 * share.
 */
#include "panelhost/api/calibration.hpp"

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "panelhost/api/parts.hpp"
#include "panelhost/core/calib_states.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/core/records.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::api::calibration {

namespace lg = kvr_interface::log;
using webserver::Outcome;
using webserver::Request;

namespace {

// Required makes read_record refuse an object without the member. The array form works too:
// ["tilt"] reads as tilt, while [] fails with "invalid length 0".
constexpr std::array<FieldDesc, 1> kClearFields{{{"calibration", FieldKind::Required}}};

// The "command_type" the non-linearity procedure shows while it runs.
constexpr std::string_view kNLCommandType = "nl_calib";

Outcome start_tilt_calib(const Parts& parts, Request&) {
  return answer_hand_over(parts.command_sender, cmd::TiltCalibration{});
}

Outcome start_nl_calib(const Parts& parts, Request&) {
  lg::info("I:Start NL calibration");
  return answer_hand_over(parts.command_sender, cmd::NLCalibration{});
}

// Cancels the running non-linearity calibration by its command id; the procedure then
// stops the calibration on the service at its next check.
Outcome stop_nl_calib(const Parts& parts, Request&) {
  lg::info("I:Stop NL calibration");
  // The id is copied out in an inner scope so that the live_data lock is released before
  // cancelled_command is locked; the two are never held together here.
  std::optional<std::uint32_t> running;
  {
    auto live = parts.live_data.lock_p();
    const auto& cs = live->command_state.get();
    // Both tests are needed: the command state is shared by other command types, and a stop must
    // not cancel one of those.
    if (cs.state == "running" && cs.command_type == kNLCommandType) running = cs.command_id;
  }
  // Without a matching run cancelled_command keeps its value and the client gets a sentence
  // instead.
  if (!running) return answer_sentence(std::unexpected(std::string("No non-linearity calibration is running")));
  auto cancelled = parts.cancelled_command.lock_p();
  *cancelled = *running;
  return answer_empty();
}

Outcome start_phase_calib(const Parts& parts, Request&) {
  lg::info("I:Start phase calibration");
  return answer_hand_over(parts.command_sender, cmd::PhaseCalibration{});
}

Outcome start_drift_calib(const Parts& parts, Request&) {
  return answer_hand_over(parts.command_sender, cmd::DriftCalibration{});
}

Outcome calc_drift_calib(const Parts& parts, Request& req) {
  const auto body = json_map(req, MapElement::Any);
  const auto& name = body_member(body, "station_name");
  // Checked before get<std::string>(), which throws on any other JSON type. An empty text passes
  // this check.
  if (!name.is_string()) refuse_body_member("station_name", "a text", name);
  return answer_hand_over(parts.command_sender, cmd::CalcDriftCalibration{name.get<std::string>()});
}

Outcome start_pressure_calib(const Parts& parts, Request&) {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  // Seconds since 1970 with their fraction, so 1500 ms after the epoch gives 1.5. A clock set
  // before 1970 gives 0 rather than a negative start time.
  const double now = since_1970.count() < 0 ? 0.0 : std::chrono::duration<double>(since_1970).count();
  lg::info("I:Start pressure calibration");
  auto live = parts.live_data.lock_p();
  // No command is sent for the start: it only puts in a new state stamped with the time, in place
  // of what an earlier run left.
  live->pressure_calib_state.set(PressureCalibState::make("pressure", now));
  return answer_empty();
}

Outcome pressure_calib_readings(const Parts& parts, Request&) {
  return answer_hand_over(parts.command_sender, cmd::PressureCalibReadings{});
}

Outcome calc_pressure_calib(const Parts& parts, Request&) {
  return answer_hand_over(parts.command_sender, cmd::CalcPressureCalibration{});
}

Outcome clear_calib_state(const Parts& parts, Request& req) {
  const auto body = typed_body<ClearCalibRequest>(req);
  const auto& c = body.calibration;
  // Carries the outcome out of the locked scope, so the refusal text is formatted after live_data
  // is released.
  bool cleared = true;
  {
    auto live = parts.live_data.lock_p();
    // Names match exactly, so "Tilt" is refused and changes nothing. Tilt, nl and phase go back to
    // a newly made state, whereas drift and pressure become nullopt, meaning no state at all.
    if (c == "tilt") {
      live->tilt_calib_state.set(TiltCalibState::make());
    } else if (c == "nl") {
      live->nl_calib_state.set(NLCalibState::make());
    } else if (c == "phase") {
      live->phase_calib_state.set(PhaseCalibState::make());
    } else if (c == "drift") {
      live->drift_calib_state.set(std::nullopt);
    } else if (c == "pressure") {
      live->pressure_calib_state.set(std::nullopt);
    } else {
      cleared = false;
    }
  }
  if (!cleared) return answer_sentence(std::unexpected(fmt::format("{} is not a calibration with a run to clear", c)));
  return answer_empty();
}

Outcome retroactive_station_cal(const Parts& parts, Request& req) {
  const auto flags = typed_body<RetroactiveCalibrations>(req);
  // Uses hand_over directly so that a failure can be worded as a recalibration that did not start.
  if (auto r = hand_over(parts.command_sender, cmd::RetroactiveStationCal{flags}); !r) {
    return answer_sentence(
        std::unexpected(fmt::format("Could not start the recalibration: {}", send_error_text(r.error()))));
  }
  return answer_empty();
}

}  // namespace

JsonRead<ClearCalibRequest> ClearCalibRequest::from_json(std::string_view text) {
  return read_json_text(text, [](JsonPull& p) {
    // The single field lets the reader lambda ignore its index. Unknown members are skipped and a
    // repeated "calibration" is refused.
    return read_record<ClearCalibRequest>(
        p, "struct ClearCalibRequest", kClearFields,
        [](JsonPull& p, std::size_t, ClearCalibRequest& r) { r.calibration = p.read_string(); }, keep_fresh_default);
  });
}

std::vector<webserver::Route> routes(const Parts& parts) {
  using webserver::BodyKind;
  std::vector<webserver::Route> r;
  // Handlers are plain function pointers, so each must have this signature and capture nothing.
  // Those that leave their Request unnamed read no body and are declared with BodyKind::None.
  auto add = [&](std::string path, std::string name, BodyKind body, Outcome (*h)(const Parts&, Request&)) {
    r.push_back(declare_action(std::move(path), std::move(name), body, parts, h));
  };
  add("/start_tilt_calib", "start_tilt_calib", BodyKind::None, start_tilt_calib);
  add("/start_nl_calib", "start_nl_calib", BodyKind::None, start_nl_calib);
  add("/stop_nl_calib", "stop_nl_calib", BodyKind::None, stop_nl_calib);
  add("/start_phase_calib", "start_phase_calib", BodyKind::None, start_phase_calib);
  add("/start_drift_calib", "start_drift_calib", BodyKind::None, start_drift_calib);
  add("/calc_drift_calib", "calc_drift_calib", BodyKind::Text, calc_drift_calib);
  add("/start_pressure_calib", "start_pressure_calib", BodyKind::None, start_pressure_calib);
  add("/pressure_calib_readings", "pressure_calib_readings", BodyKind::None, pressure_calib_readings);
  add("/calc_pressure_calib", "calc_pressure_calib", BodyKind::None, calc_pressure_calib);
  add("/clear_calib_state", "clear_calib_state", BodyKind::Json, clear_calib_state);
  add("/retroactive_station_cal", "retroactive_station_cal", BodyKind::Json, retroactive_station_cal);
  return r;
}

}  // namespace panelhost::api::calibration
