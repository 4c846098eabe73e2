/*
 * Shows the state of logging on an LED by sending a mode to the power server, at once when the
 * mode changes and otherwise again after four seconds. A failed send holds back further tries for
 * 15 seconds and is logged once until a send succeeds.
 */
#include "panelhost/db_polling/log_led.hpp"

#include "kvr_interface/log.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost {

// The order decides: read-only wins over paused or stopped, and a running station or calibration
// shows only while the logger really records.
std::uint8_t LogLed::mode_of(const LiveData& live) {
  const LogStatus& log = live.log_status.get();
  if (log.logger_readonly) return 2;
  if (log.logger_paused || !log.logger_running) return 0;
  const CommandState& cmd = live.command_state.get();
  if (cmd.state == "running" &&
      (cmd.command_type == "station" || cmd.command_type == "drift_cal" || cmd.command_type == "pressure_cal")) {
    return 3;
  }
  return 1;
}

void LogLed::update(const Mutex<LiveData>& live_data, const services::Connection& power_server, Clock::time_point now) {
  std::uint8_t mode;
  {
    // The lock ends with this block, so a slow power server does not hold up others who need the
    // live data.
    auto live = live_data.lock_p();
    mode = mode_of(*live);
  }
  using std::chrono::seconds;
  if (last_sent_ && last_mode_ == mode && std::chrono::duration_cast<seconds>(now - *last_sent_) < seconds(4)) {
    return;
  }
  if (last_failure_ && now - *last_failure_ < seconds(15)) return;

  const auto reply = services::pwr::storage_status(power_server, mode);
  if (reply) {
    last_mode_ = mode;
    last_sent_ = now;
    last_failure_.reset();
    failure_logged_ = false;
    return;
  }
  if (!failure_logged_) {
    kvr_interface::log::warn("W:Could not set the log status LED: {}", {reply.error().display()});
    failure_logged_ = true;
  }
  last_sent_.reset();
  last_failure_ = now;
}

}  // namespace panelhost
