/*
 * Checks the conversion between raw unsigned integers and displayed numbers for two angle and two
 * gain paths. Tables of cases go through to_display and from_display separately, and one angle is
 * then sent through both. The last test pins down the inputs that give no result, so that a caller
 * can tell them from a converted zero.
 */
#include "panelhost/user_params/scaled_params.hpp"

#include <gtest/gtest.h>

namespace panelhost::scaled_params {
namespace {

using nlohmann::json;

constexpr const char* kAngle = "drtu/DRTU_PID_PARAMS/target_angle1";
constexpr const char* kAngle2 = "drtu/DRTU_PID_PARAMS/target_angle2";
constexpr const char* kGain = "drtu/DRTU_IO_PARAMS/dac1_gain";
constexpr const char* kGain2 = "drtu/DRTU_IO_PARAMS/dac2_gain";

TEST(ScaledParams, ToDisplay) {
  struct Case {
    const char* path;
    std::uint64_t raw;
    double display;
  };
  // Angles are 48-bit two's complement with 2^48 counts to 720 degrees: 2^46 is 180, and 2^47 is
  // already the sign bit, -360. Gains are 16-bit with 2.25/32768 a count. Higher bits are dropped,
  // so 65537 reads as 1.
  const Case cases[] = {
      {kAngle, 1ull << 46, 180.0},
      {kAngle2, 1ull << 47, -360.0},
      {kAngle, (1ull << 48) + 5, 5.0 / 390937467653.6889},
      {kAngle, (1ull << 48) - (1ull << 45), -90.0},
      {kGain, 32768, -2.25},
      {kGain2, 32767, 32767.0 * 2.25 / 32768.0},
      {kGain, 14564, 14564.0 * 2.25 / 32768.0},
      {kGain, 65536 + 1, 2.25 / 32768.0},
  };
  for (const auto& c : cases) {
    const auto v = to_display(c.path, json(c.raw));
    ASSERT_TRUE(v) << c.path << " " << c.raw;
    EXPECT_DOUBLE_EQ(v->get<double>(), c.display) << c.path << " " << c.raw;
    EXPECT_TRUE(v->is_number_float());
  }
  EXPECT_NEAR(to_display(kGain, json(32767u))->get<double>(), 2.24993, 1e-5);
}

TEST(ScaledParams, FromDisplay) {
  struct Case {
    const char* path;
    json display;
    std::uint64_t raw;
  };
  // Results are rounded and held to the signed range: 1.0 * 32768 / 2.25 = 14563.6 gives 14564,
  // and -1.0 gives 65536 - 14564 = 50972. An angle of 360 would need 2^47, one too many, and stops
  // at 2^47 - 1.
  const Case cases[] = {
      {kAngle, json(-90), (1ull << 48) - (1ull << 45)},
      {kAngle, json(90.0), 1ull << 45},
      {kAngle, json(360), 140737488355327ull},
      {kAngle, json(-400.5), 1ull << 47},
      {kGain, json(1.0), 14564},
      {kGain, json(-1.0), 50972},
      {kGain, json(2.25), 32767},
      {kGain, json(-2.25), 32768},
      {kGain, json(0u), 0},
      {kGain2, json(-1000), 32768},
  };
  for (const auto& c : cases) {
    const auto v = from_display(c.path, c.display);
    ASSERT_TRUE(v) << c.path << " " << c.display;
    EXPECT_TRUE(v->is_number_unsigned());
    EXPECT_EQ(v->get<std::uint64_t>(), c.raw) << c.path << " " << c.display;
  }
  // Round trip of -90 degrees.
  EXPECT_DOUBLE_EQ(to_display(kAngle, *from_display(kAngle, json(-90)))->get<double>(), -90.0);
}

TEST(ScaledParams, NothingAppliesOutsideTheFourNumbers) {
  const json values[] = {json("12"), json(true), json(nullptr), json::array({1})};
  for (const auto& v : values) {
    EXPECT_FALSE(to_display(kAngle, v));
    EXPECT_FALSE(from_display(kGain, v));
  }
  EXPECT_FALSE(to_display(kGain, json(-5)));  // a negative integer is no raw value
  EXPECT_FALSE(to_display(kGain, json(5.0)));
  // The value is a valid raw one here, so the path alone is refused; the next line shows that its
  // case counts.
  EXPECT_FALSE(to_display("drtu/DRTU_IO_PARAMS/dac3_gain", json(5u)));
  EXPECT_FALSE(to_display("DRTU/DRTU_IO_PARAMS/dac1_gain", json(5u)));
  EXPECT_FALSE(from_display("ui/QA_PARAMS/chip_error_limit", json(1.0)));
  // Out-of-range numbers are clamped, but infinity and NaN give no result.
  EXPECT_FALSE(from_display(kAngle, json(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(from_display(kAngle, json(std::nan(""))));
}

}  // namespace
}  // namespace panelhost::scaled_params
