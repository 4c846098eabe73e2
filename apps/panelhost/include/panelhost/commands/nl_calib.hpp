// The non-linearity calibration: computed by the "calib" service while the logger records
// high-rate temperature data and the sensor readout logs its samples.
#pragma once

#include <memory>

#include "panelhost/commands/common.hpp"
#include "panelhost/commands/tilt_calib.hpp"

namespace panelhost::commands {

// The procedure of the executor ("NL Calib"). The sensor readout's log samples are
// switched off again however the run ends.
ProcedureResult run_nl_calib(const ProcedureContext& ui, Instant start);
ProcedureResult run_nl_calib(const ProcedureContext& ui, Instant start, const CalibTiming& timing);

}  // namespace panelhost::commands
