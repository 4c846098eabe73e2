// The log status LED on the power board, driven once per pass of the database poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kvr_interface/clock.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost {

struct LiveData;

class LogLed {
 public:
  using Clock = kvr_interface::Clock;

  // Mode byte sent with "storage_status": 2 read-only database, 0 logger paused or not
  // running, 3 a recording procedure runs, 1 otherwise.
  static std::uint8_t mode_of(const LiveData& live);

  // Sends the mode when it changed, repeats it every 4 s, and waits 15 s after a failed
  // send (one warning per run of failures).
  // Takes "live_data", then the power board's connection, never both at once.
  void update(const Mutex<LiveData>& live_data, const services::Connection& power_server, Clock::time_point now);

 private:
  std::optional<std::uint8_t> last_mode_;
  std::optional<Clock::time_point> last_sent_;
  std::optional<Clock::time_point> last_failure_;
  bool failure_logged_ = false;
};

}  // namespace panelhost
