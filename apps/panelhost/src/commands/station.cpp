#include "panelhost/commands/station.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "panelhost/commands/drift_calib.hpp"
#include "panelhost/commands/gimbal.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/live_state/ui_parameters.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost::commands {

namespace {

namespace lg = kvr_interface::log;
using Clock = std::chrono::steady_clock;

constexpr float kDriftExpectedSeconds = 43200;
// After a restart that took up the open project, its settings come back from its database
// with the database poll's first passes, about 2 s on.
constexpr auto kSettingsWait = std::chrono::seconds(15);
constexpr auto kSettingsLook = std::chrono::milliseconds(200);

struct KindText {
  const char* label;
  const char* type;
};

KindText kind_text(StationKind kind) {
  switch (kind) {
    case StationKind::Drift: return {"Drift Cal", "drift_cal"};
    case StationKind::Pressure: return {"Pressure Cal", "pressure_cal"};
    case StationKind::Plain: break;
  }
  return {"Station", "station"};
}

std::string progress_text(StationKind kind, std::uint32_t n, std::uint32_t count) {
  if (kind == StationKind::Drift) return fmt::format("Drift Cal {}", n);
  return fmt::format("{} {}/{}", kind_text(kind).label, n, count);
}

float calib_param(const ProcedureContext& state, const char* group, const char* member, float fallback) {
  return state.ui_parameters.get_param_val<float>(group, member).value_or(fallback);
}

// The longest span, in whole seconds, that can still be added to the monotonic clock now.
std::uint64_t clock_headroom_seconds() {
  const auto left = Clock::time_point::max() - Clock::now();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

// A parameter converted the way a count is: truncated, saturating, NaN giving 0.
std::uint32_t saturating_u32(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Why a series left its loop.
enum class End { Normal, Cancelled, ReadOnly, LevelFailed };

// The open project's read time, once its settings are known: a station does not read for
// the stand-in settings' 0 s while a taken-up project's own are still being read.
std::expected<std::uint32_t, std::string> project_read_time(const ProcedureContext& state) {
  const Instant until = state.clock->now() + kSettingsWait;
  for (;;) {
    {
      auto survey = state.persistent_survey_state.lock_p();
      if (survey->settings_missing.get()) return std::unexpected(std::string(kSettingsMissing));
      if (!survey->settings_pending) return survey->project_settings.get().read_time;
    }
    if (state.clock->now() >= until) return std::unexpected(std::string(kSettingsStillRead));
    state.clock->sleep(kSettingsLook);
  }
}

struct Series {
  std::uint64_t seconds = 0;
  std::uint32_t fit_interval = 0;
};

std::expected<Series, std::string> series_times(const ProcedureContext& state, StationKind kind) {
  Series s;
  switch (kind) {
    case StationKind::Plain: {
      auto read_time = project_read_time(state);
      if (!read_time) return std::unexpected(read_time.error());
      if (*read_time > clock_headroom_seconds()) {
        return std::unexpected(
            fmt::format("The reading time of {} s is too long for this instrument's clock", *read_time));
      }
      s.seconds = *read_time;
      break;
    }
    case StationKind::Drift: {
      auto secs = reading_seconds(calib_param(state, kCalibParams, "drift_station_time", 300.0f), "drift station time");
      if (!secs) return std::unexpected(secs.error());
      s.seconds = *secs;
      const std::uint32_t interval = saturating_u32(calib_param(state, kCalibParams, "drift_calc_interval", 5.0f));
      s.fit_interval = interval < 2 ? 1 : interval;
      break;
    }
    case StationKind::Pressure: {
      auto secs =
          reading_seconds(calib_param(state, kCalibParams, "pressure_station_time", 30.0f), "pressure station time");
      if (!secs) return std::unexpected(secs.error());
      s.seconds = *secs;
      break;
    }
  }
  return s;
}

}  // namespace

std::expected<std::uint64_t, std::string> reading_seconds(float value, const char* what) {
  if (!std::isfinite(value)) {
    return std::unexpected(fmt::format("The {} of {} s is not a usable reading time", what, value));
  }
  if (!(value > 0)) return 0;
  // Every float at or above 2^64 is also past the clock's range; the headroom test covers both.
  const double whole = std::trunc(static_cast<double>(value));
  if (whole >= static_cast<double>(clock_headroom_seconds())) {
    return std::unexpected(fmt::format("The {} of {} s is not a usable reading time", what, value));
  }
  return static_cast<std::uint64_t>(whole);
}

StationCalibration present_calibration(const ProcedureContext& state) {
  using kvr_interface::params::get_param;
  StationCalibration c;
  auto drtu = state.drtu_parameters.lock_p();
  auto f64 = [&](const char* member, double fallback) {
    return get_param<double>(*drtu, "CHIP_CALIB_PARAMS", member).value_or(fallback);
  };
  c.tilt_max_x = f64("tilt_max_x", 0);
  c.tilt_max_y = f64("tilt_max_y", 0);
  c.scale_factor = f64("scale_factor", 0);
  c.alpha_factor = f64("alpha_factor", 1.0);
  c.bias = f64("bias", 0);
  c.temp_coeff = f64("temp_coeff", 0);
  const double sensor = f64("temp_sensor", 0);
  if (std::isfinite(sensor) && sensor >= 0) {
    const double rounded = std::round(sensor);
    c.temp_sensor =
        rounded >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rounded);
  }
  c.drift_start_ts = f64("drift_start_ts", 0);
  c.drift_coeff = f64("drift_coeff", 0);
  c.pressure_coeff = f64("pressure_coeff", 0);
  return c;
}

Uuid new_station_uuid() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  Uuid u{};
  for (int i = 0; i < 6; ++i) u.data[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t i = 6; i < 16; ++i) u.data[i] = static_cast<std::uint8_t>(byte(rng));
  u.data[6] = static_cast<std::uint8_t>(0x70 | (u.data[6] & 0x0F));
  u.data[8] = static_cast<std::uint8_t>(0x80 | (u.data[8] & 0x3F));
  return u;
}

StationResult run_station(const ProcedureContext& state, Instant start, const std::string& name, std::uint32_t count,
                          StationKind kind, const StationTiming& timing) {
  const ProcedureContext& ui = state;
  const KindText text = kind_text(kind);
  // Named first, so that a refusal of its reading time is the station's.
  {
    auto live = ui.live_data.lock_p();
    auto& cs = live->running_command_state();
    cs.get_mut().command = text.label;
    cs.get_mut().command_type = text.type;
  }
  // A reading time the clock cannot hold is refused before anything is switched on.
  auto times = series_times(ui, kind);
  if (!times) return std::unexpected(times.error());
  const std::uint64_t seconds = times->seconds;

  {
    auto live = ui.live_data.lock_p();
    live->current_station_timeseries.set(StationTimeseries{});
    auto& cs = live->running_command_state();
    cs.get_mut().expected_duration = kind == StationKind::Drift
                                         ? kDriftExpectedSeconds
                                         : 3.0f + static_cast<float>(seconds) * static_cast<float>(count);
    cs.get_mut().state = "running";
  }
  if (auto r = check_have_project(ui); !r) return std::unexpected(r.error());

  {
    auto logger = ui.logger_server.lock_p();
    lg::info("I:Enabling log write");
    if (auto r = services::logger::start_write_with_retries(*logger); !r) {
      return std::unexpected("Error starting log: " + r.error().display());
    }
  }
  {
    auto live = ui.live_data.lock_p();
    live->log_status.get_mut().logger_paused = false;
  }
  const float tilt_limit = calib_param(ui, kQaParams, "max_station_tilt_error_start", 5.0f) * 0.001f;

  if (auto r = services::drtu::set_log_samples_with_retries(ui.drtu_server, true); !r) {
    // A switch that timed out may still have been applied.
    (void)services::drtu::set_log_samples_with_retries(ui.drtu_server, false);
    return std::unexpected("Error starting log: " + r.error().display());
  }
  const Instant samples_on = ui.clock->now();

  float max_pressure = std::numeric_limits<float>::quiet_NaN();
  End end = End::Normal;
  std::string level_error;
  std::size_t last_fit_rows = 0;

  for (std::uint32_t n = 1; count > 0; ++n) {
    if (project_read_only(ui)) {
      end = End::ReadOnly;
      break;
    }
    TiltStatus tilt;
    {
      auto live = ui.live_data.lock_p();
      tilt = live->tilt_status.get();
    }
    const float tilt_error = std::sqrt(tilt.x_err * tilt.x_err + tilt.y_err * tilt.y_err);
    if (tilt_error > tilt_limit) {
      if (auto r = run_level(state, start); !r) {
        if (kind != StationKind::Drift) {
          end = End::LevelFailed;
          level_error = r.error();
          break;
        }
        lg::warn("W:Error running level during drift cal: {}", {r.error()});
      }
      {
        auto live = ui.live_data.lock_p();
        auto& cs = live->running_command_state();
        cs.get_mut().command = text.label;
        cs.get_mut().command_type = text.type;
        cs.get_mut().elapsed = seconds_since(start, ui.clock->now());
      }
      // A stop while levelling ends the levelling, and the series with it: no station of it
      // is read.
      if (command_cancelled(state)) {
        end = End::Cancelled;
        break;
      }
    }

    while (ui.clock->now() - samples_on < timing.settle) ui.clock->sleep(timing.settle_look);
    ui.clock->sleep(timing.before_station);

    const Uuid station_id = new_station_uuid();
    const std::string uuid = uuid_text(station_id);
    const StationCalibration calibration = present_calibration(ui);
    std::uint32_t command = 0;
    {
      auto live = ui.live_data.lock_p();
      command = live->running_command;
    }
    Reading reading{station_id, command, {}, false};
    {
      auto survey = ui.persistent_survey_state.lock_p();
      reading.stop = survey->logged_stop({});
    }
    // From here on an operator's stop is this station's, and on the card before it is answered
    // (StationActivity::stop_reading); one that came before leaves it unread. Its start is
    // stamped here, so that no stop of it comes before it.
    bool stopped_first = false;
    {
      auto activity = ui.station_activity.lock_p();
      stopped_first = *ui.cancelled_command.lock_p() == command;
      if (!stopped_first) {
        reading.stop.at = std::chrono::system_clock::now();
        activity->reading = reading;
      }
    }
    if (stopped_first) {
      end = End::Cancelled;
      break;
    }
    lg::log_at(reading.stop.at, lg::kInfo, "I:Starting station", {});
    lg::log_at(reading.stop.at, lg::kInfo, "I:Start station uuid: {}, name: {}, calibration: {}",
               {uuid, name, calibration.to_json()});
    lg::info("I:Station length uuid: {}, seconds: {}", {uuid, fmt::format("{}", static_cast<double>(seconds))});

    const Instant deadline = ui.clock->now() + std::chrono::seconds(seconds);
    ui.notify_state_changed();

    bool cancelled = false;
    bool read_only = false;
    for (;;) {
      ui.clock->sleep(timing.period);
      const Instant now = ui.clock->now();
      const float remaining = now >= deadline ? 0.0f : seconds_since(now, deadline);
      const float elapsed = seconds_since(start, now);
      std::uint32_t cancelled_id = 0;
      {
        auto c = ui.cancelled_command.lock_p();
        cancelled_id = *c;
      }
      auto live = ui.live_data.lock_p();
      auto& cs = live->running_command_state();
      cs.get_mut().expected_duration =
          kind == StationKind::Drift
              ? kDriftExpectedSeconds
              : remaining + elapsed + static_cast<float>(seconds) * static_cast<float>(count - n);
      cs.get_mut().elapsed = elapsed;
      cs.get_mut().command = progress_text(kind, n, count);
      ui.notify_state_changed();
      max_pressure = std::fmax(max_pressure, live->pressure_state.get().pressure);
      cancelled = cancelled_id == live->running_command;
      read_only = live->log_status.get().logger_readonly;
      if (remaining == 0.0f || cancelled || read_only) break;
    }

    // Stamped now, or when the operator stopped it, and on the card before it is logged, so
    // that the stop can be logged again with this same time should it be lost on its way to
    // the project (see StationActivity).
    // Why it ended early, said in its row: a cancel that is no operator's stop came from a
    // project close, the logger's outage when the logger did not answer then.
    std::string closed_by;
    if (cancelled && ui.project_closed_command.lock_p()->id == command) {
      closed_by = ui.live_data.lock_p()->log_status->logger_running ? "close" : "outage";
    }
    std::chrono::system_clock::time_point stopped_at;
    {
      auto activity = ui.station_activity.lock_p();
      const bool operators_stop = activity->reading->stopped;
      stopped_at = activity->end_reading(std::chrono::system_clock::now()).second.at;
      activity->last_station_end = ui.clock->now();
      if (operators_stop) {
        activity->ended_by[station_id] = "stop";
      } else if (!closed_by.empty()) {
        activity->ended_by[station_id] = closed_by;
      }
    }
    lg::log_at(stopped_at, lg::kInfo, "I:Stopping station", {});
    lg::log_at(stopped_at, lg::kInfo, "I:Stop station uuid: {}", {uuid});
    if (cancelled) {
      end = End::Cancelled;
      break;
    }
    if (read_only) {
      end = End::ReadOnly;
      break;
    }

    if (kind == StationKind::Drift) {
      const std::size_t rows = one_sensor_tail(drift_fit_readings(ui, name)).size();
      if (rows >= last_fit_rows + times->fit_interval) {
        lg::info("I:Fitting drift calibration from {} stations", {static_cast<unsigned long long>(rows)});
        if (auto r = calc_drift_correction(ui, name); r) {
          last_fit_rows = rows;
        } else {
          lg::warn("W:Error fitting drift during drift cal: {}", {r.error()});
        }
        ui.notify_state_changed();
      }
    }
    if (n == count) break;
  }

  // However the series ended, the readout stops logging samples at the high rate and the
  // log is written out to the card.
  ui.clock->sleep(timing.after_series);
  const auto samples_off = services::drtu::set_log_samples_with_retries(ui.drtu_server, false);
  ui.clock->sleep(timing.before_write);
  services::Done written;
  {
    auto logger = ui.logger_server.lock_p();
    written = services::logger::write_db_after_station(*logger);
  }

  if (end == End::LevelFailed) return std::unexpected(level_error);
  if (!samples_off) return std::unexpected("Error stopping log: " + samples_off.error().display());
  if (end == End::ReadOnly) return std::unexpected(std::string(kTurnedReadOnly));
  if (!written) return std::unexpected("Error writing to log after station: " + written.error().debug_string());
  return StationOutcome{max_pressure, end == End::Cancelled};
}

}  // namespace panelhost::commands
