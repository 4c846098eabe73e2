#include "panelhost/api/project.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/api/context.hpp"
#include "panelhost/api/storage.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/platform/logger_service.hpp"
#include "panelhost/core/project_state.hpp"
#include "panelhost/services/service_commands.hpp"
#include "panelhost/trash/trash.hpp"
#include "panelhost/util/unicode_text.hpp"

namespace panelhost::api::project {

namespace lg = kvr_interface::log;
namespace logger = services::logger;
using namespace std::chrono_literals;
using webserver::Outcome;
using webserver::Request;

namespace {

constexpr std::string_view kNotStopped = "the running command did not stop";

std::string this_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw std::runtime_error("the host name cannot be read");
  std::string host(buf);
  if (!debug_text::valid_utf8(host)) throw std::runtime_error("the host name is not UTF-8");
  return host;
}

bool no_project(const UIState& state) {
  auto survey = state.persistent_survey_state.lock_p();
  return survey->current_db_file.get() == kTempDb;
}

bool logger_readonly(const UIState& state) {
  auto live = state.live_data.lock_p();
  return live->log_status->logger_readonly;
}

// The flush before a project change: a short "write_db" whose outcome does not matter.
void flush_before_change(const UIState& state) {
  if (no_project(state) || logger_readonly(state)) return;
  (void)logger::write_db_before_project_change(state);
}

// "/mnt/sdcard/" + file name.
std::string project_path(std::string_view file_name) { return std::string(kProjectFolder) + std::string(file_name); }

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

void unchecked(const std::expected<void, std::string>& r) {
  if (!r) throw std::runtime_error(r.error());
}

void unchecked(const services::Done& r, std::string_view what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().debug_string()));
}

ProjectSettings settings_form(const Request& req) {
  const auto& f = req.form();
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  std::vector<webserver::FieldError> errors;
  // Every field is read, so that the answer names each one that is wrong.
  auto take = [&]<class T>(webserver::FieldResult<T> r, T fallback = T{}) {
    if (r) return std::move(*r);
    errors.push_back(std::move(r.error()));
    return fallback;
  };
  // Fields that may be left out read as a new project's form would have them.
  auto optional_text = [&](std::string_view name) { return f.field(name) ? take(f.read_text(name)) : std::string(); };
  auto optional_u32 = [&](std::string_view name) {
    return static_cast<std::uint32_t>(f.field(name) ? take(f.read_unsigned(name, kU32)) : std::uint64_t{1});
  };
  ProjectSettings s;
  s.name = take(f.read_text("name"));
  s.read_time = static_cast<std::uint32_t>(take(f.read_unsigned("read_time", kU32)));
  s.project_type = take(f.read_text("project_type"));
  s.csv_data = optional_text("csv_data");
  s.numberofstations = optional_u32("numberofstations");
  s.numberofrepeats = optional_u32("numberofrepeats");
  s.auto_move = take(f.read_flag("auto_move"));
  s.randomise = take(f.read_flag("randomise"));
  s.latitude = take(f.read_decimal("latitude"));
  s.longitude = take(f.read_decimal("longitude"));
  s.elevation = take(f.read_decimal("elevation"));
  if (!errors.empty()) webserver::refuse_fields(errors);
  return s;
}

// What the settings may not be, whichever route sets them: coordinates that are not
// numbers would be logged as null and could not be read back from the project log, and a
// blank name names nothing.
std::expected<void, std::string> check_settings(const ProjectSettings& s) {
  if (unicode_text::is_blank(s.name)) return std::unexpected(std::string("Enter a project name"));
  const std::pair<std::string_view, double> coordinates[] = {
      {"latitude", s.latitude}, {"longitude", s.longitude}, {"elevation", s.elevation}};
  for (const auto& [what, v] : coordinates) {
    if (!std::isfinite(v)) return std::unexpected(fmt::format("The {} must be a finite number", what));
  }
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
  struct stat st {};
  if (::lstat(kvr_interface::paths::resolve(project_path(file_name)).c_str(), &st) == 0) {
    return std::unexpected(fmt::format("A project is already saved as {}: load it to carry on with it", file_name));
  }
  return {};
}

Outcome sentence(std::string text) { return answer_sentence(std::unexpected(std::move(text))); }

Outcome create_project(Request& req) {
  UIState& state = *req.local<ProjectContext>()->state;
  auto settings = settings_form(req);
  if (auto ok = check_settings(settings); !ok) return sentence(ok.error());
  const std::string file_name = new_project_file(settings.name);
  if (auto ok = check_new_project_file(file_name); !ok) return sentence(ok.error());

  if (auto stopped = stop_current_command(state); !stopped) return sentence(stopped.error());
  flush_before_change(state);
  auto switching = state.project_switch.lock_p();
  // Again with the change held: another creation of the same name may have come first.
  if (auto ok = check_new_project_file(file_name); !ok) return sentence(ok.error());
  {
    auto survey = state.persistent_survey_state.lock_p();
    survey->project_settings.set(std::move(settings));
    const std::string path = project_path(file_name);
    survey->current_db_file.set(path);
    debug_text::print_line(fmt::format("database to load: {}", path));
    unchecked(platform::restart_database(path));
  }
  unchecked(logger::get_messages_after_restart(state), "get_messages");
  write_survey_state(state);
  state.notify_state_changed();
  if (auto saved = state.ui_parameters.save_parameters(); !saved) {
    throw std::runtime_error("the ui parameters could not be saved");
  }
  debug_text::print_line("Project created!");
  *state.loading_done.lock_p() = false;
  return answer_hand_over(state, cmd::LoadProject{});
}

Outcome load_project(Request& req) {
  UIState& state = *req.local<ProjectContext>()->state;
  const std::string file_name = req.form().text("name");
  if (auto ok = check_loadable(file_name); !ok) return sentence(ok.error());

  if (auto stopped = stop_current_command(state); !stopped) return sentence(stopped.error());
  flush_before_change(state);
  auto switching = state.project_switch.lock_p();
  {
    auto survey = state.persistent_survey_state.lock_p();
    // Checked again with the open project held, which a move into the trash holds too:
    // the file may have gone meanwhile.
    if (auto ok = check_loadable(file_name); !ok) return sentence(ok.error());
    const std::string path = project_path(file_name);
    survey->current_db_file.set(path);
    debug_text::print_line(fmt::format("database to load: {}", path));
    unchecked(platform::restart_database(path));
    unchecked(logger::get_messages_after_restart(state), "get_messages");
  }
  if (auto saved = state.ui_parameters.save_parameters(); !saved) {
    throw std::runtime_error("the ui parameters could not be saved");
  }
  state.notify_state_changed();
  wake_param_poll(state);
  *state.loading_done.lock_p() = false;
  return answer_hand_over(state, cmd::LoadProject{});
}

Outcome close_project(Request& req) {
  const auto& state = *req.local<ProjectContext>()->state;
  if (auto closed = close_project_fn(state); !closed) {
    if (closed.error() == kNotStopped) return sentence(closed.error());
    return webserver::Response::text(closed.error(), 500);  // the logger restart failed
  }
  return answer_empty();
}

Outcome rename_project(Request& req) {
  const auto& state = *req.local<ProjectContext>()->state;
  auto body = parse_json_map(req.text(), MapElement::Text);
  if (!body) return sentence(fmt::format("Could not read the new name: {}", body.error()));
  auto it = body->find("name");
  if (it == body->end()) return sentence("No new name was given");
  const std::string new_name(unicode_text::trim(it->get_ref<const std::string&>()));
  if (new_name.empty()) return sentence("Enter a project name");
  if (new_name.find_first_of("/\\") != std::string::npos) return sentence("Project name can't include / or \\");

  // The checks and the move run under one hold of the change, so that a project loaded or
  // closed meanwhile is seen.
  auto switching = state.project_switch.lock_p();
  ProjectSettings settings;
  std::string old_path;
  {
    auto survey = state.persistent_survey_state.lock_p();
    settings = survey->project_settings.get();
    old_path = survey->current_db_file.get();
  }
  if (old_path == kTempDb) return sentence("No project is open");
  {
    auto live = state.live_data.lock_p();
    if (live->log_status->logger_readonly) return sentence("The log is read-only, so the project cannot be renamed");
    if (live->command_state->state == "running") return sentence("Stop what is running before renaming the project");
  }
  const std::string old_name = settings.name;
  if (new_name == old_name) return answer_json(nlohmann::json(new_name).dump());
  const std::string file_name = renamed_project_file(old_path, old_name, new_name);
  if (auto ok = trash::check_project_name(file_name); !ok) return sentence(ok.error());
  const std::string new_path = project_path(file_name);
  platform::drop_rename_link(new_path);
  struct stat st {};
  if (::lstat(kvr_interface::paths::resolve(new_path).c_str(), &st) == 0) {
    return sentence(fmt::format("A project is already saved as {}", file_name));
  }
  {
    auto logger_server = state.logger_server.lock_p();
    if (auto moved = logger::rename_db(*logger_server, new_path); !moved) {
      return sentence(fmt::format("Could not move the log file: {}", moved.error().display()));
    }
  }
  {
    auto survey = state.persistent_survey_state.lock_p();
    settings.name = new_name;
    survey->project_settings.set(settings);
    survey->current_db_file.set(new_path);
    lg::info("I:Project renamed: {} is now {}", {old_name, new_name});
    log_project_settings(survey->project_settings);
  }
  switching.unlock();

  platform::note_database_renamed(old_path, new_path);
  write_log_to_card(state);
  state.notify_state_changed();
  storage::project_files_changed(state);
  return answer_json(nlohmann::json(new_name).dump());
}

Outcome update_project_settings(Request& req) {
  const auto& state = *req.local<ProjectContext>()->state;
  auto settings = settings_form(req);
  if (auto ok = check_settings(settings); !ok) return sentence(ok.error());
  {
    auto survey = state.persistent_survey_state.lock_p();
    if (survey->current_db_file.get() == kTempDb) return sentence("No project is open");
    survey->project_settings.set(std::move(settings));
  }
  write_survey_state(state);
  state.notify_state_changed();
  return answer_empty();
}

Outcome copy_file_to(Request& req) {
  const auto& state = *req.local<ProjectContext>()->state;
  std::string target = req.form().text("target");
  std::string destination = req.form().text("destination");
  if (auto ok = trash::check_project_name(target); !ok) return sentence(ok.error());
  return answer_hand_over(state, cmd::CopyProjectFileTo{std::move(target), std::move(destination)});
}

}  // namespace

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
  const auto slash = old_path.rfind('/');
  const std::string last = debug_text::lossy_utf8(slash == std::string_view::npos ? old_path : old_path.substr(slash + 1));
  const std::string suffix = fmt::format("_{}.wdb", old_name);
  if (last.ends_with(suffix)) {
    return fmt::format("{}_{}.wdb", std::string_view(last).substr(0, last.size() - suffix.size()), new_name);
  }
  return new_project_file(new_name);
}

void log_project_settings(const ChangeTracker<ProjectSettings>& settings) {
  lg::info("I:Project Settings: {}", {settings.get().to_json()});
}

void write_log_to_card(const UIState& state) {
  state.clock->sleep(500ms);
  unchecked(logger::write_db_flush(state), "write_db");
}

void write_survey_state(const UIState& state) {
  {
    auto survey = state.persistent_survey_state.lock_p();
    log_project_settings(survey->project_settings);
  }
  write_log_to_card(state);
}

void flush_log(const UIState& state) {
  if (no_project(state) || logger_readonly(state)) return;
  state.clock->sleep(500ms);
  if (auto r = logger::write_db_flush(state); !r) {
    lg::warn("W:Could not write the log out to the card: {}", {r.error().debug_string()});
  }
}

std::expected<void, std::string> stop_current_command(const UIState& state, std::chrono::milliseconds limit,
                                                      std::string_view reason) {
  const auto start = state.clock->now();
  const ProjectClosedCommand closed_before = *state.project_closed_command.lock_p();
  for (;;) {
    if (hand_over(state, cmd::Null{})) return {};
    std::uint32_t id = 0;
    {
      auto live = state.live_data.lock_p();
      id = live->command_state->command_id;
    }
    *state.project_closed_command.lock_p() = ProjectClosedCommand{id, std::string(reason)};
    *state.cancelled_command.lock_p() = id;
    state.clock->sleep(200ms);
    // Ending the process here would lose the queued log records and every request in
    // flight; the caller answers instead and the project stays open.
    if (state.clock->now() - start > limit) {
      // The project stays open, so the command must not end saying it was closed. It stays
      // cancelled: the operator asked for it to stop.
      auto closed = state.project_closed_command.lock_p();
      if (closed->id == id) *closed = closed_before;
      return std::unexpected(std::string(kNotStopped));
    }
  }
}

std::expected<void, std::string> close_project_fn(const UIState& state, std::string_view reason) {
  if (auto stopped = stop_current_command(state, kStopLimit, reason); !stopped) return stopped;
  flush_before_change(state);
  auto switching = state.project_switch.lock_p();
  std::expected<void, std::string> restarted;
  {
    auto survey = state.persistent_survey_state.lock_p();
    survey->project_settings.set(ProjectSettings::no_project());
    survey->current_db_file.set(std::string(kTempDb));
  }
  // Not under the open project's lock, which every live-state update takes: when the
  // logger watchdog closes the project because the service router is away, these two wait
  // many seconds, and the live state must go on meanwhile. The change itself stays held.
  // A service manager that cannot be run (or refuses) is reported, never thrown: the
  // database watchdog calls this on its own thread, which must not end.
  restarted = platform::restart_database(kTempDb);
  if (restarted) (void)logger::get_messages_after_restart(state);
  wake_param_poll(state);
  *state.loading_done.lock_p() = true;
  return restarted;
}

std::optional<std::string> take_over_logged_project(const UIState& state) {
  const auto file_name = platform::logger_database_in_service();
  if (!file_name || *file_name == kTempDb || !check_loadable(*file_name)) return std::nullopt;
  const std::string path = project_path(*file_name);
  state.persistent_survey_state.lock_p()->current_db_file.set(path);
  debug_text::print_line(fmt::format("The logger records {}: it stays the open project", path));
  return path;
}

std::vector<webserver::Route> routes() {
  using webserver::BodyKind;
  std::vector<webserver::Route> r;
  auto add = [&](std::string path, std::string name, BodyKind body, webserver::Handler h) {
    r.push_back(declare_action(std::move(path), std::move(name), body, std::move(h)));
  };
  add("/new_project", "create_project", BodyKind::Form, create_project);
  add("/load_project", "load_project", BodyKind::Form, load_project);
  add("/close_project", "close_project", BodyKind::None, close_project);
  add("/rename_project", "rename_project", BodyKind::Text, rename_project);
  add("/update_project_settings", "update_project_settings", BodyKind::Form, update_project_settings);
  add("/copy_file_to", "copy_file_to", BodyKind::Form, copy_file_to);
  return r;
}

}  // namespace panelhost::api::project
