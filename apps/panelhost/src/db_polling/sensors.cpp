/*
 * Converts raw converter counts to temperature and pressure, and tracks which air temperature
 * stream is in use.
 */
#include "panelhost/db_polling/sensors.hpp"

#include <cmath>

namespace panelhost::db_polling {

namespace {
constexpr double kAdcScale = 1.1920928955078125e-07;  // 2^-23
}

// The count must lie strictly between 0 and 2^23 for the logarithm to be finite. Half scale gives
// r = 53000 ohms, about 22.3 °C.
double thermistor_air_temp(double raw) {
  const double x = raw * kAdcScale;
  const double r = 53000.0 * x / (1.0 - x);
  const double l = std::log(r / 47000.0);
  return 1.0 / (0.003354016434 + 0.000258437 * l + 2.709339e-06 * l * l + 2.347322e-08 * l * l * l) - 273.15;
}

double ptc_air_temp(double raw) {
  const double x = raw * kAdcScale;
  return (x * 0.0078125 * 16000.0 - 100.0) / 0.385;
}

// Raw 0 gives 0.04 / 0.004 / 100 = 0.1 bar, half scale 1.35 bar.
double frontend_pressure_bar(double raw) { return ((raw * kAdcScale * 5.0) / 5.0 + 0.04) / 0.004 / 100.0; }

void AirTemp::poll_messages(std::uint32_t stream, std::string_view text) {
  match_message(temp_adc, stream, text);
  match_message(ptc_adc, stream, text);
  match_message(selected, stream, text);
  if (temp_adc.matched()) selected = temp_adc;
  if (ptc_adc.matched()) selected = ptc_adc;
}

void AirTemp::clear_messages() {
  temp_adc.id.reset();
  ptc_adc.id.reset();
  // Replaced whole, since matching copied the chosen sensor's pattern into it along with the id.
  selected = MsgID{kUnselected};
}

double AirTemp::to_celsius(double raw) const {
  return temp_adc.matched() ? thermistor_air_temp(raw) : ptc_air_temp(raw);
}

}  // namespace panelhost::db_polling
