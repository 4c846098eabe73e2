#include "fixrelay/nmea/parse.hpp"

namespace fixrelay::nmea::parse {

// Set by the build from the sources' own date, so that the same sources build the same program.
double build_date() { return earliest_date(static_cast<double>(FIXRELAY_BUILD_DATE)); }

}  // namespace fixrelay::nmea::parse
