#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace panelhost {

// What a JSON value is, in words: "a text", "a number", "null", "a list", "an object" or
// "true or false".
inline std::string_view json_kind(const nlohmann::json& value) {
  return value.is_string()   ? "a text"
         : value.is_number() ? "a number"
         : value.is_null()   ? "null"
         : value.is_array()  ? "a list"
         : value.is_object() ? "an object"
                             : "true or false";
}

// The 400 sentence for a body member that must be a text and is not (a number, an object,
// null, a list, true or false); none when it is a text.
inline std::optional<std::string> not_a_text(std::string_view key, const nlohmann::json& value) {
  if (value.is_string()) return std::nullopt;
  return "\"" + std::string(key) + "\" must be a text, not " + std::string(json_kind(value));
}

}  // namespace panelhost
