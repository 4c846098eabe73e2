// How calibration changes reach the log and the browser: the instrument's identity, the
// recording of applied parameter changes as log entries, the live summaries
// ("calibration_log_state", "device_identity") and the calibration state lines of the
// project log. None of these may be called with the locks "live_data", "drtu_parameters"
// or "calibration_log" held; each takes and releases them one at a time, except publish,
// which holds "calibration_log" while it takes the other two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvr_interface/params.hpp"
#include "panelhost/calibration_log/calibration_log_state.hpp"
#include "panelhost/core/changetracker.hpp"
#include "panelhost/core/channels.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/core/parameter_changes.hpp"
#include "panelhost/core/records.hpp"

namespace panelhost::calibration_log {

// A snapshot whose compact text is longer than this is replaced by a note of its size.
inline constexpr std::size_t kMaxSnapshotBytes = 262144;
inline constexpr std::string_view kSnapshotTooLarge = "The calibration data was too large to store in the log";

// The browser's parameter table: parameter path -> row.
using ParameterTable = std::map<std::string, FrontendParameter>;

// What of the live state the module writes, and the two values it reads.
struct Live {
  ChangeTracker<CalibrationLogState>& calibration_log_state;
  ChangeTracker<DeviceIdentity>& device_identity;
  const ChangeTracker<ParameterTable>& user_parameters;  // labels and units of the changes
  const ChangeTracker<std::string>& hostname;            // names the exported log
};

// The call into the module that owns the parameters.
using ApplyParameters = std::function<std::expected<ApplyReport, std::string>(const nlohmann::json& values)>;

// The parts of the shared state that the module works on, and the two calls it makes
// into the modules that own the parameters and the project.
struct Parts {
  const Mutex<CalibrationLog>& log;                               // lock "calibration_log"
  const Mutex<kvr_interface::params::GroupMap>& drtu_parameters;  // the instrument's identity
  LivePart<Live> live;
  const channels::StateChangedSender& state_changed;
  // Checks and applies parameter values, as POST "/set_parameters" does.
  ApplyParameters apply_parameters;
  // Has the logger write the open project's log out to the card; never fails.
  std::function<void()> flush_project_log;
};

// The identity of this instrument from the drtu's "CHIP_CALIB_PARAMS" ("core_serial" in at
// least four digits, "chip_id" trimmed); empty texts for what is missing.
DeviceIdentity device_identity(const Parts& parts);

// The text without NUL characters and white space at either end.
std::string trimmed(std::string_view s);

// Label and unit of each path from the live parameter table; a path it lacks is its own
// label with an empty unit. The caller holds "live_data".
std::map<std::string, std::pair<std::string, std::string>> describe_parameters(const ParameterTable& table,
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
std::optional<std::uint64_t> record(const Parts& parts, const std::vector<AppliedChange>& changes, RecordInputs inputs);

// A change made by hand through the parameter route, recorded as above: no restored-from
// entry, not a reset.
void record_manual_change(const Parts& parts, const std::vector<AppliedChange>& changes, const ChangeRecord& record);

// Refreshes "calibration_log_state" and "device_identity" where they changed; raises no
// signal. Publishes from several threads store in the order they read the log, so the
// live values end as the newest log and identity.
void publish(const Parts& parts);

// Writes "I:Calibration state: {}: {}" for each selected calibration (all when none are
// given), in table order.
void log_calibrations(const Parts& parts, const std::optional<std::vector<std::string>>& keys = std::nullopt);

// The compact text of one calibration's project-log line: keys sorted at every depth.
std::string calibration_line(const CalibrationSummary& summary, const DeviceIdentity& device);

// Now in seconds since 1970 with fraction; 0 before 1970.
double now_seconds();

}  // namespace panelhost::calibration_log
