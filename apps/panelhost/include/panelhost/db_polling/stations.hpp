// The station list, rebuilt by replaying the station events stored in the project
// database, and each station's results computed from the readings of its time span.
//
// No request edits the station list: station and project actions are logged as event
// lines, and this poller reads them back (every one of them after a project opens) and
// applies them in a fixed order of kinds.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_interface/clock.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/core/station_values.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/db_polling/interrupted.hpp"
#include "panelhost/db_polling/poller.hpp"
#include "panelhost/db_polling/sensors.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/project/life_cycle.hpp"

namespace panelhost::db_polling {

// The station poller's streams: nine event streams, then six reading streams that the
// statistics query per station.
class Messages {
 public:
  enum Index : std::size_t {
    kStart,
    kStop,
    kDelete,
    kUndelete,
    kRename,
    kNotes,
    kRecalibrate,
    kLength,
    kSettings,
    kGravData,
    kTiltData,
    kFrontendAdc,
    kFrontendOuterAdc,
    kGpsPosition,
    kGpsSolution,
    kCount
  };

  MsgID& operator[](Index i) { return set_[i]; }
  const MsgID& operator[](Index i) const { return set_[i]; }
  std::span<MsgID> all() { return set_; }

 private:
  std::array<MsgID, kCount> set_{
      MsgID{project::kStoredStationStart},
      MsgID{"I:ui:Stop station uuid: {}"},
      MsgID{"I:ui:Delete station uuid: {}"},
      MsgID{"I:ui:Undelete station uuid: {}"},
      MsgID{"I:ui:Rename station uuid: {}, name: {}"},
      MsgID{"I:ui:Station notes uuid: {}, content: {}"},
      MsgID{"I:ui:Station recalibrate uuid: {}, calibration: {}"},
      MsgID{"I:ui:Station length uuid: {}, seconds: {}"},
      MsgID{project::kStoredSettings},
      MsgID{"S:drtu:DRTU filtered log: F1: {} F2: {} A1: {} A2: {} P1: {} P2: {}"},
      MsgID{"S:drtu:TILT2-ST: X:{} Y:{} T:{} TS:{}"},
      MsgID{"S:drtu:Frontend ADC values: {} {}"},
      MsgID{"S:drtu:Frontend outer ADC values: {} {}"},
      MsgID{"S:gps:GNSS position: lat: {} lon: {} height: {} msl: {} h_acc: {} v_acc: {}"},
      MsgID{"S:gps:GNSS solution: connected: {} configured: {} simulated: {} quality: {} fix_type: {} fix_ok: {} "
            "differential: {} carrier: {} sv: {}"},
  };
};

// Helpers of the replay over a value column.
// The row's value as text: it must be Bytes holding UTF-8; nothing otherwise (or past the
// column's end).
std::optional<std::string> string_at(std::span<const SerdesValue> column, std::size_t row);
// string_at parsed as a UUID (any usual text form).
std::optional<Uuid> uuid_at(std::span<const SerdesValue> column, std::size_t row);
// Reaches a station for changing (the station map's count rises, found or not); logs
// "W:{}" with the warning and gives nothing when it is missing.
ChangeTracker<StationValues>* station_mut(LiveData& live, const Uuid& uuid, std::string_view warning);

// The results of one station computed from its readings.
struct StationResults {
  std::optional<double> grav_value;  // none while the tide correction is unknown
  double tilt_correction = 0;
  double drift_correction = 0;
  double temp_correction = 0;
  std::optional<double> pressure_correction;
  double std_dev = 0;
  double std_err = 0;
  double temp = 0;
  std::optional<double> pressure;
  double freq1_mean = 0;
  double freq2_mean = 0;
  double tilt_x = 0;
  double tilt_y = 0;
  std::optional<StationPosition> position;
  // The series from row `series_from` on (the rows before it are the ones already stored).
  std::size_t series_from = 0;
  std::vector<std::uint64_t> series_timestamps;  // on the 10 ms grid
  std::vector<double> series;                    // gravity, whole multiples of 1e-9
};

// The running sums of a running station: sums over the rows that later passes keep as they
// are, so that a pass adds only the rows after them. They are added one by one in row
// order, as a sum over all rows from the first adds them, so every sum, mean and spread is
// the very number a computation over the whole reading gives.
class RunningSums {
 public:
  // The rows of each stream that the latest read left as they were (the rest were read
  // again or are new); none of a stream not named.
  void rows_kept(std::map<std::uint32_t, std::size_t> kept) { kept_ = std::move(kept); }

  // The sum of one column of a stream of the reading.
  double sum(std::uint32_t stream, std::uint16_t column, const FloatStream& rows, std::span<const double> values);
  // The mean, 0 for an empty column.
  double mean(std::uint32_t stream, std::uint16_t column, const FloatStream& rows, std::span<const double> values);

  // Gravity of every row (the first of them as computed before while the calibration is the
  // same) and their sum.
  struct Gravity {
    std::span<const double> values;
    double sum = 0;
    std::size_t unchanged = 0;  // leading values as they were in the last pass
  };
  Gravity gravity(std::uint32_t stream, const FloatStream& rows, std::span<const double> f1, std::span<const double> f2,
                  const StationCalibration& cal);

  // The averaged position, walking only the position rows after those walked before.
  std::optional<StationPosition> position(std::uint32_t position_stream, const FloatStream& position,
                                          std::uint32_t solution_stream, const FloatStream& solution);

  // Rows of a stream that the next read keeps as they are (older than its allowance for
  // late rows, counted from its newest row).
  static std::size_t settled(const FloatStream& rows);
  std::size_t kept(std::uint32_t stream) const;

  // The mean of the values a column gave, leaving out those not known (not finite).
  struct KnownMean {
    std::size_t counted = 0;
    double sum = 0;
    void add(double v);
    double mean() const;  // NaN when none was known
  };

  // The state of the walk of average_position after some rows.
  struct PositionWalk {
    std::size_t position_rows = 0;
    std::size_t next_solution = 0;
    bool fix = false;
    std::size_t counted = 0;
    double l0 = 0, lat = 0, lon = 0;
    KnownMean msl, h_acc, v_acc;
  };

 private:
  struct Prefix {
    std::size_t rows = 0;
    double sum = 0;
  };
  // Extends `p` to `settled` values and returns the sum of all of them.
  static double extend(Prefix& p, std::span<const double> values, std::size_t kept, std::size_t settled);

  std::map<std::uint32_t, std::size_t> kept_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, Prefix> columns_;
  struct GravityRows {
    double alpha = 0, scale = 0, bias = 0;
    std::vector<double> g;
    Prefix sum;
  } gravity_;
  PositionWalk walk_;
};

// The averaged position of the rows taken while the solution reported a fix; nothing
// when no row counts. Longitudes are averaged as deviations from the first counted one,
// wrapped into [-180, 180). The elevation and the accuracies are the means of the rows that give
// one, each NaN when none does.
std::optional<StationPosition> average_position(const StreamView<double>& position, const StreamView<double>& solution);
// The same walk from `walk` on over the position rows up to `to`; the averaged position is
// taken from the state it ends in.
void walk_positions(RunningSums::PositionWalk& walk, const StreamView<double>& position,
                    const StreamView<double>& solution, std::size_t to);
std::optional<StationPosition> walked_position(const RunningSums::PositionWalk& walk);

class StationPoller final : public DBPoller {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // The clocks the poller reads; tests set them.
  struct Clocks {
    std::function<std::uint64_t()> wall_us;  // microseconds since 1970 (0 before 1970)
    std::shared_ptr<kvr_interface::Clock> steady;
  };

  explicit StationPoller(std::shared_ptr<kvr_interface::Clock> steady = kvr_interface::Clock::steady());

  std::string_view name() const override { return "station data"; }
  void poll_messages(std::uint32_t stream, std::string_view text) override;
  void streams_listed() override { ++listings_; }
  void clear_messages() override;
  void add_logger_query(PollQuery& query) const override;
  bool process_logger_query(const PollContext& state, const PollResult& result) override;

  // The steps of process_logger_query.
  void apply_settings(const PollContext& state, const PollResult& result);
  void replay_events(const PollContext& state, const PollResult& result);
  // Closes and deletes the stations that never got a stop, once no station runs, 5 s have
  // passed since the last stop, and the logger's clock (its latest reply time) is 5 s
  // past that stop as well, so that a stop that is on its way is not taken for missing.
  // Each ends where interrupted_end puts it: at its planned end, or where the next station of
  // its project began, at its last row before a break in its recording (recording_gap), or
  // where the instrument left level before that (its tilt rows against
  // "max_station_tilt_error_running"), or, without a plan, at the present time; one whose end
  // the logger's clock has not yet passed stays open until it has, without results
  // (load_stations leaves it).
  void finish_abandoned_stations(const PollContext& state, std::uint64_t reply_time);
  // Logs again, with its own time, a stop this process logged into an earlier opening of
  // the open project that the project read back lacks (StationActivity), or one read from
  // a database that lacks its station's start (an earlier process's, delivered after the
  // logger was switched away from its project), and ends the station in the live map at
  // that time.
  void restore_lost_stops(const PollContext& state);
  // Computes the stations that wait for their results, at most 10 per call; false only
  // when a logger query failed.
  bool load_stations(const PollContext& state);

  // The reading streams of one station span, as asked of the logger.
  StreamQueries station_query(std::uint64_t start, std::uint64_t end) const;
  // The results from the reply to station_query; the diagnostic line when the station
  // cannot be computed (no tilt rows, no usable temperature).
  // How far back a pass reads a running station's rows again: a row stored late (up to the
  // poll's own allowance for late rows) is still taken.
  static constexpr std::uint64_t kRunningRereadUs = kRecentUs;

  // With `sums` (a running station) the sums over the rows kept from the last pass are
  // taken from them, and the series is given from row `series_from` on.
  std::expected<StationResults, std::string> compute(const QueryResult<double>& reply, const StationCalibration& cal,
                                                     std::uint64_t start, std::optional<std::uint64_t> end,
                                                     std::optional<double> tide, RunningSums* sums = nullptr,
                                                     std::size_t series_from = 0) const;

  Messages messages;
  AirTemp air_temp;
  Clocks clocks;
  // Told of each station the abandoned-station rule closes and deletes; nothing when unset.
  std::function<void(const InterruptedStation&)> record_interrupted;
  // How far the log push has got: an owed stop waits for it. None: nothing is on its way.
  PushDelivery* push_delivery = nullptr;

 private:
  enum class Outcome { Skipped, Computed, QueryFailed };
  // Logs for each station the warning (its UUID the argument), then its stop (and its
  // delete, when it has one) with their own time; then enables the logger's writing so
  // that they are stored, logging `write_failed` with the error when that fails.
  struct EndTexts {
    std::string_view warning, write_failed;
  };
  void log_station_ends(const PollContext& state, std::span<const std::pair<Uuid, LoggedStop>> ends,
                        const EndTexts& texts);
  Outcome load_station(const PollContext& state, const Uuid& uuid);
  std::optional<double> tide_correction(const PollContext& state, const Uuid& uuid, std::uint64_t mid_time_us);

  // What the open interrupted station's rows up to `to` show: the first break in its
  // recording (with the first row after it, looked for up to `now` when none came up to
  // `to`), and where the instrument first left level (interrupted_end takes whichever came
  // first); nothing of either while it recorded on, level. An error when a logger query failed.
  struct Recording {
    std::optional<RecordingGap> gap;
    std::optional<LeftLevel> left;
  };
  std::expected<Recording, CommandError> recording_of(const PollContext& state, const Uuid& uuid, std::uint64_t start,
                                                      std::uint64_t to, std::uint64_t now,
                                                      const StationCalibration& cal, double limit_deg);
  // Per interrupted station waiting for its end: the time up to which its rows were found
  // unbroken and level, so that a later pass reads only the rows after that (less the
  // allowance for late rows).
  std::map<Uuid, std::uint64_t> checked_to_;
  // The interrupted stations whose end has not passed yet: not computed (their rows up to it
  // are not all stored) and not waited for by the project's loading.
  std::set<Uuid> awaiting_end_;

  // Stations whose tide request failed, with the earliest time of the next attempt.
  struct TideRetry {
    SteadyClock::time_point next;
    SteadyClock::duration delay;
  };
  std::map<Uuid, TideRetry> tide_retry_;
  // The stops (with their deletes) read without their station's start, not yet taken into
  // StationActivity; owed to whichever project holds the station (no database file).
  std::map<Uuid, LoggedStop> stray_stops_;
  // The stations whose stop this pass read back from the open project.
  std::vector<Uuid> stops_read_;
  // Stops this process owes that were read back from the opening (the change count of
  // "current_db_file") `unwritten_switches_`: the logger may hold them uncommitted, so they
  // stay owed until the first write of the log to the card after their read has succeeded.
  std::set<Uuid> unwritten_;
  std::uint64_t unwritten_switches_ = 0;
  // Read back, but the write after that read failed: a later write may come from a logger
  // restarted meanwhile that lost them, so they stay owed (not logged again) until the next
  // opening of their project reads them back, or finds them missing.
  std::set<Uuid> unconfirmed_;
  // Lets go of the owed stops in unwritten_ once the first write after their read has
  // succeeded; a failed one leaves them in unconfirmed_.
  void let_go_of_written_stops(const PollContext& state, const std::string& db, std::uint64_t switches);
  // The stream listings gone through so far.
  std::uint64_t listings_ = 0;
  // The opening (the change count of "current_db_file") in which stops were found owed,
  // the push's mark asked then, and whether a pass found it reached, with the listings
  // gone through by then: a stop delivered into a stream new to the project is read only
  // once a listing has named that stream, so the read of a pass after the next listing
  // holds whatever was logged before the mark.
  struct OwedWait {
    std::uint64_t switches = 0;
    std::uint64_t mark = 0;
    bool reached = false;
    std::uint64_t listings = 0;
  };
  std::optional<OwedWait> owed_wait_;
  bool push_caught_up(std::uint64_t switches);

  // The station map's change count at which a walk over every station found none open
  // (finish_abandoned_stations), or every one loaded (load_stations). Every change to a
  // station raises that count, so while it stands a pass need not walk a project of
  // thousands of stations again to find nothing.
  std::optional<std::uint64_t> none_open_at_, all_loaded_at_;

  // The rows of the running station read so far, so that a pass asks the logger only for
  // the newest ones instead of the whole reading again.
  struct RunningRows {
    Uuid uuid;
    std::uint64_t start = 0;
    StreamQueries query;  // the full query the rows answer
    QueryResult<double> rows;
    RunningSums sums;
    // The series rows this poller stored last, and the change counts it left the station's
    // raw record and "current_station_timeseries" at: while nobody else wrote them since,
    // a pass replaces only the rows from the first one read again.
    std::optional<std::size_t> stored_rows;
    std::uint64_t raw_count = 0, series_count = 0;
  };
  std::optional<RunningRows> running_;
  // Stations computed since the memory of their replies was last given back.
  std::size_t computed_since_trim_ = 0;
  // The running station's rows: the cached ones with the newest read again; nothing when
  // the logger query failed.
  std::optional<const QueryResult<double>*> running_rows(const PollContext& state, const Uuid& uuid,
                                                         std::uint64_t start, const StreamQueries& query);
};

}  // namespace panelhost::db_polling
