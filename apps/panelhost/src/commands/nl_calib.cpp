#include "panelhost/commands/nl_calib.hpp"

#include <fmt/format.h>

#include "panelhost/core/calib_states.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost::commands {

namespace {

// Everything from switching the log samples on to the end of the run.
ProcedureResult run_with_samples(const ProcedureContext& ui, Instant start, const CalibTiming& timing) {
  if (auto r = services::drtu::set_log_samples(ui.drtu_server, true); !r) {
    return std::unexpected("Error starting log: " + r.error().display());
  }
  ui.notify_state_changed();
  if (auto r = services::calib::start_nl_calib(ui.calib_server); !r) {
    return std::unexpected(fmt::format(fmt::runtime(kNlCalibTexts.run_failure), r.error().display()));
  }
  auto io = service_loop_io(ui, &services::calib::poll_nl_calib, &services::calib::stop_nl_calib);
  io.after_read_only_stop = [&ui] { (void)services::logger::stop_temp_highrate_data(ui.logger_server); };
  bool stop_sent = false;
  if (auto r = calibration_poll_loop(ui, start, kNlCalibTexts, &LiveData::nl_calib_state, io, stop_sent, timing); !r) {
    return r;
  }
  if (auto r = services::logger::stop_temp_highrate_data(ui.logger_server); !r) {
    return std::unexpected("Error stopping highrate data logging: " + r.error().display());
  }
  return {};
}

}  // namespace

ProcedureResult run_nl_calib(const ProcedureContext& ui, Instant start) {
  return run_nl_calib(ui, start, CalibTiming{});
}

ProcedureResult run_nl_calib(const ProcedureContext& ui, Instant start, const CalibTiming& timing) {
  write_labels(ui.live_data, "NL Calib", "nl_calib", false, 160);
  if (auto r = check_have_project(ui); !r) return r;
  if (auto r = start_calib_logging(ui, true); !r) return r;
  // From the switch on, the samples may be on (even a switch that timed out may have been
  // applied), and the sensor readout would log them for ever: every ending switches them
  // off again. A failure to do so is reported only when the run itself succeeded.
  ProcedureResult result = run_with_samples(ui, start, timing);
  auto off = services::drtu::set_log_samples(ui.drtu_server, false);
  if (result && !off) return std::unexpected("Error stopping log samples: " + off.error().display());
  return result;
}

}  // namespace panelhost::commands
