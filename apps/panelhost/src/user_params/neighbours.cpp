/*
 * Hands calls from the user parameter code on to the neighbouring modules for gps, project
 * defaults, calibration log, export configs and software updates. Five of the functions pass the
 * shared UIState through unchanged, and the sixth also builds the calibration log entry from a
 * ChangeRecord.
 */
#include "panelhost/user_params/neighbours.hpp"

#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/core/project_state.hpp"
#include "panelhost/export_config/store.hpp"
#include "panelhost/gps/gps.hpp"
#include "panelhost/software_update/status.hpp"
#include "panelhost/project_defaults/project_defaults.hpp"
#include "panelhost/user_params/apply.hpp"

namespace panelhost::user_params {

// The result is dropped, so the caller cannot tell whether the refresh ran.
void refresh_gnss_settings(const UIState& state) { (void)gps::refresh_settings_if_idle(state); }

void publish_project_defaults(const UIState& state) { project_defaults::publish(state); }

void publish_calibration_log(const UIState& state) { calibration_log::publish(state); }

void publish_export_configs(const UIState& state) { export_config::publish(state); }

void check_update_status(const UIState& state) { software_update::check_update_status(state); }

void record_in_calibration_log(const UIState& state, const std::vector<AppliedChange>& changes,
                               const ChangeRecord& record) {
  // An entry made here is neither a restore nor a reset, so those two fields are fixed and the
  // rest comes from the record.
  calibration_log::record(state, changes,
                          {.snapshot = record.snapshot,
                           .restored_from = std::nullopt,
                           .operator_name = record.operator_name,
                           .source = record.source,
                           .description = record.description,
                           .reset = false});
}

}  // namespace panelhost::user_params
