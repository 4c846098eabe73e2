// Reading JSON that comes from outside the program (request bodies, WebSocket messages,
// files on the card and the configuration partition, service replies) into a document.
//
// The document model's parser keeps its own stack, but almost everything that handles a
// parsed value afterwards (dump, comparison, copies, the debug and value conversions)
// recurses once per level: a body of "[" x 100,000 would end the program on a thread's
// stack. Every such reader goes through parse_json, which refuses nesting beyond a fixed
// depth while it parses, so what it gives back is safe to hand to any of those.
// Header only, also as the target kvr_json, for libraries that need no more of this one.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kvr_interface {

// The deepest nesting of arrays and objects accepted, counting the outermost one. The
// deepest document the board keeps is a handful of levels; the record reader of the
// panel server stops at the same depth ("recursion limit exceeded").
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonParseError {
  enum class Kind { Malformed, TooDeep };
  Kind kind = Kind::Malformed;
  // The parser's own message for malformed text; for too deep a nesting the sentence of
  // too_deep_text().
  std::string message;
};

// "nested deeper than 128 levels"
inline std::string too_deep_text(std::size_t max_depth = kMaxJsonDepth) {
  return "nested deeper than " + std::to_string(max_depth) + " levels";
}

// What a request whose JSON body is nested too deep is told.
inline std::string too_deep_sentence(std::size_t max_depth = kMaxJsonDepth) {
  return "The JSON body is " + too_deep_text(max_depth) + ".";
}

// A message of the JSON library without the code in brackets that it starts with
// ("[json.exception.parse_error.101] parse error at ..." gives "parse error at ...").
inline std::string_view without_library_code(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    if (auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return message;
}

// One JSON value and nothing but white space after it, nested at most `max_depth` deep.
// Never throws; too deep a text is given up as soon as its parse reaches that depth.
template <class Json = nlohmann::json>
std::expected<Json, JsonParseError> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  struct TooDeep {};
  // The callback sees the number of containers open around the one that starts.
  auto limit = [max_depth](int depth, typename Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit, true);
  } catch (const TooDeep&) {
    return std::unexpected(JsonParseError{JsonParseError::Kind::TooDeep, too_deep_text(max_depth)});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonParseError{JsonParseError::Kind::Malformed, e.what()});
  }
}

}  // namespace kvr_interface
