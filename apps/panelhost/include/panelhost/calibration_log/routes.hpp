// The operator routes of the calibration log under "/api/": the listing, restore of one
// entry's values, reset of one calibration to its defaults, and the export and import of
// the whole log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/util/record_json.hpp"
#include "webserver/route.hpp"

namespace panelhost::calibration_log {

// The body of POST "/restore_calibration". An entry recorded on another instrument is
// restored only when "allow_other_device" is true.
struct RestoreRequest {
  std::uint64_t entry_id = 0;
  std::string operator_name;  // "operator"
  std::string mode;           // "reapply" or "undo"
  bool allow_other_device = false;
  static JsonRead<RestoreRequest> from_json(std::string_view text);
};

// The body of POST "/reset_calibration".
struct ResetRequest {
  std::string operator_name;  // "operator"
  std::string calibration;
  static JsonRead<ResetRequest> from_json(std::string_view text);
};

// GET "/calibration_log?<limit>", POST "/restore_calibration", POST "/reset_calibration",
// GET "/calibration_log/download", POST "/import_calibration_log".
std::vector<webserver::Route> routes(Parts parts);

}  // namespace panelhost::calibration_log
