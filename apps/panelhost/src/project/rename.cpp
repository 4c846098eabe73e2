#include "panelhost/project/rename.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/error_log/recorders.hpp"
#include "panelhost/platform/logger_service.hpp"
#include "panelhost/platform/storage.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/durable_file.hpp"

namespace panelhost::project {

namespace lg = kvr_interface::log;
namespace paths = kvr_interface::paths;

namespace {

std::filesystem::path note_path() { return paths::resolve(kRenameNote); }

std::optional<RenameNote> read_rename_note() {
  auto text = kvr_interface::read_file(note_path());
  if (!text) return std::nullopt;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  RenameNote note;
  for (auto [key, field] : {std::pair{"from", &note.from}, std::pair{"to", &note.to},
                            std::pair{"old_name", &note.old_name}, std::pair{"new_name", &note.new_name}}) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) {
      debug_text::print_line(fmt::format("The rename note {} is not readable: it is left out", kRenameNote));
      return std::nullopt;
    }
    *field = j[key].get<std::string>();
  }
  return note;
}

}  // namespace

bool regular_file(std::string_view path) {
  struct stat st {};
  return ::lstat(paths::resolve(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::string> write_rename_note(const RenameNote& note) {
  const nlohmann::json j{
      {"from", note.from}, {"to", note.to}, {"old_name", note.old_name}, {"new_name", note.new_name}};
  const auto target = note_path();
  return durable_file::replace(target, target.parent_path() / kRenameNoteWriting,
                               j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void remove_rename_note() {
  if (::unlink(note_path().c_str()) != 0 && errno != ENOENT) {
    debug_text::print_line(
        fmt::format("Could not remove the rename note {}: {}", kRenameNote, durable_file::errno_text(errno)));
  }
}

namespace {

// Whether the logger's unit in service records the database at `path`, by its name or
// through the links that renames left.
bool logger_records(std::string_view path) {
  const auto unit = platform::logger_database_in_service();
  if (!unit) return false;
  const std::string name = file_name_of(path);
  return *unit == name || platform::rename_link_target(project_path(*unit)) == name;
}

}  // namespace

void mend_rename_cut_after_move() {
  const auto note = read_rename_note();
  if (!note || !regular_file(note->to) || platform::is_rename_link(note->from)) return;
  if (!regular_file(note->from)) {
    platform::note_database_renamed(note->from, note->to);
    return;
  }
  // A plain file at both names: either the move has not happened (settle_move_under_way asks
  // for it again), or the logger, started again under the unit that names the old file, made
  // a database anew there. Only a file that holds none of the project's records goes, and
  // only when the moved one holds them.
  const auto moved = holds_on_card(note->to);
  const auto shell = holds_on_card(note->from);
  if (!moved || *moved == LogHolds::Nothing || !shell || *shell != LogHolds::Nothing) return;
  std::string what =
      fmt::format("The rename of {} to {} was cut short after the file moved, and the logger made an empty {} since",
                  note->old_name, note->new_name, file_name_of(note->from));
  const bool restart = logger_records(note->from);
  if (restart) {
    // Stopped before the file goes, and started again on the file the operator named.
    const auto restarted = platform::restart_database(note->to);
    if (!restarted && restarted.error().step == platform::RestartFailure::Step::Stop) {
      what += fmt::format(": it stays, as the logger could not be stopped ({})", restarted.error().text);
      debug_text::print_line(what);
      error_log::record_command_failure("Rename project", "rename_project", error_log::project_label(note->to), what);
      return;
    }
    if (!restarted) {
      what += fmt::format(" (the logger could not be started again on {}: {})", file_name_of(note->to),
                          restarted.error().text);
    }
  }
  std::error_code ec;
  std::filesystem::remove(paths::resolve(note->from), ec);
  if (ec) {
    what += fmt::format(": it could not be removed ({})", ec.message());
  } else {
    what += ": it was removed";
    if (!restart) platform::note_database_renamed(note->from, note->to);
  }
  if (restart) what += fmt::format(", and {} is recorded into again", file_name_of(note->to));
  debug_text::print_line(what);
  error_log::record_command_failure("Rename project", "rename_project", error_log::project_label(note->to), what);
}

void forget_rename_from(std::string_view path) {
  if (const auto note = read_rename_note(); note && note->from == path) remove_rename_note();
}

std::expected<std::string, std::string> settle_move_under_way(const std::string& taken, const MoveAgain& move_again) {
  const auto note = read_rename_note();
  if (!note || taken != note->from || regular_file(note->to) || !regular_file(note->from)) return taken;
  debug_text::print_line(
      fmt::format("The rename of {} to {} was cut short before the file moved, and the logger "
                  "may still be moving it: it is asked for the move again",
                  note->old_name, note->new_name));
  const auto moved = move_again(note->to);
  if (!moved && moved.error().kind() != kvr_interface::CommandError::Kind::CommandFailed) {
    return std::unexpected(fmt::format("The logger did not answer the move of {} to {} ({})", note->from, note->to,
                                       moved.error().display()));
  }
  if (moved || (regular_file(note->to) && !regular_file(note->from))) {
    mend_rename_cut_after_move();
    return note->to;
  }
  return taken;
}

std::optional<RenameNote> moved_rename() {
  auto note = read_rename_note();
  // A plain file at the old name is a project of its own (one restored from the trash under
  // it, say): what is kept for it stays its own.
  if (!note || !regular_file(note->to) || regular_file(note->from)) return std::nullopt;
  return note;
}

std::optional<RenameOwed> rename_owed_after_restart(const std::optional<std::string>& taken) {
  const auto note = read_rename_note();
  if (!note) return std::nullopt;
  if (!regular_file(note->to)) {
    remove_rename_note();
    debug_text::print_line(fmt::format("The rename of {} to {} was cut short before the file moved: it did not happen",
                                       note->old_name, note->new_name));
    return std::nullopt;
  }
  if (taken != note->to) {
    remove_rename_note();
    debug_text::print_line(
        fmt::format("The rename of {} to {} was cut short, and {} is not open: its settings keep "
                    "the name {} until they are saved again",
                    note->old_name, note->new_name, note->to, note->old_name));
    return std::nullopt;
  }
  debug_text::print_line(fmt::format("The rename of {} to {} was cut short after the file moved: it is finished",
                                     note->old_name, note->new_name));
  return RenameOwed{note->to, note->old_name, note->new_name, true};
}

void hand_note_to_next_rename(PersistentSurveyState& survey) {
  if (survey.rename_owed) survey.rename_owed->owns_note = false;
}

ProjectSettings settings_read_back(PersistentSurveyState& survey, ProjectSettings read) {
  // A save kept on the card (the push was refused) is the last the operator made: it stays the
  // project's settings over the older ones its database still holds.
  if (auto kept = kept_settings(survey.current_db_file.get())) read = std::move(*kept);
  if (!survey.rename_owed) return read;
  RenameOwed& owed = *survey.rename_owed;
  // Another project is open now: what it reads is none of this rename's (its note stays for
  // the next start, which finishes it if the renamed project is open then).
  if (survey.current_db_file.get() != owed.db_file) {
    survey.rename_owed.reset();
    return read;
  }
  if (read.name != owed.old_name) {
    // A later rename may have written its note over this one's meanwhile: that one stays.
    if (owed.owns_note) remove_rename_note();
    survey.rename_owed.reset();
    return read;
  }
  read.name = owed.new_name;
  if (owed.log_again) {
    owed.log_again = false;
    lg::info("I:Project renamed: {} is now {}", {owed.old_name, owed.new_name});
    survey.project_settings.set(read);
    log_project_settings(survey.project_settings);
  }
  return read;
}

}  // namespace panelhost::project
