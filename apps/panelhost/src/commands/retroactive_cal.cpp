/*
 * Carries chosen parts of the present calibration back to stations already in live data, by
 * logging one recalibrate line for each station whose values would change.
 * run_retroactive_station_cal builds the list of changes once, enables log writing, logs the list
 * in batches, then polls live data until the ended stations on it show the logged values. Because
 * the list is fixed, the wait compares against exactly what was logged. The live data lock is
 * taken afresh for each step and is not held across the sleeps.
 */
#include "panelhost/commands/retroactive_cal.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "panelhost/commands/station.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost::commands {

namespace {

namespace lg = kvr_interface::log;

struct Recalibrated {
  Uuid uuid;
  StationCalibration calibration;
  // Set when the station had an end time as the list was built; the final wait counts only these.
  bool ended = false;
};

// NaN must match NaN here: otherwise a station with a NaN value would look changed on every run
// and would never count as reloaded.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::vector<Recalibrated> changed_stations(const ProcedureContext& state, const StationCalibration& present,
                                           const RetroactiveCalibrations& choice) {
  std::vector<Recalibrated> out;
  auto live = state.live_data.lock_p();
  for (const auto& [uuid, tracked] : live->stations.get()) {
    const StationValues& s = tracked.get();
    StationCalibration next = recalibrated(s.calibration, present, choice);
    if (!same_calibration(next, s.calibration)) out.push_back({uuid, next, s.end_ts.has_value()});
  }
  return out;
}

// How many of the ended stations show their new calibration, freshly loaded (or are gone).
std::size_t reloaded(const ProcedureContext& state, const std::vector<Recalibrated>& list) {
  std::size_t done = 0;
  auto live = state.live_data.lock_p();
  const auto& stations = live->stations.get();
  for (const auto& r : list) {
    // The caller's total counts the same flag, so done can reach total even when the list holds a
    // station without an end.
    if (!r.ended) continue;
    auto it = stations.find(r.uuid);
    if (it == stations.end() || (it->second->loaded && same_calibration(it->second->calibration, r.calibration))) {
      ++done;
    }
  }
  return done;
}

}  // namespace

// Starts from the station's own values and overwrites only the chosen groups. With just apply_bias
// set, bias comes from present and everything else stays the station's. Paired values, such as the
// drift start and its coefficient, move together.
StationCalibration recalibrated(const StationCalibration& station, const StationCalibration& present,
                                const RetroactiveCalibrations& choice) {
  StationCalibration c = station;
  if (choice.apply_tilt) {
    c.tilt_max_x = present.tilt_max_x;
    c.tilt_max_y = present.tilt_max_y;
  }
  if (choice.apply_bias) c.bias = present.bias;
  if (choice.apply_sf) {
    c.scale_factor = present.scale_factor;
    c.alpha_factor = present.alpha_factor;
  }
  if (choice.apply_drift) {
    c.drift_start_ts = present.drift_start_ts;
    c.drift_coeff = present.drift_coeff;
  }
  if (choice.apply_temp) {
    c.temp_coeff = present.temp_coeff;
    c.temp_sensor = present.temp_sensor;
  }
  if (choice.apply_pressure) c.pressure_coeff = present.pressure_coeff;
  return c;
}

// Covers each field that recalibrated can overwrite. A field added there must be added here too,
// or a change in it would be neither logged nor waited for.
bool same_calibration(const StationCalibration& a, const StationCalibration& b) {
  return same(a.tilt_max_x, b.tilt_max_x) && same(a.tilt_max_y, b.tilt_max_y) && same(a.scale_factor, b.scale_factor) &&
         same(a.alpha_factor, b.alpha_factor) && same(a.bias, b.bias) && same(a.temp_coeff, b.temp_coeff) &&
         a.temp_sensor == b.temp_sensor && same(a.drift_start_ts, b.drift_start_ts) &&
         same(a.drift_coeff, b.drift_coeff) && same(a.pressure_coeff, b.pressure_coeff);
}

ProcedureResult run_retroactive_station_cal(const ProcedureContext& state, Instant start,
                                            const RetroactiveCalibrations& choice, const RecalibrationTiming& timing) {
  const ProcedureContext& ui = state;
  write_labels(ui.live_data, "Recalibrate", "retroactive_cal", false, 60);
  ui.notify_state_changed();
  if (auto r = check_have_project(ui); !r) return r;

  // Read once, so that every line is derived from the same values even if the parameters change
  // meanwhile.
  const StationCalibration present = present_calibration(ui);
  const auto list = changed_stations(ui, present, choice);
  if (list.empty()) return {};

  {
    auto logger = ui.logger_server.lock_p();
    lg::info("I:Enabling log write");
    if (auto r = services::logger::start_write(*logger); !r) {
      return std::unexpected("Error starting log: " + r.error().display());
    }
  }
  {
    auto live = ui.live_data.lock_p();
    live->log_status.get_mut().logger_paused = false;
  }
  // A few lines at a time, so that a large project does not flood the logger.
  for (std::size_t i = 0; i < list.size(); ++i) {
    lg::info("I:Station recalibrate uuid: {}, calibration: {}",
             {uuid_text(list[i].uuid), list[i].calibration.to_json()});
    // Also pauses after the last line, so a short final batch gets its pause before the wait
    // starts. With a batch of 4, ten lines would pause after 4, 8 and 10.
    if ((i + 1) % kRecalibrationBatch == 0 || i + 1 == list.size()) ui.clock->sleep(timing.batch_pause);
  }

  std::size_t total = 0;
  for (const auto& r : list) total += r.ended;
  if (total == 0) return {};

  std::size_t last_done = 0;
  // The stall limit counts from here, after the logging, so a long list does not use it up.
  Instant last_progress = ui.clock->now();
  for (;;) {
    const Instant now = ui.clock->now();
    const float elapsed = seconds_since(start, now);
    const std::size_t done = reloaded(ui, list);
    {
      auto live = ui.live_data.lock_p();
      auto& cs = live->running_command_state();
      cs.get_mut().elapsed = elapsed;
      // Scales the mean time per reloaded station to the whole: 4 of 10 done after 20 s gives 20 /
      // 4 * 10 = 50 s. At zero done the division is skipped and the earlier estimate stays.
      if (done > 0) cs.get_mut().expected_duration = elapsed / static_cast<float>(done) * static_cast<float>(total);
    }
    ui.notify_state_changed();
    // Tested before the cancel, so a run that has just completed succeeds even if a cancel arrived
    // in the same pass.
    if (done == total) return {};
    if (command_cancelled(ui)) return std::unexpected(std::string("Recalibration cancelled"));
    if (project_read_only(ui)) return std::unexpected(std::string(kTurnedReadOnly));
    if (done != last_done) {
      last_done = done;
      last_progress = now;
    } else if (now - last_progress > timing.stall_limit) {
      // The lines are logged and stay in effect; only the wait for the reload ends.
      return std::unexpected(fmt::format(
          "Only {} of {} recalibrated stations had reloaded, and none more for {} s; the recalibration is logged and "
          "applies when the stations next load",
          done, total, std::chrono::duration_cast<std::chrono::seconds>(timing.stall_limit).count()));
    }
    ui.clock->sleep(timing.look);
  }
}

}  // namespace panelhost::commands
