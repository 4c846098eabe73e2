// The simulator's "set_state" patch: the JSON text as the control command receives it, checked
// and merged as the command does, then the model run for a few ticks with the patched state
// and the state read back.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "instrument_sim/instrument.hpp"

using instrument_sim::Instrument;
using nlohmann::json;

namespace {

Instrument& instrument() {
  static Instrument* inst = [] {
    kvr_interface::ParameterStore drtu(""), tilt(""), pwr("");
    Instrument::add_drtu_params(drtu, false);
    Instrument::add_tilt_params(tilt, false);
    Instrument::add_pwr_params(pwr);
    return new Instrument(instrument_sim::InstrumentOptions{}, drtu, tilt, pwr);
  }();
  return *inst;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json patch = json::parse(fuzz::as_text({data, size}), nullptr, false);
  if (!patch.is_object()) return 0;
  if (instrument_sim::misfit_state_member(patch)) return 0;
  Instrument& inst = instrument();
  inst.reset();
  (void)inst.set_state(patch).dump();
  std::size_t lines = 0;
  const instrument_sim::LineSink sink = [&](const std::string& format, json items, std::uint64_t) {
    lines += format.size() + items.dump().size();
  };
  for (int i = 1; i <= 3; ++i) inst.tick(1.7e9 + i, sink, i == 3);
  (void)inst.get_state().dump();
  return 0;
}
