#include "panelhost/project/routes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/platform/logger_service.hpp"
#include "panelhost/project/card_space.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/project/rename.hpp"
#include "panelhost/services/service_commands.hpp"
#include "panelhost/trash/trash.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/unicode_text.hpp"

namespace panelhost::project {

namespace lg = kvr_interface::log;
namespace logger = services::logger;
using namespace std::chrono_literals;
using api::answer_empty;
using api::answer_hand_over;
using api::answer_json;
using api::answer_sentence;
using api::declare_action;
using api::MapElement;
using api::parse_json_map;
using webserver::Outcome;
using webserver::Request;

namespace {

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
// numbers would be logged as null and could not be read back from the project log, a
// position off the globe (or far above or below its surface) gets tide corrections all
// the same, a blank name names nothing, and a station read for no time reads nothing.
std::expected<void, std::string> check_settings(const ProjectSettings& s) {
  if (unicode_text::is_blank(s.name)) return std::unexpected(std::string("Enter a project name"));
  if (s.read_time < ProjectSettings::kShortestReadTime) {
    return std::unexpected(fmt::format("The read time must be at least {} s", ProjectSettings::kShortestReadTime));
  }
  struct Coordinate {
    std::string_view what;
    double value;
    double lowest;
    double highest;
    std::string_view unit;
  };
  const Coordinate coordinates[] = {
      {"latitude", s.latitude, -ProjectSettings::kLatitudeBound, ProjectSettings::kLatitudeBound, ""},
      {"longitude", s.longitude, -ProjectSettings::kLongitudeBound, ProjectSettings::kLongitudeBound, ""},
      {"elevation", s.elevation, ProjectSettings::kLowestElevation, ProjectSettings::kHighestElevation, " m"}};
  for (const auto& c : coordinates) {
    if (!std::isfinite(c.value)) return std::unexpected(fmt::format("The {} must be a finite number", c.what));
    if (c.value < c.lowest || c.value > c.highest)
      return std::unexpected(fmt::format("The {} must be between {} and {}{}", c.what, c.lowest, c.highest, c.unit));
  }
  return {};
}

Outcome sentence(std::string text) { return answer_sentence(std::unexpected(std::move(text))); }

// Whether the open database file at `from` is now the file at `to`: a plain file there and
// none left under the old name.
bool moved_file(std::string_view from, std::string_view to) { return regular_file(to) && !regular_file(from); }

// A rename whose move the logger did not answer in time, as the operator is told: the
// answer's status and sentence.
struct UnsettledMove {
  std::string text;
  unsigned status;
};

// After a move of the open database that the logger did not answer in time: whether the file
// moved after all. A logger finishes a move it received whatever became of the caller, and
// answers a second move of the same file only after the first: so it is asked again, on a new
// connection (the old one waits behind the first move), and the file then tells. Moved (by
// either call): the rename goes on. Still at the old name: it did not happen, and the note
// goes. No answer again: where the file ends is not known, and the note stays for the next
// start, which finishes the rename when the file has moved by then.
std::expected<void, UnsettledMove> settle_late_move(services::CommandInterface& logger_server,
                                                    const std::string& old_path, const std::string& new_path,
                                                    const std::string& old_name) {
  logger_server.disconnect();
  const auto again = logger::rename_db(logger_server, new_path);
  const bool moved = moved_file(old_path, new_path);
  if (moved) debug_text::print_line(fmt::format("The logger moved {} to {} after its time-out", old_path, new_path));
  // Answered without a move: the check after the move says so.
  if (again || moved) return {};
  if (again.error().kind() == kvr_interface::CommandError::Kind::CommandFailed) {
    remove_rename_note();
    debug_text::print_line(fmt::format("The logger did not move {} to {} after its time-out: {}", old_path, new_path,
                                       again.error().display()));
    return std::unexpected(UnsettledMove{
        fmt::format("The project was not renamed: the logger was slow to answer and then did not move the "
                    "project's file, so the project keeps the name {}.",
                    old_name),
        400});
  }
  return std::unexpected(UnsettledMove{
      fmt::format("The logger has not answered the move of the project's file to {} for a minute, so it is not "
                  "known yet whether the project was renamed: it keeps the name {} for now, and takes the new "
                  "name when the program next starts if the file has moved by then.",
                  file_name_of(new_path), old_name),
      500});
}

// A refused project change: the service manager's refusal is the board's fault (500).
Outcome refused(const ChangeFailure& failure) {
  if (failure.logger) return webserver::Response::text(failure.text, 500);
  return sentence(failure.text);
}

// The load of the project just switched to, while the change is still held: no other
// request's command can have reached the executor since the change's own stop, but one that
// got in before it was taken is stopped the same way. The change's warnings are the answer.
Outcome hand_over_load(const Parts& parts, const ProjectChange& change) {
  for (int stops = 0;; ++stops) {
    auto handed = change.commands.send_within(cmd::LoadProject{}, api::kHandOverWait);
    if (handed) {
      if (change.warnings.empty()) return answer_empty();
      return webserver::Response::text(fmt::format("{}", fmt::join(change.warnings, "\n")), 200);
    }
    if (handed.error() != channels::TrySendError::Full || stops == 2 ||
        !stop_current_command(parts, kStopLimit, {}, &change.commands)) {
      return api::answer_refused_hand_over(handed.error());
    }
  }
}

Outcome on_create_project(const Parts& parts, Request& req) {
  auto settings = settings_form(req);
  if (auto ok = check_settings(settings); !ok) return sentence(ok.error());
  const std::string file_name = new_project_file(settings.name);
  // The project change stays held until the executor has the load.
  auto created = create_project(parts, std::move(settings), file_name);
  if (!created) return refused(created.error());
  return hand_over_load(parts, *created);
}

Outcome on_load_project(const Parts& parts, Request& req) {
  const std::string file_name = req.form().text("name");
  auto loaded = load_project(parts, file_name);
  if (!loaded) return refused(loaded.error());
  return hand_over_load(parts, *loaded);
}

Outcome on_close_project(const Parts& parts, Request&) {
  if (auto closed = close_project(parts); !closed) {
    if (closed.error() == kNotStopped) return sentence(closed.error());
    return webserver::Response::text(closed.error(), 500);  // the logger restart failed
  }
  return answer_empty();
}

Outcome on_rename_project(const Parts& parts, Request& req) {
  auto body = parse_json_map(req.text(), MapElement::Text);
  if (!body) return sentence(fmt::format("Could not read the new name: {}", body.error()));
  auto it = body->find("name");
  if (it == body->end()) return sentence("No new name was given");
  const std::string new_name(unicode_text::trim(it->get_ref<const std::string&>()));
  if (new_name.empty()) return sentence("Enter a project name");
  if (new_name.find_first_of("/\\") != std::string::npos) return sentence("Project name can't include / or \\");

  // The checks and the move run under one hold of the change, so that a project loaded or
  // closed meanwhile is seen.
  auto switching = parts.project_switch.lock_p();
  ProjectSettings settings;
  std::string old_path;
  {
    auto survey = parts.persistent_survey_state.lock_p();
    settings = survey->project_settings.get();
    old_path = survey->current_db_file.get();
    // The no-project settings stand in: renamed, they would be logged as the project's.
    if (old_path != kTempDb && survey->settings_missing.get()) return sentence(std::string(kSettingsMissing));
    if (old_path != kTempDb && survey->settings_pending) return sentence(std::string(kSettingsStillRead));
  }
  if (old_path == kTempDb) return sentence("No project is open");
  {
    auto live = parts.live_data.lock_p();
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
  // Noted on the card before the file moves, so that a restart can make the rename whole.
  // The note of an earlier rename still owed is written over: from here on that rename's
  // read-back leaves the note alone (both under the open project's lock, which the read-back
  // holds).
  hand_note_to_next_rename(*parts.persistent_survey_state.lock_p());
  if (auto noted = write_rename_note({old_path, new_path, old_name, new_name}); !noted) {
    return webserver::Response::text(fmt::format("Could not note the rename on the card: {}", noted.error()), 500);
  }
  {
    auto logger_server = parts.logger_server.lock_p();
    auto moved = logger::rename_db(*logger_server, new_path);
    if (!moved && moved.error().is_timeout()) {
      if (auto settled = settle_late_move(*logger_server, old_path, new_path, old_name); !settled) {
        return webserver::Response::text(settled.error().text, settled.error().status);
      }
    } else if (!moved) {
      remove_rename_note();
      return sentence(fmt::format("Could not move the log file: {}", moved.error().display()));
    }
  }
  // The logger answered: the file shown open must be the one that moved. Anything else (a
  // link moved in its place, nothing moved) would leave the project's name and settings
  // naming a file that is not the one recorded into, so the rename does not happen.
  if (!moved_file(old_path, new_path)) {
    remove_rename_note();
    platform::drop_rename_link(new_path);
    const std::string why =
        fmt::format("The logger did not move {} to {}: the project keeps its name", old_path, new_path);
    debug_text::print_line(why);
    return webserver::Response::text(why, 500);
  }
  PushDelivery::Made made;
  std::uint64_t opening = 0;
  std::uint64_t renamed = 0;
  {
    auto survey = parts.persistent_survey_state.lock_p();
    settings.name = new_name;
    survey->project_settings.set(settings);
    opening = survey->current_db_file.count();
    survey->rename_to(new_path);
    renamed = survey->current_db_file.count();
    survey->rename_owed = RenameOwed{new_path, old_name, new_name};
    made = push_delivery().made_now();
    lg::info("I:Project renamed: {} is now {}", {old_name, new_name});
    log_project_settings(survey->project_settings);
  }
  // Before another project change can rename or open anything: what is owed to the project
  // follows it in the order of the renames.
  push_delivery().project_renamed(old_path, new_path);
  parts.station_activity.lock_p()->project_renamed(old_path, new_path, opening, renamed);
  switching.unlock();

  platform::note_database_renamed(old_path, new_path);
  // Renamed either way; a settings record not yet on the card is answered as it is (the push
  // keeps it until it is).
  auto written = write_log_to_card(parts, made);
  parts.notify_state_changed();
  project_files_changed(parts);
  // Renamed either way: what the answer tells is what became of the settings record.
  if (!written) return webserver::Response::text(written.error().text, 202);
  return answer_json(nlohmann::json(new_name).dump());
}

Outcome on_update_project_settings(const Parts& parts, Request& req) {
  auto settings = settings_form(req);
  if (auto ok = check_settings(settings); !ok) return sentence(ok.error());
  // The project the form was filled for, when the client names it.
  const auto shown = req.form().field("current_db_file");
  PushDelivery::Made made;
  ProjectSettings before;
  std::string db_file;
  {
    // Not while the project changes: the logger may be recording another project already.
    auto switching = parts.project_switch.lock_p();
    auto survey = parts.persistent_survey_state.lock_p();
    if (shown) {
      if (auto changed = survey->changed_from(*shown)) return webserver::Response::text(*changed, 409);
    }
    if (survey->current_db_file.get() == kTempDb) return sentence("No project is open");
    // Those read from the database would replace these when they come; a project whose
    // database holds none gets them here.
    if (survey->settings_pending && !survey->settings_missing.get()) return sentence(std::string(kSettingsStillRead));
    before = survey->project_settings.get();
    db_file = survey->current_db_file.get();
    survey->project_settings.set(settings);
    survey->settings_known();
    made = push_delivery().made_now();
    log_project_settings(survey->project_settings);
  }
  auto written = write_log_to_card(parts, made);
  if (!written && written.error().turned_away) {
    // Neither stored nor kept: the project's settings are still the ones before, unless
    // another save or a project change came since.
    auto survey = parts.persistent_survey_state.lock_p();
    if (survey->current_db_file.get() == db_file && survey->project_settings.get() == settings)
      survey->project_settings.set(std::move(before));
  }
  parts.notify_state_changed();
  if (!written) return webserver::Response::text(written.error().text, written.error().status());
  return answer_empty();
}

Outcome on_copy_file_to(const Parts& parts, Request& req) {
  std::string target = req.form().text("target");
  std::string destination = req.form().text("destination");
  if (auto ok = trash::check_project_name(target); !ok) return sentence(ok.error());
  return answer_hand_over(parts.command_sender, cmd::CopyProjectFileTo{std::move(target), std::move(destination)});
}

}  // namespace

std::vector<webserver::Route> routes(const Parts& parts) {
  using webserver::BodyKind;
  return {
      declare_action("/new_project", "create_project", BodyKind::Form, parts, on_create_project),
      declare_action("/load_project", "load_project", BodyKind::Form, parts, on_load_project),
      declare_action("/close_project", "close_project", BodyKind::None, parts, on_close_project),
      declare_action("/rename_project", "rename_project", BodyKind::Text, parts, on_rename_project),
      declare_action("/update_project_settings", "update_project_settings", BodyKind::Form, parts,
                     on_update_project_settings),
      declare_action("/copy_file_to", "copy_file_to", BodyKind::Form, parts, on_copy_file_to),
  };
}

}  // namespace panelhost::project
