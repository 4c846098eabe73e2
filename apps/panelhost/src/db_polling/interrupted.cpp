/*
 * Finds where to close a station that was still being read when the program ended, and words the
 * message about it. planned_end_us, recording_gap and left_level each work out one possible end,
 * from the planned length, the times of the rows and the tilt. interrupted_end takes the earliest
 * of these and the next station's start, and says whether the closing is due.
 * interrupted_station_text then explains the chosen end to the user. Times are unsigned
 * microseconds, so the order of two times is settled before one is subtracted from the other.
 */
#include "panelhost/db_polling/interrupted.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "panelhost/db_polling/tilt.hpp"
#include "panelhost/platform/programs.hpp"

namespace panelhost::db_polling {

// The wording depends on whether the planned length is known. Without it the text speaks of a
// span, warns that the span may run past the program's end, and does not advise undeleting.
std::string interrupted_station_text(const InterruptedStation& s) {
  const auto at = [](std::uint64_t us) {
    return platform::utc_text(std::chrono::system_clock::time_point(std::chrono::microseconds(us)));
  };
  const std::string what = fmt::format(
      "Station {} (id {}) was interrupted: its project holds no stop for it and none was logged, so the program "
      "ended while it was being read.",
      s.name, uuid_text(s.id));
  const std::string unknown_plan =
      "Its planned reading time is not known, so that span may hold what the instrument recorded after the program "
      "ended.";
  // The smaller time is subtracted, so an end before the start gives 0 s instead of wrapping
  // round. A start of 1,000,000 and an end of 3,500,000 give 2.5 s.
  const double into = static_cast<double>(s.end_us - std::min(s.start_us, s.end_us)) / 1e6;
  switch (s.how) {
    case InterruptedEnd::kRecordingBroke: {
      const std::string gap = s.resumed_us
                                  ? fmt::format("no row came from {} until {}, when the instrument recorded again",
                                                at(s.end_us), at(*s.resumed_us))
                                  : fmt::format("no row has come since {}", at(s.end_us));
      if (!s.length_s) {
        return fmt::format(
            "{} It was closed at its last row before its recording broke off, {:g} s after its start, and deleted: it "
            "holds the span from {} to {}; {}. {}",
            what, into, at(s.start_us), at(s.end_us), gap, unknown_plan);
      }
      return fmt::format(
          "{} It was closed at its last row before its recording broke off, {:g} s into its planned reading of {} s, "
          "and deleted: it holds its reading from {} to {}; {}. Undelete it to keep that reading.",
          what, into, *s.length_s, at(s.start_us), at(s.end_us), gap);
    }
    case InterruptedEnd::kPlanned:
      return fmt::format(
          "{} It was closed at the end of its planned reading of {} s and deleted: it holds its reading from {} to {}. "
          "Undelete it to keep that reading.",
          what, s.length_s.value_or(0), at(s.start_us), at(s.end_us));
    case InterruptedEnd::kNextStation:
    case InterruptedEnd::kLeftLevel: {
      // These two ends differ only in this phrase. Angles are shown in thousandths of a degree:
      // 0.0123 reads as 12.3 m°.
      const std::string where =
          s.how == InterruptedEnd::kNextStation
              ? std::string("where the next station began")
              : fmt::format("where the instrument left level ({:.1f} m° off level, more than the {:g} m° allowed "
                            "during a station)",
                            s.off_level_deg * 1000, s.level_limit_deg * 1000);
      if (!s.length_s) {
        return fmt::format(
            "{} It was closed {}, {:g} s after its start, and deleted: it holds the span from {} to {}. {}", what,
            where, into, at(s.start_us), at(s.end_us), unknown_plan);
      }
      return fmt::format(
          "{} It was closed {}, {:g} s into its planned reading of {} s, and deleted: it holds its reading from {} to "
          "{}. Undelete it to keep that reading.",
          what, where, into, *s.length_s, at(s.start_us), at(s.end_us));
    }
    // Leaves the switch for the general text at the end, as no planned length was there to set an
    // end.
    case InterruptedEnd::kReadAgain: break;
  }
  return fmt::format("{} It was closed and deleted when its project was read again: it holds the span from {} to {}. {}",
                     what, at(s.start_us), at(s.end_us), unknown_plan);
}

// Gives nothing if the start or length is missing, or if the length is negative, not finite or too
// large to add. A start of 1,000,000 with 60 s gives 61,000,000.
std::optional<std::uint64_t> planned_end_us(const StationValues& s) {
  if (!s.start_ts || !s.intended_length) return std::nullopt;
  const double seconds = *s.intended_length;
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // Rounded up, so that a fraction of a microsecond does not shorten the reading.
  const double us = std::ceil(seconds * 1e6);
  // Must come before the cast, which is undefined for a double beyond the integer's range. The
  // limit may itself round up as a double, hence >= and not >.
  if (us >= static_cast<double>(std::numeric_limits<std::uint64_t>::max() - *s.start_ts)) return std::nullopt;
  return *s.start_ts + static_cast<std::uint64_t>(us);
}

double off_level_deg(const StationCalibration& cal, double raw_x, double raw_y) {
  const double dx = static_cast<double>(tilt_degrees(raw_x)) - cal.tilt_max_x;
  const double dy = static_cast<double>(tilt_degrees(raw_y)) - cal.tilt_max_y;
  return std::sqrt(dx * dx + dy * dy);
}

// Returns the first row beyond the limit; a single one is enough. The test is written as !(limit >
// 0) so that a NaN limit also turns the check off.
std::optional<LeftLevel> left_level(const FloatStream& tilt, const StationCalibration& cal, double limit_deg) {
  if (!(limit_deg > 0) || !std::isfinite(limit_deg) || tilt.values.size() < 2) return std::nullopt;
  const auto& xs = tilt.values[0];
  const auto& ys = tilt.values[1];
  // The columns may differ in length, so only rows that have a time and both tilts are looked at.
  const std::size_t rows = std::min({tilt.timestamps.size(), xs.size(), ys.size()});
  for (std::size_t i = 0; i < rows; ++i) {
    const double off = off_level_deg(cal, xs[i], ys[i]);
    // A row that gives no tilt (NaN) says nothing of the level.
    if (off > limit_deg) return LeftLevel{tilt.timestamps[i], off};
  }
  return std::nullopt;
}

// Returns the earliest break: before the first row, between two rows, or after the last one up to
// `until`, in which case there is no time of resuming. Without rows there is nothing to judge by,
// and no gap is reported.
std::optional<RecordingGap> recording_gap(std::uint64_t since, std::span<const std::uint64_t> rows,
                                          std::uint64_t until) {
  if (rows.empty()) return std::nullopt;
  std::vector<std::uint64_t> intervals;
  intervals.reserve(rows.size());
  // A row timed before the one ahead of it counts as an interval of 0 rather than a huge wrapped
  // one.
  for (std::size_t i = 1; i < rows.size(); ++i) intervals.push_back(rows[i] - std::min(rows[i - 1], rows[i]));
  // The longest stretch without a row that is not a break: kGapIntervals of its middle interval.
  std::uint64_t longest = kShortestGapUs;
  if (!intervals.empty()) {
    // The middle interval is hardly moved by the break being looked for: 1, 1, 9 and 1 s give 1 s,
    // where the mean would be 3 s. nth_element reorders only this copy, so the rows keep their
    // order for the search below.
    auto middle = intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2);
    std::nth_element(intervals.begin(), middle, intervals.end());
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    // Dividing the limit instead of multiplying the interval avoids overflow. Closely spaced rows,
    // or a single row, leave the threshold at kShortestGapUs.
    if (*middle > kShortestGapUs / kGapIntervals) {
      longest = *middle > kMost / kGapIntervals ? kMost : *middle * kGapIntervals;
    }
  }
  const auto broken = [&](std::uint64_t from, std::uint64_t to) { return to > from && to - from > longest; };
  if (broken(since, rows.front())) return RecordingGap{since, rows.front()};
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (broken(rows[i - 1], rows[i])) return RecordingGap{rows[i - 1], rows[i]};
  }
  if (broken(rows.back(), until)) return RecordingGap{rows.back(), std::nullopt};
  return std::nullopt;
}

// Starts from the planned end, or from `read_again_us` without one, and lets a candidate replace
// it only when strictly earlier. On a tie the reason tested first stands. With a planned end at
// 100, the next station at 90, a gap at 70 and the level lost at 80, the end is 70 with
// kRecordingBroke.
InterruptedEndAt interrupted_end(std::optional<std::uint64_t> planned_end, std::uint64_t read_again_us,
                                 std::optional<std::uint64_t> next_start, std::optional<RecordingGap> gap,
                                 std::optional<LeftLevel> left, std::uint64_t reply_time) {
  InterruptedEndAt e{planned_end.value_or(read_again_us),
                     planned_end ? InterruptedEnd::kPlanned : InterruptedEnd::kReadAgain, false};
  if (next_start && *next_start < e.end_us) {
    e.end_us = *next_start;
    e.how = InterruptedEnd::kNextStation;
  }
  if (gap && gap->last_row_us < e.end_us) {
    e.end_us = gap->last_row_us;
    e.how = InterruptedEnd::kRecordingBroke;
  }
  if (left && left->at_us < e.end_us) {
    e.end_us = left->at_us;
    e.how = InterruptedEnd::kLeftLevel;
  }
  // A station without any better end is due at once. The others wait until the reply time is
  // kInterruptedSettleUs past the end; the >= test keeps that subtraction from wrapping.
  e.due = e.how == InterruptedEnd::kReadAgain ||
          (reply_time >= e.end_us && reply_time - e.end_us >= kInterruptedSettleUs);
  return e;
}

}  // namespace panelhost::db_polling
