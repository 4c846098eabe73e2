// The one shared state of the operator web server. main builds it once with
// UIState::make before any worker thread starts and shares it (std::shared_ptr) with the
// threads, the HTTP handlers and the live-state connections. Every part sits behind its
// own named, order-checked lock, except the channel ends and panelhost's own parameter
// store (which has the store's own lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kvr_interface/clock.hpp"
#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/params.hpp"
#include "panelhost/calibration_log/calibration_log_state.hpp"
#include "panelhost/core/changetracker.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/command.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/core/records.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/export_config/store.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/network/network_state.hpp"

namespace panelhost {

using kvr_interface::CommandInterface;
using ParamGroups = kvr_interface::params::GroupMap;

// The ends of the command channel (capacity 0) to "cmd_loop".
using CommandSender = channels::Sender<Command>;
using CommandReceiver = channels::Receiver<Command>;

class UIState {
 public:
  // Builds the whole state: the seven command interfaces (not connected; the router
  // address from SERIAL_LINK_ADDR, default "127.0.0.1:6674"), the live data, the
  // persistent survey state and panelhost's own parameter store loaded from
  // "/mnt/config/ui/ui_parameters.json". A damaged parameter file or an unwritable
  // configuration directory is logged and the built-in defaults are kept. `clock` is the
  // time of every procedure, poll and time-out that runs on this state (tests pass a
  // virtual one).
  static std::shared_ptr<UIState> make(CommandSender command_sender, channels::WakeSender param_wake_sender,
                                       std::shared_ptr<kvr_interface::Clock> clock = kvr_interface::Clock::steady());

  UIState(const UIState&) = delete;
  UIState& operator=(const UIState&) = delete;

  // Number of live-state connections subscribed to `key` (0 when none).
  std::uint64_t subscriber_count(std::string_view key) const;

  // Sends the state-changed signal; writers call it after their changes.
  void notify_state_changed() const { state_changed_tx.send(); }

  // A receiver of the state-changed signal for one live-state connection.
  channels::StateChangedReceiver subscribe_state_changed() const { return state_changed_rx; }

  // The router address the command interfaces use.
  const std::string& router_address() const { return router_address_; }

  // Set once by make; never replaced while a thread runs.
  const std::shared_ptr<kvr_interface::Clock> clock;
  Mutex<CommandInterface> tilt_server;          // service "tilt"
  Mutex<CommandInterface> power_server;         // service "pwr"
  Mutex<CommandInterface> drtu_server;          // service "drtu"
  Mutex<CommandInterface> logger_server;        // service "logger", all but the queries
  Mutex<CommandInterface> logger_query_server;  // service "logger", database queries of "db_poll"
  Mutex<CommandInterface> calib_server;         // service "calib"
  Mutex<CommandInterface> fixrelay;             // service "gps"
  Mutex<IncrementalPoller> incremental_poller;
  channels::StateChangedReceiver state_changed_rx;
  channels::StateChangedSender state_changed_tx;
  CommandSender command_sender;
  channels::WakeSender param_wake_sender;
  Mutex<LiveData> live_data;
  Mutex<lock_p::NoValue> project_switch;  // held while the open project changes
  Mutex<std::map<std::string, std::uint64_t>> state_subscribers;
  Mutex<bool> loading_done;
  Mutex<StationActivity> station_activity;
  Mutex<PersistentSurveyState> persistent_survey_state;
  Mutex<ParamGroups> tilt_parameters;
  Mutex<ParamGroups> drtu_parameters;
  Mutex<ParamGroups> power_board_parameters;
  Mutex<ParamGroups> logger_parameters;
  // True while the drtu lists no chip calibration and the parameter poll builds it from the
  // tilt service's older groups; those rows cannot be written back to the drtu then.
  mutable std::atomic<bool> chip_calibration_from_tilt{false};
  kvr_interface::ParameterStore ui_parameters;  // "QA_PARAMS", "CALIB_PARAMS", "PROJ_DEFAULT_PARAMS"
  Mutex<CalibrationLog> calibration_log;
  Mutex<export_config::ExportConfigStore> export_configs;
  Mutex<NetworkConfig> network_config;
  Mutex<bool> scan_requested;
  Mutex<std::chrono::steady_clock::time_point> last_command_time;
  Mutex<std::uint32_t> cancelled_command;              // lock "cancelled command"
  Mutex<ProjectClosedCommand> project_closed_command;  // lock "project closed command"

 private:
  struct Parts;
  explicit UIState(Parts&& parts);
  std::string router_address_;
};

// The router address from SERIAL_LINK_ADDR, or "127.0.0.1:6674" when unset or not UTF-8.
std::string router_address_from_env();

}  // namespace panelhost
