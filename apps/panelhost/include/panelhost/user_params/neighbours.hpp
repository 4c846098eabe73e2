// What the parameter poll and the write path call in other modules, each in one place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace panelhost {
class UIState;
}

namespace panelhost::user_params {

struct AppliedChange;

// Asks the GNSS service for its settings and refreshes the NTRIP group of "gps_state";
// skipped for the pass while another command holds the service's interface.
void refresh_gnss_settings(const UIState& state);
// Copies the new-project defaults of the ui store into "project_defaults".
void publish_project_defaults(const UIState& state);
// Recomputes the calibration-log summary and the device identity.
void publish_calibration_log(const UIState& state);
// Copies the stored export configurations into "export_configs".
void publish_export_configs(const UIState& state);
// Refreshes "update_status" and raises the state-changed signal, which carries the pass's
// live changes to the browsers.
void check_update_status(const UIState& state);

// Hands a manual change to the calibration log: no restored-from entry, not a reset.
struct ChangeRecord {
  std::string operator_name;
  std::string source;
  std::string description;
  std::optional<nlohmann::json> snapshot;
};
void record_in_calibration_log(const UIState& state, const std::vector<AppliedChange>& changes,
                               const ChangeRecord& record);

}  // namespace panelhost::user_params
