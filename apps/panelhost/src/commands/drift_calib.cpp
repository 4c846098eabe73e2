/*
 * Fits an instrument drift correction from finished station readings. Readings with the wanted
 * name are gathered and sorted by time, cut down to the latest run on one temperature sensor, and
 * sent to the calibration service; the parsed reply replaces the drift state in the live data. The
 * live data is locked while reading and again while storing, but not during the service call.
 */
#include "panelhost/commands/drift_calib.hpp"

#include <algorithm>
#include <compare>
#include <iterator>

#include <fmt/format.h>

#include "panelhost/core/calib_states.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost::commands {

std::vector<DriftFitReading> drift_fit_readings(const ProcedureContext& state, const std::string& name) {
  std::vector<DriftFitReading> rows;
  auto live = state.live_data.lock_p();
  for (const auto& [uuid, tracked] : live->stations.get()) {
    const StationValues& s = tracked.get();
    if (s.name != name || s.deleted) continue;
    if (!s.grav_value || !s.drift_correction || !s.temp_correction || !s.start_ts || !s.end_ts || !s.temp) continue;
    DriftFitReading row;
    // Takes the midpoint after scaling both ends: 2000000 and 4000000 become 2 and 4, giving 3.0.
    row.mid_time = (static_cast<double>(*s.start_ts) / 1e6 + static_cast<double>(*s.end_ts) / 1e6) * 0.5;
    // Takes the corrections already included back out, so the new fit does not build on an earlier
    // one.
    row.gravity = *s.grav_value - *s.drift_correction - *s.temp_correction;
    row.temperature = *s.temp;
    row.sensor = s.calibration.temp_sensor;
    rows.push_back(row);
  }
  // The total order of doubles, so that a NaN time cannot break the sort.
  std::stable_sort(rows.begin(), rows.end(), [](const DriftFitReading& a, const DriftFitReading& b) {
    return std::strong_order(a.mid_time, b.mid_time) < 0;
  });
  return rows;
}

// Keeps the unbroken run at the end that shares the last reading's sensor: sensors 1, 2, 2, 1, 1
// leave the final two, and the earlier 1 is dropped.
std::vector<DriftFitReading> one_sensor_tail(std::vector<DriftFitReading> rows) {
  if (rows.empty()) return rows;
  const std::uint32_t last = rows.back().sensor;
  auto first = rows.end();
  while (first != rows.begin() && std::prev(first)->sensor == last) --first;
  rows.erase(rows.begin(), first);
  return rows;
}

ProcedureResult calc_drift_correction(const ProcedureContext& state, const std::string& name) {
  const auto rows = one_sensor_tail(drift_fit_readings(state, name));
  // Counted after the cut, so readings from before a sensor change do not help to reach the
  // minimum.
  if (rows.size() < kMinDriftRows) {
    return std::unexpected(fmt::format("Need at least {} finished stations named {} to fit the drift, have {}",
                                       kMinDriftRows, name, rows.size()));
  }
  const std::uint32_t sensor = rows.back().sensor;
  std::vector<services::calib::DriftRow> sent;
  sent.reserve(rows.size());
  for (const auto& r : rows) sent.push_back({r.mid_time, r.gravity, r.temperature});

  auto reply = services::calib::calculate_drift_correction(state.calib_server, sent);
  if (!reply) return std::unexpected("Error calculating drift: " + reply.error().display());
  if (!reply->value) {
    // An empty list gets its own message, to tell a service that returned nothing from one that
    // returned something unexpected.
    const auto list = reply->raw.into_list();
    if (list && list->empty())
      return std::unexpected(std::string("Failed to get return from calculate_drift_correction"));
    return std::unexpected(
        std::string("Error calculating drift calib: unexpected return from calculate_drift_correction"));
  }
  auto parsed = DriftCalibState::from_json(*reply->value);
  if (!parsed)
    return std::unexpected("Error calculating drift calib: could not deserialise: " + parsed.error().display());
  // The rows sent carry neither sensor nor station name, so both are filled in here before the
  // state is stored.
  parsed->temp_sensor = sensor;
  parsed->drift_station_name = name;
  auto live = state.live_data.lock_p();
  live->drift_calib_state.set(std::move(*parsed));
  return {};
}

ProcedureResult run_calc_drift_correction(const ProcedureContext& state, Instant /*start*/, const std::string& name) {
  // Labels the command before the work starts, adding 10 seconds to its expected duration and
  // overwriting any earlier command type.
  write_labels(state.live_data, "Calc Drift", "calc_drift", false, 10);
  return calc_drift_correction(state, name);
}

}  // namespace panelhost::commands
