// How calibration changes reach the log and the browser: the instrument's identity, the
// recording of applied parameter changes as log entries, the live summaries
// ("calibration_log_state", "device_identity") and the calibration state lines of the
// project log. None of these may be called with the locks "live_data", "drtu_parameters"
// or "calibration_log" held; each takes and releases them one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "panelhost/calibration_log/calibration_log_state.hpp"
#include "panelhost/live_state/live_data.hpp"

namespace panelhost {
class UIState;
}

namespace panelhost::user_params {
struct AppliedChange;
struct ChangeRecord;
}  // namespace panelhost::user_params

namespace panelhost::calibration_log {

// A snapshot whose compact text is longer than this is replaced by a note of its size.
inline constexpr std::size_t kMaxSnapshotBytes = 262144;
inline constexpr std::string_view kSnapshotTooLarge = "The calibration data was too large to store in the log";

// The identity of this instrument from the drtu's "CHIP_CALIB_PARAMS" ("core_serial" in at
// least four digits, "chip_id" trimmed); empty texts for what is missing.
DeviceIdentity device_identity(const UIState& state);

// The text without NUL characters and white space at either end.
std::string trimmed(std::string_view s);

// Label and unit of each path from the live parameter table; a path it lacks is its own
// label with an empty unit. `live` is locked by the caller.
std::map<std::string, std::pair<std::string, std::string>> describe_parameters(const LiveData& live,
                                                                               const std::vector<std::string>& paths);

// An entry recorded on `entry` matches the instrument `current` when each of the two
// texts is equal or empty on either side.
bool identity_matches(const DeviceIdentity& entry, const DeviceIdentity& current);

// The keys of the calibrations, in table order, that one of the paths belongs to.
std::vector<std::string> calibrations_of(const std::vector<CalibrationChange>& changes);

// The snapshot as stored: null stays null; one whose compact text is too long becomes
// {"bytes": <length>, "note": ...} and the warning is logged.
nlohmann::json stored_snapshot(const std::optional<nlohmann::json>& snapshot);

// The particulars of an entry besides its changes.
struct RecordInputs {
  std::optional<nlohmann::json> snapshot;
  std::optional<std::uint64_t> restored_from;
  std::string operator_name;
  std::string source;  // empty: "manual"
  std::string description;
  bool reset = false;
};

// Keeps the changes of calibration parameters and stores them as one entry, then
// publishes, writes the touched calibrations into the project log, flushes it and raises
// the state-changed signal. The new entry's id, or nothing when no calibration parameter
// changed (or the entry could not be stored, which is logged). Never fails.
std::optional<std::uint64_t> record(const UIState& state, const std::vector<user_params::AppliedChange>& changes,
                                    RecordInputs inputs);

// A change made by hand through the parameter route, recorded as above: no restored-from
// entry, not a reset.
void record_manual_change(const UIState& state, const std::vector<user_params::AppliedChange>& changes,
                          const user_params::ChangeRecord& record);

// Refreshes "calibration_log_state" and "device_identity" where they changed; raises no
// signal.
void publish(const UIState& state);

// Writes "I:Calibration state: {}: {}" for each selected calibration (all when none are
// given), in table order.
void log_calibrations(const UIState& state, const std::optional<std::vector<std::string>>& keys = std::nullopt);

// The compact text of one calibration's project-log line: keys sorted at every depth.
std::string calibration_line(const CalibrationSummary& summary, const DeviceIdentity& device);

// Now in seconds since 1970 with fraction; 0 before 1970.
double now_seconds();

}  // namespace panelhost::calibration_log
