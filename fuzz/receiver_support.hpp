// The path of receiver messages in the GNSS service: folded into the fix tracker, turned into
// the report and published as status records.
#pragma once

#include <string>
#include <vector>

#include "fixrelay/report.hpp"
#include "fixrelay/sensor.hpp"
#include "zedf9p/device.hpp"
#include "zedf9p/state.hpp"

namespace fuzz {

// Publishes what the tracker holds and returns the status lines.
inline std::vector<std::string> publish(const zedf9p::Tracker& tracker) {
  fixrelay::Corrections c;
  c.supported = true;
  c.bytes = tracker.corrections.injected_bytes;
  c.frames = tracker.corrections.injected_frames;
  c.received = tracker.corrections.total_received();
  c.used = tracker.corrections.total_used();
  c.station = tracker.corrections.reference_station;
  const auto report = fixrelay::report::from_tracker(tracker, std::nullopt, std::move(c), true, true);
  std::vector<std::string> lines;
  fixrelay::sensor::Publisher pub([&](fixrelay::sensor::StatusRecord r) { lines.push_back(std::move(r.message)); });
  pub.publish(report);
  return lines;
}

}  // namespace fuzz
