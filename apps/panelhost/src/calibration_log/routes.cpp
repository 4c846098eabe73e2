/*
 * Serves the HTTP routes that list, download, import, restore and reset the calibration log, and
 * reads the JSON bodies of the last two. A handler with a body parses it first, then checks it
 * against the log or the calibration definitions before any value is sent on. Restore and reset
 * both end in apply_and_record, which applies a set of parameter values and records the changes
 * reported back. The log and the live state have separate locks, which are taken in short scopes
 * and released before values are applied.
 */
#include "panelhost/calibration_log/routes.hpp"

#include <array>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/log.hpp"
#include "panelhost/calibration_log/definitions.hpp"
#include "panelhost/calibration_log/exchange.hpp"
#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/core/context.hpp"

namespace panelhost::calibration_log {

namespace lg = kvr_interface::log;
using webserver::Method;
using webserver::Outcome;
using webserver::Request;
using webserver::Response;

JsonRead<RestoreRequest> RestoreRequest::from_json(std::string_view text) {
  static constexpr std::array<FieldDesc, 4> kFields{{{"entry_id", FieldKind::Required},
                                                     {"operator", FieldKind::Default},
                                                     {"mode", FieldKind::Required},
                                                     {"allow_other_device", FieldKind::Default}}};
  return read_json_text(text, [](JsonPull& p) {
    return read_record<RestoreRequest>(
        p, "struct RestoreRequest", kFields,
        [](JsonPull& p, std::size_t i, RestoreRequest& r) {
          // The index is the position in kFields, so the table and this switch must keep the same
          // order: 0 is entry_id, and 1 is the JSON key operator, stored as operator_name. A field
          // added at the end needs its own case, or the default branch would read it as
          // allow_other_device.
          switch (i) {
            case 0: r.entry_id = p.read_u64(); break;
            case 1: r.operator_name = p.read_string(); break;
            case 2: r.mode = p.read_string(); break;
            default: r.allow_other_device = p.read_bool(); break;
          }
        },
        keep_fresh_default);
  });
}

// Both fields are strings, so one read serves both and the index merely picks the target; a field
// of another type would need a switch as in RestoreRequest.
JsonRead<ResetRequest> ResetRequest::from_json(std::string_view text) {
  static constexpr std::array<FieldDesc, 2> kFields{
      {{"operator", FieldKind::Default}, {"calibration", FieldKind::Required}}};
  return read_json_text(text, [](JsonPull& p) {
    return read_record<ResetRequest>(
        p, "struct ResetRequest", kFields,
        [](JsonPull& p, std::size_t i, ResetRequest& r) {
          (i == 0 ? r.operator_name : r.calibration) = p.read_string();
        },
        keep_fresh_default);
  });
}

namespace {

Outcome refuse(std::string sentence) { return api::answer_sentence(std::unexpected(std::move(sentence))); }

// A typed body, or the request refused with the reader's reason (422).
template <typename T>
T typed_body(const Request& req) {
  auto body = T::from_json(req.text());
  if (!body) throw webserver::Refuse(422, body.error().display());
  return std::move(*body);
}

// A default as the service should receive it: whole numbers as integers.
nlohmann::json default_value_json(double v) {
  // Below 2^53 in size a double holds whole numbers exactly, so the cast loses nothing: 3.0 goes
  // out as 3, while 0.5 and 1e300 stay doubles. Not-a-number and infinity fail the first test and
  // never reach the cast.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
    return static_cast<std::int64_t>(v);
  }
  return v;
}

// The sentence with each of `def`'s parameter keys in it named by the label the parameter
// table gives it (the key where the table has no such row).
std::string with_labels(const Parts& parts, const CalibrationDef& def, std::string sentence) {
  std::vector<std::string> paths;
  for (const auto& p : def.parameters) paths.emplace_back(p.path);
  std::map<std::string, std::pair<std::string, std::string>> described;
  {
    auto live = parts.live.lock_p();
    described = describe_parameters(live->user_parameters.get(), paths);
  }
  for (const auto& [path, named] : described) {
    // The search resumes behind the label just put in, so a label that contains its own key is not
    // replaced again without end. With key gain and label "gain (fine)", a match at 0 makes the
    // next search start at 11.
    for (auto at = sentence.find(path); at != std::string::npos; at = sentence.find(path, at + named.first.size())) {
      sentence.replace(at, path.size(), named.first);
    }
  }
  return sentence;
}

// Applies the values and records what changed; a refused value is a 400 sentence (its
// parameters named by their labels when `def` is given), a service that failed part-way a
// 500 after what did change was recorded.
Outcome apply_and_record(const Parts& parts, const nlohmann::json& values, RecordInputs inputs,
                         std::optional<std::string> unchanged_sentence, const CalibrationDef* def = nullptr) {
  auto report = parts.apply_parameters(values);
  if (!report) return refuse(def ? with_labels(parts, *def, report.error()) : report.error());
  // Finding nothing to change is a refusal only when the caller supplies a sentence for it: reset
  // does, while restore passes none and goes on to record with an empty change list.
  if (report->complete() && report->changes.empty() && unchanged_sentence) return refuse(*unchanged_sentence);
  record(parts, report->changes, std::move(inputs));
  if (!report->complete()) return Response::text(incomplete_text(*report), 500);
  if (!report->not_on_card.empty()) return Response::text(report->not_on_card, 202);
  return api::answer_empty();
}

Outcome list(const Parts& parts, Request& req) {
  const auto limit = api::optional_unsigned_query(req, "limit");
  const DeviceIdentity device = device_identity(parts);
  // Keys in alphabetical order at every depth: the entries go through a sorted object.
  nlohmann::json answer = nlohmann::json::object();
  answer["device"] = nlohmann::json::parse(to_json_text(device));
  answer["now"] = now_seconds();
  std::string text;
  {
    auto log = parts.log.lock_p();
    nlohmann::json entries = nlohmann::json::array();
    std::size_t n = 0;
    // The log is kept oldest first, so walking backwards gives the newest first and the limit cuts
    // off the oldest. With five entries and a limit of 2 the answer holds the fifth, then the
    // fourth; a limit of 0 gives an empty array.
    for (auto it = log->entries.rbegin(); it != log->entries.rend() && (!limit || n < *limit); ++it, ++n) {
      entries.push_back(nlohmann::json::parse(to_json_text(*it)));
    }
    answer["entries"] = std::move(entries);
    text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return api::answer_json(std::move(text));
}

// Puts the parameters of one entry back: for a change from 1.5 to 2.0, undo sends 1.5 and reapply
// sends 2.0. The whole entry is checked before anything is applied, so a single change with a null
// value or a parameter outside calibration refuses the request and leaves the instrument as it
// was.
Outcome restore(const Parts& parts, Request& req) {
  const auto body = typed_body<RestoreRequest>(req);
  if (body.mode != "reapply" && body.mode != "undo") return refuse(fmt::format("{} is not a restore mode", body.mode));
  // Holds a copy, because once the lock is released an append may sort or trim the log, and a
  // pointer into it could then refer to another entry or to none.
  std::optional<CalibrationLogEntry> entry;
  {
    auto log = parts.log.lock_p();
    for (const auto& e : log->entries) {
      if (e.id == body.entry_id) {
        entry = e;
        break;
      }
    }
  }
  if (!entry) return refuse(fmt::format("There is no calibration log entry {}", body.entry_id));
  const bool undo = body.mode == "undo";
  nlohmann::json values = nlohmann::json::object();
  for (const auto& c : entry->changes) {
    const auto& v = undo ? c.old_value : c.new_value;
    if (v.is_null()) return refuse(fmt::format("Log entry {} did not record a value for {}", entry->id, c.label));
    // Only calibration parameters come back from the log, whatever an entry file holds.
    if (!is_calibration_parameter(c.path)) {
      return refuse(fmt::format("Log entry {} changed {}, which is not a calibration parameter", entry->id, c.path));
    }
    values[c.path] = v;
  }
  if (values.empty()) return refuse(fmt::format("Log entry {} changed no parameters", entry->id));
  const DeviceIdentity here = device_identity(parts);
  if (!body.allow_other_device && !identity_matches(entry->device, here)) {
    return refuse(fmt::format(
        "Log entry {} was recorded on another instrument (core {}, chip {}); send \"allow_other_device\": true to "
        "restore it on this one",
        entry->id, entry->device.core_id, entry->device.chip_id));
  }
  lg::info("I:Restoring calibration entry {}: {}", {static_cast<unsigned long long>(entry->id), body.mode});
  RecordInputs inputs{.snapshot = std::nullopt,
                      .restored_from = entry->id,
                      .operator_name = body.operator_name,
                      .source = "revert",
                      .description = fmt::format("{} \"{}\"", undo ? "Undid" : "Restored", entry->description),
                      .reset = false};
  return apply_and_record(parts, values, std::move(inputs), std::nullopt);
}

// Sends the default of every parameter in the definition and relies on the report to tell which of
// them changed. If none did, the sentence passed along makes apply_and_record refuse before it
// records, so resetting a calibration already at its defaults adds no entry.
Outcome reset(const Parts& parts, Request& req) {
  const auto body = typed_body<ResetRequest>(req);
  const CalibrationDef* def = find_definition(body.calibration);
  if (def == nullptr) return refuse(fmt::format("{} is not a calibration that can be reset", body.calibration));
  lg::info("I:Resetting the {} calibration", {std::string(def->key)});
  nlohmann::json values = nlohmann::json::object();
  for (const auto& p : def->parameters) values[std::string(p.path)] = default_value_json(p.default_value);
  RecordInputs inputs{.snapshot = std::nullopt,
                      .restored_from = std::nullopt,
                      .operator_name = body.operator_name,
                      .source = "reset",
                      .description = fmt::format("Reset {}", def->label),
                      .reset = true};
  return apply_and_record(parts, values, std::move(inputs),
                          fmt::format("The {} calibration is already at its default values", def->label), def);
}

Outcome download(const Parts& parts, Request&) {
  CalibrationLogFile file;
  file.format = kFormat;
  file.version = kVersion;
  file.device = device_identity(parts);
  {
    // The live state and the log are locked one after the other, never nested, so no lock order
    // between them has to be kept here.
    auto live = parts.live.lock_p();
    file.device_name = live->hostname.get();
  }
  {
    auto log = parts.log.lock_p();
    file.entries = log->entries;
  }
  file.exported_at = now_seconds();
  // If the document cannot be written, the body is a JSON object with the reason under error. The
  // replace handler substitutes bytes that are not valid UTF-8, where a plain dump would throw.
  auto text = document_text(file);
  auto res = Response::with_type(
      "application/json",
      text ? std::move(*text)
           : nlohmann::json{{"error", text.error()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  res.add_header("Content-Disposition",
                 fmt::format("attachment; filename=\"{}\"", download_name(file.device.core_id, file.device_name)));
  return res;
}

Outcome import(const Parts& parts, Request& req) {
  // An import can be refused as a whole or be stored in part; one entry that could not be stored
  // is enough for a 500 in place of the counts.
  auto counts = import_document(parts, typed_body<CalibrationLogFile>(req));
  if (!counts) return refuse(counts.error());
  if (counts->not_stored > 0) {
    return Response::text(
        fmt::format("{} of the imported entries could not be stored: {}", counts->not_stored, counts->store_error),
        500);
  }
  nlohmann::json answer = {
      {"added", counts->added}, {"already_present", counts->already_present}, {"offered", counts->offered}};
  return api::answer_json(answer.dump());
}

}  // namespace

// Only the import route sets a body limit here, as its body is a whole log document rather than a
// few fields.
std::vector<webserver::Route> routes(Parts parts) {
  using webserver::BodyKind;
  std::vector<webserver::Route> r;
  r.push_back(api::declare(Method::Get, "/calibration_log?<limit>", "calibration_log", BodyKind::None,
                           api::with_parts(parts, list)));
  r.push_back(api::declare(Method::Post, "/restore_calibration", "restore_calibration", BodyKind::Json,
                           api::with_parts(parts, restore)));
  r.push_back(api::declare(Method::Post, "/reset_calibration", "reset_calibration", BodyKind::Json,
                           api::with_parts(parts, reset)));
  r.push_back(api::declare(Method::Get, "/calibration_log/download", "calibration_log_download", BodyKind::None,
                           api::with_parts(parts, download)));
  r.push_back(api::declare(Method::Post, "/import_calibration_log", "import_calibration_log", BodyKind::Json,
                           api::with_parts(parts, import))
                  .limited_to(kMaxImportBytes));
  return r;
}

}  // namespace panelhost::calibration_log
