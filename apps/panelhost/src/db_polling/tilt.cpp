#include "panelhost/db_polling/tilt.hpp"

#include <cmath>

#include "kvr_interface/params.hpp"
#include "panelhost/db_polling/readings.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::db_polling {

namespace {

using kvr_interface::params::get_param;

constexpr float kSmoothing = 0.8f;
constexpr float kNew = 0.19999999f;  // 1 − 0.8 in 32-bit floats

float smooth(float previous, float sample) {
  const float p = std::isnan(previous) ? sample : previous;
  return kSmoothing * p + kNew * sample;
}

}  // namespace

std::string_view zeroing_verdict(float x_err, float y_err) {
  return std::fabs(x_err) < 0.01f && std::fabs(y_err) < 0.01f ? "OK" : "Not Zeroed";
}

float tilt_degrees(double raw) { return static_cast<float>(std::asin(raw * 1.5e-5) * 57.29577951308232); }

void update_tilt_status(ChangeTracker<TiltStatus>& status, const MsgID& sensor, const MsgID& frame, const PollResult& r,
                        const TiltLimits& l) {
  if (auto view = sensor.matched() ? r.float_stream(sensor) : std::nullopt; view && view->rows() > 0) {
    const float nx = tilt_degrees(column_mean(*view, 0)) - l.tilt_max_x;
    const float ny = tilt_degrees(column_mean(*view, 1)) - l.tilt_max_y;
    status.get_mut().x_err = smooth(status->x_err, nx);
    status.get_mut().y_err = smooth(status->y_err, ny);
    status.get_mut().x_raw = l.tilt_max_x + status->x_err;
    status.get_mut().y_raw = l.tilt_max_y + status->y_err;
    status.get_mut().status = zeroing_verdict(status->x_err, status->y_err);
  } else if (sensor.matched()) {
    const auto age = r.age(sensor);
    // A sensor that stopped logging must not keep showing its last verdict.
    if (!age || *age > static_cast<std::uint64_t>(std::chrono::microseconds(kTiltMaxAge).count())) {
      TiltStatus& s = status.get_mut();
      s.status = "Unknown";
      s.x_err = s.y_err = s.x_raw = s.y_raw = kNaN;
    }
  }
  if (auto view = frame.matched() ? r.float_stream(frame) : std::nullopt; view && view->rows() > 0) {
    const float fx = tilt_degrees(column_mean(*view, 0));
    const float fy = tilt_degrees(column_mean(*view, 1));
    const std::array<float, 4> next = {l.range[0] + fx - l.tilt_max_x, l.range[1] + fx - l.tilt_max_x,
                                       l.range[2] + fy - l.tilt_max_y, l.range[3] + fy - l.tilt_max_y};
    for (std::size_t i = 0; i < 4; ++i) status.get_mut().sys_tilt_range[i] = next[i];
  }
}

TiltPoller::TiltPoller()
    : messages_{MsgID{"S:drtu:TILT2-ST: X:{} Y:{} T:{} TS:{}"}, MsgID{"S:pwr:FP adjusted tilt: {} X {} Y"}} {}

void TiltPoller::poll_messages(std::uint32_t stream, std::string_view text) { match_messages(messages_, stream, text); }

void TiltPoller::clear_messages() { clear_message_ids(messages_); }

void TiltPoller::add_logger_query(PollQuery& query) const {
  for (const auto& m : messages_) add_columns(query.floats, m, {0, 1});
}

bool TiltPoller::process_logger_query(const PollContext& state, const PollResult& result) {
  TiltLimits l;
  {
    auto drtu = state.drtu_parameters.lock_p();
    l.tilt_max_x = get_param<float>(*drtu, "CHIP_CALIB_PARAMS", "tilt_max_x").value_or(0.0f);
    l.tilt_max_y = get_param<float>(*drtu, "CHIP_CALIB_PARAMS", "tilt_max_y").value_or(0.0f);
  }
  {
    auto tilt = state.tilt_parameters.lock_p();
    const char* names[4] = {"range_min_x", "range_max_x", "range_min_y", "range_max_y"};
    for (std::size_t i = 0; i < 4; ++i)
      l.range[i] = get_param<float>(*tilt, "TILT_RANGE_PARAMS", names[i]).value_or(0.0f);
  }
  auto live = state.live_data.lock_p();
  update_tilt_status(live->tilt_status, messages_[0], messages_[1], result, l);
  return true;
}

void TiltPoller::query_failed(const PollContext& state) {
  auto live = state.live_data.lock_p();
  live->tilt_status.set(TiltStatus{});
}

}  // namespace panelhost::db_polling
