// Reading form records: which field a name matches, which of repeated fields counts, and
// how texts read as whole numbers, decimal numbers and flags.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "webserver/form.hpp"
#include "webserver/http.hpp"

namespace webserver {
namespace {

Form form_of(const std::string& body) {
  auto f = parse_urlencoded(body);
  EXPECT_TRUE(f.has_value()) << body;
  return f.value_or(Form{});
}

TEST(FormRecord, FieldNamesAndRepeats) {
  struct Case {
    std::string body;
    std::optional<std::string> name;  // what the field "name" reads
  };
  const Case cases[] = {
      {"name=a&name=b", "a"},         // the first of repeated fields counts
      {"name=&name=b", ""},           // even when it is empty
      {"name%5B0%5D=x&name=y", "x"},  // "name[0]" is "name"
      {"name.first=p", "p"},          // so is "name.first"
      {"names=q", std::nullopt},      // a longer key is another field
      {"Name=q", std::nullopt},       // keys are compared exactly
      {"_method=put&comment=c", std::nullopt},
      {"name=a+b%2Bc", "a b+c"},
      {"name=Copy Ridge&n=1", "Copy Ridge"},  // a raw blank, as curl -d sends it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(form_of(c.body).field("name"), c.name);
  }
}

TEST(FormRecord, NumbersAndFlags) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> whole;  // read_unsigned with a 32-bit limit
    std::optional<double> decimal;       // NaN stands for "reads as not-a-number"
    std::optional<bool> flag;
  };
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  const Case cases[] = {
      {"5", 5, 5.0, std::nullopt},
      {"+5", 5, 5.0, std::nullopt},
      {"+1.5", std::nullopt, 1.5, std::nullopt},
      {"-1.5e2", std::nullopt, -150.0, std::nullopt},
      {".5", std::nullopt, 0.5, std::nullopt},
      {"4294967295", 4294967295u, 4294967295.0, std::nullopt},
      {"4294967296", std::nullopt, 4294967296.0, std::nullopt},
      {"-1", std::nullopt, -1.0, std::nullopt},
      {"++5", std::nullopt, std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"1e", std::nullopt, std::nullopt, std::nullopt},
      {"inf", std::nullopt, inf, std::nullopt},
      {"-Infinity", std::nullopt, -inf, std::nullopt},
      {"1e999", std::nullopt, inf, std::nullopt},  // too large for a double: infinite, not 0
      {"-1e999", std::nullopt, -inf, std::nullopt},
      {"1e-999", std::nullopt, 0.0, std::nullopt},
      {"NaN", std::nullopt, nan, std::nullopt},
      {"nan(1)", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, true},  // a ticked box sent without a value
      {"on", std::nullopt, std::nullopt, true},
      {"YES", std::nullopt, std::nullopt, true},
      {"True", std::nullopt, std::nullopt, true},
      {"OFF", std::nullopt, std::nullopt, false},
      {"no", std::nullopt, std::nullopt, false},
      {"false", std::nullopt, std::nullopt, false},
      {"1", 1, 1.0, std::nullopt},  // not a flag word
      {"maybe", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    Form f;
    f.add_field("v", c.value);
    auto whole = f.read_unsigned("v", 4294967295u);
    EXPECT_EQ(whole ? std::optional(*whole) : std::nullopt, c.whole);
    auto decimal = f.read_decimal("v");
    ASSERT_EQ(decimal.has_value(), c.decimal.has_value());
    if (decimal && std::isnan(*c.decimal)) {
      EXPECT_TRUE(std::isnan(*decimal));
    } else if (decimal) {
      EXPECT_EQ(*decimal, *c.decimal);
    }
    auto flag = f.read_flag("v");
    EXPECT_EQ(flag ? std::optional(*flag) : std::nullopt, c.flag);
  }
}

TEST(FormRecord, ErrorsNameTheField) {
  Form f;
  f.add_field("read_time", "1.5");
  EXPECT_EQ(f.read_text("name").error().sentence, "The field \"name\" is missing.");
  EXPECT_EQ(f.read_unsigned("read_time", 4294967295u).error().sentence,
            "The field \"read_time\" must be a whole number from 0 to 4294967295.");
  EXPECT_EQ(f.read_flag("absent"), false);
  try {
    (void)f.decimal("latitude");
    FAIL() << "a missing field must refuse the request";
  } catch (const Refuse& r) {
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.sentence, "The field \"latitude\" is missing.");
  }
}

}  // namespace
}  // namespace webserver
