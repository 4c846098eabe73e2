// panelhost: the operator web server of the gravimeter.
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/api/calibration.hpp"
#include "panelhost/api/gimbal.hpp"
#include "panelhost/api/gzipped_static_fileserver.hpp"
#include "panelhost/api/parts.hpp"
#include "panelhost/api/station.hpp"
#include "panelhost/api/storage.hpp"
#include "panelhost/api/system.hpp"
#include "panelhost/api/v1.hpp"
#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/calibration_log/routes.hpp"
#include "panelhost/commands/executor.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/core/record_ledger.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/db_polling/poller.hpp"
#include "panelhost/error_log/recorders.hpp"
#include "panelhost/error_log/routes.hpp"
#include "panelhost/error_log/store.hpp"
#include "panelhost/export_config/parts.hpp"
#include "panelhost/export_config/routes.hpp"
#include "panelhost/gps/gps.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/live_state/state_ws.hpp"
#include "panelhost/network/routes.hpp"
#include "panelhost/network/state.hpp"
#include "panelhost/platform/storage.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/project/routes.hpp"
#include "panelhost/project_defaults/project_defaults.hpp"
#include "panelhost/remote_debug/remote_debug.hpp"
#include "panelhost/software_update/parts.hpp"
#include "panelhost/software_update/routes.hpp"
#include "panelhost/software_update/status.hpp"
#include "panelhost/startup/card_lock.hpp"
#include "panelhost/startup/log_forward.hpp"
#include "panelhost/startup/startup.hpp"
#include "panelhost/startup/startup_leftovers.hpp"
#include "panelhost/user_params/apply.hpp"
#include "panelhost/user_params/param_poll.hpp"
#include "panelhost/user_params/parts.hpp"
#include "panelhost/util/basicauth.hpp"
#include "webserver/webserver.hpp"

namespace {

namespace lg = kvr_interface::log;
namespace paths = kvr_interface::paths;
using namespace panelhost;
using startup::fail_startup;

// Every route under "/api/". Route modules join this list as they are built; each module
// gets its parts of the state.
std::vector<webserver::Route> api_routes(UIState& state) {
  std::vector<webserver::Route> routes;
  routes.push_back(std::move(state_ws().guard(api::same_origin_guard())));
  routes.push_back(export_config::set_export_configs(export_config_parts(state)));
  for (auto& r : error_log::routes(state.live_data)) routes.push_back(std::move(r));
  const auto project_parts = project::Parts::of(state);
  const auto operator_parts = api::Parts::of(state);
  for (auto& r : project::routes(project_parts)) routes.push_back(std::move(r));
  for (auto& r : api::station::routes(operator_parts)) routes.push_back(std::move(r));
  for (auto& r : api::storage::routes(project_parts)) routes.push_back(std::move(r));
  for (auto& r : api::system::routes(operator_parts)) routes.push_back(std::move(r));
  for (auto& r : api::calibration::routes(operator_parts)) routes.push_back(std::move(r));
  for (auto& r : api::gimbal::routes(operator_parts)) routes.push_back(std::move(r));
  for (auto& r : software_update::routes(software_update::Parts::of(state))) routes.push_back(std::move(r));
  for (auto& r : api::v1::routes(operator_parts, BasicAuthAccount::load())) routes.push_back(std::move(r));
  for (auto& r : remote_debug::routes(remote_debug_parts(state))) routes.push_back(std::move(r));
  for (auto& r : network::routes(network_parts(state))) routes.push_back(std::move(r));
  for (auto& r : gps::routes(gps_parts(state))) routes.push_back(std::move(r));
  routes.push_back(project_defaults::set_project_defaults(project_defaults_parts(state)));
  routes.push_back(user_params::set_parameters(
      user_params::Parts::of(state),
      [parts = user_params::calibration_log_parts(state)](const auto& changes, const auto& record) {
        calibration_log::record_manual_change(parts, changes, record);
      }));
  for (auto& r : calibration_log::routes(user_params::calibration_log_parts(state))) routes.push_back(std::move(r));
  return routes;
}

// What reading the ledger back found that it could not take up: on the console and in the
// error log, so that a damaged or unreadable ledger is known.
void tell_what_the_ledger_held(const LedgerLoad& loaded) {
  std::vector<std::string> found;
  if (!loaded.not_readable.empty()) {
    found.push_back(loaded.set_aside.empty()
                        ? fmt::format("The log records kept on the card could not be read ({}), nor moved aside: "
                                      "panelhost keeps new records in memory only and leaves the file as it is",
                                      loaded.not_readable)
                        : fmt::format("The log records kept on the card could not be read ({}): the file is kept as "
                                      "{}, and recording goes on with a new one",
                                      loaded.not_readable, loaded.set_aside));
  }
  if (loaded.skipped > 0) {
    found.push_back(fmt::format("{} lines of the log records kept on the card were damaged and are left out: the "
                                "records in them are lost",
                                loaded.skipped));
  }
  if (loaded.torn_end) {
    found.push_back("The last line of the log records kept on the card was cut short (a power cut while it was "
                    "written) and is left out");
  }
  if (!loaded.not_rewritten.empty()) {
    found.push_back(fmt::format("The log records kept on the card could not be written anew without the damaged "
                                "lines ({}): they are tried again with the next record",
                                loaded.not_rewritten));
  }
  for (const auto& what : found) {
    lg::warn("W:{}", {what});
    error_log::record_command_failure("Log push", "log", "", what);
  }
}

// The log records an earlier version kept in the file of the station stops (`old`) go into the
// ledger, and the file is written again without them.
void take_up_old_kept_records(UIState& state, RecordLedger& ledger, std::vector<std::pair<std::string, std::string>> old) {
  if (old.empty()) return;
  std::vector<NewRecord> records;
  // Sent before, maybe: each goes marked as a resend.
  for (auto& [db_file, payload] : old)
    records.push_back(NewRecord{0, std::move(db_file), std::move(payload), true, true});
  const auto kept = ledger.append(records, {});
  if (kept.on_card && kept.turned_away == 0) state.station_activity.lock_p()->keep_stops();
}

// What each pass of "param_poll" refreshes in the other modules after reading the
// parameters; the update status comes last, and its state-changed signal carries the
// pass's live changes to the browsers.
user_params::ParamPollEnvironment param_poll_environment(UIState& state) {
  return user_params::ParamPollEnvironment{
      .refresh_gnss_settings = [parts = gps_parts(state)] { (void)gps::refresh_settings_if_idle(parts); },
      .publish_project_defaults = [parts = project_defaults_parts(state)] { project_defaults::publish(parts); },
      .publish_calibration_log = [parts =
                                      user_params::calibration_log_parts(state)] { calibration_log::publish(parts); },
      .publish_export_configs = [parts = export_config_parts(state)] { export_config::publish(parts); },
      .check_update_status = [&state] { software_update::check_update_status(software_update::Parts::of(state)); },
      .clock = state.clock,
  };
}

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);

  // 1. Record mode: only the error log's recorder runs.
  if (auto unit = startup::record_error_argument(args)) return error_log::record_service_exit(*unit);
  // One panelhost per card: nothing on it is read or written before its ledger is taken.
  startup::take_card_or_end();

  // 2.-5. Logger, then the two forwarding threads, subscribed before anything else logs.
  lg::AsyncLogger first_logger;
  lg::set_logger(std::make_unique<lg::AsyncLogger>(first_logger));
  if (!startup::spawn_named(
          "console",
          [rx = std::make_shared<lg::LogReceiver>(first_logger.listener())] {
            log_forward::term_debug_loop(std::move(*rx));
          },
          false))
    fail_startup("Cannot start the thread \"console\"");
  // The card's ledger of the records not yet written out, read back before anything logs
  // into it: records an earlier process kept go into their projects when those are open.
  auto ledger = std::make_shared<RecordLedger>(paths::resolve(kRecordLedgerFile));
  auto log_rx = std::make_shared<lg::LogReceiver>(first_logger.listener());
  tell_what_the_ledger_held(ledger->load());
  push_delivery().set_ledger(ledger);
  if (!startup::spawn_named(
          "log",
          [rx = std::move(log_rx), ledger] {
            log_forward::PushOptions options{.url = log_forward::push_url_from_env(), .ledger = ledger};
            options.tell_full = [] {
              error_log::record_command_failure(
                  "Log push", "log", "",
                  fmt::format("The card holds {} log records that the logger has not written out, as many as "
                              "panelhost keeps: new records are turned away, neither stored nor kept, until the "
                              "logger takes records again and writes them out.",
                              kLedgerBound));
            };
            options.tell_lost = [](std::uint64_t lost) {
              error_log::record_command_failure(
                  "Log push", "log", "",
                  fmt::format("{} records that panelhost logged may be missing from their projects: the card keeps "
                              "at most {} records the logger has not written out, and more came (or the log queue "
                              "of {} records was full). The oldest stored ones were let go first, then new ones "
                              "turned away.",
                              lost, kLedgerBound, kvr_interface::bus::kQueueCapacity));
            };
            log_forward::remote_log_loop(std::move(*rx), std::move(options));
          },
          false))
    fail_startup("Cannot start the thread \"log\"");

  // Before anything reads its files: what writes killed half-way left behind.
  startup::remove_write_leftovers();
  platform::clear_interrupted_copy();

  // 6.-7. Channels and the shared state.
  auto [command_tx, command_rx] = channels::bounded<Command>(0);
  auto [wake_tx, wake_rx] = channels::bounded<channels::Wake>(1);
  auto state = UIState::make(std::move(command_tx), std::move(wake_tx));
  std::vector<std::pair<std::string, std::string>> old_records;
  {
    // Stops on their way to their projects when the last process ended are logged again
    // once those projects are read.
    auto activity = state->station_activity.lock_p();
    activity->stops_file = kvr_interface::paths::resolve(kKeptStopsFile);
    old_records = activity->take_up_kept_stops();
  }
  // Log records an earlier version kept beside the stops move into the ledger, once.
  take_up_old_kept_records(*state, *ledger, std::move(old_records));
  // A restart after a crash goes on with the project that the logger still records.
  (void)project::take_over_logged_project(project::Parts::of(*state));

  // 8. The worker threads "param_poll", "db_poll", "cmd_loop", "network_poll" and
  // "remote_debug_poll" start here with startup::spawn_named(name, body, true), each
  // with its reference to the state; "param_poll" takes wake_rx, "cmd_loop" command_rx.
  // Until then the receivers stay here, so that the channels stay open.
  if (!startup::spawn_named(
          "param_poll",
          [state, rx = std::make_shared<channels::WakeReceiver>(std::move(wake_rx))] {
            user_params::param_poll_loop(user_params::Parts::of(*state), std::move(*rx),
                                         param_poll_environment(*state));
          },
          true))
    fail_startup("Cannot start the thread \"param_poll\"");
  if (!startup::spawn_named(
          "db_poll", [state] { db_polling::database_poll_loop(state); }, true))
    fail_startup("Cannot start the thread \"db_poll\"");
  if (!startup::spawn_named(
          "cmd_loop",
          [state, rx = std::make_shared<CommandReceiver>(std::move(command_rx))] {
            commands::user_command_loop(std::move(*rx), state);
          },
          true))
    fail_startup("Cannot start the thread \"cmd_loop\"");
  if (!startup::spawn_named(
          "network_poll", [state] { network::network_poll_loop(network_parts(*state)); }, true))
    fail_startup("Cannot start the thread \"network_poll\"");
  if (!startup::spawn_named(
          "remote_debug_poll", [state] { remote_debug::remote_debug_poll_loop(remote_debug_parts(*state)); }, true))
    fail_startup("Cannot start the thread \"remote_debug_poll\"");

  // 9. The upload directory, also the server's temporary directory.
  auto uploads = paths::resolve("/mnt/sdcard/uploads");
  std::error_code ec;
  std::filesystem::create_directories(uploads, ec);
  if (ec || !std::filesystem::is_directory(uploads))
    fail_startup("Cannot create the upload directory " + uploads.string() + ": " + ec.message());
  error_log::trim();

  // 11.-12. The server: the standard configuration with our temporary directory and limits.
  auto config = startup::server_config(uploads);
  if (!config) fail_startup("Invalid server configuration: " + config.error());
  webserver::Server server(*config);
  server.manage(state);

  // 13. Mounts.
  server.mount("/", {serve_home_page(), serve_index()});
  auto sdcard = paths::resolve("/mnt/sdcard/");
  if (!std::filesystem::is_directory(sdcard, ec)) fail_startup("Not a directory: " + sdcard.string());
  server.mount("/sdcard", {api::storage::project_download(sdcard), webserver::file_server(sdcard)});
  server.mount("/assets", {GzippedFileServer{"static/assets"}.route()});
  server.mount("/api/", api_routes(*state));
  // A page of a foreign name that resolves to the board (DNS rebinding) would pass the
  // cross-site guard as the board's own: only the board's own names reach the routes, and the
  // card's files (the survey data).
  server.guard_mount("/api/", webserver::own_host_guard(platform::is_board_name));
  server.guard_mount("/sdcard", webserver::own_host_guard(platform::is_board_name));

  // 14. The challenge on every 401, whichever mount answered.
  server.attach(www_authenticate_hook());

  // 15. Serve until SIGTERM or SIGINT (left ignored when it started so: a script's Ctrl-C).
  if (auto launched = server.launch(); !launched) fail_startup("Launch failed: " + launched.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { startup::exit_now(run(argc, argv)); }
