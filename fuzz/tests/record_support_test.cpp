// What a record round trip of the fuzz targets lets pass: the null that a number beyond the
// 32-bit float range leaves in a float member (refused, or read back as absent), and nothing else.
#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "record_support.hpp"

namespace {

struct ReadError {
  std::string message;
  std::string display() const { return message; }
};

// A record that reads anything but its own written text, which it refuses with `refusal`.
struct RefusedRecord {
  static inline std::string refusal;
  static constexpr std::string_view kWritten = R"({"value":null})";

  bool operator==(const RefusedRecord&) const = default;
  static std::expected<RefusedRecord, ReadError> from_json(std::string_view text) {
    if (text == kWritten) return std::unexpected(ReadError{refusal});
    return RefusedRecord{};
  }
  std::string to_json() const { return std::string(kWritten); }
};

TEST(RecordRoundTrip, OnlyAFloatBeyondItsRangeMayComeBackAsNull) {
  struct Case {
    const char* what;
    const char* input;
    const char* refusal;
    bool finding;
  };
  const Case cases[] = {
      {"float member, number beyond the float range", R"({"value":-3e39})", "invalid type: null, expected f32", false},
      {"the same, written long", R"({"value":[0.1,-222222222222222222222222222222222222222222.5]})",
       "invalid type: null, expected f32", false},
      {"float member, no such number in the input", R"({"value":3e38})", "invalid type: null, expected f32", true},
      {"float member, a tiny number (reads as 0)", R"({"value":1e-60})", "invalid type: null, expected f32", true},
      {"text member", R"({"value":3e39})", "invalid type: null, expected a string", true},
      {"64-bit member", R"({"value":3e39})", "invalid type: null, expected f64", true},
  };
  for (const auto& c : cases) {
    RefusedRecord::refusal = c.refusal;
    if (c.finding) {
      EXPECT_DEATH(fuzz::record_round_trip<RefusedRecord>(c.input), "a written record does not read back") << c.what;
    } else {
      fuzz::record_round_trip<RefusedRecord>(c.input);
    }
  }
}

// A record with an optional float: its written null reads back as absent, so the record
// differs while its text stays the same, unless `lost_in_text` makes the text differ too.
struct AbsentRecord {
  static inline bool lost_in_text = false;
  bool present = true;

  bool operator==(const AbsentRecord&) const = default;
  static std::expected<AbsentRecord, ReadError> from_json(std::string_view text) {
    return AbsentRecord{text != R"({"value":null})"};
  }
  std::string to_json() const { return !present && lost_in_text ? R"({})" : R"({"value":null})"; }
};

TEST(RecordRoundTrip, AnOptionalFloatBeyondItsRangeMayComeBackAbsent) {
  struct Case {
    const char* what;
    const char* input;
    bool lost_in_text;
    const char* finding;  // nullptr: let pass
  };
  const Case cases[] = {
      {"number beyond the float range", R"({"value":3e39})", false, nullptr},
      {"no such number in the input", R"({"value":3e38})", false, "a record changed in a write and read"},
      {"the text changes too", R"({"value":3e39})", true, "a record changed in a write and read"},
  };
  for (const auto& c : cases) {
    AbsentRecord::lost_in_text = c.lost_in_text;
    if (c.finding != nullptr) {
      EXPECT_DEATH(fuzz::record_round_trip<AbsentRecord>(c.input), c.finding) << c.what;
    } else {
      fuzz::record_round_trip<AbsentRecord>(c.input);
    }
  }
}

}  // namespace
