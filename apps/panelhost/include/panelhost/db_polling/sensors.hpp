// The air-temperature stream of a project. The power board writes it in one of two
// formats; whichever has been seen is the one read, and the conversion follows the
// format that was seen.
#pragma once

#include <cstdint>
#include <string_view>

#include "panelhost/db_polling/poller.hpp"

namespace panelhost::db_polling {

// Raw converter readings (fractions of 2^23) in degrees Celsius.
double thermistor_air_temp(double raw);
double ptc_air_temp(double raw);
// The front end's raw pressure reading (a fraction of 2^23) in bar.
double frontend_pressure_bar(double raw);

struct AirTemp {
  MsgID temp_adc{"S:pwr:TEMP ADC: {}"};
  MsgID ptc_adc{"S:pwr:TEMP_PTC1_ADC: {}"};
  // The stream to read: the PTC stream when it was seen, else the thermistor stream, else
  // unmatched. Its own pattern never equals a stored format text.
  MsgID selected{kUnselected};

  static constexpr std::string_view kUnselected = "XXXXXXXX";

  // Matches the two streams and chooses again.
  void poll_messages(std::uint32_t stream, std::string_view text);
  void clear_messages();

  // A (mean) raw reading of the selected stream in degrees Celsius: the thermistor formula
  // whenever the thermistor stream was seen (even for PTC readings), the PTC formula else.
  double to_celsius(double raw) const;
};

}  // namespace panelhost::db_polling
