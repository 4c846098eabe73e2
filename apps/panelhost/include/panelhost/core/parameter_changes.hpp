// What one write of parameter values did: the records the parameter write path returns and
// the calibration log keeps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace panelhost {

// One value that changed, both values in the form the browser shows them (degrees and
// volts for the four fixed-point drtu parameters).
struct AppliedChange {
  std::string key;
  nlohmann::json old_value;
  nlohmann::json new_value;
  bool operator==(const AppliedChange&) const = default;
};

// A key that could not be applied; `key` is empty for the drtu's final save.
struct ApplyFailure {
  std::string key;
  std::string message;
};

// What a call did.
struct ApplyReport {
  std::vector<AppliedChange> changes;  // in the order the keys were applied
  std::vector<std::string> applied;    // keys set on their owner
  std::vector<std::string> ignored;    // keys logged and left alone
  std::vector<ApplyFailure> failures;  // at most the first key that failed, then the save
  std::vector<std::string> not_tried;  // keys after the first failure
  // How far the logged lines got when they are not yet on the card (empty: they are).
  std::string not_on_card;
  bool complete() const { return failures.empty(); }
};

// The sentence of a call that stopped part-way: what was applied, what failed, what was
// not tried.
std::string incomplete_text(const ApplyReport& report);

// What the route hands on with the applied changes: no restored-from entry, not a reset.
struct ChangeRecord {
  std::string operator_name;
  std::string source;
  std::string description;
  std::optional<nlohmann::json> snapshot;
};

}  // namespace panelhost
