// The drive-phase calibration: the "calib" service sweeps the drive phase of both channels
// while the logger records high-rate temperature data.
#pragma once

#include <memory>

#include "panelhost/commands/common.hpp"
#include "panelhost/commands/tilt_calib.hpp"

namespace panelhost::commands {

// The procedure of the executor ("Phase Calib"). The high-rate data is stopped again
// however the poll loop ends.
ProcedureResult run_phase_calib(const ProcedureContext& ui, Instant start);
ProcedureResult run_phase_calib(const ProcedureContext& ui, Instant start, const CalibTiming& timing);

// The calibration poll loop of the phase calibration; `stop_sent` is the caller's.
ProcedureResult poll_phase_calib(const ProcedureContext& ui, Instant start, bool& stop_sent,
                                 const CalibTiming& timing = {});

}  // namespace panelhost::commands
