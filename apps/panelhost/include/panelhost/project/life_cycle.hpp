// The project life cycle that the routes, the procedures and the database poll share: the
// database file names, creating, loading and closing a project, writing its settings into
// the project log and the log out to the card, and bringing the executor to rest before the
// open project changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvr_interface/clock.hpp"
#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/params.hpp"
#include "panelhost/core/changetracker.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/command.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/core/records.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost {
class UIState;
struct LiveData;
struct PersistentSurveyState;
struct ProjectClosedCommand;
struct StationActivity;
}  // namespace panelhost

namespace panelhost::project {

// The parts of the shared state that the life cycle and the project routes read and write,
// each behind its own named lock as UIState holds it.
struct Parts {
  kvr_interface::Clock& clock;  // the waits before a flush and while a command stops
  const Mutex<kvr_interface::CommandInterface>& logger_server;
  const channels::Sender<Command>& command_sender;
  const channels::WakeSender& param_wake_sender;
  const Mutex<LiveData>& live_data;
  const Mutex<lock_p::NoValue>& project_switch;
  const Mutex<bool>& loading_done;
  const Mutex<PersistentSurveyState>& persistent_survey_state;
  const kvr_interface::ParameterStore& ui_parameters;  // saved with each project change
  const Mutex<std::uint32_t>& cancelled_command;
  const Mutex<ProjectClosedCommand>& project_closed_command;
  // What is kept on the card for projects: follows a rename, goes with a delete.
  const Mutex<StationActivity>& station_activity;
  const channels::StateChangedSender& state_changed;

  // The parts of this state; it must outlive them.
  static Parts of(const UIState& state);

  void notify_state_changed() const { state_changed.send(); }
};

// The folder of the project databases.
inline constexpr std::string_view kProjectFolder = "/mnt/sdcard/";
// The database the logger writes while no project is open.
inline constexpr std::string_view kTempDb = "<temp>";
// The stored format text of the project settings record, which every project's database
// gets when the project is created (log_project_settings).
inline constexpr std::string_view kStoredSettings = "I:ui:Project Settings: {}";
// The stored format text of a station's start: a project whose log holds it has recorded
// stations.
inline constexpr std::string_view kStoredStationStart = "I:ui:Start station uuid: {}, name: {}, calibration: {}";
// Why a project change did not happen: the running command went on.
inline constexpr std::string_view kNotStopped = "the running command did not stop";

// "{date}_{host}_{name}.wdb": the UTC date as "%Y_%m_%d", the host name with every '-' as
// '_', the name as given.
std::string new_project_file(std::string_view name, std::chrono::system_clock::time_point now, std::string_view host);
// The same with today's date and this board's host name (which must be readable UTF-8).
std::string new_project_file(std::string_view name);

// The file name after renaming the project `old_name` (database at `old_path`) to
// `new_name`: date and host of the old file name are kept when it ends in
// "_{old_name}.wdb"; otherwise a new file name.
std::string renamed_project_file(std::string_view old_path, std::string_view old_name, std::string_view new_name);

// "/mnt/sdcard/" + file name.
std::string project_path(std::string_view file_name);
// The file name at the end of the board path `path`.
std::string file_name_of(std::string_view path);

// What a project's log holds of what opening it needs: its settings record, or at least
// recorded stations (its creation was cut short before the settings were stored, and the
// operator gives them again), or neither (nothing to open).
enum class LogHolds { Nothing, Stations, Settings };
// The same of a log whose streams with records have the stored format texts `formats`.
LogHolds log_holds(const std::vector<std::string>& formats);
// What the project database at the board path `path` holds; nothing when it cannot be read.
std::optional<LogHolds> holds_on_card(std::string_view path);

// "I:Project Settings: {}" with the settings' JSON text. The caller holds
// "persistent_survey_state".
void log_project_settings(const ChangeTracker<ProjectSettings>& settings);

// Once the log push has delivered what was logged before (up to 15 s), "write_db" (15 s): the
// sentence says how far the log got when it is not on the card. `made`: PushDelivery::made_now()
// taken before those records were logged.
std::expected<void, services::logger::NotStored> write_log_to_card(const Parts& parts, const PushDelivery::Made& made);
// The open project's settings into the log, then write_log_to_card.
std::expected<void, services::logger::NotStored> write_survey_state(const Parts& parts);
// write_log_to_card for an open, writable project; a failure is only logged. Never fails.
void flush_log(const Parts& parts);

// Returns once the executor waits for a command, cancelling the running one (again every
// 200 ms) meanwhile. A command that has not stopped within `limit` is left running and
// kNotStopped returned: the open project must then stay as it is.
// The stopped command ends with `reason` as its error; empty gives the executor's sentence
// for a close.
// Meanwhile no other command can reach the executor (a hold on the command channel: a
// request that hands one over is refused as if a command ran), so that a client that keeps
// starting commands cannot take the executor back between two tries; `held` is the caller's
// hold when it must last beyond the stop, else the stop takes its own.
using CommandHold = channels::Sender<Command>::Hold;
inline constexpr auto kStopLimit = std::chrono::seconds(10);
std::expected<void, std::string> stop_current_command(const Parts& parts, std::chrono::milliseconds limit = kStopLimit,
                                                      std::string_view reason = {}, const CommandHold* held = nullptr);

// The project change, held from the stop of the running command until the caller has handed
// the load of the new project to the executor: no other command reaches the executor, and
// the project switch is held from the switch on.
struct ProjectChange {
  CommandHold commands;
  MutexGuard<lock_p::NoValue> switching;
  // What the operator is told of a change that happened: a step that failed after the
  // switch, or settings that the project lacks.
  std::vector<std::string> warnings;
};

// Why a project change did not happen, in a sentence for the operator. `logger` is set when
// the service manager refused to switch the logger (a fault of the board, not of the
// request): a refused stop leaves the open project as it was; a refused start leaves no
// project open, the logger sent back to its temporary database as far as it can be.
struct ChangeFailure {
  std::string text;
  bool logger = false;
};

// Creates the project `file_name` (a file name that new_project_file made) with `settings`
// and makes it the open one: the running command stops, the logger restarts on the new
// database and the settings go into its log. Refused with a sentence for the operator when
// the file name cannot be used, the running command does not stop or the logger does not
// restart.
std::expected<ProjectChange, ChangeFailure> create_project(const Parts& parts, ProjectSettings settings,
                                                           const std::string& file_name);

// Makes the project database `file_name` on the card the open one (as create_project,
// without new settings). Refused with a sentence, before anything stops, when it is not a
// loadable project file or holds neither project settings nor stations; when the running
// command does not stop or the logger does not restart; and, leaving no project open, when
// the logger lists the database with neither. A database with stations but no settings
// record is opened with its settings missing, for the operator to give.
std::expected<ProjectChange, ChangeFailure> load_project(const Parts& parts, const std::string& file_name);

// Closes the open project: the logger goes back to its temporary database and the
// settings to those of no project. Fails when the running command does not stop (nothing
// changes), or when the logger cannot be restarted (the project is closed all the same). A
// running command ends with `reason` (as above).
std::expected<void, std::string> close_project(const Parts& parts, std::string_view reason = {});

// Why the database poll closes the project, as the command it stops reports it: when the
// logger last answered and when the project was closed.
std::string logger_stopped_answering(std::chrono::system_clock::time_point silent_since,
                                     std::chrono::system_clock::time_point closed_at);

// How long the database poll's close waits for the running command to stop. A command ending
// while the logger is away waits out its own logger commands first (a station writes its log
// out to the card for up to 10 s), which the close of an operator's change does not wait for.
inline constexpr auto kSilentLoggerStopLimit = std::chrono::seconds(30);

// The database poll's close when the logger stopped answering (its last answer at
// `silent_since`, the close decided at `closed_at`): as close_project, with the running
// command ending with
// logger_stopped_answering, and the closed project's database named in
// "log_status"."timed_out_project" from the moment the project shows closed. True when the
// project is closed (also when the logger could not be restarted, which `restart_failure`
// then holds); false when the running command did not stop, and nothing changed.
bool close_project_for_silent_logger(const Parts& parts, std::chrono::system_clock::time_point silent_since,
                                     std::chrono::system_clock::time_point closed_at,
                                     std::string* restart_failure = nullptr);

// At start-up, before the threads start: when the logger's unit in service records a
// project database on the card (panelhost ended while that project was open, and the
// logger went on), that project is the open one again, without a restart of the logger;
// its settings and stations come from its log as after a load. Returns the database path
// taken, if any; otherwise nothing changes. A database that the logger lists without the
// project settings record (panelhost ended while it created that project, before the
// record was stored) is not taken up: the logger goes back to its temporary database, the
// file stays on the card and the error log says why. A file that a New cut short made and
// that holds neither settings nor stations is removed, and the error log says so.
std::optional<std::string> take_over_logged_project(const Parts& parts);

// The newest settings record the ledger keeps on the card for the project `path`, not yet in
// its database: a save or a New in an outage logged it, and the logger has not taken it yet.
// Records are kept until the logger has written them out, in the order they were logged, so it
// is newer than any the database holds.
std::optional<ProjectSettings> kept_settings(const std::string& path);

// The project databases of "/mnt/sdcard/" (".wdb", not links) as (name, size), names in
// descending byte order; nothing when the folder cannot be read.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> scan_projects();

// Rebuilds "project_list" and replaces it only when it differs. The caller holds
// "live_data". An unreadable card keeps the previous projects.
void refresh_project_list(LiveData& live);

}  // namespace panelhost::project
