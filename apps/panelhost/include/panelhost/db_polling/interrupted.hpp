// Where the reading of an interrupted station ends: a station whose program ended while it
// was being read has no stop, and the instrument may have gone on recording after that.
// It holds only its planned reading, only while the instrument stayed level, and nothing
// recorded after a break in its recording (the instrument was off, as when the whole system
// stopped with the program).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "panelhost/core/station_values.hpp"
#include "panelhost/db_polling/query.hpp"

namespace panelhost::db_polling {

// Why an interrupted station's reading ends where it does.
enum class InterruptedEnd {
  kReadAgain,       // its plan is not known: the time its project was read again
  kPlanned,         // its start plus its planned reading time
  kNextStation,     // the start of the next station of its project, when that came first
  kLeftLevel,       // the first tilt row off level, when that came before all of these
  kRecordingBroke,  // its last row before a break in its recording, when that came first
};

// A station the abandoned-station rule closed and deleted, and the span it holds: from its
// start to `end_us`, for the reason `how`.
struct InterruptedStation {
  Uuid id;
  std::string name;
  std::string db_file;  // the open project database
  std::uint64_t start_us = 0;
  std::uint64_t end_us = 0;
  std::optional<double> length_s;  // its planned reading time, when known
  InterruptedEnd how = InterruptedEnd::kReadAgain;
  double off_level_deg = 0;  // kLeftLevel: the tilt off level of the row it ended at
  double level_limit_deg = 0;
  // kRecordingBroke: the first row after the break (none came up to the time it was closed).
  std::optional<std::uint64_t> resumed_us;
};

// What the error log says of it: why it was closed, and the span it holds.
std::string interrupted_station_text(const InterruptedStation& s);

// A station's planned end (µs since 1970): its start plus its planned reading time; none
// while either is unknown (or the length is not a usable number of seconds).
std::optional<std::uint64_t> planned_end_us(const StationValues& s);

// The tilt off the station's level point (its calibration's `tilt_max_x`, `tilt_max_y`) of
// one tilt row (raw X, Y), in degrees: sqrt(dx² + dy²), as the station reading's own
// levelling check measures it.
double off_level_deg(const StationCalibration& cal, double raw_x, double raw_y);

// The first row of `tilt` (columns raw X, raw Y) whose tilt off level is more than
// `limit_deg`: the moment the instrument left level. Nothing when every row is within it, or
// when the limit is not a positive number (no check).
struct LeftLevel {
  std::uint64_t at_us = 0;
  double off_deg = 0;
};
std::optional<LeftLevel> left_level(const FloatStream& tilt, const StationCalibration& cal, double limit_deg);

// A break in a station's recording: longer than kGapIntervals of its own row intervals (the
// middle one of its rows' intervals) without a row, and never shorter than kShortestGapUs.
// The instrument records a row every 100 ms, so a break is more than 2 s without one; a program
// that ends with the whole system (Ctrl-C of the system, a power cut) leaves one from its last
// row until the instrument records again. The readings themselves count as unknown after 1 s
// without rows: the 2 s leave a busy instrument its slow moments.
inline constexpr std::uint64_t kGapIntervals = 20;
inline constexpr std::uint64_t kShortestGapUs = 2'000'000;
struct RecordingGap {
  std::uint64_t last_row_us = 0;             // the last row before it (the station's start when it had none)
  std::optional<std::uint64_t> next_row_us;  // the first row after it; none while none has come
};

// The first break in a station's recording, from its row times `rows` (oldest first) read from
// `since` (its start, or a time its recording was known to go on) up to `until`: a break
// before its first row counts from `since`, one after its last row up to `until`. Nothing
// without any row: no recording to judge by.
std::optional<RecordingGap> recording_gap(std::uint64_t since, std::span<const std::uint64_t> rows,
                                          std::uint64_t until);

// How long after an interrupted station's end the logger's clock must be before it is closed
// there: the rows of its reading up to that end are stored by then, so its results are
// computed from all of them, once.
inline constexpr std::uint64_t kInterruptedSettleUs = 5'000'000;

// Where an interrupted station ends, given its plan, the time its project is read again
// (`read_again_us`, used only without a plan), the start of the next station of its project
// (a reading ends when the next begins), the first break in its recording (it ends at the
// last row before it) and the moment it left level; and whether it is
// closed now (`due`): an end the logger's clock (`reply_time`) has not passed by
// kInterruptedSettleUs waits, so that no stop is logged for a time not yet reached and no
// result is computed before its rows are stored. An end at the reading-again time is due at
// once, as its rows are already stored.
struct InterruptedEndAt {
  std::uint64_t end_us = 0;
  InterruptedEnd how = InterruptedEnd::kReadAgain;
  bool due = false;
};
InterruptedEndAt interrupted_end(std::optional<std::uint64_t> planned_end, std::uint64_t read_again_us,
                                 std::optional<std::uint64_t> next_start, std::optional<RecordingGap> gap,
                                 std::optional<LeftLevel> left, std::uint64_t reply_time);

}  // namespace panelhost::db_polling
