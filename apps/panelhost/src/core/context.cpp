/*
 * Holds the common parts of the HTTP handlers. declare builds a route with its body limit and, for
 * methods that change state, a guard that refuses browser requests from other sites. The parsing
 * helpers turn a body or a parameter into checked values, and either return an error or throw a
 * Refuse that carries the status and sentence. The answer functions turn results into responses,
 * and the hand-over functions pass a command to the executor's channel and word the refusal if it
 * is not taken.
 */
#include "panelhost/core/context.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "kvr_interface/json_parse.hpp"
#include "panelhost/core/text_field.hpp"

namespace panelhost::api {

using webserver::Outcome;
using webserver::Response;

namespace {

// Scheme and host names compare without regard to case. The cast to unsigned char is needed
// because tolower is undefined for negative values, which bytes above 127 are where char is
// signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host:port" of an authority, the port filled in when it is left out.
std::string with_port(std::string_view authority, std::string_view default_port) {
  // An IPv6 address has colons of its own inside brackets, so only a colon after the last bracket
  // starts a port. "[::1]" has its last colon before the bracket and becomes "[::1]:80", while
  // "[::1]:8080" stays as it is.
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  const bool has_port = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  if (has_port) return lower(authority);
  return lower(authority) + ":" + std::string(default_port);
}

// Whether the "Origin" names the scheme, host and port that the request was sent to. The
// server speaks plain HTTP only, so a page of any other scheme is another site.
bool same_origin(std::string_view origin, std::string_view host) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and the like
  if (lower(origin.substr(0, sep)) != "http") return false;
  std::string_view authority = origin.substr(sep + 3);
  if (auto slash = authority.find('/'); slash != std::string_view::npos) authority = authority.substr(0, slash);
  // With no Host to compare against, the origin counts as foreign.
  if (authority.empty() || host.empty()) return false;
  return with_port(authority, "80") == with_port(host, "80");
}

bool changes_state(webserver::Method m) {
  using webserver::Method;
  return m == Method::Post || m == Method::Put || m == Method::Patch || m == Method::Delete;
}

}  // namespace

// The guard looks at requests that change state and at those with an Upgrade header, and lets
// other requests through. declare attaches it for state-changing methods only, so a GET route that
// opens a WebSocket is checked only if the guard is added to it separately.
webserver::Guard same_origin_guard() {
  return [](webserver::Request& req) -> webserver::GuardOutcome {
    // A WebSocket is not bound by the same-origin rule of the browser: a page from
    // elsewhere could read every live value over it.
    if (!changes_state(req.method()) && !req.header("Upgrade")) return webserver::Pass{};
    auto origin = req.header("Origin");
    // Programs other than browsers usually send no Origin, so its absence is let through. Only an
    // Origin that is present and differs is refused.
    if (!origin) return webserver::Pass{};
    if (same_origin(*origin, req.header("Host").value_or(""))) return webserver::Pass{};
    return webserver::Failure{403, "This request comes from a page of another site."};
  };
}

webserver::Route declare(webserver::Method method, std::string path, std::string name, webserver::BodyKind body,
                         webserver::Handler handler) {
  auto route = webserver::Route::make(method, std::move(path), std::move(handler)).named(std::move(name)).reads(body);
  // The limit is set only where a body is read.
  if (body != webserver::BodyKind::None) route.limited_to(kBodyLimit);
  if (changes_state(method)) route.guard(same_origin_guard());
  return route;
}

Outcome answer_empty() { return Response::empty(200); }

Outcome answer_sentence(const std::expected<void, std::string>& r) {
  if (r) return Response::empty(200);
  return Response::text(r.error(), 400);
}

Outcome answer_json(std::string json_text) { return Response::json(std::move(json_text)); }

Outcome answer_json_or_sentence(const std::expected<std::string, std::string>& r) {
  if (r) return Response::json(*r);
  return Response::text(r.error(), 400);
}

Outcome answer_typed(std::string content_type, std::string text) {
  return Response::with_type(std::move(content_type), std::move(text));
}

// Checks the top level only: each value must be of the wanted kind, and the first one that is not,
// in key order, ends the check with its key in the message.
std::expected<nlohmann::json, std::string> parse_json_map(std::string_view text, MapElement element) {
  auto parsed = kvr_interface::parse_json(text);
  if (!parsed) {
    // The message is passed on unchanged because refuse_json_map recognises this case by comparing
    // the text.
    if (parsed.error().kind == kvr_interface::JsonParseError::Kind::TooDeep) return std::unexpected(parsed.error().message);
    return std::unexpected("not JSON");
  }
  auto& j = *parsed;
  if (!j.is_object()) return std::unexpected("not a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    bool ok = true;
    switch (element) {
      case MapElement::Text: ok = v.is_string(); break;
      // A negative number or one with a fraction is not stored as unsigned and fails. 4294967295
      // passes and 4294967296 does not.
      case MapElement::U32: ok = v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull; break;
      // True for signed and unsigned storage alike, so the values span both 64-bit ranges. as_i128
      // reads either one.
      case MapElement::I128: ok = v.is_number_integer(); break;
      case MapElement::Any: break;
    }
    if (!ok) return std::unexpected("value of \"" + it.key() + "\" has the wrong type");
  }
  // j is a reference into parsed, so without the move the whole document would be copied.
  return std::move(j);
}

nlohmann::json json_map(const webserver::Request& req, MapElement element) {
  auto r = parse_json_map(req.text(), element);
  // refuse_json_map always throws. If it returned, the next line would read a value that is not
  // there.
  if (!r) refuse_json_map(r.error(), element);
  return std::move(*r);
}

void refuse_json_map(const std::string& error, MapElement element) {
  // Nesting past the reader's depth is refused as the body readers of the framework do.
  if (error == kvr_interface::too_deep_text()) throw webserver::Refuse::told(400, kvr_interface::too_deep_sentence());
  std::string_view map = "a JSON object";
  switch (element) {
    case MapElement::Text: map = "a JSON object of texts"; break;
    case MapElement::U32: map = "a JSON object of whole numbers from 0 to 4294967295"; break;
    case MapElement::I128: map = "a JSON object of whole numbers"; break;
    case MapElement::Any: break;
  }
  throw webserver::Refuse::told(500, fmt::format("The body is not {}: {}.", map, error));
}

// The reference points into the map passed in, so that map has to outlive its use. A missing key
// throws and never yields a null.
const nlohmann::json& body_member(const nlohmann::json& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) throw webserver::Refuse::told(500, fmt::format("The body has no \"{}\".", key));
  return *it;
}

void refuse_body_member(std::string_view key, std::string_view what, const nlohmann::json& value) {
  throw webserver::Refuse::told(500, fmt::format("\"{}\" must be {}, not {}.", key, what, json_kind(value)));
}

__int128 as_i128(const nlohmann::json& v) {
  // Read as signed, an unsigned value above 9223372036854775807 would turn negative. The caller
  // must have checked that v is a whole number.
  if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
  return static_cast<__int128>(v.get<std::int64_t>());
}

namespace {
// Decimal digits with an optional leading "+", within 64 bits; nothing else.
std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // One plus sign is dropped above and a second sign is refused: "+5" gives 5, while "++5" and
  // "+-5" give nothing.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first character that is not a digit, so the end is compared too: "12a"
  // is refused and not read as 12. 18446744073709551616 fails with a range error.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::uint64_t> unsigned_segment(const webserver::Request& req, std::string_view name) {
  return parse_unsigned(req.param(name));
}

// A missing parameter and a malformed one both come back empty, so a caller cannot tell them
// apart.
std::optional<std::uint64_t> optional_unsigned_query(const webserver::Request& req, std::string_view name) {
  return parse_unsigned(req.param(name));
}

std::string_view send_error_text(channels::TrySendError e) {
  return e == channels::TrySendError::Full ? "sending on a full channel" : "sending on a closed channel";
}

std::expected<void, channels::TrySendError> hand_over(const channels::Sender<Command>& sender, Command command) {
  return sender.send_within(std::move(command), kHandOverWait);
}

std::string_view refused_hand_over_sentence(channels::TrySendError e) {
  return e == channels::TrySendError::Full ? "Another command is running: stop it or wait until it ends, then try again"
                                           : "The command executor has stopped: restart the program";
}

Outcome answer_refused_hand_over(channels::TrySendError e) {
  return Response::text(std::string(refused_hand_over_sentence(e)), 500);
}

// The 200 says that the command was handed over, not that it has run or succeeded.
Outcome answer_hand_over(const channels::Sender<Command>& sender, Command command) {
  if (auto r = hand_over(sender, std::move(command)); !r) return answer_refused_hand_over(r.error());
  return answer_empty();
}

// The outcome of the send is dropped. If the channel is full, an earlier wake is still waiting in
// it and does the same job.
void wake_param_poll(const channels::WakeSender& wake) { (void)wake.try_send(channels::Wake{}); }

}  // namespace panelhost::api
