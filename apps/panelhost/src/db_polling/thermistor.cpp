#include "panelhost/db_polling/thermistor.hpp"

#include <algorithm>
#include <cmath>

namespace panelhost::thermistor {
namespace {

// kOhm at -40 ... 125 C in 1 C steps for a 47 kOhm (25 C), B25/50 = 4050 K NTC. The rows
// at -40, -20, 0, 25, 50, 75, 100 and 125 C are the part's published values; the rows
// between follow a Steinhart-Hart curve fitted through them, with a natural cubic spline
// of the remaining log-resistance error so that the curve passes through every published
// row exactly.
constexpr std::array<double, 166> kTable = {
    1690.5863, 1581.5185, 1480.0825, 1385.7078, 1297.8690, 1216.0822, 1139.9014, 1068.9153, 1002.7448, 941.0399,
    883.4779,  829.7604,  779.6122,  732.7788,  689.0250,  648.1333,  609.9027,  574.1469,  540.6937,  509.3836,
    480.0687,  452.6120,  426.8857,  402.7713,  380.1589,  358.9469,  339.0408,  320.3533,  302.8030,  286.3147,
    270.8182,  256.2487,  242.5456,  229.6527,  217.5179,  206.0924,  195.3310,  185.1915,  175.6348,  166.6242,
    158.1255,  150.1071,  142.5393,  135.3945,  128.6471,  122.2729,  116.2495,  110.5557,  105.1719,  100.0796,
    95.2618,   90.7021,   86.3854,   82.2977,   78.4256,   74.7568,   71.2794,   67.9826,   64.8562,   61.8904,
    59.0763,   56.4053,   53.8694,   51.4612,   49.1736,   47.0000,   44.9341,   42.9701,   41.1024,   39.3258,
    37.6355,   36.0269,   34.4955,   33.0374,   31.6486,   30.3255,   29.0648,   27.8631,   26.7174,   25.6248,
    24.5826,   23.5883,   22.6394,   21.7336,   20.8688,   20.0428,   19.2539,   18.5000,   17.7796,   17.0909,
    16.4325,   15.8028,   15.2005,   14.6242,   14.0727,   13.5448,   13.0394,   12.5554,   12.0918,   11.6477,
    11.2222,   10.8144,   10.4234,   10.0486,   9.6891,    9.3443,    9.0134,    8.6960,    8.3913,    8.0988,
    7.8180,    7.5483,    7.2892,    7.0403,    6.8012,    6.5713,    6.3503,    6.1379,    5.9336,    5.7371,
    5.5481,    5.3662,    5.1911,    5.0226,    4.8604,    4.7041,    4.5537,    4.4087,    4.2691,    4.1345,
    4.0048,    3.8798,    3.7592,    3.6430,    3.5308,    3.4226,    3.3183,    3.2176,    3.1203,    3.0265,
    2.9359,    2.8484,    2.7639,    2.6823,    2.6034,    2.5273,    2.4536,    2.3825,    2.3137,    2.2473,
    2.1830,    2.1209,    2.0608,    2.0027,    1.9465,    1.8921,    1.8395,    1.7885,    1.7393,    1.6916,
    1.6454,    1.6007,    1.5575,    1.5156,    1.4750,    1.4357,
};

}  // namespace

const std::array<double, 166>& resistance_table() { return kTable; }

double convert_frontend_thermistor_adc(double reading) {
  const double r = reading * std::ldexp(1.0, -23) * 50.0;
  if (!std::isfinite(r)) return std::nan("");
  if (r >= kTable.front()) return -40.0;
  if (r <= kTable.back()) return 125.0;
  // k: the number of rows greater than r, so row[k-1] > r >= row[k].
  const auto it = std::partition_point(kTable.begin(), kTable.end(), [r](double row) { return row > r; });
  const auto k = static_cast<std::size_t>(it - kTable.begin());
  const double hi = kTable[k - 1];
  const double lo = kTable[k];
  const double frac = hi == lo ? 0.0 : (hi - r) / (hi - lo);
  return static_cast<double>(k - 1) - 40.0 + frac;
}

}  // namespace panelhost::thermistor
