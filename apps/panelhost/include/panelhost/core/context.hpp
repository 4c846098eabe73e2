// The frame every operator route under "/api/" shares: the route declarations, the
// body readers and their refusals, the answer forms and the one non-blocking hand-over of
// a Command to the executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "panelhost/core/channels.hpp"
#include "panelhost/core/command.hpp"
#include "webserver/http.hpp"
#include "webserver/route.hpp"

namespace panelhost::api {

// Refuses (403) a state-changing request (POST, PUT, PATCH, DELETE) or a WebSocket upgrade whose
// "Origin" is not "http://" and its "Host": a page from elsewhere open in the operator's browser
// must neither drive the instrument nor read its live state. Requests without "Origin" pass.
webserver::Guard same_origin_guard();

// What an operator request's body may hold, in bytes, unless its route says otherwise
// (Route::limited_to): a few names, numbers and short texts. A larger body is refused
// with 413 before it is read.
inline constexpr std::uint64_t kBodyLimit = 16 * 1024;

// Route declaration: method, path under "/api/", the handler's name, the body it reads
// (limited to kBodyLimit). State-changing routes get the same-origin guard first. Handlers are plain blocking
// functions; a Refuse or any other exception before an answer ends the request with that
// status or 500.
webserver::Route declare(webserver::Method method, std::string path, std::string name, webserver::BodyKind body,
                         webserver::Handler handler);

// The handler of a module whose routes work on its parts of the state (its `Parts`): the
// route keeps a copy of the parts (references into the state, which outlives the server).
template <typename Parts>
webserver::Handler with_parts(Parts parts, webserver::Outcome (*handler)(const Parts&, webserver::Request&)) {
  return [parts = std::move(parts), handler](webserver::Request& req) { return handler(parts, req); };
}

// A POST route for such a handler, as most operator actions are declared.
template <typename Parts>
webserver::Route declare_action(std::string path, std::string name, webserver::BodyKind body, const Parts& parts,
                                webserver::Outcome (*handler)(const Parts&, webserver::Request&)) {
  return declare(webserver::Method::Post, std::move(path), std::move(name), body, with_parts(parts, handler));
}

// The body read by the route's record reader (R::from_json, strict: a repeated or missing
// member refused); a body of another shape is refused with 422 before anything changes.
template <typename R>
R read_body(const webserver::Request& req) {
  auto body = R::from_json(req.text());
  if (!body) throw webserver::Refuse(422, body.error().display());
  return std::move(*body);
}

// Answer forms.
webserver::Outcome answer_empty();                                              // 200, no body
webserver::Outcome answer_sentence(const std::expected<void, std::string>& r);  // 200 or 400 sentence
webserver::Outcome answer_json(std::string json_text);                          // 200 "application/json"
webserver::Outcome answer_json_or_sentence(const std::expected<std::string, std::string>& r);
webserver::Outcome answer_typed(std::string content_type, std::string text);  // 200 with that type

// Raw JSON maps: the text body parsed as one object whose values all have the element
// type (a repeated key keeps its last value). A route that checks uses the expected
// form; one that takes a good body for granted uses json_map, which ends the request with
// 500 and a sentence saying what was wrong otherwise.
enum class MapElement { Text, U32, I128, Any };
std::expected<nlohmann::json, std::string> parse_json_map(std::string_view text, MapElement element);
nlohmann::json json_map(const webserver::Request& req, MapElement element);
// Ends a request whose body parse_json_map did not take: with 400 and a sentence when it is
// nested deeper than the JSON reader takes, else with 500 and "The body is not <the map it
// should be>: <error>."
[[noreturn]] void refuse_json_map(const std::string& error, MapElement element);
// The member `key` of a body json_map took; its absence ends the request with 500 and
// "The body has no "<key>"."
const nlohmann::json& body_member(const nlohmann::json& map, std::string_view key);
// Ends a request whose body member `key` is not what the route takes (`what`: "a text",
// "a number"), with 500 and ""<key>" must be <what>, not <what it is>."
[[noreturn]] void refuse_body_member(std::string_view key, std::string_view what, const nlohmann::json& value);
// A value of a parsed I128 map as a 128-bit integer.
__int128 as_i128(const nlohmann::json& v);

// A typed JSON body as its record (T::from_json over the text that the JSON reader took):
// a member of the wrong type, a missing required one or one given twice refuses the
// request with 422 before the handler does anything.
template <typename T>
T typed_body(const webserver::Request& req) {
  auto body = T::from_json(req.text());
  if (!body) throw webserver::Refuse(422, body.error().display());
  return std::move(*body);
}

// Dynamic parts of a route's path: decimal digits with an optional leading "+". A path
// segment "<name>" that does not parse as an unsigned number declines the request: answer
// Forward{422}. An optional query parameter "?<name>" that is absent or does not parse
// reads as absent.
std::optional<std::uint64_t> unsigned_segment(const webserver::Request& req, std::string_view name);
std::optional<std::uint64_t> optional_unsigned_query(const webserver::Request& req, std::string_view name);

// The channel's display texts: "sending on a full channel", "sending on a closed channel".
std::string_view send_error_text(channels::TrySendError e);

// Offers the command to the executor; succeeds once it takes it. An idle executor checks
// its idle pause between two one-second waits: it is given kHandOverWait to come back to
// its wait, so that a hand-over at that instant is not refused as if a command ran.
inline constexpr std::chrono::milliseconds kHandOverWait{250};
std::expected<void, channels::TrySendError> hand_over(const channels::Sender<Command>& sender, Command command);

// Why a hand-over was refused, for the operator: "Another command is running: stop it or
// wait until it ends, then try again", or that the executor has stopped.
std::string_view refused_hand_over_sentence(channels::TrySendError e);
// A refused hand-over as a route answers it when it takes a refusal for granted: 500, with
// that sentence as the body.
webserver::Outcome answer_refused_hand_over(channels::TrySendError e);

// The hand-over of a route that takes a refusal for granted: 200 with an empty body once the
// executor has the command; a busy or gone executor: answer_refused_hand_over.
webserver::Outcome answer_hand_over(const channels::Sender<Command>& sender, Command command);

// Wakes the parameter poll; a wake already pending is enough.
void wake_param_poll(const channels::WakeSender& wake);

}  // namespace panelhost::api
