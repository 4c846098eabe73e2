#include "panelhost/error_log/recorders.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kvr_interface/read_file.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/error_log/store.hpp"
#include "panelhost/platform/programs.hpp"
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

// An entry of the logger's silence for the database at `path`. `limited`: not when an entry
// for the same logger unit was recorded less than 600 s ago.
void record_logger_silence(std::string trigger, std::string_view path, std::string error, bool limited) {
  std::string label = project_label(path);
  std::string unit = label.empty() ? std::string() : fmt::format("logger@{}.service", label);
  if (limited && recorded_just_now(kLoggerTimeout, unit, kLoggerRateLimitSeconds)) {
    std::fputs(fmt::format("Not recording another timeout for {}: one was recorded less than {} seconds ago\n",
                           unit.empty() ? std::string("the scratch database") : unit, kLoggerRateLimitSeconds)
                   .c_str(),
               stdout);
    std::fflush(stdout);
    return;
  }
  ErrorReport report{
      .trigger = std::move(trigger),
      .project = std::move(label),
      .unit = std::move(unit),
      .service_result = {},
      .exit_code = {},
      .exit_status = {},
      .command = {},
      .command_type = {},
      .error = std::move(error),
      .source = std::string(kLoggerTimeout),
  };
  record_in_background(std::move(report), "a logger timeout");
}

// The headline of an outage and the sentence of its cause, up to the close it caused.
// The time it names is the entry's own: from the last answer to the close, which a call left
// unanswered for its own time-out makes longer than the poll's 15 s.
std::pair<std::string, std::string> silence_words(const LoggerOutage& o) {
  const std::string since = platform::utc_text(o.last_answer);
  // In whole seconds as the entry writes its times, so that the two agree.
  using std::chrono::floor;
  using std::chrono::seconds;
  const auto waited = std::max<long long>(0, (floor<seconds>(o.closed_at) - floor<seconds>(o.last_answer)).count());
  const std::string for_how_long = fmt::format("for {} {}", waited, waited == 1 ? "second" : "seconds");
  switch (o.how) {
    case LoggerSilence::AnsweredWithError:
      return {"The logger stopped responding: it answered only with errors " + for_how_long,
              fmt::format("The logger answered only with errors from {} on", since)};
    case LoggerSilence::Refused:
      return {"The logger could not be reached: the instrument refused every connection to it " + for_how_long,
              fmt::format("The instrument refused every connection to the logger from {} on, though its logger ran",
                          since)};
    case LoggerSilence::NotRunning:
      return {"The logger was not running: it was stopped outside this page, or it ended",
              fmt::format("From {} on no logger was running, and nothing was recorded", since)};
    case LoggerSilence::StoppedByOperator:
      return {"The logger was stopped from the page: nothing was recorded after its stop",
              fmt::format("The logger was stopped from the page (Stop logger) at {}, and nothing was recorded after "
                          "that",
                          platform::utc_text(o.stopped_at))};
    case LoggerSilence::NoAnswer: break;
  }
  return {"The logger stopped responding: it gave no answer " + for_how_long,
          fmt::format("The logger gave no answer from {} on", since)};
}

}  // namespace

void record_logger_timeout(const LoggerOutage& outage, std::string_view restart_failure) {
  auto [trigger, cause] = silence_words(outage);
  const std::string closed_at = platform::utc_text(outage.closed_at);
  const bool project = !project_label(outage.db_file).empty();
  const std::string left_closed = project ? std::string() : project_label(outage.left_closed);
  std::string error;
  if (project) {
    error = fmt::format(
        "{}, so the project was closed at {} and the logger restarted without a project. Load the project again "
        "to carry on recording in it.",
        cause, closed_at);
  } else if (!left_closed.empty()) {
    error = fmt::format(
        "{}, and {} stays closed since then, so the logger was restarted again without a project. Load the project "
        "again to carry on recording in it.",
        cause, left_closed);
  } else {
    error = fmt::format("{}, with no project open, so the logger was restarted at {}.", cause, closed_at);
  }
  if (!restart_failure.empty()) error += fmt::format(" The logger could not be restarted: {}", restart_failure);
  // Each close of a project is said: the project had to be loaded again since the last one.
  // An outage that goes on after it is the closed project's, said again only after 600 s.
  record_logger_silence(std::move(trigger), left_closed.empty() ? outage.db_file : outage.left_closed,
                        std::move(error), !project);
}

void record_logger_silent_at_start(std::string_view path, bool answered_with_error) {
  const std::string_view did = answered_with_error ? "answered with an error" : "gave no answer";
  auto error = fmt::format(
      "The logger of {} {} when the panel started, so the project was closed and the logger went on in its temporary "
      "database. Load the project again to carry on recording in it.",
      project_label(path), did);
  record_logger_silence(fmt::format("The logger stopped responding: it {} when the panel started", did), path,
                        std::move(error), true);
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
