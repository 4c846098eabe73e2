// The strict JSON reader of the calibration states that the calibration service writes (tilt,
// drift, non-linearity, drive phase): every input read as each state; what reads must write
// and read back unchanged.
#include "panelhost/core/calib_states.hpp"
#include "record_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text({data, size});
  fuzz::record_round_trip<panelhost::TiltCalibState>(text);
  fuzz::record_round_trip<panelhost::DriftCalibState>(text);
  fuzz::record_round_trip<panelhost::NLCalibState>(text);
  fuzz::record_round_trip<panelhost::PhaseChannelState>(text);
  fuzz::record_round_trip<panelhost::PhaseCalibState>(text);
  return 0;
}
