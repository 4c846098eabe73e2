/*
 * Small helpers that pollers share for filtering readings, judging their age and checking them
 * against a limit.
 */
#include "panelhost/db_polling/readings.hpp"

#include <cmath>

namespace panelhost::db_polling {

std::optional<double> when_not_negative(double v) {
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(v >= 0)) return std::nullopt;
  return v;
}

std::optional<double> when_known(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// An unknown age counts as stale. The limit must not be negative, as the cast would make it huge.
bool stale(const PollResult& r, const MsgID& m, std::chrono::microseconds max_age) {
  const auto age = r.age(m);
  return !age || *age > static_cast<std::uint64_t>(max_age.count());
}

double column_mean(const StreamView<double>& view, std::uint16_t col) {
  const auto values = view.column(col);
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

void check_one_limit(QAStatus& v, float value, float limit, bool upper, const char* past) {
  v.value = value;
  v.error = 0;
  if (!std::isfinite(value)) {
    v.status = "Unknown";
  } else if (upper ? value > limit : value < limit) {
    v.status = past;
    // Signed: 3 against a lower limit of 5 gives -2. A value exactly on the limit is ok.
    v.error = value - limit;
  } else {
    v.status = "ok";
  }
}

}  // namespace panelhost::db_polling
