/*
 * Creates the shared UIState and answers how many subscribers a state key has. make gathers
 * everything that must exist beforehand into Parts, and the constructor moves it into the members
 * while loading the stored logs and configurations. The seven service clients get the same router
 * address, and most members carry a name along with their value.
 */
#include "panelhost/live_state/project_state.hpp"

#include <cstdlib>

#include "panelhost/live_state/ui_parameters.hpp"
#include "panelhost/network/config.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost {
std::string router_address_from_env() {
  const char* v = std::getenv("SERIAL_LINK_ADDR");
  // An unset variable and one that is not valid UTF-8 are treated alike: both give the default.
  if (v == nullptr || !debug_text::valid_utf8(v)) return "127.0.0.1:6674";
  return v;
}

// Carries values that several members need or that are produced together, such as the two ends of
// the state-changed channel, which a single member initialiser could not split.
struct UIState::Parts {
  std::shared_ptr<kvr_interface::Clock> clock;
  std::string router;
  CommandSender command_sender;
  channels::WakeSender param_wake_sender;
  channels::StateChangedSender changed_tx;
  channels::StateChangedReceiver changed_rx;
  LiveData live;
  kvr_interface::ParameterStore ui_parameters;
};

// p.clock is empty once moved from, so later initialisers read the time through the clock member,
// which therefore has to be initialised before them. In the same way, p.router may be moved only
// after the clients have used it. Members are initialised in the order the class declares them,
// not in the order written here.
UIState::UIState(Parts&& p)
    : clock(std::move(p.clock)),
      tilt_server("tilt_server", std::in_place, p.router, "tilt"),
      power_server("power_server", std::in_place, p.router, "pwr"),
      drtu_server("drtu_server", std::in_place, p.router, "drtu"),
      logger_server("logger_server", std::in_place, p.router, "logger"),
      logger_query_server("logger_query_server", std::in_place, p.router, "logger"),
      calib_server("calib_server", std::in_place, p.router, "calib"),
      fixrelay("fixrelay", std::in_place, p.router, "gps"),
      incremental_poller("incremental_poller"),
      state_changed_rx(std::move(p.changed_rx)),
      state_changed_tx(std::move(p.changed_tx)),
      command_sender(std::move(p.command_sender)),
      param_wake_sender(std::move(p.param_wake_sender)),
      live_data("live_data", std::move(p.live)),
      project_switch("project_switch"),
      state_subscribers("state_subscribers"),
      loading_done("loading_done", false),
      station_activity("station_activity", StationActivity{clock->now(), {}, {}, {}, {}}),
      persistent_survey_state("persistent_survey_state", PersistentSurveyState::make()),
      tilt_parameters("tilt_parameters"),
      drtu_parameters("drtu_parameters"),
      power_board_parameters("power_board_parameters"),
      logger_parameters("logger_parameters"),
      ui_parameters(std::move(p.ui_parameters)),
      calibration_log("calibration_log", CalibrationLog::load()),
      export_configs("export_configs", export_config::ExportConfigStore::load()),
      network_config("network_config", network::load_config()),
      scan_requested("scan_requested", false),
      last_command_time("last_command_time", clock->now()),
      cancelled_command("cancelled command", 0u),
      project_closed_command("project closed command", ProjectClosedCommand{}),
      router_address_(std::move(p.router)) {}

std::shared_ptr<UIState> UIState::make(CommandSender command_sender, channels::WakeSender param_wake_sender,
                                       std::shared_ptr<kvr_interface::Clock> clock) {
  // Both ends must come from this one call, or the receiver kept in the state would not hear its
  // own sender.
  auto [tx, rx] = channels::state_changed_channel();
  Parts parts{
      .clock = std::move(clock),
      .router = router_address_from_env(),
      .command_sender = std::move(command_sender),
      .param_wake_sender = std::move(param_wake_sender),
      .changed_tx = std::move(tx),
      .changed_rx = std::move(rx),
      .live = LiveData::make(),
      .ui_parameters = load_ui_parameters(),
  };
  return std::shared_ptr<UIState>(new UIState(std::move(parts)));
}

// Uses find and not operator[], so asking about a key without subscribers gives 0 and adds no
// entry to the map.
std::uint64_t UIState::subscriber_count(std::string_view key) const {
  auto subs = state_subscribers.lock_p();
  auto it = subs->find(std::string(key));
  return it == subs->end() ? 0 : it->second;
}

}  // namespace panelhost
