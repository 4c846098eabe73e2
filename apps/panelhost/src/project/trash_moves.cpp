#include "panelhost/project/trash_moves.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/platform/fault_point.hpp"
#include "panelhost/project/rename.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/durable_file.hpp"

namespace panelhost::project {

namespace fs = std::filesystem;
namespace paths = kvr_interface::paths;

namespace {

fs::path card_folder() { return paths::resolve(kProjectFolder); }
fs::path trash_note_file() { return paths::resolve(kTrashNote); }

// Written whole before the kept records move; a card that cannot take it is said on the
// console, and the move goes on: only a crash in the instant between the ledger's line and
// the move would then be left for the operator.
void write_trash_note(const nlohmann::json& note) {
  const auto target = trash_note_file();
  if (auto written = durable_file::replace(target, target.parent_path() / kTrashNoteWriting,
                                           note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      !written) {
    debug_text::print_line(fmt::format("Could not note the move on the card ({}): it goes on", written.error()));
  }
}

void remove_trash_note() {
  if (::unlink(trash_note_file().c_str()) != 0 && errno != ENOENT) {
    debug_text::print_line(
        fmt::format("Could not remove the note {}: {}", kTrashNote, durable_file::errno_text(errno)));
  }
}

// Something (a file, a link, a folder) at `file` in the project folder.
bool entry_on_card(const std::string& file) {
  struct stat st {};
  return ::lstat((card_folder() / file).c_str(), &st) == 0;
}

// A name the note may hold: a project file in the folder or in its trash.
bool noted_file_name(const nlohmann::json& j) {
  if (!j.is_string()) return false;
  std::string name = j.get<std::string>();
  if (name.starts_with("trash/")) name.erase(0, 6);
  return trash::check_project_name(name).has_value();
}

// Lets go of what was kept for each noted trashed file that is no longer on the card.
void kept_goes_for_removed(const Parts& parts, const nlohmann::json& deleted) {
  for (const auto& name : deleted) {
    if (!noted_file_name(name) || entry_on_card(name.get<std::string>())) continue;
    const auto path = project_path(name.get<std::string>());
    push_delivery().project_deleted(path);
    parts.station_activity.lock_p()->project_deleted(path);
  }
}

}  // namespace

void kept_follows(const Parts& parts, const std::string& from_file, const std::string& to_file) {
  const auto from = project_path(from_file);
  const auto to = project_path(to_file);
  push_delivery().project_renamed(from, to);
  parts.station_activity.lock_p()->project_renamed(from, to, kNoOpening, kNoOpening);
}

std::expected<std::string, std::string> move_with_kept(
    const Parts& parts, const std::function<std::expected<trash::PlannedMove, std::string>()>& plan) {
  for (;;) {
    auto planned = plan();
    if (!planned) return std::unexpected(planned.error());
    write_trash_note({{"from", planned->from}, {"to", planned->to}});
    kept_follows(parts, planned->from, planned->to);
    auto moved = trash::carry_out(card_folder(), *planned);
    if (moved) {
      platform::fault_point("after-trash-move");
      remove_trash_note();
      return planned->target;
    }
    // The file stays where it was: so does what is kept for it.
    kept_follows(parts, planned->to, planned->from);
    remove_trash_note();
    if (moved.error() != EEXIST) return std::unexpected(trash::move_failure(*planned, moved.error()));
  }
}

std::expected<std::vector<TrashedProject>, std::string> empty_trash_with_kept(const Parts& parts) {
  nlohmann::json deleted = nlohmann::json::array();
  for (const auto& t : trash::list(card_folder())) deleted.push_back("trash/" + t.name);
  write_trash_note({{"deleted", deleted}});
  auto removed = trash::empty(card_folder());
  platform::fault_point("after-trash-empty");
  kept_goes_for_removed(parts, deleted);
  remove_trash_note();
  return removed;
}

void settle_trash_note(const Parts& parts) {
  auto text = kvr_interface::read_file(trash_note_file());
  if (!text) return;
  const auto note = nlohmann::json::parse(*text, nullptr, false);
  if (note.is_object() && note.contains("deleted") && note["deleted"].is_array()) {
    debug_text::print_line("Emptying the trash was cut short: what was kept for the files that went leaves the card");
    kept_goes_for_removed(parts, note["deleted"]);
  } else if (note.is_object() && noted_file_name(note.value("from", nlohmann::json())) &&
             noted_file_name(note.value("to", nlohmann::json()))) {
    const std::string from = note["from"];
    const std::string to = note["to"];
    // Still at its old name, and nothing at the new one: the move did not happen.
    if (regular_file(project_path(from)) && !entry_on_card(to)) {
      debug_text::print_line(
          fmt::format("The move of {} to {} was cut short before the file moved: what is kept for it stays with it",
                      from, to));
      kept_follows(parts, to, from);
    }
  } else {
    debug_text::print_line(fmt::format("The note {} is not readable: it is left out", kTrashNote));
  }
  remove_trash_note();
}

}  // namespace panelhost::project
