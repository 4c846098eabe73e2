// Reading JSON that comes from outside the program (request bodies, WebSocket messages,
// files on the card and the configuration partition, service replies) into a document.
//
// The document model's parser keeps its own stack, but almost everything that handles a
// parsed value afterwards (dump, comparison, copies, the debug and value conversions)
// recurses once per level: a body of "[" x 100,000 would end the program on a thread's
// stack. Every such reader goes through parse_json, which refuses nesting beyond a fixed
// depth before it parses, so what it gives back is safe to hand to any of those.
// Header only, also as the target kvr_json, for libraries that need no more of this one.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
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

// Where the nesting of arrays and objects first goes past `max_depth`, if it does. Exact for
// every text the parser takes (brackets inside strings do not count); on text it refuses
// anyway it may stop at another place.
inline std::optional<std::size_t> nesting_beyond(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// One JSON value and nothing but white space after it, nested at most `max_depth` deep.
// Never throws for bad input; too deep a text is refused by a scan before it is parsed,
// which costs a small part of the parse (a callback on every value would almost double it).
template <class Json = nlohmann::json>
std::expected<Json, JsonParseError> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  if (nesting_beyond(text, max_depth)) {
    return std::unexpected(JsonParseError{JsonParseError::Kind::TooDeep, too_deep_text(max_depth)});
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonParseError{JsonParseError::Kind::Malformed, e.what()});
  }
}

}  // namespace kvr_interface
