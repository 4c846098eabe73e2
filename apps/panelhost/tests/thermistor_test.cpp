/*
 * Checks the conversion of a raw frontend reading to degrees Celsius, and the resistance table
 * behind it. The table holds one value in kOhm per whole degree, with index 0 at -40, so 25
 * degrees is index 65. reading_for turns a resistance into a reading, which lets the tests go from
 * table to reading and back.
 */
#include "panelhost/db_polling/thermistor.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace panelhost::thermistor {
namespace {

// The reading that gives a resistance of r kOhm.
double reading_for(double r) { return r / 50.0 * std::ldexp(1.0, 23); }

TEST(Thermistor, PublishedRowsArePinned) {
  const std::pair<int, double> rows[] = {{-40, 1690.5863}, {-20, 480.0687}, {0, 158.1255}, {25, 47.0},
                                         {50, 16.4325},    {75, 6.5713},    {100, 2.9359}, {125, 1.4357}};
  const auto& table = resistance_table();
  for (const auto& [celsius, kohm] : rows) {
    EXPECT_EQ(table[static_cast<std::size_t>(celsius + 40)], kohm) << celsius;
    // The two end rows are checked in the table only; FixedPoints covers the limits of the
    // conversion.
    if (celsius > -40 && celsius < 125) {
      EXPECT_DOUBLE_EQ(convert_frontend_thermistor_adc(reading_for(kohm)), celsius) << celsius;
    }
  }
}

TEST(Thermistor, TableFallsAndFollowsTheCurve) {
  const auto& t = resistance_table();
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i], t[i - 1]) << i;
  // B25/50 of the table itself.
  const double b = std::log(t[65] / t[90]) / (1.0 / 298.15 - 1.0 / 323.15);
  // Indexes 65 and 90 are 25 and 50 degrees: ln(47.0 / 16.4325) over the difference of the inverse
  // kelvins gives about 4050.
  EXPECT_NEAR(b, 4050.0, 1.0);
}

TEST(Thermistor, FixedPoints) {
  EXPECT_DOUBLE_EQ(convert_frontend_thermistor_adc(reading_for(47.0)), 25.0);
  const auto& t = resistance_table();
  // Halfway in resistance between two rows is halfway in degrees: interpolation is linear in
  // resistance.
  EXPECT_DOUBLE_EQ(convert_frontend_thermistor_adc(reading_for((t[65] + t[66]) / 2)), 25.5);
  EXPECT_EQ(convert_frontend_thermistor_adc(0.0), 125.0);
  EXPECT_EQ(convert_frontend_thermistor_adc(-5.0), 125.0);
  // A huge finite reading is held at the cold end, but infinity below gives NaN.
  EXPECT_EQ(convert_frontend_thermistor_adc(1e12), -40.0);
  EXPECT_EQ(convert_frontend_thermistor_adc(reading_for(1690.5863)), -40.0);
  EXPECT_TRUE(std::isnan(convert_frontend_thermistor_adc(std::nan(""))));
  EXPECT_TRUE(std::isnan(convert_frontend_thermistor_adc(std::numeric_limits<double>::infinity())));
}

}  // namespace
}  // namespace panelhost::thermistor
