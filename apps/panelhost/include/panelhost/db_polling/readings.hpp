// Conversions of the numbers that logged status lines carry (64-bit floats) to the widths
// of the live values: the fraction dropped, NaN as 0, and values beyond the type's range
// held at its nearest limit.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "panelhost/core/records.hpp"
#include "panelhost/db_polling/query.hpp"

namespace panelhost::db_polling {

template <typename T>
T saturating(double v) {
  static_assert(std::is_integral_v<T>);
  if (std::isnan(v)) return 0;
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  // Compared as doubles: the limits of the 64-bit types round up to 2^63 and 2^64, which
  // no value that converts exactly reaches.
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<T>(v);
}

// A value that is only meaningful when it is 0 or more: the GNSS service writes -1 for one
// it does not have.
std::optional<double> when_not_negative(double v);

// A value the GNSS service writes as null for "not known", which the logger gives as NaN.
std::optional<double> when_known(double v);

template <typename T>
std::optional<T> saturating_when_not_negative(double v) {
  if (!(v >= 0)) return std::nullopt;
  return saturating<T>(v);
}

// Whether a stream counts as gone quiet: unmatched, never seen by the poll, or last seen
// longer than `max_age` before the logger's reply.
bool stale(const PollResult& r, const MsgID& m, std::chrono::microseconds max_age);

// The mean of a column's values in the rows this pass brought; 0 when there are none.
double column_mean(const StreamView<double>& view, std::uint16_t col);

// A verdict against one limit: `past` and the signed distance beyond the limit when the
// value lies beyond it (above an upper, below a lower limit), "ok" and 0 within it, and
// "Unknown" and 0 when the value is not finite. Sets `value`; the thresholds are the
// caller's.
void check_one_limit(QAStatus& v, float value, float limit, bool upper, const char* past);

}  // namespace panelhost::db_polling
