/*
 * Runs calibrations that a service carries out, by polling it and copying each parsed report into
 * live data until one says "done". The loop is generic over the report type and reaches the
 * service only through CalibLoopIo, which service_loop_io fills from a poll and a stop function.
 * run_tilt_calib shows the order needed: labels, project check, log writing enabled, calibration
 * started, then the loop. The caller owns the stop_sent flag and the loop updates it.
 */
#include "panelhost/commands/tilt_calib.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "kvr_interface/log.hpp"
#include "panelhost/core/calib_states.hpp"
#include "panelhost/live_state/ui_parameters.hpp"

namespace panelhost::commands {

using services::calib::CalibReport;

// The entries are matched to the fields by position. Those with {} are formatted at run time with
// exactly one argument, so a second placeholder would throw instead of failing to compile.
const CalibTexts kTiltCalibTexts{
    "Error running tilt calib: {}",
    "Error polling tilt calib: unexpected return from poll_tilt_calib",
    "Failed to get return from poll_tilt_calib for 10 seconds",
    "Error polling tilt calib: could not deserialise: {}",
    "Error running tilt calib: no \"done\" from poll_tilt_calib within {} seconds of the stop",
};

const CalibTexts kNlCalibTexts{
    "Error running NL calib: {}",
    "Error polling NL calib: unexpected return from poll_nl_calib",
    "Failed to get return from poll_nl_calib for 10 seconds",
    "Error polling NL calib: could not deserialise: {}",
    "Error running NL calib: no \"done\" from poll_nl_calib within {} seconds of the stop",
};

const CalibTexts kPhaseCalibTexts{
    "Error running phase calib: {}",
    "Error polling phase calib: unexpected return from poll_phase_calib",
    "Failed to get return from poll_phase_calib for 10 seconds",
    "Error polling phase calib: could not deserialise: {}",
    "Error running phase calib: no \"done\" from poll_phase_calib within {} seconds of the stop",
};

// A cancel does not end the loop at once: it sends the stop and goes on polling, so that the
// service's last reports still reach live data. If "done" then arrives, the result is success, and
// it is for the caller to tell a cancelled run from a full one.
template <typename State>
ProcedureResult calibration_poll_loop(const ProcedureContext& ui, Instant start, const CalibTexts& texts,
                                      ChangeTracker<State> LiveData::*key, CalibLoopIo& io, bool& stop_sent,
                                      const CalibTiming& timing) {
  auto fail = [](const char* tmpl, const std::string& arg) {
    return std::unexpected(fmt::format(fmt::runtime(tmpl), arg));
  };
  float last_remaining = 0.0f;
  std::optional<Instant> stop_time;  // when this loop sent the stop
  for (;;) {
    io.clock->sleep(timing.period);
    const Instant now = io.clock->now();
    const float elapsed = seconds_since(start, now);

    // The flag keeps the stop from being sent again on each later pass while the cancel still
    // holds. If the caller passes it in already true, stop_time stays empty and the grace limit
    // below does not apply.
    if (io.cancelled() && !stop_sent) {
      if (auto r = io.stop(); !r) return fail(texts.run_failure, r.error().display());
      stop_sent = true;
      stop_time = now;
    }
    if (io.read_only()) {
      // The stop's result is dropped on purpose, since the read-only error is the one to report.
      // If the cancel above has just sent a stop, no second one goes out.
      if (!stop_sent) (void)io.stop();
      if (io.after_read_only_stop) io.after_read_only_stop();
      return std::unexpected(std::string(kTurnedReadOnly));
    }
    // Without this limit, a service that kept reporting some other status after the stop would
    // hold the loop for good.
    if (stop_time && now - *stop_time >= timing.stop_grace) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timing.stop_grace).count();
      return fail(texts.no_done_after_stop, std::to_string(secs));
    }

    auto reply = io.poll();
    if (!reply) return fail(texts.run_failure, reply.error().display());
    if (reply->kind == CalibReport::Kind::Unexpected) return std::unexpected(std::string(texts.unexpected_return));
    if (reply->kind == CalibReport::Kind::None) {
      if (now - start >= timing.empty_limit) return std::unexpected(std::string(texts.no_report));
      continue;
    }
    auto report = State::from_json(reply->json);
    if (!report) return fail(texts.parse_failure, report.error().display());

    // Taken before the report is moved into live data below, after which its status can no longer
    // be relied on.
    const bool done = report->status == "done";
    {
      auto live = ui.live_data.lock_p();
      auto& cs = live->running_command_state();
      // Updates the times only when the remaining time changes. At 10 s elapsed with 20 s
      // remaining the estimate is 30 s; if the next report, at 11 s, still said 20, recomputing
      // would push it to 31.
      if (report->remaining_time != last_remaining) {
        cs.get_mut().elapsed = elapsed;
        cs.get_mut().expected_duration = elapsed + report->remaining_time;
        last_remaining = report->remaining_time;
      }
      ((*live).*key).set(std::move(*report));
    }
    // Comes after the report is stored, so live data already holds the final one when the loop
    // returns.
    if (done) return {};
  }
}

// The template's body is in this source file, so other files can link only against the
// instantiations listed here. A new state type needs its own.
template ProcedureResult calibration_poll_loop<TiltCalibState>(const ProcedureContext&, Instant, const CalibTexts&,
                                                               ChangeTracker<TiltCalibState> LiveData::*, CalibLoopIo&,
                                                               bool&, const CalibTiming&);
template ProcedureResult calibration_poll_loop<NLCalibState>(const ProcedureContext&, Instant, const CalibTexts&,
                                                             ChangeTracker<NLCalibState> LiveData::*, CalibLoopIo&,
                                                             bool&, const CalibTiming&);
template ProcedureResult calibration_poll_loop<PhaseCalibState>(const ProcedureContext&, Instant, const CalibTexts&,
                                                                ChangeTracker<PhaseCalibState> LiveData::*,
                                                                CalibLoopIo&, bool&, const CalibTiming&);

// The lambdas hold ui by reference, so the context must outlive the returned object.
// after_read_only_stop is left unset, which the loop allows for by testing it before the call.
CalibLoopIo service_loop_io(
    const ProcedureContext& ui,
    std::expected<CalibReport, kvr_interface::CommandError> (*poll)(const services::Connection&),
    services::Done (*stop)(const services::Connection&)) {
  CalibLoopIo io;
  io.poll = [&ui, poll] { return poll(ui.calib_server); };
  io.stop = [&ui, stop] { return stop(ui.calib_server); };
  io.cancelled = [&ui] { return command_cancelled(ui); };
  io.read_only = [&ui] { return project_read_only(ui); };
  io.clock = ui.clock;
  return io;
}

// The logger lock covers both start calls and is released before live data is locked, so the two
// are not held together. logger_paused is cleared only once the starts have succeeded.
ProcedureResult start_calib_logging(const ProcedureContext& ui, bool highrate) {
  {
    auto logger = ui.logger_server.lock_p();
    kvr_interface::log::info("I:Enabling log write");
    if (auto r = services::logger::start_write(*logger); !r) {
      return std::unexpected("Error starting log: " + r.error().display());
    }
    if (highrate) {
      if (auto r = services::logger::start_temp_highrate_data(*logger); !r) {
        return std::unexpected("Error starting Highrate Data: " + r.error().display());
      }
    }
  }
  auto live = ui.live_data.lock_p();
  live->log_status.get_mut().logger_paused = false;
  return {};
}

ProcedureResult run_tilt_calib(const ProcedureContext& ui, Instant start) {
  return run_tilt_calib(ui, start, CalibTiming{});
}

ProcedureResult run_tilt_calib(const ProcedureContext& ui, Instant start, const CalibTiming& timing) {
  write_labels(ui.live_data, "Tilt Cal", "tilt_cal", false, 10);
  if (auto r = check_have_project(ui); !r) return r;
  if (auto r = start_calib_logging(ui, false); !r) return r;
  ui.notify_state_changed();

  // The group always holds it; its default stands in should the store ever lack it.
  const float station_time = ui.ui_parameters.get_param_val<float>(kCalibParams, "tilt_station_time").value_or(30.0f);
  if (auto r = services::calib::start_tilt_calib(ui.calib_server, station_time); !r) {
    return std::unexpected(fmt::format(fmt::runtime(kTiltCalibTexts.run_failure), r.error().display()));
  }
  auto io = service_loop_io(ui, &services::calib::poll_tilt_calib, &services::calib::stop_tilt_calib);
  // Must outlive the loop, which takes it by reference and sets it once a cancel's stop has been
  // accepted.
  bool stop_sent = false;
  return calibration_poll_loop(ui, start, kTiltCalibTexts, &LiveData::tilt_calib_state, io, stop_sent, timing);
}

}  // namespace panelhost::commands
