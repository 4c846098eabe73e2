// The bounded reader of outside JSON: the depth it takes, what it refuses and with what.
#include <gtest/gtest.h>

#include <string>

#include "kvr_interface/json_parse.hpp"

namespace kvr_interface {
namespace {

// Depth 2 gives {"a":{"a":1}}: each level adds one opening and one closing brace, and the number
// in the middle adds no level. Depth 0 gives a bare 1.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  return s + "1" + std::string(depth, '}');
}

TEST(ParseJson, RefusesNestingBeyondTheFixedDepthAsItReadsIt) {
  using Kind = JsonParseError::Kind;
  struct Case {
    std::string what, text;
    std::optional<Kind> refused;
  };
  // The pairs at 128 and 129 pin the last accepted depth for arrays and objects alike. The
  // unclosed run expects TooDeep, not Malformed, so the limit must act before the end of the text
  // is reached. Brackets inside strings must not count, and an escaped quote must not end the
  // string early and expose the 200 brackets after it.
  const std::vector<Case> cases = {
      {"scalar", "1", std::nullopt},
      {"128 arrays", std::string(128, '[') + std::string(128, ']'), std::nullopt},
      {"128 objects", nested_objects(128), std::nullopt},
      {"129 arrays", std::string(129, '[') + std::string(129, ']'), Kind::TooDeep},
      {"129 objects", nested_objects(129), Kind::TooDeep},
      {"100,000 arrays", std::string(100000, '[') + std::string(100000, ']'), Kind::TooDeep},
      {"100,000 arrays never closed", std::string(100000, '['), Kind::TooDeep},
      {"20,000 objects", nested_objects(20000), Kind::TooDeep},
      {"wide and shallow", "[[1],[2],[3]]", std::nullopt},
      {"brackets in texts", "[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\", \"\\\\\"]",
       std::nullopt},
      {"a text's escaped quote ends nothing", "[\"\\\"" + std::string(200, '[') + "\"]", std::nullopt},
      {"cut off", "{\"a\": [1, 2", Kind::Malformed},
      {"trailing text", "{} x", Kind::Malformed},
      {"empty", "", Kind::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = parse_json(c.text);
    auto ordered = parse_json<nlohmann::ordered_json>(c.text);
    EXPECT_EQ(doc.has_value(), !c.refused);
    EXPECT_EQ(ordered.has_value(), !c.refused);
    // The continue keeps error() from being called on a result that holds a value.
    if (doc) {
      EXPECT_EQ(*doc, nlohmann::json::parse(c.text));
      continue;
    }
    EXPECT_EQ(doc.error().kind, *c.refused);
    if (*c.refused == Kind::TooDeep) {
      EXPECT_EQ(doc.error().message, "nested deeper than 128 levels");
    } else {
      // The library's own message, as the callers have always shown it.
      EXPECT_TRUE(doc.error().message.starts_with("[json.exception.parse_error.101] parse error at line 1"))
          << doc.error().message;
    }
  }
  // The second argument replaces the limit of 128: two levels against a limit of 1 are refused.
  EXPECT_EQ(parse_json("[[1]]", 1).error().kind, Kind::TooDeep);
  EXPECT_EQ(without_library_code("[json.exception.parse_error.101] parse error"), "parse error");
  EXPECT_EQ(without_library_code("plain"), "plain");
}

}  // namespace
}  // namespace kvr_interface
