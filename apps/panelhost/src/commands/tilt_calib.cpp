#include "panelhost/commands/tilt_calib.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "panelhost/calib_states.hpp"

namespace panelhost::commands {

using services::calib::CalibReport;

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

template <typename State>
CalibOutcome calibration_poll_loop(UIState& ui, Clock::time_point start, const CalibTexts& texts,
                                   ChangeTracker<State> LiveData::*key, CalibLoopIo& io, bool& stop_sent,
                                   const CalibTiming& timing) {
  auto fail = [](const char* tmpl, const std::string& arg) {
    return std::unexpected(fmt::format(fmt::runtime(tmpl), arg));
  };
  float last_remaining = 0.0f;
  std::optional<Clock::time_point> stop_time;  // when this loop sent the stop
  for (;;) {
    io.sleep(timing.period);
    const Clock::time_point now = io.now();
    const float elapsed = seconds_since(start, now);

    if (io.cancelled() && !stop_sent) {
      if (auto r = io.stop(); !r) return fail(texts.run_failure, r.error().display());
      stop_sent = true;
      stop_time = now;
    }
    if (io.read_only()) {
      if (!stop_sent) (void)io.stop();
      if (io.after_read_only_stop) io.after_read_only_stop();
      return std::unexpected(std::string(kTurnedReadOnly));
    }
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

    const bool done = report->status == "done";
    {
      auto live = ui.live_data.lock_p();
      if (report->remaining_time != last_remaining) {
        live->command_state.get_mut().elapsed = elapsed;
        live->command_state.get_mut().expected_duration = elapsed + report->remaining_time;
        last_remaining = report->remaining_time;
      }
      ((*live).*key).set(std::move(*report));
    }
    if (done) return {};
  }
}

template CalibOutcome calibration_poll_loop<TiltCalibState>(UIState&, Clock::time_point, const CalibTexts&,
                                                            ChangeTracker<TiltCalibState> LiveData::*, CalibLoopIo&,
                                                            bool&, const CalibTiming&);
template CalibOutcome calibration_poll_loop<NLCalibState>(UIState&, Clock::time_point, const CalibTexts&,
                                                          ChangeTracker<NLCalibState> LiveData::*, CalibLoopIo&,
                                                          bool&, const CalibTiming&);
template CalibOutcome calibration_poll_loop<PhaseCalibState>(UIState&, Clock::time_point, const CalibTexts&,
                                                             ChangeTracker<PhaseCalibState> LiveData::*,
                                                             CalibLoopIo&, bool&, const CalibTiming&);

}  // namespace panelhost::commands
