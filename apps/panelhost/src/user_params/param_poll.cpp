/*
 * Reads the parameters of the tilt, drtu, logger and power services in repeated passes and turns
 * them into the live table rows and one shared map per service. Tilt and drtu are required:
 * without either, a pass publishes only the logger's part and is tried again after kRetryPause. A
 * failing logger or power service just leaves its map empty. After a full pass the loop waits for
 * a wake or for kPassInterval.
 */
#include "panelhost/user_params/param_poll.hpp"

#include <optional>
#include <thread>
#include <utility>

#include "kvr_interface/log.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/services/service_commands.hpp"
#include "panelhost/user_params/table.hpp"

namespace panelhost::user_params {

namespace {

namespace lg = kvr_interface::log;
namespace svc = services;
using kvr_interface::CommandError;
using serdesbuf::SerdesValue;

using Listing = std::expected<SerdesValue::List, CommandError>;

std::string reply_text(const SerdesValue::List& reply) { return SerdesValue::list(reply).debug_string(); }

// A listing parsed into a map, or nothing with the warning logged.
std::optional<ParamGroups> parse_listing(const SerdesValue::List& reply) {
  auto groups = kvr_interface::params::parse_param_vals(reply);
  if (!groups) {
    lg::warn("W:Unexpected return for parameters: {}", {reply_text(reply)});
    return std::nullopt;
  }
  return std::move(*groups);
}

// "tilt" or "drtu": the map, or nothing after the error line.
std::optional<ParamGroups> required_listing(const Listing& reply, const char* error_template) {
  if (!reply) {
    lg::error(error_template, {reply.error().debug_string()});
    return std::nullopt;
  }
  // A reply that does not parse gives nothing either, so it fails the pass just as a service error
  // does.
  return parse_listing(*reply);
}

// "logger" and "pwr": a failure leaves the map empty.
ParamGroups optional_listing(const Listing& reply, const char* error_template, bool* failed) {
  *failed = true;
  // The flag was set on entry and is cleared only once a map is parsed, so both early returns
  // report a failure.
  if (!reply) {
    lg::error(error_template, {reply.error().debug_string()});
    return {};
  }
  auto groups = parse_listing(*reply);
  if (!groups) return {};
  *failed = false;
  return std::move(*groups);
}

// The logger's parameters and writing state, published into "log_status"; the map.
ParamGroups poll_logger(const Parts& parts) {
  bool failed = false;
  ParamGroups groups = optional_listing(svc::logger::get_parameters(parts.logger_server),
                                        "E:Error getting logger params: {}, ignoring", &failed);
  if (failed) {
    auto live = parts.live_data.lock_p();
    // Marked paused before the writing state is asked for; the store after that request overwrites
    // this with its answer.
    live->log_status.get_mut().logger_paused = true;
  }
  // Stays false on an error or an unexpected reply, so the logger then shows as paused.
  bool writing = false;
  if (auto w = svc::logger::is_writing(parts.logger_server); !w) {
    lg::error("E:Error getting logger writing: {}", {w.error().debug_string()});
  } else if (w->value) {
    writing = *w->value;
  } else {
    lg::warn("W:Unexpected return for logger writing: {}", {w->raw.debug_string()});
  }
  // After a failed listing the map is empty and this gives false.
  const bool read_only = kvr_interface::params::get_param<bool>(groups, "DB_PARAMS", "read_only").value_or(false);
  {
    auto live = parts.live_data.lock_p();
    live->log_status.get_mut().logger_paused = !writing;
  }
  {
    auto live = parts.live_data.lock_p();
    live->log_status.get_mut().logger_readonly = read_only;
  }
  return groups;
}

}  // namespace

ParamPoll::ParamPoll(const Parts& parts, ParamPollEnvironment env) : parts_(parts), env_(std::move(env)) {}

// Blocks until a full pass succeeds, however long tilt or drtu stay down.
void ParamPoll::pass() {
  while (!try_pass()) env_.clock->sleep(kRetryPause);
}

bool ParamPoll::try_pass() {
  const Parts& parts = parts_;
  auto tilt =
      required_listing(svc::tilt::get_parameters(parts.tilt_server), "E:Error getting tilt params: {}, retrying");
  std::optional<ParamGroups> drtu;
  // Drtu is not asked while tilt fails, which also leaves it empty for the test below.
  if (tilt)
    drtu = required_listing(svc::drtu::get_parameters(parts.drtu_server), "E:Error getting drtu params: {}, retrying");
  if (!tilt || !drtu) {
    // The logger does not depend on the two: a project that turns read-only must still show
    // while they are down.
    ParamGroups logger = poll_logger(parts);
    *parts.logger_parameters.lock_p() = std::move(logger);
    // The rows and the tilt, drtu and power maps still hold what the last full pass left.
    parts.notify_state_changed();
    return false;
  }
  ParamGroups logger = poll_logger(parts);
  bool pwr_failed = false;
  ParamGroups power = optional_listing(svc::pwr::get_parameters(parts.power_server),
                                       "E:Error getting power board params: {}, ignoring", &pwr_failed);

  env_.refresh_gnss_settings();

  // In the older layout the chip calibration sits with the tilt service. It is converted and put
  // into the drtu map, where the rows look for it.
  const bool from_tilt = !drtu->contains("CHIP_CALIB_PARAMS");
  if (from_tilt) {
    auto chip = legacy_chip_calibration(*tilt);
    if (chip) {
      drtu->insert("CHIP_CALIB_PARAMS", std::move(*chip));
      // Cleared so that the same problem is logged again if it comes back after a good pass.
      legacy_problem_.clear();
    } else if (chip.error() != legacy_problem_) {
      // Once per change: the chip calibration rows show their fallbacks meanwhile.
      legacy_problem_ = chip.error();
      lg::warn("W:The chip calibration of the tilt service cannot be read: {}", {legacy_problem_});
    }
  }
  // Set by where the group was missing, even if the conversion failed.
  parts.chip_calibration_from_tilt.store(from_tilt);

  {
    // The rows must be built before the maps are moved into the shared state below, since
    // build_rows reads from them.
    auto live = parts.live_data.lock_p();
    UserParameters& table = live->user_parameters.get_mut();
    build_rows(table, ServiceTables{*drtu, *tilt, logger}, parts.ui_parameters);
  }

  *parts.tilt_parameters.lock_p() = std::move(*tilt);
  *parts.logger_parameters.lock_p() = std::move(logger);
  *parts.power_board_parameters.lock_p() = std::move(power);
  *parts.drtu_parameters.lock_p() = std::move(*drtu);

  // These run only on a full pass, after its rows and maps are stored.
  env_.publish_project_defaults();
  env_.publish_calibration_log();
  env_.publish_export_configs();
  env_.check_update_status();
  return true;
}

void param_poll_loop(const Parts& parts, channels::WakeReceiver wake, ParamPollEnvironment env) {
  // Copied first, because env is moved into the poll on the next line.
  const auto clock = env.clock;
  ParamPoll poll(parts, std::move(env));
  for (;;) {
    poll.pass();
    const auto until = clock->now() + kPassInterval;
    // The outcome is not looked at; a closed channel still waits out the interval.
    if (!wake.recv_timeout(kPassInterval, *clock)) {
      // After a timeout little or nothing is left to sleep. A closed channel can return at once,
      // and without this the loop would spin.
      if (const auto left = until - clock->now(); left > kvr_interface::Clock::duration::zero()) clock->sleep(left);
    }
  }
}

}  // namespace panelhost::user_params
