// The front-end thermistor (47 kOhm at 25 C, B25/50 = 4050 K) in degrees Celsius.
#pragma once

#include <array>

namespace panelhost::thermistor {

// Resistance in kOhm at each whole degree from -40 C (index 0) to 125 C (index 165).
const std::array<double, 166>& resistance_table();

// A reading of 2^23 means 50 kOhm. Linear interpolation between the table's rows, held
// to -40 and 125 C at the ends; NaN for a reading that is not a number.
double convert_frontend_thermistor_adc(double reading);

}  // namespace panelhost::thermistor
