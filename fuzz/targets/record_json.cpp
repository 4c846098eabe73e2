// The strict JSON reader of the records stored inside log lines of the project databases
// (project settings, a station's calibration, the choices of a retroactive recalibration) and
// of the browser's export configurations: every input read as each record; what reads must
// write and read back unchanged.
#include "panelhost/core/records.hpp"
#include "panelhost/export_config/store.hpp"
#include "record_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text({data, size});
  fuzz::record_round_trip<panelhost::ProjectSettings>(text);
  fuzz::record_round_trip<panelhost::StationCalibration>(text);
  fuzz::record_round_trip<panelhost::RetroactiveCalibrations>(text);
  fuzz::record_round_trip<panelhost::export_config::ExportConfig>(text);
  // The body of a save of every configuration.
  if (const auto request = panelhost::export_config::ExportConfigRequest::from_json(text)) {
    for (const auto& c : request->configs) (void)fuzz::written(c);
  }
  return 0;
}
