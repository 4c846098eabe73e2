#include "panelhost/platform/logger_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "kvr_interface/os_error.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/util/unicode_text.hpp"
#include "spawn.hpp"

namespace panelhost::platform {

namespace os_error = kvr_interface::os_error;

namespace {

constexpr std::string_view kDatabaseDir = "/mnt/sdcard/";

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Removes the link at `path` when it is one; `shown` names it in the lines written.
void remove_if_link(const std::filesystem::path& path, std::string_view shown) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  if (::unlink(path.c_str()) == 0) {
    say(fmt::format("Removed the link left at {} by an earlier rename\n", shown));
  } else {
    say(fmt::format("Could not remove the link at {}: {}\n", shown, os_error::message(os_error::last())));
  }
}

void clear_rename_links() {
  std::error_code ec;
  std::filesystem::directory_iterator it(detail::on_board(kDatabaseDir), ec);
  if (ec) {
    say(fmt::format("Could not read {} to clear the rename links: {}\n", kDatabaseDir, os_error::message(ec)));
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = lossy_text(it->path().filename().native());
    if (name.size() < 4 || !name.ends_with(".wdb")) continue;
    remove_if_link(it->path(), name);
  }
}

// The service-control facility: SYSTEMCTL_PATH as given, else the board's systemctl.
struct ServiceControl {
  std::string program;
  RunOptions options;
};

// The service manager gives up on a unit's start job after 90 s; it answers before this.
constexpr auto kUnitControlLimit = std::chrono::minutes(2);

ServiceControl service_control() {
  const char* env = std::getenv("SYSTEMCTL_PATH");
  const bool from_env = env != nullptr && *env != '\0';
  // Its output is not wanted; a pipe that nobody reads could fill and stall the caller.
  return {from_env ? std::string(env) : std::string(program::systemctl),
          RunOptions{.resolve_program = !from_env, .discard_output = true}};
}

}  // namespace

std::string escape_unit_instance(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                       c == '_' || (c == '.' && i > 0);
    if (c == '/') {
      out += '-';
    } else if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string logger_unit(std::string_view file_name) { return "logger@" + escape_unit_instance(file_name); }

bool logger_unit_fits(std::string_view file_name) {
  constexpr std::size_t kUnitNameMax = 255;
  return logger_unit(file_name).size() + std::string_view(".service").size() <= kUnitNameMax;
}

namespace {

// "\xNN" back to its byte; "-" back to "/"; anything else as it is.
std::optional<std::string> unescape_unit_instance(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') {
      out += '/';
    } else if (text[i] == '\\') {
      unsigned value = 0;
      if (i + 3 >= text.size() || text[i + 1] != 'x') return std::nullopt;
      auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16);
      if (ec != std::errc{} || end != text.data() + i + 4) return std::nullopt;
      out += static_cast<char>(value);
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A logger unit as the service manager lists it: its instance and its active state.
struct ListedLogger {
  std::optional<std::string> instance;
  std::string active;
};

// The logger units that the service manager lists with `filter` ("--state=..." or none);
// nothing when it cannot be asked.
std::optional<std::vector<ListedLogger>> list_logger_units(std::optional<std::string> filter) {
  auto control = service_control();
  control.options.discard_output = false;
  control.options.limit = std::chrono::seconds(10);
  Arguments args{"list-units", "--plain", "--no-legend"};
  if (filter) args.push_back(*filter);
  args.push_back("logger@*");
  auto listed = run_command(control.program, args, control.options);
  if (!listed) return std::nullopt;
  // One unit a line: its name first, then its load, active and sub states and description.
  std::vector<ListedLogger> units;
  std::string_view rest = *listed;
  const auto word = [](std::string_view& line) {
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    const auto w = line.substr(0, line.find_first_of(" \t"));
    line.remove_prefix(w.size());
    return w;
  };
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const std::string_view unit = word(line);
    constexpr std::string_view prefix = "logger@", suffix = ".service";
    if (!unit.starts_with(prefix) || !unit.ends_with(suffix)) continue;
    (void)word(line);  // the load state
    units.push_back(
        ListedLogger{unescape_unit_instance(unit.substr(prefix.size(), unit.size() - prefix.size() - suffix.size())),
                     std::string(word(line))});
  }
  return units;
}

}  // namespace

std::optional<std::string> logger_database_in_service() {
  auto units = list_logger_units("--state=active");
  if (!units || units->size() != 1) return std::nullopt;
  return units->front().instance;
}

std::optional<bool> logger_running_in_service() {
  auto units = list_logger_units("--state=active");
  if (!units) return std::nullopt;
  return !units->empty();
}

bool logger_being_stopped() {
  auto units = list_logger_units(std::nullopt);
  return units && std::any_of(units->begin(), units->end(), [](const auto& u) { return u.active == "deactivating"; });
}

namespace {

// Runs the service manager for one unit; its refusal in its own words.
std::expected<void, std::string> unit_step(const ServiceControl& control, std::string_view verb,
                                           const std::string& unit) {
  RunOptions options = control.options;
  // Both outputs are read to their end, so a talkative program cannot stall on a full pipe.
  options.discard_output = false;
  options.limit = kUnitControlLimit;
  auto r = run_program(control.program, {std::string(verb), unit}, options);
  if (!r) return std::unexpected(fmt::format("Failed to run {}: {}", control.program, os_error::message(r.error())));
  if (r->status.success()) return {};
  std::string words(unicode_text::trim(lossy_text(r->err)));
  if (words.empty()) words = unicode_text::trim(lossy_text(r->out));
  if (r->timed_out) {
    words = fmt::format("no answer in {} s", std::chrono::duration_cast<std::chrono::seconds>(kUnitControlLimit).count());
  } else if (words.empty()) {
    words = r->status.code ? fmt::format("exit status {}", *r->status.code) : std::string("ended by a signal");
  }
  return std::unexpected(fmt::format("The service manager could not {} {}: {}", verb, unit, words));
}

}  // namespace

namespace {

std::mutex operator_stop_mutex;
std::optional<std::chrono::system_clock::time_point> operator_stop;

// A logger started since the operator stopped it: that stop no longer stands.
void forget_operator_stop() {
  std::lock_guard lock(operator_stop_mutex);
  operator_stop.reset();
}

}  // namespace

void note_logger_stopped_by_operator(std::chrono::system_clock::time_point at) {
  std::lock_guard lock(operator_stop_mutex);
  operator_stop = at;
}

std::optional<std::chrono::system_clock::time_point> logger_stopped_by_operator() {
  std::lock_guard lock(operator_stop_mutex);
  return operator_stop;
}

std::expected<void, RestartFailure> restart_database(std::string_view database_path) {
  const auto file_name = std::filesystem::path(database_path).filename().native();
  // Checked before anything stops: without a name there is no instance to start.
  if (file_name.empty() || file_name == "." || file_name == "..")
    return std::unexpected(RestartFailure{RestartFailure::Step::Stop,
                                          fmt::format("The database path {} has no file name", database_path)});

  const auto control = service_control();
  if (auto stopped = unit_step(control, "stop", "logger@*"); !stopped)
    return std::unexpected(RestartFailure{RestartFailure::Step::Stop, stopped.error()});
  const auto opening = push_delivery().logger_stopped(database_path);
  clear_rename_links();
  if (auto started = unit_step(control, "start", logger_unit(file_name)); !started)
    return std::unexpected(RestartFailure{RestartFailure::Step::Start, started.error()});
  forget_operator_stop();
  push_delivery().logger_started(opening);
  return {};
}

std::expected<void, std::string> control_unit(std::string_view verb, std::string_view unit) {
  auto control = service_control();
  // Both outputs are read to their end, so a talkative program cannot stall on a full pipe.
  control.options.discard_output = false;
  control.options.limit = kUnitControlLimit;
  auto r = run_command(control.program, {std::string(verb), std::string(unit)}, control.options);
  if (!r) return std::unexpected(r.error());
  if ((verb == "start" || verb == "restart") && unit.starts_with("logger@")) forget_operator_stop();
  return {};
}

void drop_rename_link(std::string_view path) { remove_if_link(detail::on_board(path), path); }

void note_database_renamed(std::string_view old_path, std::string_view new_path) {
  say(fmt::format("Logger now writing {}\n", new_path));
  const auto target = std::filesystem::path(new_path).filename();
  if (target.empty()) return;
  drop_rename_link(old_path);
  const auto link = detail::on_board(old_path);
  if (::symlink(target.c_str(), link.c_str()) == 0) {
    say(fmt::format("{} now points at {}\n", old_path, target.native()));
  } else {
    say(fmt::format("Could not leave a link at {} pointing at {}: {}\n", old_path, target.native(),
                    os_error::message(os_error::last())));
  }
}

bool is_rename_link(std::string_view path) {
  struct stat st {};
  return ::lstat(detail::on_board(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> rename_link_target(std::string_view path) {
  if (!is_rename_link(path)) return std::nullopt;
  // Renames in a row leave a chain: the unit's name leads to the next name's link, and so on
  // to the file. Each link holds a bare file name of the same folder; the hops are bounded
  // as the system bounds a path's links.
  const auto folder = std::filesystem::path(path).parent_path();
  std::string at(path);
  std::optional<std::string> target;
  for (int hop = 0; hop < 40 && is_rename_link(at); ++hop) {
    std::error_code ec;
    const auto next = std::filesystem::read_symlink(detail::on_board(at), ec);
    if (ec || !next.has_filename() || next != next.filename()) return std::nullopt;
    target = next.native();
    at = (folder / next).native();
  }
  if (is_rename_link(at)) return std::nullopt;
  return target;
}

}  // namespace panelhost::platform
