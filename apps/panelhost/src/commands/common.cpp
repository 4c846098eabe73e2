/*
 * Holds small helpers that commands share: checks on cancellation and on the open project, the
 * labels of the running command, and elapsed time. Where two locked states are needed, the first
 * lock is released before the second is taken.
 */
#include "panelhost/commands/common.hpp"

#include "panelhost/core/survey_state.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost::commands {

bool command_cancelled(const ProcedureContext& state) {
  std::uint32_t cancelled = 0;
  {
    auto c = state.cancelled_command.lock_p();
    cancelled = *c;
  }
  auto live = state.live_data.lock_p();
  return live->running_command == cancelled;
}

bool project_read_only(const ProcedureContext& state) {
  auto live = state.live_data.lock_p();
  return live->log_status.get().logger_readonly;
}

// The name "<temp>" stands for having no project open, so it is refused before the read-only flag
// is looked at.
ProcedureResult check_have_project(const ProcedureContext& state) {
  {
    auto survey = state.persistent_survey_state.lock_p();
    if (survey->current_db_file.get() == "<temp>") {
      return std::unexpected(std::string("There must be a project open to run this command"));
    }
  }
  if (project_read_only(state)) {
    return std::unexpected(std::string(
        "The open project is read only.\nStart a new project or close and reopen the current one to carry on "
        "recording."));
  }
  return {};
}

void write_labels(const Mutex<LiveData>& live_data, std::string command, const char* command_type, bool keep_type,
                  float added_seconds) {
  auto live = live_data.lock_p();
  auto& cs = live->running_command_state();
  cs.get_mut().command = std::move(command);
  if (!keep_type || cs.get().command_type.empty()) cs.get_mut().command_type = command_type;
  cs.get_mut().state = "running";
  // Adds to the expected duration instead of setting it, so successive calls build up: 30 and then
  // 10 give 40.
  cs.get_mut().expected_duration += added_seconds;
}

float seconds_since(Instant start, Instant now) {
  const auto d = now - start;
  // Splits off whole seconds so that the fraction is converted on its own: 2.5 s becomes 2 plus
  // 500000000 / 1e9.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

}  // namespace panelhost::commands
