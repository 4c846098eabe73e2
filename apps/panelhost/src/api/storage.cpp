#include "panelhost/api/storage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/platform/storage.hpp"
#include "panelhost/project/card_space.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/project/trash_moves.hpp"
#include "panelhost/trash/trash.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/record_json.hpp"
#include "webserver/files.hpp"

namespace panelhost::api::storage {

namespace fs = std::filesystem;
namespace lg = kvr_interface::log;
using webserver::Outcome;
using webserver::Request;

namespace {

fs::path card() { return kvr_interface::paths::resolve("/mnt/sdcard/"); }

std::string projects_json(const std::vector<std::pair<std::string, std::uint64_t>>& projects) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& [name, size] : projects) {
    w.begin_array();
    w.string(name);
    w.u64(size);
    w.end_array();
  }
  w.end_array();
  return out;
}

std::string trash_json(const std::vector<TrashedProject>& trash) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& t : trash) write_json(w, t);
  w.end_array();
  return out;
}

Outcome delete_project_log(const project::Parts& parts, Request& req) {
  const std::string name = requested_project_name(req.text());
  // Not while a project change switches the logger, which it does without holding the open
  // project: with the switch held no project can be loaded under this name meanwhile.
  auto switching = parts.project_switch.lock_p();
  {
    auto survey = parts.persistent_survey_state.lock_p();
    const std::string& open = survey->current_db_file.get();
    const std::string open_file = debug_text::lossy_utf8(project::file_name_of(open));
    if (open_file == name) {
      return answer_sentence(std::unexpected(fmt::format("{} is open. Close the project before deleting it.", name)));
    }
  }
  // What is kept on the card for it (its owed stops, the push's records) goes into the trash
  // first, then the file: a project restored from the trash gets them when it is next open.
  auto moved = project::move_with_kept(parts, [&] { return trash::plan_move_to_trash(card(), name); });
  if (!moved) return answer_sentence(std::unexpected(moved.error()));
  switching.unlock();
  lg::info("I:Project moved to trash: {}", {*moved});
  project::project_files_changed(parts);
  return answer_json(nlohmann::json(*moved).dump());
}

Outcome restore_project_log(const project::Parts& parts, Request& req) {
  const std::string name = requested_project_name(req.text());
  // Its free name is chosen with the switch held, which every other move and creation of a
  // project file holds too.
  auto switching = parts.project_switch.lock_p();
  auto restored = project::move_with_kept(parts, [&] { return trash::plan_restore(card(), name); });
  switching.unlock();
  if (!restored) return answer_sentence(std::unexpected(restored.error()));
  lg::info("I:Project restored from trash: {}", {*restored});
  project::project_files_changed(parts);
  return answer_json(nlohmann::json(*restored).dump());
}

Outcome empty_trash(const project::Parts& parts, Request&) {
  auto switching = parts.project_switch.lock_p();
  // What was kept on the card for a file that went would wait there for ever: it goes too.
  auto removed = project::empty_trash_with_kept(parts);
  switching.unlock();
  if (!removed) return answer_sentence(std::unexpected(removed.error()));
  for (const auto& t : *removed) lg::info("I:Project deleted from trash: {}", {t.name});
  project::project_files_changed(parts);
  return answer_empty();
}

Outcome get_trash(Request&) { return answer_json(trash_json(trash::list(card()))); }

Outcome get_sdcard_downloads(Request&) {
  auto projects = project::scan_projects();
  if (!projects) return webserver::Failure{500};
  return answer_json(projects_json(*projects));
}

}  // namespace

webserver::Route project_download(std::filesystem::path card_dir) {
  // Ahead of the card's file server, which answers every other file.
  webserver::Route r = webserver::Route::get("/<name>", [card_dir = std::move(card_dir)](Request& req) -> Outcome {
    const std::string name = req.param("name").value_or("");
    if (!name.ends_with(".wdb") || !trash::check_project_name(name)) return webserver::Forward{404};
    struct stat st {};
    const auto file = card_dir / name;
    // The old name of a renamed project leads only its logger to the file: no project.
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return webserver::Failure{404};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return webserver::Forward{404};
    // The logger commits while the file is read: the download is a snapshot, taken on the
    // card beside the project and streamed from there, so that a large project needs
    // neither memory nor the board's small temporary folder.
    auto snapshot = platform::database_snapshot(file);
    if (!snapshot && snapshot.error().no_room) {
      return webserver::Response::text(
          platform::card_has_no_room(name, "that a download is made from", static_cast<std::uint64_t>(st.st_size)),
          507);
    }
    if (!snapshot)
      return webserver::Response::text(fmt::format("Could not read {}: {}", name, snapshot.error().text), 500);
    auto body = std::make_shared<webserver::OpenFile>(*snapshot, 0);
    struct stat taken {};
    if (::fstat(body->fd, &taken) != 0) return webserver::Response::text(fmt::format("Could not read {}", name), 500);
    body->size = static_cast<std::uint64_t>(taken.st_size);
    // Headed as the file server heads the file itself.
    webserver::Response res;
    res.file = std::move(body);
    if (auto type = webserver::content_type_for_path(file); !type.empty()) res.add_header("Content-Type", type);
    return res;
  });
  r.with_rank(5).named("project_download");
  return r;
}

std::string requested_project_name(const std::string& body) {
  auto map = parse_json_map(body, MapElement::Text);
  if (!map) refuse_json_map(map.error(), MapElement::Text);
  return body_member(*map, "project_log_name").get<std::string>();
}

std::vector<webserver::Route> routes(const project::Parts& parts) {
  using webserver::BodyKind;
  using webserver::Method;
  std::vector<webserver::Route> r;
  r.push_back(declare_action("/delete_project_log", "delete_project_log", BodyKind::Text, parts, delete_project_log));
  r.push_back(
      declare_action("/restore_project_log", "restore_project_log", BodyKind::Text, parts, restore_project_log));
  r.push_back(declare_action("/empty_trash", "empty_trash", BodyKind::None, parts, empty_trash));
  r.push_back(declare(Method::Get, "/get_trash", "get_trash", BodyKind::None, get_trash));
  r.push_back(
      declare(Method::Get, "/get_sdcard_downloads", "get_sdcard_downloads", BodyKind::None, get_sdcard_downloads));
  return r;
}

}  // namespace panelhost::api::storage
