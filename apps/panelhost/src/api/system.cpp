#include "panelhost/api/system.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "panelhost/api/parts.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/platform/logger_service.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost::api::system {

using webserver::Outcome;
using webserver::Request;

namespace {

// The board goes down within seconds once reboot has its way; a hung one is given up on.
constexpr auto kRebootLimit = std::chrono::minutes(2);

// A program that could not be run, or ran and reported failure, ends the request with 500;
// what went wrong is printed for whoever reads the service's output.
Outcome answer_program(const std::expected<void, std::string>& r, std::string_view what) {
  if (r) return answer_empty();
  debug_text::print_line(fmt::format("{} failed: {}", what, r.error()));
  return webserver::Failure{500};
}

Outcome rename_olvex(Request& req) {
  const auto body = json_map(req, MapElement::Any);
  const auto& name = body_member(body, "new_olvex_name");
  if (!name.is_string()) refuse_body_member("new_olvex_name", "a text", name);
  if (auto r = platform::rename_olvex(name.get<std::string>()); !r) {
    debug_text::print_line(fmt::format("Error renaming OLVEX: {}", r.error()));
    return webserver::Failure{500};
  }
  return answer_empty();
}

std::uint32_t command_id(const Request& req) {
  return body_member(json_map(req, MapElement::U32), "command_id").get<std::uint32_t>();
}

// The station that command reads stops now: its stop is on the card before the answer. Taken
// with the station activity held, so that a station the command starts meanwhile is either
// stopped here or not started at all.
Outcome stop_command(const Parts& parts, Request& req) {
  const auto id = command_id(req);
  auto activity = parts.station_activity.lock_p();
  activity->stop_reading(id, std::chrono::system_clock::now());
  *parts.cancelled_command.lock_p() = id;
  return answer_empty();
}

Outcome clear_command(const Parts& parts, Request& req) {
  const auto id = command_id(req);
  parts.live_data.lock_p()->clear_command(id);
  return answer_empty();
}

Outcome start_logger(const Parts& parts, Request&) {
  // The change is held while the unit starts, so that no project change overtakes it; the
  // open project only while its file is read, as a load does: every live-state update takes
  // that lock, and the service manager may take seconds.
  auto switching = parts.project_switch.lock_p();
  const auto file_name =
      std::filesystem::path(parts.persistent_survey_state.lock_p()->current_db_file.get()).filename().native();
  if (file_name.empty() || file_name == "." || file_name == "..") {
    throw std::runtime_error("the open database's path has no file name");
  }
  const std::string name = "logger@" + platform::escape_unit_instance(file_name);
  // Counted as a restart counts it: what the logger stored before and had not written out
  // is sent again.
  const auto opening = push_delivery().logger_stopped();
  auto started = platform::control_unit("start", name);
  // A refused start may leave the logger that ran running: the push sends to it again.
  if (started || platform::logger_database_in_service()) push_delivery().logger_started(opening);
  return answer_program(started, "Starting " + name);
}

Outcome reboot_board(Request&) {
  auto r = platform::run_command(platform::program::reboot, {}, {.limit = kRebootLimit});
  if (r) return answer_empty();
  return answer_program(std::unexpected(r.error()), "Reboot");
}

Outcome restart_ui(Request&) { return answer_program(platform::control_unit("restart", "ui"), "Restarting ui"); }

Outcome stop_logger(Request&) {
  auto stopped = platform::control_unit("stop", "logger@*");
  // The logger's silence that follows is the operator's doing, and said so when the database
  // poll gives up on it.
  if (stopped) platform::note_logger_stopped_by_operator(std::chrono::system_clock::now());
  // As a restart counts it, whatever the service manager answered: the logger may be gone.
  push_delivery().logger_stopped();
  return answer_program(std::move(stopped), "Stopping logger@*");
}

Outcome time_sync(Request& req) {
  const auto body = json_map(req, MapElement::I128);
  const auto& offset = body_member(body, "time_offset");
  // The number as sent: every integer a JSON map of this kind holds prints the same.
  debug_text::print_line(fmt::format("Time sync offset: {}us", offset.dump()));
  auto r = platform::apply_time_sync(as_i128(offset));
  debug_text::print_line(r ? std::string("Time sync result: success")
                           : fmt::format("Time sync result: failed: {}", r.error()));
  if (!r) return webserver::Failure{500};
  return answer_empty();
}

}  // namespace

std::vector<webserver::Route> routes(const Parts& parts) {
  using webserver::BodyKind;
  using webserver::Method;
  std::vector<webserver::Route> r;
  r.push_back(declare(Method::Post, "/rename_olvex", "rename_olvex", BodyKind::Text, rename_olvex));
  r.push_back(declare_action("/stop_command", "stop_command", BodyKind::Text, parts, stop_command));
  r.push_back(declare_action("/clear_command", "clear_command", BodyKind::Text, parts, clear_command));
  r.push_back(declare_action("/start_logger", "start_logger", BodyKind::None, parts, start_logger));
  r.push_back(declare(Method::Post, "/reboot_board", "reboot_board", BodyKind::None, reboot_board));
  r.push_back(declare(Method::Post, "/restart_ui", "restart_ui", BodyKind::None, restart_ui));
  r.push_back(declare(Method::Post, "/stop_logger", "stop_logger", BodyKind::None, stop_logger));
  r.push_back(declare(Method::Post, "/time_sync", "time_sync", BodyKind::Text, time_sync));
  return r;
}

}  // namespace panelhost::api::system
