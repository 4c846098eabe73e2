#include "panelhost/commands/project.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/platform/storage.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/trash/trash.hpp"

namespace panelhost::commands {

namespace {

namespace lg = kvr_interface::log;

struct LoadProgress {
  std::size_t stations = 0;
  std::size_t loaded = 0;  // stations whose statistics are in
};

LoadProgress load_progress(const LiveData& live) {
  LoadProgress p;
  for (const auto& [uuid, tracked] : live.stations.get()) {
    ++p.stations;
    if (tracked->freq2_mean) ++p.loaded;
  }
  return p;
}

// The copy's progress in the live command state.
class LiveCopyProgress final : public platform::CopyProgress {
 public:
  explicit LiveCopyProgress(const ProcedureContext& parts) : parts_(parts) {}

  void stage(std::string text) override {
    parts_.live_data.lock_p()->running_command_state().get_mut().command = std::move(text);
  }

  bool copied(float elapsed_ms, float copied_bytes, float source_bytes) override {
    const std::uint32_t cancel_id = *parts_.cancelled_command.lock_p();
    auto live = parts_.live_data.lock_p();
    auto& cs = live->running_command_state();
    cs.get_mut().expected_duration = platform::copy_duration_estimate(elapsed_ms, copied_bytes, source_bytes);
    cs.get_mut().elapsed = elapsed_ms / 1000.0f;
    cs.get_mut().command =
        fmt::format("Copy {:.0f}/{:.0f}MB", copied_bytes / 1'000'000.0f, source_bytes / 1'000'000.0f);
    parts_.notify_state_changed();
    return cancel_id == live->running_command;
  }

 private:
  const ProcedureContext& parts_;
};

}  // namespace

ProcedureResult copy_project_to(const ProcedureContext& parts, std::string_view file_name,
                                const platform::Storage& storage) {
  LiveCopyProgress progress(parts);
  return platform::copy_project_to(file_name, storage, progress);
}

ProcedureResult run_load_project(const ProcedureContext& parts, const calibration_log::Parts& calibrations,
                                 Instant start, const LoadTiming& timing) {
  write_labels(parts.live_data, "Load", "load", false, 60);
  std::size_t last_loaded = 0;
  Instant last_progress = parts.clock->now();
  for (;;) {
    const bool done = *parts.loading_done.lock_p();
    const Instant now = parts.clock->now();
    const float elapsed = seconds_since(start, now);
    LoadProgress progress;
    {
      auto live = parts.live_data.lock_p();
      progress = load_progress(*live);
      auto& cs = live->running_command_state();
      if (progress.stations > 0) {
        cs.get_mut().elapsed = elapsed;
        // The rate so far; not finite until the first station has loaded.
        cs.get_mut().expected_duration =
            elapsed / static_cast<float>(progress.loaded) * static_cast<float>(progress.stations);
      } else {
        cs.get_mut().elapsed = elapsed;
      }
    }
    // A stop that reached the load before it saw the project read ends it as cancelled, so
    // that a cancelled load always says so; a stop later than that finds the load ended.
    if (command_cancelled(parts)) return std::unexpected(std::string("Loading cancelled"));
    if (done) {
      bool temp = false;
      {
        auto survey = parts.persistent_survey_state.lock_p();
        temp = survey->current_db_file.get() == project::kTempDb;
      }
      if (temp) return {};
      // Every project log starts with the state of all calibrations.
      calibration_log::log_calibrations(calibrations);
      calibrations.flush_project_log();
      return {};
    }
    if (progress.loaded != last_loaded) {
      last_loaded = progress.loaded;
      last_progress = now;
    } else if (now - last_progress > timing.stall_limit) {
      return std::unexpected(fmt::format(
          "The project did not finish loading: {} of {} stations loaded, none more for {} s", progress.loaded,
          progress.stations, std::chrono::duration_cast<std::chrono::seconds>(timing.stall_limit).count()));
    }
    parts.clock->sleep(timing.look);
  }
}

ProcedureResult run_copy_project_file(const ProcedureContext& parts, Instant /*start*/, const std::string& target,
                                      const std::string& destination) {
  // Labelled before any check, so that an early failure is reported as this copy's rather
  // than under the labels the previous command left.
  write_labels(parts.live_data, "Copying", "copy", false, 0);
  // The target comes from the request: only a project file of the card may be copied.
  if (auto ok = trash::check_project_name(target); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  const auto source = kvr_interface::paths::resolve(std::string(project::kProjectFolder) + target);
  // Links not followed: the old name a rename leaves leads only the logger to the file.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(source, ec))) {
    return std::unexpected(fmt::format("{} is not a project file on the card", target));
  }
  for (const auto& storage : platform::poll_storage()) {
    if (storage.kind == destination) return copy_project_to(parts, target, storage);
  }
  return std::unexpected(std::string("Could not find storage!"));
}

}  // namespace panelhost::commands
