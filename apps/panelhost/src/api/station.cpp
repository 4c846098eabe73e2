#include "panelhost/api/station.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/json_parse.hpp"
#include "kvr_interface/log.hpp"
#include "panelhost/api/parts.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/core/station_values.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/core/text_field.hpp"
#include "panelhost/services/service_commands.hpp"

namespace panelhost::api::station {

namespace lg = kvr_interface::log;
using webserver::Outcome;
using webserver::Request;

namespace {

// An edit's body with the station's id in its canonical form.
struct Edit {
  nlohmann::json body;
  Uuid id;
  std::string uuid;
};

// The body as a JSON object, or the sentence `not_one` for another body (one nested past the
// JSON reader's depth is refused with the reader's own sentence).
std::expected<nlohmann::json, std::string> object_of(const Request& req, const char* not_one) {
  auto body = parse_json_map(req.text(), MapElement::Any);
  if (!body) {
    if (body.error() == kvr_interface::too_deep_text()) refuse_json_map(body.error(), MapElement::Any);
    return std::unexpected(std::string(not_one));
  }
  return body;
}

std::string no_key(std::string_view key) { return fmt::format("The body has no \"{}\"", key); }

// The body of an edit: a JSON object whose values are all texts, holding "station_uuid" (a
// station UUID) and the other keys the route needs; a 400 sentence says what is wrong
// otherwise, before anything is logged.
std::expected<Edit, std::string> edit_of(const Request& req, std::initializer_list<const char*> needed) {
  auto body = object_of(req, "The body is not a JSON object of texts");
  if (!body) return std::unexpected(body.error());
  for (const auto& [key, value] : body->items()) {
    if (auto refused = not_a_text(key, value)) return std::unexpected(*refused);
  }
  auto given = body->find("station_uuid");
  if (given == body->end()) return std::unexpected(no_key("station_uuid"));
  const std::string text = given->get<std::string>();
  auto uuid = parse_uuid(text);
  if (!uuid) return std::unexpected(fmt::format("{} is not a station UUID", text));
  for (const char* key : needed) {
    if (!body->contains(key)) return std::unexpected(no_key(key));
  }
  return Edit{std::move(*body), *uuid, uuid_text(*uuid)};
}

// The last step of every edit: the line, logged after `made` was taken, is stored
// and the logger writes it out to the card before the answer; a 202 sentence says how far it
// got otherwise.
Outcome enable_log_writing(const services::Connection& logger, const PushDelivery::Made& made) {
  lg::info("I:Enabling log write");
  if (auto r = services::logger::store_on_card(logger, made); !r)
    return webserver::Response::text(r.error().text, r.error().status());
  return answer_empty();
}

// An edit's line is logged into the project of its station, which is the one the client
// showed ("current_db_file", when the body names it) or, after a rename of the open project,
// the open one when the station is one of its stations; never while a project change switches
// the logger, and then written out. Another project open by then refuses the edit with 409.
template <typename Log>
Outcome log_edit(const Parts& parts, const Edit& edit, Log&& log) {
  PushDelivery::Made made;
  {
    auto switching = parts.project_switch.lock_p();
    if (auto shown = edit.body.find("current_db_file"); shown != edit.body.end()) {
      auto survey = parts.persistent_survey_state.lock_p();
      if (auto changed = survey->station_changed_from(shown->get<std::string>()))
        return webserver::Response::text(*changed, 409);
    }
    made = push_delivery().made_now();
    log();
  }
  return enable_log_writing(parts.logger_server, made);
}

Outcome start_station(const Parts& parts, Request& req) {
  const auto body = object_of(req, "The body is not a JSON object");
  if (!body) return answer_sentence(std::unexpected(body.error()));
  auto name = body->find("station_name");
  if (name == body->end()) return answer_sentence(std::unexpected(no_key("station_name")));
  if (auto refused = not_a_text("station_name", *name)) return answer_sentence(std::unexpected(*refused));
  std::int64_t repeats = 1;
  if (auto r = body->find("repeats"); r != body->end()) {
    // A count that is not a whole number is out of range like one that is too large.
    if (!r->is_number_integer() ||
        (r->is_number_unsigned() && r->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxRepeats))) {
      repeats = kMaxRepeats + 1;
    } else {
      repeats = r->get<std::int64_t>();
    }
    if (repeats < 1 || repeats > kMaxRepeats) {
      return answer_sentence(
          std::unexpected(fmt::format("A station is taken from 1 to {} times, not {}", kMaxRepeats, r->dump())));
    }
  }
  // A project loaded without its settings has no reading time: refused here with the
  // sentence the station would end with.
  if (parts.persistent_survey_state.lock_p()->settings_missing.get()) {
    return answer_sentence(std::unexpected(std::string(kSettingsMissing)));
  }
  if (auto r =
          hand_over(parts.command_sender, cmd::Station{name->get<std::string>(), static_cast<std::uint32_t>(repeats)});
      !r) {
    return answer_refused_hand_over(r.error());
  }
  return answer_empty();
}

Outcome rename_station(const Parts& parts, Request& req) {
  const auto edit = edit_of(req, {"station_name"});
  if (!edit) return answer_sentence(std::unexpected(edit.error()));
  const std::string name = edit->body.at("station_name");
  return log_edit(parts, *edit, [&] { lg::info("I:Rename station uuid: {}, name: {}", {edit->uuid, name}); });
}

Outcome delete_station(const Parts& parts, Request& req) {
  const auto edit = edit_of(req, {});
  if (!edit) return answer_sentence(std::unexpected(edit.error()));
  return log_edit(parts, *edit, [&] { lg::info("I:Delete station uuid: {}", {edit->uuid}); });
}

Outcome undelete_station(const Parts& parts, Request& req) {
  const auto edit = edit_of(req, {});
  if (!edit) return answer_sentence(std::unexpected(edit.error()));
  return log_edit(parts, *edit, [&] { lg::info("I:Undelete station uuid: {}", {edit->uuid}); });
}

Outcome modify_station_notes(const Parts& parts, Request& req) {
  const auto edit = edit_of(req, {"notes"});
  if (!edit) return answer_sentence(std::unexpected(edit.error()));
  const std::string notes = edit->body.at("notes");
  return log_edit(parts, *edit, [&] { lg::info("I:Station notes uuid: {}, content: {}", {edit->uuid, notes}); });
}

// Mounted for the browser, which may call it; it has no behaviour.
Outcome increment_station(const Parts&, Request&) { return webserver::Failure{500}; }

}  // namespace

std::vector<webserver::Route> routes(const Parts& parts) {
  using webserver::BodyKind;
  std::vector<webserver::Route> r;
  auto add = [&](std::string path, std::string name, BodyKind body, Outcome (*h)(const Parts&, Request&)) {
    return &r.emplace_back(declare_action(std::move(path), std::move(name), body, parts, h));
  };
  add("/start_station", "start_station", BodyKind::Text, start_station);
  add("/rename_station", "rename_station", BodyKind::Text, rename_station);
  add("/delete_station", "delete_station", BodyKind::Text, delete_station);
  add("/undelete_station", "undelete_station", BodyKind::Text, undelete_station);
  add("/modify_station_notes", "modify_station_notes", BodyKind::Text, modify_station_notes)
      ->limited_to(64 * 1024);  // an operator's notes on one station
  add("/increment_station", "increment_station", BodyKind::None, increment_station);
  return r;
}

}  // namespace panelhost::api::station
