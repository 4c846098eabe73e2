// The thread "param_poll": every 30 s, or when the write path wakes it, it asks "tilt",
// "drtu", "logger" and "pwr" for their parameters, stores the four maps in UIState, keeps
// "logger_paused" and "logger_readonly" of "log_status", rebuilds the user-parameter table
// and refreshes the values that depend on parameters.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kvr_interface/clock.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/user_params/parts.hpp"

namespace panelhost::user_params {

// The calls of a pass into other modules, and its clock; start-up fills them, tests
// replace them.
struct ParamPollEnvironment {
  std::function<void()> refresh_gnss_settings;
  std::function<void()> publish_project_defaults;
  std::function<void()> publish_calibration_log;
  std::function<void()> publish_export_configs;
  std::function<void()> check_update_status;
  std::shared_ptr<kvr_interface::Clock> clock = kvr_interface::Clock::steady();
};

// The time between passes when nothing wakes the thread, and the pause before a pass
// starts again after "tilt" or "drtu" failed.
inline constexpr std::chrono::seconds kPassInterval{30};
inline constexpr std::chrono::seconds kRetryPause{2};

// One pass and what the thread keeps between passes.
class ParamPoll {
 public:
  ParamPoll(const Parts& parts, ParamPollEnvironment env);

  // Runs passes until one completes; after a failure of "tilt" or "drtu" it pauses 2 s
  // and starts again (the logger's values are read and published meanwhile).
  void pass();
  // One attempt; false when "tilt" or "drtu" failed.
  bool try_pass();

 private:
  Parts parts_;
  ParamPollEnvironment env_;
  std::string legacy_problem_;  // why the older chip calibration could not be read, as last logged
};

// The body of the thread; never returns.
[[noreturn]] void param_poll_loop(const Parts& parts, channels::WakeReceiver wake, ParamPollEnvironment env);

}  // namespace panelhost::user_params
