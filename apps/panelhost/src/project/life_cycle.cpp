#include "panelhost/project/life_cycle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/db_polling/query.hpp"
#include "panelhost/error_log/recorders.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/platform/logger_service.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/platform/storage.hpp"
#include "panelhost/project/rename.hpp"
#include "panelhost/project/trash_moves.hpp"
#include "panelhost/services/service_commands.hpp"
#include "panelhost/trash/trash.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/durable_file.hpp"

namespace panelhost::project {

namespace fs = std::filesystem;
namespace lg = kvr_interface::log;
namespace logger = services::logger;
using namespace std::chrono_literals;
using api::hand_over;
using api::wake_param_poll;

namespace {

std::string this_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw std::runtime_error("the host name cannot be read");
  std::string host(buf);
  if (!debug_text::valid_utf8(host)) throw std::runtime_error("the host name is not UTF-8");
  return host;
}

bool no_project(const Parts& parts) {
  auto survey = parts.persistent_survey_state.lock_p();
  return survey->current_db_file.get() == kTempDb;
}

bool logger_readonly(const Parts& parts) {
  auto live = parts.live_data.lock_p();
  return live->log_status->logger_readonly;
}

// The flush before a project change: what was logged before the change is first delivered
// into the open project (up to 5 s), then a short "write_db"; the outcome does not matter.
void flush_before_change(const Parts& parts) {
  if (no_project(parts) || logger_readonly(parts)) return;
  (void)logger::store_on_card(parts.logger_server, push_delivery().made_now(), logger::write_db_before_project_change,
                              5s);
}

// A plain file (not a link, not a folder) on the card.
bool regular_file_on_card(std::string_view file_name) {
  struct stat st {};
  return ::lstat(kvr_interface::paths::resolve(project_path(file_name)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name that may be loaded: a project file name of a database that is on the card.
std::expected<void, std::string> check_loadable(std::string_view file_name) {
  if (auto ok = trash::check_project_name(file_name); !ok) return ok;
  if (!regular_file_on_card(file_name)) return std::unexpected(fmt::format("{} is not on the card", file_name));
  return {};
}

// A new project's database must be a file name the card can hold and the logger's unit can
// be named after, and must not be an existing project's.
std::expected<void, std::string> check_new_project_file(const std::string& file_name) {
  if (auto ok = trash::check_project_name(file_name); !ok) return ok;
  if (file_name.size() > static_cast<std::size_t>(NAME_MAX)) {
    return std::unexpected(fmt::format("The project name is too long: its file name would be {} bytes, at most {} fit",
                                       file_name.size(), NAME_MAX));
  }
  if (!platform::logger_unit_fits(file_name)) {
    return std::unexpected(std::string("The project name is too long for the logger's service name: shorten it"));
  }
  // A link left by a rename is no project: its name is free again (the logger's restart
  // removes the link before the new file is made).
  struct stat st {};
  if (::lstat(kvr_interface::paths::resolve(project_path(file_name)).c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return std::unexpected(fmt::format("A project is already saved as {}: load it to carry on with it", file_name));
  }
  return {};
}

// A copy of the store shares its groups and its file. A failure is a warning of the
// project change, which has happened by then.
void save_ui_parameters(const Parts& parts, ProjectChange& change) {
  kvr_interface::ParameterStore store = parts.ui_parameters;
  if (auto saved = store.save_parameters(); !saved) {
    change.warnings.push_back("The panel's parameters could not be saved on the configuration partition.");
  }
}

// The open project's state as no project's. The caller holds the open project.
void show_no_project(PersistentSurveyState& survey) {
  if (survey.current_db_file.get() != kTempDb) {
    survey.project_settings.set(ProjectSettings::no_project());
    survey.current_db_file.set(std::string(kTempDb));
  }
  survey.settings_known();
}

// The logger sent back to its temporary database (which may be refused: that is only
// printed), and the rest of a close.
void logger_back_to_temp(const Parts& parts) {
  if (auto back = platform::restart_database(kTempDb); !back) {
    debug_text::print_line(fmt::format("The logger could not be started on {}: {}", kTempDb, back.error().text));
  }
  *parts.loading_done.lock_p() = true;
  wake_param_poll(parts.param_wake_sender);
  parts.notify_state_changed();
}

// No project open any more. The caller holds the change and the open project (at start-up,
// where nothing else waits for it).
void back_to_no_project(const Parts& parts, PersistentSurveyState& survey) {
  show_no_project(survey);
  logger_back_to_temp(parts);
}

// The same during a project change, which holds the open project only to show the change:
// the logger's restart may take seconds, and every live-state update waits for that lock.
void back_to_no_project(const Parts& parts) {
  {
    auto survey = parts.persistent_survey_state.lock_p();
    show_no_project(*survey);
  }
  logger_back_to_temp(parts);
}

// Restarts the logger on `path` for a project change; the caller holds the change, not the
// open project (the service manager may take seconds). When the service manager refuses,
// what the live state shows stays true: a refused stop changed nothing, and after a refused
// start no logger records the open project any more, so none is shown open.
std::expected<void, ChangeFailure> switch_logger(const Parts& parts, const std::string& path) {
  auto restarted = platform::restart_database(path);
  if (restarted) return {};
  const std::string text = restarted.error().text;
  lg::warn("W:The project was not switched to {}: {}", {path, text});
  if (restarted.error().step == platform::RestartFailure::Step::Start) back_to_no_project(parts);
  return std::unexpected(ChangeFailure{text, true});
}

}  // namespace

LogHolds log_holds(const std::vector<std::string>& formats) {
  bool stations = false;
  for (const auto& f : formats) {
    if (f == kStoredSettings) return LogHolds::Settings;
    stations = stations || f == kStoredStationStart;
  }
  return stations ? LogHolds::Stations : LogHolds::Nothing;
}

std::optional<LogHolds> holds_on_card(std::string_view path) {
  const auto formats = platform::stored_formats(kvr_interface::paths::resolve(path));
  if (!formats) return std::nullopt;
  return log_holds(*formats);
}

std::optional<ProjectSettings> kept_settings(const std::string& path) {
  const auto ledger = push_delivery().ledger();
  if (!ledger) return std::nullopt;
  std::optional<ProjectSettings> newest;
  for (const auto& payload : ledger->kept_for(path)) {
    const auto record = nlohmann::json::parse(payload, nullptr, false);
    if (!record.is_object() || !record.contains("string") || !record["string"].is_string()) continue;
    const auto format = record["string"].get<std::string>();
    if (!format.starts_with("I:") || !format.ends_with(":Project Settings: {}")) continue;
    const auto& items = record["items"];
    if (!items.is_array() || items.empty() || !items[0].is_string()) continue;
    if (auto settings = ProjectSettings::from_json(items[0].get<std::string>())) newest = std::move(*settings);
  }
  return newest;
}

namespace {

// What a project holds with what the ledger keeps for it: its settings, when they wait there.
LogHolds with_kept(LogHolds holds, const std::optional<ProjectSettings>& kept) {
  return kept ? LogHolds::Settings : holds;
}

// What the database the logger has open holds; nothing when the logger does not answer. The
// logger lists a stream whose rows were deleted all the same: as on the card, a stream counts
// only with a row of it, so that such a settings stream never passes for the project's settings.
std::optional<LogHolds> logger_holds(const Parts& parts) {
  auto streams = logger::get_messages(parts.logger_server);
  if (!streams) return std::nullopt;
  std::vector<logger::StreamQuery> asked;
  for (const auto& s : *streams) {
    if (s.format == kStoredSettings || s.format == kStoredStationStart)
      asked.push_back({s.id, 0, db_polling::kNoUpperBound, {0}});
  }
  if (asked.empty()) return LogHolds::Nothing;
  auto reply = logger::query(parts.logger_server, asked);
  if (!reply) return std::nullopt;
  auto rows = db_polling::decode_value_reply(*reply);
  if (!rows) return std::nullopt;
  std::vector<std::string> formats;
  for (auto& s : *streams) {
    const auto found = rows->streams.find(s.id);
    if (found != rows->streams.end() && !found->second.timestamps.empty()) formats.push_back(std::move(s.format));
  }
  return log_holds(formats);
}

// Whether the card's file begins as a database file does; an empty one counts too (the
// logger makes a database of it).
bool database_file_on_card(std::string_view file_name) {
  static constexpr std::string_view kHeader{"SQLite format 3\0", 16};
  std::ifstream in(kvr_interface::paths::resolve(project_path(file_name)), std::ios::binary);
  std::string head(kHeader.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in.gcount() == 0 || head == kHeader;
}

// The open project's settings into the log.
void log_survey_state(const Parts& parts) {
  auto survey = parts.persistent_survey_state.lock_p();
  log_project_settings(survey->project_settings);
}

// The start of every project change: the running command stopped (its error `reason`), every
// other command kept out of the executor, the old project's log written out, the project
// switch held.
std::expected<ProjectChange, std::string> begin_change(const Parts& parts, std::string_view reason = {},
                                                       std::chrono::milliseconds stop_limit = kStopLimit) {
  CommandHold commands = parts.command_sender.hold();
  if (auto stopped = stop_current_command(parts, stop_limit, reason, &commands); !stopped)
    return std::unexpected(stopped.error());
  flush_before_change(parts);
  return ProjectChange{std::move(commands), parts.project_switch.lock_p(), {}};
}

std::string not_a_project_database(std::string_view file_name) {
  return fmt::format("{} is not a project database. It was not opened and stays on the card.", file_name);
}

// The note of a New on its way, beside the projects: the path of the database it creates,
// written before the logger makes the file and removed once the settings are on the card.
// A start-up that finds it removes that file when it holds no record of a project (no
// settings, no station): a shell that nothing could open or load.
constexpr std::string_view kNewProjectNote = "/mnt/sdcard/.new_project";
// The sibling it is written to first (a start-up sweeps it away when a write was cut).
constexpr std::string_view kNewProjectNoteWriting = ".new_project.writing";

std::filesystem::path new_project_note() { return kvr_interface::paths::resolve(kNewProjectNote); }

std::expected<void, std::string> write_new_project_note(const std::string& path) {
  const auto target = new_project_note();
  return durable_file::replace(target, target.parent_path() / kNewProjectNoteWriting, path);
}

void remove_new_project_note() {
  std::error_code ec;
  std::filesystem::remove(new_project_note(), ec);
  if (ec) {
    debug_text::print_line(fmt::format("Could not remove the note {}: {}", kNewProjectNote, ec.message()));
  }
}

// Why such a project is not opened, and what the operator can do.
std::string unfinished_project(std::string_view file_name) {
  if (!database_file_on_card(file_name)) return not_a_project_database(file_name);
  return fmt::format(
      "{} holds no project settings: its creation was cut short before they were stored. It was not opened and "
      "stays on the card; create the project again under another name, or move this file to the trash first.",
      file_name);
}

// What the operator is told of a project opened without its settings.
std::string settings_missing(std::string_view file_name) {
  return fmt::format(
      "{} holds no project settings: its creation was cut short before they were stored. It was opened with its "
      "stations; enter its settings in the settings form and save them.",
      file_name);
}

std::string open_db_file(const Parts& parts) {
  auto survey = parts.persistent_survey_state.lock_p();
  return survey->current_db_file.get();
}

// What the project file `file_name` holds, read from the card before anything changes, so
// that a file that cannot be opened is refused with nothing stopped; nothing when the file
// cannot tell (the logger's own listing after the switch then decides). The open project's
// own file may lag behind what its logger holds, so its logger is asked instead.
std::expected<std::optional<LogHolds>, std::string> check_project_file(const Parts& parts, std::string_view file_name) {
  if (auto ok = check_loadable(file_name); !ok) return std::unexpected(ok.error());
  const std::string path = project_path(file_name);
  if (open_db_file(parts) == path) return std::nullopt;
  const auto formats = platform::stored_formats(kvr_interface::paths::resolve(path));
  if (!formats) {
    if (formats.error().not_a_database) return std::unexpected(not_a_project_database(file_name));
    debug_text::print_line(fmt::format("{} could not be read before its load: {}", file_name, formats.error().text));
    return std::nullopt;
  }
  const LogHolds holds = with_kept(log_holds(*formats), kept_settings(path));
  if (holds == LogHolds::Nothing) return std::unexpected(unfinished_project(file_name));
  return holds;
}

}  // namespace

std::string project_path(std::string_view file_name) { return std::string(kProjectFolder) + std::string(file_name); }

std::string file_name_of(std::string_view path) { return std::filesystem::path(path).filename().native(); }

std::string new_project_file(std::string_view name, std::chrono::system_clock::time_point now, std::string_view host) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y_%m_%d", &tm);
  std::string h(host);
  for (auto& c : h) {
    if (c == '-') c = '_';
  }
  return fmt::format("{}_{}_{}.wdb", date, h, name);
}

std::string new_project_file(std::string_view name) {
  return new_project_file(name, std::chrono::system_clock::now(), this_host_name());
}

std::string renamed_project_file(std::string_view old_path, std::string_view old_name, std::string_view new_name) {
  const std::string last = debug_text::lossy_utf8(file_name_of(old_path));
  const std::string suffix = fmt::format("_{}.wdb", old_name);
  if (last.ends_with(suffix)) {
    return fmt::format("{}_{}.wdb", std::string_view(last).substr(0, last.size() - suffix.size()), new_name);
  }
  return new_project_file(new_name);
}

void log_project_settings(const ChangeTracker<ProjectSettings>& settings) {
  lg::info("I:Project Settings: {}", {settings.get().to_json()});
}

std::expected<void, logger::NotStored> write_log_to_card(const Parts& parts, const PushDelivery::Made& made) {
  return logger::store_on_card(parts.logger_server, made, logger::write_db_flush);
}

std::expected<void, logger::NotStored> write_survey_state(const Parts& parts) {
  const auto made = push_delivery().made_now();
  log_survey_state(parts);
  return write_log_to_card(parts, made);
}

void flush_log(const Parts& parts) {
  if (no_project(parts) || logger_readonly(parts)) return;
  if (auto written = write_log_to_card(parts, push_delivery().made_now()); !written) {
    lg::warn("W:The project log is not on the card: {}", {written.error().text});
  }
}

std::expected<void, std::string> stop_current_command(const Parts& parts, std::chrono::milliseconds limit,
                                                      std::string_view reason, const CommandHold* held) {
  std::optional<CommandHold> own;
  if (held == nullptr) held = &own.emplace(parts.command_sender.hold());
  const auto start = parts.clock.now();
  const ProjectClosedCommand closed_before = *parts.project_closed_command.lock_p();
  for (;;) {
    // Offered without waiting: this loop is the wait, on the parts' clock.
    if (held->try_send(cmd::Null{})) return {};
    std::uint32_t id = 0;
    {
      auto live = parts.live_data.lock_p();
      id = live->running_command;
    }
    *parts.project_closed_command.lock_p() = ProjectClosedCommand{id, std::string(reason)};
    *parts.cancelled_command.lock_p() = id;
    parts.clock.sleep(200ms);
    // Ending the process here would lose the queued log records and every request in
    // flight; the caller answers instead and the project stays open.
    if (parts.clock.now() - start > limit) {
      // The project stays open, so the command must not end saying it was closed. It stays
      // cancelled: the operator asked for it to stop.
      auto closed = parts.project_closed_command.lock_p();
      if (closed->id == id) *closed = closed_before;
      return std::unexpected(std::string(kNotStopped));
    }
  }
}

namespace {

// Names the project database that the logger's silence closed (or kept from being taken up)
// in "log_status", for the operator to load again.
void name_project_left_by_logger(const Parts& parts, const std::string& path) {
  parts.live_data.lock_p()->log_status.get_mut().timed_out_project = path;
}

std::expected<void, std::string> close_project_as(const Parts& parts, std::string_view reason, bool logger_silent) {
  // No other command reaches the executor until the logger has left the project: one started
  // meanwhile would be recorded in the temporary database.
  const auto change = begin_change(parts, reason, logger_silent ? kSilentLoggerStopLimit : kStopLimit);
  if (!change) return std::unexpected(change.error());
  std::expected<void, std::string> restarted;
  if (logger_silent) {
    // Named just before the project shows closed (the change holds the open file), so that
    // the live state never shows it closed without the reason.
    const std::string closing = parts.persistent_survey_state.lock_p()->current_db_file.get();
    if (closing != kTempDb) name_project_left_by_logger(parts, closing);
  }
  // The closed project's stations and readings go as it shows closed: the database poll's
  // own reset at the switch waits for this close when the poll is the one making it (the
  // logger's outage), behind the logger's restart.
  parts.live_data.lock_p()->reset();
  {
    auto survey = parts.persistent_survey_state.lock_p();
    survey->project_settings.set(ProjectSettings::no_project());
    survey->settings_known();
    survey->current_db_file.set(std::string(kTempDb));
  }
  // Not under the open project's lock, which every live-state update takes: when the
  // logger watchdog closes the project because the service router is away, these two wait
  // many seconds, and the live state must go on meanwhile. The change itself stays held.
  // A service manager that cannot be run (or refuses) is reported, never thrown: the
  // database watchdog calls this on its own thread, which must not end.
  if (auto r = platform::restart_database(kTempDb); !r) {
    restarted = std::unexpected(r.error().text);
  } else {
    (void)logger::get_messages_after_restart(parts.logger_server);
  }
  wake_param_poll(parts.param_wake_sender);
  *parts.loading_done.lock_p() = true;
  return restarted;
}

}  // namespace

std::expected<void, std::string> close_project(const Parts& parts, std::string_view reason) {
  return close_project_as(parts, reason, false);
}

std::string logger_stopped_answering(std::chrono::system_clock::time_point silent_since,
                                     std::chrono::system_clock::time_point closed_at) {
  return fmt::format(
      "The logger stopped answering at {}, so the project was closed at {}, and the command ended with it.",
      platform::utc_text(silent_since), platform::utc_text(closed_at));
}

bool close_project_for_silent_logger(const Parts& parts, std::chrono::system_clock::time_point silent_since,
                                     std::chrono::system_clock::time_point closed_at, std::string* restart_failure) {
  auto closed = close_project_as(parts, logger_stopped_answering(silent_since, closed_at), true);
  if (closed) return true;
  // Only a command that did not stop keeps the project open; a logger that could not be
  // restarted leaves it closed all the same.
  if (closed.error() == kNotStopped) return false;
  if (restart_failure != nullptr) *restart_failure = closed.error();
  return true;
}

namespace {

// No project is taken up, for the reason printed: the logger goes on to its temporary
// database, so that it records nothing that is not shown open.
std::nullopt_t none_taken_up(const Parts& parts, std::string_view why) {
  debug_text::print_line(why);
  auto survey = parts.persistent_survey_state.lock_p();
  back_to_no_project(parts, *survey);
  return std::nullopt;
}

// The project the logger records, taken up; `holds_nothing` gets the name of a file that is
// not taken up for holding neither settings nor stations (what becomes of it is said later:
// a New cut short may have made it).
std::optional<std::string> logged_project(const Parts& parts, std::optional<std::string>& holds_nothing) {
  auto file_name = platform::logger_database_in_service();
  // A project change ended before the logger's stop did: none is open, as the change would
  // have left it.
  if (!file_name && platform::logger_being_stopped())
    return none_taken_up(parts,
                         "The logger was being stopped by a project change that was cut short: no project is open");
  if (!file_name || *file_name == kTempDb) return std::nullopt;
  // The logger of a renamed project runs under the old name, which leads to the file.
  if (auto renamed = platform::rename_link_target(project_path(*file_name))) file_name = std::move(renamed);
  if (auto loadable = check_loadable(*file_name); !loadable)
    return none_taken_up(
        parts, fmt::format("The logger's unit leads to no project ({}): no project is open", loadable.error()));
  const std::string path = project_path(*file_name);
  // Listed is not enough: a logger that is being stopped, or hangs, records nothing, and a
  // station taken into it would be lost. One that has only just started is given the time
  // a project change gives it.
  if (auto answered = logger::get_messages_after_restart(parts.logger_server); !answered) {
    // Said as a close by the logger's outage is: the project named for the operator to load
    // again, and an entry in the error log.
    name_project_left_by_logger(parts, path);
    error_log::record_logger_silent_at_start(
        path, answered.error().kind() == kvr_interface::CommandError::Kind::CommandFailed);
    return none_taken_up(
        parts, fmt::format("The logger of {} does not answer ({}): it is not taken up as the open project", path,
                           answered.error().display()));
  }
  const auto kept = kept_settings(path);
  auto holds = logger_holds(parts);
  if (holds) holds = with_kept(*holds, kept);
  if (holds == LogHolds::Nothing) {
    holds_nothing = *file_name;
    return none_taken_up(
        parts,
        fmt::format("The logger's database {} holds neither project settings nor stations: it is not taken up", path));
  }
  {
    auto survey = parts.persistent_survey_state.lock_p();
    survey->current_db_file.set(path);
    survey->settings_pending = true;  // read back by the database poll
    // Loaded without its settings, it stays open as the load left it, for the operator.
    if (holds == LogHolds::Stations) survey->settings_missing.set(true);
    // Kept on the card until the logger takes them: they are the project's.
    if (kept) {
      survey->project_settings.set(*kept);
      survey->settings_known();
    }
  }
  debug_text::print_line(fmt::format("The logger records {}: it stays the open project", path));
  return path;
}

// A New cut short (by a crash or a power cut) before its settings reached the card leaves
// the file its logger made: when that file holds no record of a project, it goes. Called
// once the logger has left any project it is not taken up with. The name of the file removed.
std::optional<std::string> remove_cut_short_creation(const std::optional<std::string>& taken) {
  const auto noted = kvr_interface::read_file(new_project_note());
  if (!noted) return std::nullopt;
  const std::string path = *noted;
  const std::string file_name = file_name_of(path);
  if (path != project_path(file_name) || !trash::check_project_name(file_name) || taken == path ||
      !regular_file_on_card(file_name)) {
    remove_new_project_note();
    return std::nullopt;
  }
  const auto holds = holds_on_card(path);
  if (!holds || *holds != LogHolds::Nothing || kept_settings(path)) {
    if (!holds) debug_text::print_line(fmt::format("{} could not be read: it stays", path));
    remove_new_project_note();
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::remove(kvr_interface::paths::resolve(path), ec);
  const std::string what =
      ec ? fmt::format(
               "{} was made by a New project that was cut short and holds neither project settings nor "
               "stations, but could not be removed: {}",
               file_name, ec.message())
         : fmt::format(
               "{} was made by a New project that was cut short and held neither project settings nor "
               "stations: it was removed from the card",
               file_name);
  debug_text::print_line(what);
  error_log::record_command_failure("New project", "new_project", error_log::project_label(path), what);
  if (ec) return std::nullopt;
  remove_new_project_note();
  return file_name;
}

}  // namespace

std::optional<std::string> take_over_logged_project(const Parts& parts) {
  mend_rename_cut_after_move();
  std::optional<std::string> holds_nothing;
  auto taken = logged_project(parts, holds_nothing);
  const auto removed = remove_cut_short_creation(taken);
  // Said once it is known whether the file stays: a shell that a New cut short made has gone.
  if (holds_nothing && removed != holds_nothing) {
    const std::string why = unfinished_project(*holds_nothing);
    debug_text::print_line(why);
    error_log::record_command_failure("New project", "new_project",
                                      error_log::project_label(project_path(*holds_nothing)), why);
  }
  if (taken) {
    auto settled = settle_move_under_way(
        *taken, [&](const std::string& to) { return logger::rename_db(*parts.logger_server.lock_p(), to); });
    if (!settled) {
      // Stopped, the logger has made the move or not: the note tells which below.
      taken = none_taken_up(parts, fmt::format("{}: it is not taken up as the open project", settled.error()));
    } else if (*settled != *taken) {
      parts.persistent_survey_state.lock_p()->current_db_file.set(*settled);
      taken = std::move(*settled);
    }
  }
  // A move into the trash or out of it, or an emptying of the trash, cut short.
  settle_trash_note(parts);
  // Cut short before the earlier process moved what it kept for the project.
  if (const auto moved = moved_rename()) {
    push_delivery().project_renamed(moved->from, moved->to);
    parts.station_activity.lock_p()->project_renamed(moved->from, moved->to, kNoOpening, kNoOpening);
  }
  if (auto owed = rename_owed_after_restart(taken))
    parts.persistent_survey_state.lock_p()->rename_owed = std::move(owed);
  // From here on the push knows which project the logger has open: what is logged goes only
  // into the project it was made for.
  const auto opening =
      push_delivery().logger_stopped(parts.persistent_survey_state.lock_p()->current_db_file.get());
  // Found running, or started on the temporary database above. When none runs (its start was
  // refused, or none was started yet), the push waits until the database poll finds one
  // answering, or a start succeeds.
  if (platform::logger_database_in_service()) push_delivery().logger_started(opening);
  return taken;
}

std::expected<ProjectChange, ChangeFailure> create_project(const Parts& parts, ProjectSettings settings,
                                                           const std::string& file_name) {
  if (auto ok = check_new_project_file(file_name); !ok) return std::unexpected(ChangeFailure{ok.error()});
  const std::string path = project_path(file_name);
  // Noted before the logger makes the file, so that a start-up after a cut can remove a file
  // that never got the project's settings; first before anything stops, so that a card that
  // cannot take the note refuses the New with the running command and the open project as
  // they were, and again with the change held, since another New may have noted its own
  // meanwhile.
  const auto note = [&]() -> std::expected<void, ChangeFailure> {
    if (auto noted = write_new_project_note(path); !noted) {
      return std::unexpected(
          ChangeFailure{fmt::format("Could not note the new project on the card: {}", noted.error())});
    }
    return {};
  };
  if (auto noted = note(); !noted) return std::unexpected(noted.error());

  auto change = begin_change(parts);
  if (!change) return std::unexpected(ChangeFailure{change.error()});
  // Again with the change held: another creation of the same name may have come first.
  if (auto ok = check_new_project_file(file_name); !ok) {
    remove_new_project_note();
    return std::unexpected(ChangeFailure{ok.error()});
  }
  forget_rename_from(path);
  debug_text::print_line(fmt::format("database to load: {}", path));
  if (auto noted = note(); !noted) return std::unexpected(noted.error());
  // The open project is shown as this one only once its logger runs.
  if (auto switched = switch_logger(parts, path); !switched) {
    remove_new_project_note();
    return std::unexpected(switched.error());
  }
  {
    auto survey = parts.persistent_survey_state.lock_p();
    survey->project_settings.set(std::move(settings));
    survey->settings_known();
    survey->current_db_file.set(path);
  }
  // Only a wait for the new logger to answer: the settings go into its log whatever it said,
  // since the project cannot be taken up or loaded without them.
  if (auto ready = logger::get_messages_after_restart(parts.logger_server); !ready) {
    debug_text::print_line(fmt::format("The new project's logger did not answer: {}", ready.error().debug_string()));
  }
  // The project is open from here on: settings not yet on the card are told with the answer
  // (the push keeps them), so that the load is still handed over; once they are on the card,
  // the file is no longer a New cut short.
  if (auto written = write_survey_state(parts); !written) {
    change->warnings.push_back(fmt::format("The project's settings: {}", written.error().text));
  } else {
    remove_new_project_note();
  }
  parts.notify_state_changed();
  save_ui_parameters(parts, *change);
  debug_text::print_line("Project created!");
  *parts.loading_done.lock_p() = false;
  return std::move(*change);
}

std::expected<ProjectChange, ChangeFailure> load_project(const Parts& parts, const std::string& file_name) {
  // A file that cannot be opened is refused before the running command stops.
  auto on_card = check_project_file(parts, file_name);
  if (!on_card) return std::unexpected(ChangeFailure{on_card.error()});

  auto change = begin_change(parts);
  if (!change) return std::unexpected(ChangeFailure{change.error()});
  // Checked again with the change held, which a move into the trash holds too: the file
  // may have gone meanwhile.
  if (auto ok = check_loadable(file_name); !ok) return std::unexpected(ChangeFailure{ok.error()});
  const std::string path = project_path(file_name);
  debug_text::print_line(fmt::format("database to load: {}", path));
  // Neither the restart nor the logger's first answers under the open project's lock, as
  // in a close: they may take many seconds. The change stays held.
  if (auto switched = switch_logger(parts, path); !switched) return std::unexpected(switched.error());
  // The project is loaded from here on: a logger that does not answer yet (an outage) is
  // told to the operator, and the file's own records stand in for its listing.
  std::optional<LogHolds> holds = *on_card;
  if (auto ready = logger::get_messages_after_restart(parts.logger_server); !ready) {
    change->warnings.push_back(
        fmt::format("{} was opened, but its logger did not answer: {}. Its stations show once the logger answers.",
                    file_name, ready.error().display()));
  } else if (auto listed = logger_holds(parts)) {
    holds = listed;
  }
  // Settings the ledger keeps for it reach its database once the logger takes records.
  const auto kept = kept_settings(path);
  if (holds) holds = with_kept(*holds, kept);
  if (holds == LogHolds::Nothing) {
    back_to_no_project(parts);
    return std::unexpected(ChangeFailure{unfinished_project(file_name)});
  }
  const bool missing = holds == LogHolds::Stations;
  {
    auto survey = parts.persistent_survey_state.lock_p();
    survey->current_db_file.set(path);
    if (missing) {
      // Until the operator gives them, nothing may take another project's settings for its own.
      survey->project_settings.set(ProjectSettings::no_project());
      survey->settings_pending = true;
      survey->settings_missing.set(true);
    } else {
      // The load waits until the project is read, its settings with it: its log holds a
      // settings row, which the database poll reads before it counts the project as read.
      if (kept) survey->project_settings.set(*kept);
      survey->settings_known();
    }
  }
  if (missing) change->warnings.push_back(settings_missing(file_name));
  save_ui_parameters(parts, *change);
  parts.notify_state_changed();
  wake_param_poll(parts.param_wake_sender);
  *parts.loading_done.lock_p() = false;
  return std::move(*change);
}

std::optional<std::vector<std::pair<std::string, std::uint64_t>>> scan_projects() {
  std::error_code ec;
  fs::directory_iterator it(kvr_interface::paths::resolve(kProjectFolder), ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!debug_text::valid_utf8(name) || !name.ends_with(".wdb")) continue;
    struct stat st {};
    // Only a plain file can be a project: a link or a folder of such a name is none.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace_back(name, static_cast<std::uint64_t>(st.st_size));
  }
  std::sort(out.begin(), out.end());
  std::reverse(out.begin(), out.end());
  return out;
}

void refresh_project_list(LiveData& live) {
  ProjectList fresh;
  if (auto projects = scan_projects()) {
    fresh.projects = std::move(*projects);
  } else {
    fresh.projects = live.project_list->projects;
  }
  fresh.trash = trash::list(kvr_interface::paths::resolve(kProjectFolder));
  if (live.project_list.get() != fresh) live.project_list.set(std::move(fresh));
}

}  // namespace panelhost::project
