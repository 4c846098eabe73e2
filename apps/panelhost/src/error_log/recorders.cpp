#include "panelhost/error_log/recorders.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kvr_interface/read_file.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/error_log/store.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/durable_file.hpp"
#include "panelhost/util/unicode_text.hpp"

namespace panelhost::error_log {

namespace fs = std::filesystem;

namespace {

std::string active_project_path() { return directory() + "active_project"; }

// An environment variable as text; empty when missing or not valid UTF-8.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !debug_text::valid_utf8(v)) return {};
  return v;
}

// Writes the report on a detached thread "error_log"; `what` names the failure in the
// message printed when the thread cannot start.
void record_in_background(ErrorReport report, std::string_view what) {
  try {
    std::thread([report = std::move(report)]() mutable {
      lock_p::set_thread_name("error_log");
      (void)record(std::move(report));
    }).detach();
  } catch (const std::system_error& e) {
    std::fputs(fmt::format("Could not start the thread to record {}: {}\n", what, e.what()).c_str(), stderr);
  }
}

}  // namespace

bool recorded_just_now(std::string_view source, std::string_view unit, double seconds) {
  const auto entries = read_summaries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->source != source || it->unit != unit) continue;
    const double elapsed = unix_seconds(std::chrono::system_clock::now()) - it->timestamp;
    return elapsed >= 0 && elapsed < seconds;
  }
  return false;
}

std::string project_label(std::string_view path) {
  if (path.empty() || path == "<temp>") return {};
  // The last component; empty parts (repeated and trailing slashes) and "." are passed over.
  std::string_view last;
  for (std::size_t pos = 0; pos <= path.size();) {
    const auto slash = std::min(path.find('/', pos), path.size());
    const auto part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return std::string(path);
  return debug_text::lossy_utf8(last);
}

void note_active_project(std::string_view path) {
  if (!platform::error_log_available()) return;
  std::error_code ec;
  fs::create_directories(directory(), ec);
  auto written =
      ec ? std::expected<void, std::string>(std::unexpected(ec.message()))
         : durable_file::replace(active_project_path(), active_project_path() + ".writing", project_label(path) + "\n");
  if (!written) {
    std::fputs(fmt::format("Could not record which project is open for the error log: {}\n", written.error()).c_str(),
               stderr);
  }
}

int record_service_exit(std::string_view unit) {
  const std::string result = env_text("SERVICE_RESULT");
  const std::string exit_code = env_text("EXIT_CODE");
  const std::string exit_status = env_text("EXIT_STATUS");
  if (result.empty() || result == "success") return 0;
  if (recorded_just_now(kServiceCrash, unit, kServiceRateLimitSeconds)) {
    std::fputs(fmt::format("Not recording another error for {}: it was recorded less than {} seconds ago\n", unit,
                           kServiceRateLimitSeconds)
                   .c_str(),
               stderr);
    return 0;
  }
  std::string trigger;
  if (exit_code == "exited" && !exit_status.empty()) {
    trigger = fmt::format("{} exited with status {}", unit, exit_status);
  } else if (exit_code == "killed" && !exit_status.empty()) {
    trigger = fmt::format("{} was killed by signal {}", unit, exit_status);
  } else {
    trigger = fmt::format("{} failed ({})", unit, result);
  }
  std::string project;
  if (const auto text = kvr_interface::read_file(active_project_path())) {
    if (debug_text::valid_utf8(*text)) project = unicode_text::trim(*text);
  }
  const auto id = record(ErrorReport{.trigger = std::move(trigger),
                                     .project = std::move(project),
                                     .unit = std::string(unit),
                                     .service_result = result,
                                     .exit_code = exit_code,
                                     .exit_status = exit_status,
                                     .command = {},
                                     .command_type = {},
                                     .error = {},
                                     .source = std::string(kServiceCrash)});
  if (!id) return 1;
  std::fputs(fmt::format("Recorded error log entry {} for {}\n", padded_id(*id), unit).c_str(), stderr);
  return 0;
}

namespace {

// An entry of the logger that stopped answering; `outcome` says what became of the project.
void record_logger_silence(std::string reason, std::string_view path, std::string outcome) {
  std::string label = project_label(path);
  std::string unit = label.empty() ? std::string() : fmt::format("logger@{}.service", label);
  if (recorded_just_now(kLoggerTimeout, unit, kLoggerRateLimitSeconds)) {
    std::fputs(fmt::format("Not recording another timeout for {}: one was recorded less than {} seconds ago\n",
                           unit.empty() ? std::string("the scratch database") : unit, kLoggerRateLimitSeconds)
                   .c_str(),
               stdout);
    std::fflush(stdout);
    return;
  }
  ErrorReport report{
      .trigger = fmt::format("The logger stopped responding: {}", reason),
      .project = std::move(label),
      .unit = std::move(unit),
      .service_result = {},
      .exit_code = {},
      .exit_status = {},
      .command = {},
      .command_type = {},
      .error = std::move(outcome),
      .source = std::string(kLoggerTimeout),
  };
  record_in_background(std::move(report), "a logger timeout");
}

}  // namespace

void record_logger_timeout(std::string reason, std::string_view path) {
  if (reason.empty()) reason = "nothing it was sent came back";
  auto outcome =
      fmt::format("Still no answer 15 seconds after {}, so the project was closed and the logger restarted.", reason);
  record_logger_silence(std::move(reason), path, std::move(outcome));
}

void record_logger_silent_at_start(std::string reason, std::string_view path, bool answered_with_error) {
  auto outcome = fmt::format(
      "The logger of {} {} when panelhost started, so the project was closed and the logger went on in its temporary "
      "database. Load the project again to carry on recording in it.",
      project_label(path), answered_with_error ? "answered with an error" : "gave no answer");
  record_logger_silence(std::move(reason), path, std::move(outcome));
}

std::string headline(std::string_view error) {
  std::string_view line;
  for (std::size_t pos = 0; pos <= error.size();) {
    auto end = error.find('\n', pos);
    auto part = error.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && part.ends_with('\r')) part.remove_suffix(1);
    if (!unicode_text::is_blank(part)) {
      line = unicode_text::trim(part);
      break;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (unicode_text::char_count(line) <= kHeadlineChars) return std::string(line);
  return std::string(unicode_text::trim_end(unicode_text::first_chars(line, kHeadlineChars))) + "...";
}

void record_command_failure(std::string command, std::string command_type, std::string project_label,
                            std::string error) {
  if (command.empty()) command = "A command";
  ErrorReport report{
      .trigger = fmt::format("{} failed: {}", command, headline(error)),
      .project = std::move(project_label),
      .unit = {},
      .service_result = {},
      .exit_code = {},
      .exit_status = {},
      .command = std::move(command),
      .command_type = std::move(command_type),
      .error = std::move(error),
      .source = std::string(kUserCommand),
  };
  record_in_background(std::move(report), "a command failure");
}

}  // namespace panelhost::error_log
