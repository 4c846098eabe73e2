// The parameter write path: one operation that checks a map of parameter keys to values,
// sets each value on its owner ("ui" in panelhost's own store, "tilt", "drtu" and
// "logger" through "set_parameters"), has the drtu save its parameters and wakes the
// parameter poll; and POST "/set_parameters" under "/api/", which hands the changes to
// the recorder it is given (the calibration log's).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "panelhost/core/parameter_changes.hpp"
#include "panelhost/user_params/parts.hpp"
#include "panelhost/util/record_json.hpp"
#include "serdesbuf/serdesbuf.hpp"
#include "webserver/route.hpp"

namespace panelhost::user_params {

using serdesbuf::SerdesValue;

// The records of a write, kept below every module that reads them.
using panelhost::AppliedChange;
using panelhost::ApplyFailure;
using panelhost::ApplyReport;
using panelhost::ChangeRecord;

// Every key of `parameters` (a JSON object) checked before anything is applied: the key
// names a parameter, the value lies within its row's bounds and fits the parameter's
// type, numbers are finite and fit a 32-bit float where one is stored; new-project
// defaults pass the checks of their own route. The chip calibration is not taken while the
// tilt service holds it; nor is a drift coefficient left without a drift start.
// The sentence names the first key refused.
std::expected<void, std::string> check_parameters(const Parts& parts, const nlohmann::json& parameters);

// Checks, then applies in the map's order. A key that fails stops the walk, but what was
// applied before it stays applied, is saved (the drtu's "save_parameters" goes out when a
// drtu key was given) and is reported; the parameter poll is woken after every call that
// got past the check.
std::expected<ApplyReport, std::string> apply_parameters(const Parts& parts, const nlohmann::json& parameters);

// A JSON value as a value of the stored value's type; nothing when it does not convert.
std::optional<SerdesValue> try_coerce_into_serdes(const SerdesValue& stored, const nlohmann::json& value);

// Appends a change record when the JSON forms of the two values differ.
void record_change(std::vector<AppliedChange>& changes, std::string_view key, const SerdesValue& old_value,
                   const SerdesValue& new_value);

// The body of POST "/set_parameters".
struct ParametersRequest {
  nlohmann::json parameters;  // an object
  std::string operator_name;  // "operator"
  std::string source;
  std::string description;
  std::optional<nlohmann::json> snapshot;
  // The project the client showed ("current_db_file"): the change is refused when another
  // one is open by the time it is applied.
  std::optional<std::string> current_db_file;

  static JsonRead<ParametersRequest> from_json(std::string_view text);
};

// The request a body stands for: a ParametersRequest, or else a bare object of keys and
// values with empty texts; when it is neither, a sentence with where reading stopped.
std::expected<ParametersRequest, std::string> read_parameters_body(std::string_view text);

// The calibration log's description of a change made by hand without one.
inline constexpr std::string_view kDefaultDescription = "Calibration parameters changed by hand";

using ChangeRecorder = std::function<void(const std::vector<AppliedChange>& changes, const ChangeRecord& record)>;

// POST "/set_parameters": applies the body's parameters and hands whatever was applied to
// `record`, also when a later key failed.
webserver::Route set_parameters(const Parts& parts, ChangeRecorder record);

void write_json(JsonWriter& w, const AppliedChange& v);

}  // namespace panelhost::user_params
