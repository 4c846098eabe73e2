#include "panelhost/user_params/apply.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "kvr_interface/params.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/core/records.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/core/text_field.hpp"
#include "panelhost/live_state/ui_parameters.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/project_defaults/project_defaults.hpp"
#include "panelhost/services/service_commands.hpp"
#include "panelhost/user_params/scaled_params.hpp"
#include "panelhost/user_params/table.hpp"

namespace panelhost::user_params {

namespace {

namespace lg = kvr_interface::log;
using nlohmann::json;
using serdesbuf::Tag;

// A key split into its parts; group and member are empty when the key has no such segment.
struct Key {
  std::string_view service;
  std::string_view group;
  std::string_view member;
  bool complete = false;  // has service, group and member
};

Key split_key(std::string_view key) {
  Key k;
  const auto a = key.find('/');
  k.service = key.substr(0, a);
  if (a == std::string_view::npos) return k;
  const auto b = key.find('/', a + 1);
  k.group = key.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  if (b == std::string_view::npos) return k;
  const auto c = key.find('/', b + 1);
  k.member = key.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1);
  k.complete = true;
  return k;
}

enum class Owner { Ui, Tilt, Drtu, Logger, Other };

Owner owner_of(std::string_view service) {
  if (service == "ui") return Owner::Ui;
  if (service == "tilt") return Owner::Tilt;
  if (service == "drtu") return Owner::Drtu;
  if (service == "logger") return Owner::Logger;
  return Owner::Other;
}

// The value a service last listed for the parameter `k`, read under the lock of its list.
std::optional<SerdesValue> polled_value(const Parts& parts, Owner o, const Key& k) {
  const auto in = [&](const ParamGroups& groups) -> std::optional<SerdesValue> {
    const auto* g = groups.find(k.group);
    if (!g) return std::nullopt;
    const auto* m = g->members.find(k.member);
    if (!m) return std::nullopt;
    return m->value;
  };
  switch (o) {
    case Owner::Tilt: return in(*parts.tilt_parameters.lock_p());
    case Owner::Drtu: return in(*parts.drtu_parameters.lock_p());
    case Owner::Logger: return in(*parts.logger_parameters.lock_p());
    default: return std::nullopt;
  }
}

// The value to store: display units turned back into the raw value where the key is one
// of the fixed-point parameters' own keys, otherwise the value itself. A key with further
// segments names the same parameter but carries its raw value.
json raw_value(std::string_view key, const json& value) {
  if (auto raw = scaled_params::from_display(key, value)) return std::move(*raw);
  return value;
}

json display_value(std::string_view parameter, const json& raw) {
  if (auto shown = scaled_params::to_display(parameter, raw)) return std::move(*shown);
  return raw;
}

template <typename T>
std::string whole_range() {
  return fmt::format("a whole number from {} to {}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

std::string type_words(const SerdesValue& stored) {
  switch (stored.tag()) {
    case Tag::Uint8: return whole_range<std::uint8_t>();
    case Tag::Uint16: return whole_range<std::uint16_t>();
    case Tag::Uint32: return whole_range<std::uint32_t>();
    case Tag::Uint64: return whole_range<std::uint64_t>();
    case Tag::Int16: return whole_range<std::int16_t>();
    case Tag::Int32: return whole_range<std::int32_t>();
    case Tag::Int64: return whole_range<std::int64_t>();
    case Tag::Float:
    case Tag::Double: return "a number";
    case Tag::Bool: return "true or false";
    case Tag::Bytes: return "a text";
    default: return "a value of its kind";
  }
}

// A time stamp (seconds since 1970) as the date it stands for.
std::string stamp_date(double seconds) {
  return platform::utc_text(std::chrono::system_clock::time_point(std::chrono::seconds(std::llround(seconds))));
}

// The bounds of the row that shows the parameter; a time stamp's ("..._ts") as dates.
std::optional<std::string> check_row(std::string_view key, const RowSpec& row, const json& value) {
  const auto c = parse_param_type(row.param_type);
  if (!c) return std::nullopt;
  switch (c->kind) {
    case Constraint::Kind::Range:
      if (!value.is_number() || !(value.get<double>() >= c->min && value.get<double>() <= c->max)) {
        // A row may keep a value outside its range that stands for none (a time stamp not set).
        if (row.none_value && value.is_number() && value.get<double>() == *row.none_value) return std::nullopt;
        if (key.ends_with("_ts"))
          return fmt::format("{} must be a date from {} to {}", key, stamp_date(c->min), stamp_date(c->max));
        return fmt::format("{} must be a number from {} to {}", key, c->min_text, c->max_text);
      }
      return std::nullopt;
    case Constraint::Kind::YesNo:
      if (!value.is_boolean()) return fmt::format("{} must be true or false", key);
      return std::nullopt;
    case Constraint::Kind::Choice:
      // A choice is its index: a whole number, however the JSON reader typed it.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::uint64_t>() >= c->choices) {
        return fmt::format("{} must be a choice from 0 to {}", key, c->choices - 1);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Why a value cannot go to a parameter whose current value is `stored`, or nothing.
std::optional<std::string> check_value(std::string_view key, const std::optional<SerdesValue>& stored,
                                       const json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    return fmt::format("{} must be a finite number", key);
  }
  const RowSpec* row = find_row(key);
  // A fixed-point row's bounds are in display units, which only its exact key carries.
  const bool display_units = row && (row->kind != RowKind::Scaled || row->key() == key);
  if (display_units) {
    if (auto why = check_row(key, *row, value)) return why;
  }
  if (!stored) return std::nullopt;
  const json raw = raw_value(key, value);
  if (stored->tag() == Tag::Float && raw.is_number() &&
      std::fabs(raw.get<double>()) > static_cast<double>(std::numeric_limits<float>::max())) {
    return fmt::format("{} is too large for a 32-bit number", key);
  }
  // A row's value must take the parameter's type; elsewhere a value that does not is
  // passed over as before.
  if (row && !try_coerce_into_serdes(*stored, raw)) return fmt::format("{} must be {}", key, type_words(*stored));
  return std::nullopt;
}

// A new-project default by the checks of its own route: the trimmed text to store, or the
// sentence of the check it fails.
std::expected<std::string, std::string> checked_default(std::string_view key, const Key& k, const json& value) {
  const auto& members = project_defaults::kMembers;
  const auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.name == k.member; });
  if (it == members.end()) {
    return std::unexpected(fmt::format("{}: Unknown param member: {}/{}", key, k.group, k.member));
  }
  if (!value.is_string()) return std::unexpected(fmt::format("{} must be a text", key));
  project_defaults::DefaultsRequest request;
  request.values[static_cast<std::size_t>(it - members.begin())] = value.get<std::string>();
  auto checked = project_defaults::validate(request);
  if (!checked) return std::unexpected(fmt::format("{}: {}", key, checked.error()));
  return checked->empty() ? std::string() : checked->front().second;
}

// The drift correction's two parameters: a coefficient corrects only from a drift start.
constexpr std::string_view kDriftCoeff = "drtu/CHIP_CALIB_PARAMS/drift_coeff";
constexpr std::string_view kDriftStart = "drtu/CHIP_CALIB_PARAMS/drift_start_ts";

// Why a change of the drift correction would leave the instrument with a coefficient but no
// drift start, or nothing. Such a coefficient would look applied while it corrects nothing
// (an Apply of a drift fit with its start unticked, or a start cleared under a coefficient),
// so it is refused before anything is written. A change that touches neither parameter leaves
// them as they are; a value the instrument has not told yet is not guessed.
std::optional<std::string> drift_without_start(const Parts& parts, const json& parameters) {
  const auto coeff_given = parameters.find(std::string(kDriftCoeff));
  const auto start_given = parameters.find(std::string(kDriftStart));
  if (coeff_given == parameters.end() && start_given == parameters.end()) return std::nullopt;
  const auto after = [&](std::string_view key, json::const_iterator given) -> std::optional<double> {
    if (given != parameters.end()) return given->is_number() ? std::optional(given->get<double>()) : std::nullopt;
    const auto now = polled_value(parts, Owner::Drtu, split_key(key));
    return now ? kvr_interface::params::convert_value<double>(*now) : std::nullopt;
  };
  const auto coeff = after(kDriftCoeff, coeff_given);
  const auto start = after(kDriftStart, start_given);
  if (!coeff || !start || *coeff == 0 || *start != StationCalibration::kNoDriftStart) return std::nullopt;
  const RowSpec* row = find_row(kDriftCoeff);
  return fmt::format(
      "Nothing was changed: {} would be {}{}{} while {} is not set, and without a drift start no drift is "
      "corrected. Apply a drift start with the coefficient, or set the coefficient to 0.",
      kDriftCoeff, *coeff, row != nullptr && !row->unit.empty() ? " " : "", row != nullptr ? row->unit : "",
      kDriftStart);
}

services::Done send_set(const Parts& parts, Owner o, const Key& k, const SerdesValue& v) {
  switch (o) {
    case Owner::Tilt: return services::tilt::set_parameter(parts.tilt_server, k.group, k.member, v);
    case Owner::Drtu: return services::drtu::set_parameter(parts.drtu_server, k.group, k.member, v);
    default: return services::logger::set_parameter(parts.logger_server, k.group, k.member, v);
  }
}

}  // namespace

std::optional<SerdesValue> try_coerce_into_serdes(const SerdesValue& stored, const json& value) {
  if (stored.tag() == Tag::Unknown) return SerdesValue::unknown();
  return kvr_interface::params::json_to_member_value(stored, value);
}

void record_change(std::vector<AppliedChange>& changes, std::string_view key, const SerdesValue& old_value,
                   const SerdesValue& new_value) {
  const json before = old_value.to_json();
  const json after = new_value.to_json();
  if (before == after) return;
  changes.push_back(AppliedChange{std::string(key), display_value(key, before), display_value(key, after)});
}

std::expected<void, std::string> check_parameters(const Parts& parts, const json& parameters) {
  if (!parameters.is_object()) return std::unexpected(std::string("The parameters must be a JSON object"));
  for (const auto& [key, value] : parameters.items()) {
    const Key k = split_key(key);
    const Owner o = owner_of(k.service);
    if (o == Owner::Other) continue;
    if (!k.complete) return std::unexpected(fmt::format("{} does not name a parameter", key));
    std::optional<SerdesValue> stored;
    if (o == Owner::Ui) {
      if (k.group == project_defaults::kGroup) {
        if (auto checked = checked_default(key, k, value); !checked) return std::unexpected(checked.error());
        continue;
      }
      auto v = parts.ui_parameters.get_parameter(k.group, k.member);
      if (!v) return std::unexpected(fmt::format("{}: {}", key, v.error().text()));
      stored = std::move(*v);
    } else {
      if (o == Owner::Drtu && k.group == "CHIP_CALIB_PARAMS" && parts.chip_calibration_from_tilt.load()) {
        return std::unexpected(
            fmt::format("{} cannot be changed: this instrument keeps its chip calibration in the tilt service", key));
      }
      stored = polled_value(parts, o, k);
    }
    if (auto why = check_value(key, stored, value)) return std::unexpected(std::move(*why));
  }
  if (auto why = drift_without_start(parts, parameters)) return std::unexpected(std::move(*why));
  return {};
}

namespace {

// apply_parameters but for the wait for its lines to reach the card.
std::expected<ApplyReport, std::string> apply_and_log(const Parts& parts, const json& parameters) {
  if (auto checked = check_parameters(parts, parameters); !checked) return std::unexpected(checked.error());
  ApplyReport report;
  bool drtu_seen = false;
  for (const auto& [key, value] : parameters.items()) {
    if (!report.failures.empty()) {
      report.not_tried.push_back(key);
      continue;
    }
    lg::info("I:Setting parameter {}: {}", {key, kvr_interface::params::json_debug_text(value)});
    const Key k = split_key(key);
    const Owner o = owner_of(k.service);
    if (o == Owner::Other) {
      report.ignored.push_back(key);
      continue;
    }
    if (o == Owner::Ui) {
      // The check found the member; the store keeps its type.
      auto old_value = parts.ui_parameters.get_parameter(k.group, k.member);
      std::optional<SerdesValue> new_value;
      if (k.group == project_defaults::kGroup) {
        // Stored as the defaults' own route stores it: trimmed.
        if (auto text = checked_default(key, k, value)) new_value = SerdesValue::str(*text);
      } else if (old_value) {
        new_value = try_coerce_into_serdes(*old_value, value);
      }
      if (!new_value) {
        report.ignored.push_back(key);
        continue;
      }
      // A copy of the store shares its groups and its file.
      kvr_interface::ParameterStore store = parts.ui_parameters;
      auto set = store.set_parameter(k.group, k.member, *new_value);
      if (set) set = store.save_parameters();
      if (!set) {
        report.failures.push_back({key, fmt::format("{}: {}", key, set.error().text())});
        continue;
      }
      record_change(report.changes, key, *old_value, *new_value);
      report.applied.push_back(key);
      continue;
    }
    if (o == Owner::Drtu) drtu_seen = true;
    const auto old_value = polled_value(parts, o, k);
    if (!old_value) {
      lg::warn("W:Device {} has no parameter {}, not setting it", {std::string(k.service), key});
      report.ignored.push_back(key);
      continue;
    }
    auto new_value = try_coerce_into_serdes(*old_value, raw_value(key, value));
    if (!new_value) {
      report.ignored.push_back(key);
      continue;
    }
    if (auto sent = send_set(parts, o, k, *new_value); !sent) {
      report.failures.push_back({key, fmt::format("{}: {}", key, sent.error().display())});
      continue;
    }
    record_change(report.changes, key, *old_value, *new_value);
    report.applied.push_back(key);
  }
  // What reached the drtu is saved there even when a later key failed.
  if (drtu_seen) {
    if (auto saved = services::drtu::save_parameters(parts.drtu_server); !saved) {
      report.failures.push_back({"", fmt::format("The drtu did not save its parameters: {}", saved.error().display())});
    }
  }
  api::wake_param_poll(parts.param_wake_sender);
  return report;
}

// The lines logged by apply_and_log, from the logger opening `made` on (read before the
// first was logged: the drtu's answers may take seconds, and a project change may come
// between), reach the card whether the logging was on or paused.
void store_lines(const Parts& parts, ApplyReport& report, const PushDelivery::Made& made) {
  // Applied either way: what the answer tells is what became of its lines.
  if (auto stored = services::logger::store_on_card(parts.logger_server, made); !stored)
    report.not_on_card = stored.error().text;
}

}  // namespace

std::expected<ApplyReport, std::string> apply_parameters(const Parts& parts, const json& parameters) {
  const auto made = push_delivery().made_now();
  auto report = apply_and_log(parts, parameters);
  if (report) store_lines(parts, *report, made);
  return report;
}

JsonRead<ParametersRequest> ParametersRequest::from_json(std::string_view text) {
  static constexpr std::array<FieldDesc, 6> kFields{{{"parameters", FieldKind::Required},
                                                     {"operator", FieldKind::Default},
                                                     {"source", FieldKind::Default},
                                                     {"description", FieldKind::Default},
                                                     {"snapshot", FieldKind::Optional},
                                                     {"current_db_file", FieldKind::Optional}}};
  return read_json_text(text, [](JsonPull& p) {
    return read_record<ParametersRequest>(
        p, "struct ParametersRequest", kFields,
        [](JsonPull& p, std::size_t i, ParametersRequest& r) {
          switch (i) {
            case 0:
              if (p.peek_kind() != JsonPull::Kind::Object) p.fail_invalid_type("a map");
              r.parameters = p.read_any();
              break;
            case 1: r.operator_name = p.read_string(); break;
            case 2: r.source = p.read_string(); break;
            case 3: r.description = p.read_string(); break;
            case 4:
              // null counts as no snapshot
              if (!p.take_null()) r.snapshot = p.read_any();
              break;
            default: r.current_db_file = p.read_string(); break;
          }
        },
        keep_fresh_default);
  });
}

std::expected<ParametersRequest, std::string> read_parameters_body(std::string_view text) {
  auto request = ParametersRequest::from_json(text);
  if (request) return std::move(*request);
  auto bare = api::parse_json_map(text, api::MapElement::Any);
  if (!bare) {
    return std::unexpected(fmt::format("The body is not a JSON object of parameters: {}", request.error().display()));
  }
  // The project the change was made for is never taken for a parameter: one that is not a text
  // refuses the change.
  if (auto shown = bare->find("current_db_file"); shown != bare->end()) {
    if (auto refused = not_a_text("current_db_file", *shown)) return std::unexpected(*refused);
  }
  ParametersRequest r;
  r.parameters = std::move(*bare);
  return r;
}

namespace {

webserver::Outcome handle_set_parameters(const Parts& parts, webserver::Request& req,
                                         const ChangeRecorder& record_changes) {
  auto body = read_parameters_body(req.text());
  if (!body) return webserver::Response::text(body.error(), 400);
  // A change made for a project the client names is applied with the project switch held, so
  // that its lines go into that project, and refused when another one is open by then. The
  // wait for the lines to reach the card (up to 15 s while the logger takes no records) runs
  // without it: project changes and the database poll are not held up behind it.
  std::optional<MutexGuard<lock_p::NoValue>> switching;
  if (body->current_db_file) {
    switching.emplace(parts.project_switch.lock_p());
    if (auto changed = parts.persistent_survey_state.lock_p()->changed_from(*body->current_db_file))
      return webserver::Response::text(*changed, 409);
  }
  const auto made = push_delivery().made_now();
  auto report = apply_and_log(parts, body->parameters);
  switching.reset();
  if (!report) return webserver::Response::text(report.error(), 400);
  store_lines(parts, *report, made);
  ChangeRecord record{std::move(body->operator_name), std::move(body->source), std::move(body->description),
                      std::move(body->snapshot)};
  if (record.description.empty()) record.description = kDefaultDescription;
  // Whatever was applied is recorded, also when a later key failed.
  record_changes(report->changes, record);
  if (!report->complete()) return webserver::Response::text(incomplete_text(*report), 500);
  if (!report->not_on_card.empty()) return webserver::Response::text(report->not_on_card, 202);
  return api::answer_empty();
}

}  // namespace

webserver::Route set_parameters(const Parts& parts, ChangeRecorder record) {
  // The values and the calibration run's state sent with them as the snapshot, which the
  // calibration log keeps up to 256 KiB (a larger one is logged as its size only).
  constexpr std::uint64_t kLimit = 384 * 1024;
  return api::declare(webserver::Method::Post, "/set_parameters", "set_parameters", webserver::BodyKind::Text,
                      [parts, record = std::move(record)](webserver::Request& req) {
                        return handle_set_parameters(parts, req, record);
                      })
      .limited_to(kLimit);
}

void write_json(JsonWriter& w, const AppliedChange& v) {
  w.begin_object();
  w.field("key", v.key);
  w.field("old_value", v.old_value);
  w.field("new_value", v.new_value);
  w.end_object();
}

}  // namespace panelhost::user_params
