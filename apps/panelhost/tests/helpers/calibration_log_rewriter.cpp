// Rewrites the calibration log's entries 1 to 5 on the board root that KVR_ROOT names, as fast
// as it can, until it is killed: the writer that the calibration log store's test kills
// part-way. A program of its own, so that the test starts it without forking its own threads.
#include <cstdint>
#include <string>

#include "panelhost/calibration_log/store.hpp"

int main() {
  for (std::uint64_t i = 0;; ++i) {
    panelhost::CalibrationLogEntry e;
    e.id = 1 + i % 5;
    e.timestamp = static_cast<double>(i);
    e.operator_name = "ann";
    e.source = "manual";
    e.description = "d";
    e.changes = {panelhost::CalibrationChange{"drtu/CHIP_CALIB_PARAMS/bias", "Bias", "mGal", 0.0, 1.5}};
    e.calibrations = {"bias"};
    e.snapshot = nlohmann::json(std::string(20000 + i % 7, 'x'));
    (void)panelhost::calibration_log::save_entry(e);
  }
}
