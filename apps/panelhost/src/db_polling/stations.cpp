#include "panelhost/db_polling/stations.hpp"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/db_polling/thermistor.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/project/rename.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost::db_polling {

namespace lg = kvr_interface::log;
using namespace std::chrono_literals;
using debug_text::print_line;

namespace {

constexpr double kFreqScale = 1.4210854715202004e-07;  // counts to Hz: 10^7 / 2^46
constexpr double kTiltScale = 1.5e-05;                 // raw tilt to the sine of the angle
constexpr double kTiltCorrection = 1.103e-09;
constexpr double kDegrees = 57.29577951308232;
constexpr std::uint64_t kTimeGridUs = 10'000;
constexpr std::size_t kBatch = 10;
constexpr std::size_t kPrintedRows = 10;
constexpr auto kFirstTideRetry = std::chrono::seconds(10);
constexpr auto kLongestTideRetry = std::chrono::seconds(300);

double mean_of(std::span<const double> v) {
  if (v.empty()) return 0;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// One row's gravity under a station's calibration.
double gravity_of(const StationCalibration& cal, double f1, double f2) {
  const double a = cal.alpha_factor;
  return ((a * f2 - f1) * kFreqScale / cal.scale_factor) / ((a + 1.0) * 0.5) - cal.bias;
}

// Wraps a longitude difference into [-180, 180).
double wrap_degrees(double d) {
  double r = std::fmod(d + 180.0, 360.0);
  if (r < 0) r += 360.0;
  return r - 180.0;
}

// The reply's stream of a matched entry, with the columns that were asked for.
const FloatStream* reply_stream(const QueryResult<double>& reply, const MsgID& m) {
  if (!m.id) return nullptr;
  auto it = reply.streams.find(*m.id);
  return it == reply.streams.end() ? nullptr : &it->second;
}

// The logger's reply to a station's query, each stream with the columns it was asked for.
std::expected<QueryResult<double>, CommandError> station_rows(const PollContext& state, const StreamQueries& ask) {
  std::expected<QueryResult<double>, CommandError> reply;
  {
    auto logger = state.logger_query_server.lock_p();
    reply = query_logger_f64(*logger, ask);
  }
  if (!reply) return reply;
  for (const auto& q : ask) {
    if (auto it = reply->streams.find(q.id); it != reply->streams.end()) it->second.columns = q.columns;
  }
  return reply;
}

void skip_event(std::string_view kind, std::size_t row, std::string_view reason) {
  lg::warn("W:Station {} event in row {} skipped: {}", {kind, static_cast<unsigned long long>(row), reason});
}

// The start and stop diagnostics: the first ten rows of a pass, then one summary line.
void print_row(std::size_t row, std::size_t total, const std::string& line) {
  if (row < kPrintedRows) {
    print_line(line);
  } else if (row == kPrintedRows) {
    print_line(fmt::format("(And more, {} total)", total));
  }
}

std::optional<double> parse_seconds(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Clears what a computation fills in; the tide correction stays (it does not depend on
// the readings' computation).
void clear_results(StationValues& s) {
  s.grav_value.reset();
  s.drift_correction.reset();
  s.tilt_correction.reset();
  s.temp_correction.reset();
  s.pressure_correction.reset();
  s.std_dev.reset();
  s.std_err.reset();
  s.temp.reset();
  s.pressure.reset();
  s.freq1_mean.reset();
  s.freq2_mean.reset();
  s.tilt_x.reset();
  s.tilt_y.reset();
  s.position.reset();
}

std::uint64_t system_now_us() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace

std::optional<std::string> string_at(std::span<const SerdesValue> column, std::size_t row) {
  if (row >= column.size()) return std::nullopt;
  const auto* b = std::get_if<serdesbuf::Bytes>(&column[row].storage());
  if (b == nullptr || !serdesbuf::valid_utf8(*b)) return std::nullopt;
  return std::string(b->begin(), b->end());
}

std::optional<Uuid> uuid_at(std::span<const SerdesValue> column, std::size_t row) {
  auto s = string_at(column, row);
  if (!s) return std::nullopt;
  return parse_uuid(*s);
}

// A stop read at `t` (µs since 1970) without its station's start.
LoggedStop stray_stop(std::uint64_t t) {
  return LoggedStop{std::chrono::system_clock::time_point(std::chrono::microseconds(t)), {}, 0, false};
}

ChangeTracker<StationValues>* station_mut(LiveData& live, const Uuid& uuid, std::string_view warning) {
  auto& map = live.stations.get_mut();
  auto it = map.find(uuid);
  if (it == map.end()) {
    lg::warn("W:{}", {warning});
    return nullptr;
  }
  return &it->second;
}

void walk_positions(RunningSums::PositionWalk& w, const StreamView<double>& position,
                    const StreamView<double>& solution, std::size_t to) {
  const auto pos_ts = position.timestamps();
  const auto sol_ts = solution.timestamps();
  const auto fix_ok = solution.column(5);
  std::array<std::span<const double>, 6> cols;
  for (std::uint16_t c = 0; c < 6; ++c) cols[c] = position.column(c);

  for (std::size_t i = w.position_rows; i < std::min(to, pos_ts.size()); ++i) {
    bool passed = false;
    std::size_t last = 0;
    while (w.next_solution < sol_ts.size() && sol_ts[w.next_solution] <= pos_ts[i]) {
      last = w.next_solution++;
      passed = true;
    }
    if (passed) w.fix = last < fix_ok.size() && fix_ok[last] != 0;
    w.position_rows = i + 1;
    // A row the reply holds only in part does not count.
    if (std::any_of(cols.begin(), cols.end(), [&](auto c) { return i >= c.size(); })) continue;
    // An accuracy the receiver did not give (NaN, as the logger gives back the service's null)
    // leaves the row to count for the place; one below 0 makes it no reading at all.
    if (!w.fix || cols[4][i] < 0 || cols[5][i] < 0) continue;
    if (w.counted == 0) w.l0 = cols[1][i];
    ++w.counted;
    w.lat += cols[0][i];
    w.lon += wrap_degrees(cols[1][i] - w.l0);
    // A receiver that leaves its altitude or its accuracy out for a moment gives none then:
    // the station's elevation and accuracies are those of the rows that have one.
    w.msl.add(cols[3][i]);
    w.h_acc.add(cols[4][i]);
    w.v_acc.add(cols[5][i]);
  }
}

void RunningSums::KnownMean::add(double v) {
  if (!std::isfinite(v)) return;
  ++counted;
  sum += v;
}

double RunningSums::KnownMean::mean() const {
  return counted == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(counted);
}

std::optional<StationPosition> walked_position(const RunningSums::PositionWalk& w) {
  if (w.counted == 0) return std::nullopt;
  const auto c = static_cast<double>(w.counted);
  return StationPosition{w.lat / c, wrap_degrees(w.lon / c + w.l0), w.msl.mean(), w.h_acc.mean(), w.v_acc.mean()};
}

std::optional<StationPosition> average_position(const StreamView<double>& position,
                                                const StreamView<double>& solution) {
  RunningSums::PositionWalk w;
  walk_positions(w, position, solution, position.rows());
  return walked_position(w);
}

std::size_t RunningSums::settled(const FloatStream& rows) {
  const auto& ts = rows.timestamps;
  if (ts.empty()) return 0;
  const std::uint64_t from =
      ts.back() > StationPoller::kRunningRereadUs ? ts.back() - StationPoller::kRunningRereadUs : 0;
  return static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), from) - ts.begin());
}

std::size_t RunningSums::kept(std::uint32_t stream) const {
  auto it = kept_.find(stream);
  return it == kept_.end() ? 0 : it->second;
}

double RunningSums::extend(Prefix& p, std::span<const double> values, std::size_t kept, std::size_t settled) {
  // Rows past those kept may have been read again: their sum starts over.
  if (p.rows > kept || p.rows > values.size()) p = Prefix{};
  settled = std::min(settled, values.size());
  for (; p.rows < settled; ++p.rows) p.sum += values[p.rows];
  double sum = p.sum;
  for (std::size_t i = p.rows; i < values.size(); ++i) sum += values[i];
  return sum;
}

double RunningSums::sum(std::uint32_t stream, std::uint16_t column, const FloatStream& rows,
                        std::span<const double> values) {
  return extend(columns_[{stream, column}], values, kept(stream), settled(rows));
}

double RunningSums::mean(std::uint32_t stream, std::uint16_t column, const FloatStream& rows,
                         std::span<const double> values) {
  if (values.empty()) return 0;
  return sum(stream, column, rows, values) / static_cast<double>(values.size());
}

RunningSums::Gravity RunningSums::gravity(std::uint32_t stream, const FloatStream& rows, std::span<const double> f1,
                                          std::span<const double> f2, const StationCalibration& cal) {
  auto& gr = gravity_;
  std::size_t valid = std::min(gr.g.size(), kept(stream));
  // Compared bit for bit: 0 and -0 give gravity of other signs, and a NaN stays the same one.
  const auto same = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  if (!same(gr.alpha, cal.alpha_factor) || !same(gr.scale, cal.scale_factor) || !same(gr.bias, cal.bias)) {
    valid = 0;
    gr.sum = Prefix{};
    gr.alpha = cal.alpha_factor;
    gr.scale = cal.scale_factor;
    gr.bias = cal.bias;
  }
  const std::size_t n = std::min(f1.size(), f2.size());
  valid = std::min(valid, n);
  gr.g.resize(valid);
  for (std::size_t i = valid; i < n; ++i) gr.g.push_back(gravity_of(cal, f1[i], f2[i]));
  const double sum = extend(gr.sum, gr.g, valid, settled(rows));
  return Gravity{gr.g, sum, valid};
}

std::optional<StationPosition> RunningSums::position(std::uint32_t position_stream, const FloatStream& position,
                                                     std::uint32_t solution_stream, const FloatStream& solution) {
  // The walk so far stands while the rows it went over are as they were.
  if (walk_.position_rows > kept(position_stream) || walk_.next_solution > kept(solution_stream) ||
      walk_.position_rows > position.timestamps.size() || walk_.next_solution > solution.timestamps.size()) {
    walk_ = PositionWalk{};
  }
  // It is carried on over the rows older than both streams' allowance for late rows: the
  // solution rows those look back at are in and stay as they are.
  const StreamView<double> pos(position), sol(solution);
  const auto& pts = position.timestamps;
  const std::uint64_t newest =
      std::min(pts.empty() ? 0 : pts.back(), solution.timestamps.empty() ? 0 : solution.timestamps.back());
  const std::uint64_t from = newest > StationPoller::kRunningRereadUs ? newest - StationPoller::kRunningRereadUs : 0;
  const auto settled_rows = static_cast<std::size_t>(std::lower_bound(pts.begin(), pts.end(), from) - pts.begin());
  if (settled_rows > walk_.position_rows) walk_positions(walk_, pos, sol, settled_rows);
  PositionWalk rest = walk_;
  walk_positions(rest, pos, sol, pts.size());
  return walked_position(rest);
}

StationPoller::StationPoller(std::shared_ptr<kvr_interface::Clock> steady) {
  clocks.wall_us = system_now_us;
  clocks.steady = std::move(steady);
}

void StationPoller::poll_messages(std::uint32_t stream, std::string_view text) {
  match_messages(messages.all(), stream, text);
  air_temp.poll_messages(stream, text);
}

void StationPoller::clear_messages() {
  clear_message_ids(messages.all());
  air_temp.clear_messages();
  tide_retry_.clear();
  running_.reset();
  none_open_at_.reset();
  all_loaded_at_.reset();
  checked_to_.clear();
  awaiting_end_.clear();
}

void StationPoller::add_logger_query(PollQuery& query) const {
  using M = Messages;
  add_columns(query.values, messages[M::kStart], {0, 1, 2});
  add_columns(query.values, messages[M::kStop], {0});
  add_columns(query.values, messages[M::kDelete], {0});
  add_columns(query.values, messages[M::kUndelete], {0});
  add_columns(query.values, messages[M::kRename], {0, 1});
  add_columns(query.values, messages[M::kNotes], {0, 1});
  add_columns(query.values, messages[M::kRecalibrate], {0, 1});
  add_columns(query.values, messages[M::kLength], {0, 1});
  add_columns(query.values, messages[M::kSettings], {0});
}

bool StationPoller::process_logger_query(const PollContext& state, const PollResult& result) {
  apply_settings(state, result);
  replay_events(state, result);
  restore_lost_stops(state);
  finish_abandoned_stations(state, result.reply_time);
  if (!load_stations(state)) return false;
  bool empty;
  {
    auto live = state.live_data.lock_p();
    empty = live->stations->empty();
  }
  if (empty) *state.loading_done.lock_p() = true;
  return true;
}

void StationPoller::apply_settings(const PollContext& state, const PollResult& result) {
  auto view = result.value_stream(messages[Messages::kSettings]);
  if (!view || view->rows() == 0) return;
  // A project whose newest settings row cannot be read, and none of whose settings were read
  // before, has none: the operator gives them, as for a project without a settings row.
  const auto unreadable = [&](const std::string& why) {
    lg::warn("W:Unreadable project settings skipped: {}", {why});
    auto survey = state.persistent_survey_state.lock_p();
    if (survey->settings_pending && !survey->settings_missing.get()) survey->settings_missing.set(true);
  };
  auto text = view->latest_text(0);
  if (!text) return unreadable("not a text");
  print_line(fmt::format("Settings messages: {}", *text));
  auto settings = ProjectSettings::from_json(*text);
  if (!settings) return unreadable(settings.error().display());
  auto survey = state.persistent_survey_state.lock_p();
  survey->project_settings.set(project::settings_read_back(*survey, std::move(*settings)));
  survey->settings_known();
}

void StationPoller::replay_events(const PollContext& state, const PollResult& result) {
  using M = Messages;
  // Taken before the live state, which is never held while the station activity is taken.
  const auto ended_by = state.station_activity.lock_p()->ended_by;
  auto live_guard = state.live_data.lock_p();
  LiveData& live = *live_guard;

  // Runs `apply` for every row of an event stream with its time stamp and columns.
  auto each_row = [&](M::Index kind, auto&& apply) {
    auto view = result.value_stream(messages[kind]);
    if (!view) return;
    const auto ts = view->timestamps();
    for (std::size_t i = 0; i < ts.size(); ++i) apply(*view, i, ts[i]);
  };
  // The UUID of column 0, or a warning and nothing.
  auto row_uuid = [](const StreamView<SerdesValue>& v, std::size_t i, std::string_view kind) -> std::optional<Uuid> {
    auto text = string_at(v.column(0), i);
    if (!text) {
      skip_event(kind, i, "the UUID is not text");
      return std::nullopt;
    }
    auto u = parse_uuid(*text);
    if (!u) skip_event(kind, i, "not a UUID: " + debug_text::quoted(*text));
    return u;
  };
  auto row_text = [](const StreamView<SerdesValue>& v, std::uint16_t col, std::size_t i,
                     std::string_view kind) -> std::optional<std::string> {
    auto text = string_at(v.column(col), i);
    if (!text) skip_event(kind, i, fmt::format("column {} is not text", col));
    return text;
  };

  each_row(M::kStart, [&](const StreamView<SerdesValue>& v, std::size_t i, std::uint64_t t) {
    const auto uuid_text_col = string_at(v.column(0), i);
    const auto name = string_at(v.column(1), i);
    print_row(i, v.rows(),
              fmt::format("Start uuid: {}, name: {} @ {}", uuid_text_col.value_or(""), name.value_or(""), t));
    auto u = row_uuid(v, i, "start");
    if (!u) return;
    auto name_ok = row_text(v, 1, i, "start");
    if (!name_ok) return;
    auto cal_text = row_text(v, 2, i, "start");
    if (!cal_text) return;
    auto cal = StationCalibration::from_json(*cal_text);
    if (!cal) {
      skip_event("start", i, "unreadable calibration: " + cal.error().display());
      return;
    }
    StationValues s;
    s.uuid = *uuid_text_col;
    s.name = *name_ok;
    s.start_ts = t;
    s.calibration = *cal;
    auto& map = live.stations.get_mut();
    if (auto it = map.find(*u); it != map.end()) {
      lg::warn("W:Duplicate Station start? Last value was {}", {it->second->debug_string()});
      map.erase(it);
    }
    map.emplace(*u, ChangeTracker<StationValues>(std::move(s)));
    auto& raw = live.raw_stations.get_mut();
    if (auto it = raw.find(*u); it != raw.end()) {
      lg::warn("W:Duplicate Station start? Last value was {}", {it->second->debug_string()});
      raw.erase(it);
    }
    raw.emplace(*u, ChangeTracker<RawStationValues>());
    tide_retry_.erase(*u);
  });

  each_row(M::kLength, [&](const StreamView<SerdesValue>& v, std::size_t i, std::uint64_t) {
    auto u = row_uuid(v, i, "length");
    auto text = row_text(v, 1, i, "length");
    if (!u || !text) return;
    auto* s = station_mut(live, *u, "Length of a non-existent station? Ignoring");
    if (s == nullptr) return;
    auto seconds = parse_seconds(*text);
    if (!seconds) {
      lg::warn("W:Unreadable station length: {}", {*text});
      return;
    }
    s->get_mut().intended_length = *seconds;
  });

  each_row(M::kStop, [&](const StreamView<SerdesValue>& v, std::size_t i, std::uint64_t t) {
    print_row(i, v.rows(), fmt::format("Stop uuid: {}", string_at(v.column(0), i).value_or("")));
    auto u = row_uuid(v, i, "stop");
    if (!u) return;
    if (auto* s = station_mut(live, *u, "Stop station without start? Ignoring")) {
      s->get_mut().end_ts = t;
      if (auto why = ended_by.find(*u); why != ended_by.end()) s->get_mut().ended_by = why->second;
      stops_read_.push_back(*u);
    } else {
      stray_stops_.insert_or_assign(*u, stray_stop(t));
    }
  });

  each_row(M::kDelete, [&](const StreamView<SerdesValue>& v, std::size_t i, std::uint64_t t) {
    auto u = row_uuid(v, i, "delete");
    if (!u) return;
    if (auto* s = station_mut(live, *u, "Deleting non-existent station? Ignoring")) {
      s->get_mut().deleted = true;
      s->get_mut().deleted_at = t;
    } else if (auto it = stray_stops_.find(*u); it != stray_stops_.end()) {
      it->second.deleted = true;  // the abandoned-station rule's stop, with its delete
    }
  });

  each_row(M::kUndelete, [&](const StreamView<SerdesValue>& v, std::size_t i, std::uint64_t t) {
    auto u = row_uuid(v, i, "undelete");
    if (!u) return;
    auto* s = station_mut(live, *u, "Undeleting non-existent station? Ignoring");
    // An undelete at or before the last delete was overtaken by it.
    if (s != nullptr && (*s)->deleted_at < t) s->get_mut().deleted = false;
  });

  each_row(M::kRename, [&](const StreamView<SerdesValue>& v, std::size_t i, std::uint64_t) {
    auto u = row_uuid(v, i, "rename");
    auto name = row_text(v, 1, i, "rename");
    if (!u || !name) return;
    if (auto* s = station_mut(live, *u, "Renaming non-existent station? Ignoring")) s->get_mut().name = *name;
  });

  each_row(M::kNotes, [&](const StreamView<SerdesValue>& v, std::size_t i, std::uint64_t) {
    auto u = row_uuid(v, i, "notes");
    auto notes = row_text(v, 1, i, "notes");
    if (!u || !notes) return;
    if (auto* s = station_mut(live, *u, "Modifying non-existent station? Ignoring")) s->get_mut().notes = *notes;
  });

  each_row(M::kRecalibrate, [&](const StreamView<SerdesValue>& v, std::size_t i, std::uint64_t) {
    auto u = row_uuid(v, i, "recalibrate");
    auto text = row_text(v, 1, i, "recalibrate");
    if (!u || !text) return;
    auto* s = station_mut(live, *u, "Modifying non-existent station? Ignoring");
    if (s == nullptr) return;
    auto cal = StationCalibration::from_json(*text);
    if (!cal) {
      skip_event("recalibrate", i, "unreadable calibration: " + cal.error().display());
      return;
    }
    s->get_mut().calibration = *cal;
    s->get_mut().loaded = false;
  });
}

void StationPoller::finish_abandoned_stations(const PollContext& state, std::uint64_t reply_time) {
  const auto steady_now = clocks.steady->now();
  const std::uint64_t now_us = clocks.wall_us();
  std::uint64_t stop_us;
  {
    auto activity = state.station_activity.lock_p();
    if (activity->station_running() || steady_now - activity->last_station_end <= 5s) return;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(steady_now - activity->last_station_end);
    const auto since_us = static_cast<std::uint64_t>(since.count());
    stop_us = now_us > since_us ? now_us - since_us : 0;
  }
  // The logger has not yet been asked at a time 5 s past the stop: a stop event that was
  // logged may not have been stored yet.
  if (reply_time < stop_us + 5'000'000) return;

  std::vector<Uuid> open;
  bool read_only;
  std::uint64_t seen_at;
  {
    auto live = state.live_data.lock_p();
    seen_at = live->stations.count();
    if (seen_at == none_open_at_) return;
    for (const auto& [u, s] : live->stations.get()) {
      if (s->end_ts) continue;
      open.push_back(u);
    }
    read_only = live->log_status->logger_readonly;
  }
  {
    // A station whose stop this process logged waits for it, however long the log push
    // takes to deliver it; the others are stopped here, once.
    auto activity = state.station_activity.lock_p();
    std::erase_if(open, [&](const Uuid& u) { return activity->stopped.contains(u); });
  }
  if (open.empty()) {
    none_open_at_ = seen_at;
    awaiting_end_.clear();
    return;
  }
  // Each ends no later than its planned end, nor after its recording broke off, nor after the
  // instrument left level: what the instrument recorded after that is not part of its reading
  // (the program that read it had ended). An end not yet passed waits, the station open, as
  // the instrument goes on recording.
  const double level_limit_deg =
      static_cast<double>(state.ui_parameters.get_param_val<float>("QA_PARAMS", "max_station_tilt_error_running")
                              .value_or(0.0f)) *
      0.001;
  struct Open {
    Uuid id;
    std::string name;
    std::uint64_t start_us;
    std::optional<std::uint64_t> planned;
    std::optional<double> length_s;
    std::optional<std::uint64_t> next_start;
    StationCalibration cal;
  };
  std::vector<Open> found;
  {
    auto live = state.live_data.lock_p();
    const auto& map = live->stations.get();
    for (const auto& u : open) {
      auto it = map.find(u);
      if (it == map.end()) continue;
      const auto& s = it->second.get();
      const auto planned = planned_end_us(s);
      const std::uint64_t start = s.start_ts.value_or(now_us);
      std::optional<std::uint64_t> next_start;
      for (const auto& [other, v] : map) {
        if (v->start_ts && *v->start_ts > start) next_start = std::min(next_start.value_or(*v->start_ts), *v->start_ts);
      }
      found.push_back(Open{u, s.name, start, planned, planned ? s.intended_length : std::nullopt, next_start,
                           s.calibration});
    }
  }
  std::vector<InterruptedStation> ends;
  std::set<Uuid> awaiting;
  for (const auto& o : found) {
    const std::uint64_t bound =
        std::min({o.planned.value_or(now_us), o.next_start.value_or(kNoUpperBound), std::max(reply_time, o.start_us)});
    auto seen = recording_of(state, o.id, o.start_us, bound, std::max(reply_time, o.start_us), o.cal, level_limit_deg);
    if (!seen) return;  // the logger did not answer: tried again in a later pass
    const auto at = interrupted_end(o.planned, now_us, o.next_start, seen->gap, seen->left, reply_time);
    if (!at.due) {
      awaiting.insert(o.id);
      continue;
    }
    checked_to_.erase(o.id);
    InterruptedStation e{o.id, o.name, {}, o.start_us, at.end_us, o.length_s, at.how, 0, level_limit_deg, {}};
    if (at.how == InterruptedEnd::kLeftLevel) e.off_level_deg = seen->left->off_deg;
    if (at.how == InterruptedEnd::kRecordingBroke) e.resumed_us = seen->gap->next_row_us;
    ends.push_back(std::move(e));
  }
  awaiting_end_ = std::move(awaiting);
  if (ends.empty()) return;
  {
    auto live = state.live_data.lock_p();
    auto& map = live->stations.get_mut();
    for (const auto& e : ends) {
      auto it = map.find(e.id);
      if (it == map.end()) continue;
      it->second.get_mut().end_ts = e.end_us;
      it->second.get_mut().deleted = true;
      it->second.get_mut().deleted_at = e.end_us;
    }
  }
  std::vector<std::pair<Uuid, LoggedStop>> stops;
  {
    // Kept as logged by this process (a read-only project's only in the live map, so that
    // they are stopped once it can be written again).
    auto survey = state.persistent_survey_state.lock_p();
    for (auto& e : ends) {
      e.db_file = survey->current_db_file.get();
      const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(e.end_us));
      stops.emplace_back(e.id, survey->logged_stop(at, true));
    }
  }
  if (read_only) return;
  {
    auto activity = state.station_activity.lock_p();
    for (const auto& [u, stop] : stops) activity->stopped.insert_or_assign(u, stop);
    activity->keep_stops();
  }
  // The reading was cut short by the end of the process that ran it: the operator learns
  // it where failed commands are told.
  if (record_interrupted) {
    for (const auto& e : ends) record_interrupted(e);
  }
  log_station_ends(state, stops,
                   {"W:Station {} was never stopped; deleting it",
                    "W:Could not enable log write to record an abandoned station: {}"});
}

std::expected<StationPoller::Recording, CommandError> StationPoller::recording_of(
    const PollContext& state, const Uuid& uuid, std::uint64_t start, std::uint64_t to, std::uint64_t now,
    const StationCalibration& cal, double limit_deg) {
  const MsgID& grav = messages[Messages::kGravData];
  const MsgID& tilt = messages[Messages::kTiltData];
  const bool level_checked = tilt.matched() && limit_deg > 0 && std::isfinite(limit_deg);
  if (to < start || !(grav.matched() || level_checked)) return Recording{};
  std::uint64_t from = start;
  if (auto it = checked_to_.find(uuid); it != checked_to_.end() && it->second > kRecentUs) {
    from = std::max(start, it->second - kRecentUs);
  }
  StreamQueries ask;
  if (grav.matched()) ask.push_back(StreamQuery{*grav.id, from, to, {0}});
  if (level_checked) ask.push_back(StreamQuery{*tilt.id, from, to, {0, 1}});
  auto reply = station_rows(state, ask);
  if (!reply) return std::unexpected(reply.error());
  Recording seen;
  if (const FloatStream* rows = reply_stream(*reply, grav)) {
    // From `from` on: up to there the last pass found it unbroken.
    seen.gap = recording_gap(from, rows->timestamps, to);
  }
  if (seen.gap && !seen.gap->next_row_us && to < now) {
    // Nothing came up to `to`: where the instrument recorded again, for the operator.
    auto after = station_rows(state, StreamQueries{StreamQuery{*grav.id, to + 1, now, {0}}});
    if (!after) return std::unexpected(after.error());
    if (const FloatStream* rows = reply_stream(*after, grav); rows != nullptr && !rows->timestamps.empty()) {
      seen.gap->next_row_us = rows->timestamps.front();
    }
  }
  // A row off level after the break never counts: the break, earlier, ends it (interrupted_end).
  if (const FloatStream* rows = level_checked ? reply_stream(*reply, tilt) : nullptr) {
    seen.left = left_level(*rows, cal, limit_deg);
  }
  if (!seen.gap && !seen.left) checked_to_.insert_or_assign(uuid, to);
  return seen;
}

void StationPoller::restore_lost_stops(const PollContext& state) {
  std::string db;
  std::uint64_t switches;
  {
    auto survey = state.persistent_survey_state.lock_p();
    db = survey->current_db_file.get();
    switches = survey->current_db_file.count();
  }
  // The stops logged into an earlier opening of this project: the logger has been switched
  // away from it since, and a stop still on its way then was stored elsewhere. With them,
  // the stops found stored elsewhere (an earlier process's, lost the same way), owed to
  // whichever project holds their station.
  std::vector<std::pair<Uuid, LoggedStop>> owed;
  std::map<Uuid, std::string> ended_by;
  {
    auto activity = state.station_activity.lock_p();
    ended_by = activity->ended_by;
    bool changed = !stray_stops_.empty();
    for (auto& [u, stop] : stray_stops_) activity->stopped.try_emplace(u, std::move(stop));
    stray_stops_.clear();
    // A stop read back from the project it is owed to is owed no more once the logger has
    // written it out: until then a power cut can still lose it.
    if (unwritten_switches_ != switches) {
      unwritten_.clear();
      unconfirmed_.clear();
      unwritten_switches_ = switches;
    }
    for (const auto& u : stops_read_) {
      auto it = activity->stopped.find(u);
      if (it != activity->stopped.end() && (it->second.db_file == db || it->second.db_file.empty())) {
        unwritten_.insert(u);
      }
    }
    stops_read_.clear();
    if (changed) activity->keep_stops();
    for (const auto& [u, stop] : activity->stopped) {
      if (unwritten_.contains(u) || unconfirmed_.contains(u)) continue;
      if (stop.db_file.empty() || (stop.db_file == db && stop.db_switches != switches)) owed.emplace_back(u, stop);
    }
  }
  let_go_of_written_stops(state, db, switches);
  if (owed.empty()) return;
  // The stop itself may still be on its way through the log push (its backlog after an
  // outage): it is logged again only after the push has delivered what was logged before
  // it was found owed, and the project has been read once more since.
  if (!push_caught_up(switches)) return;
  std::vector<Uuid> checked;  // read back in this opening: with their stop, or given it now
  bool read_only;
  {
    auto live = state.live_data.lock_p();
    read_only = live->log_status->logger_readonly;
    auto& map = live->stations.get_mut();
    std::erase_if(owed, [&](const std::pair<Uuid, LoggedStop>& e) {
      auto it = map.find(e.first);
      // Not read back yet (the streams of a project just opened are listed a little later).
      if (it == map.end()) return true;
      checked.push_back(e.first);
      if (it->second->end_ts) return true;
      const auto at = std::chrono::duration_cast<std::chrono::microseconds>(e.second.at.time_since_epoch()).count();
      const auto at_us = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
      it->second.get_mut().end_ts = at_us;
      if (auto why = ended_by.find(e.first); why != ended_by.end()) it->second.get_mut().ended_by = why->second;
      if (e.second.deleted) {
        it->second.get_mut().deleted = true;
        it->second.get_mut().deleted_at = at_us;
      }
      return false;
    });
  }
  // A read-only project keeps them owed, in the live map only, as the abandoned-station rule does.
  if (read_only) return;
  {
    auto activity = state.station_activity.lock_p();
    for (const auto& u : checked) {
      if (auto it = activity->stopped.find(u);
          it != activity->stopped.end() && (it->second.db_file == db || it->second.db_file.empty())) {
        it->second.db_file = db;
        it->second.db_switches = switches;
      }
    }
    if (!checked.empty()) activity->keep_stops();
  }
  if (owed.empty()) return;
  // The stops an earlier process kept on the card, then those of this process's earlier openings.
  const auto taken_up_end = std::stable_partition(owed.begin(), owed.end(), [](const std::pair<Uuid, LoggedStop>& e) {
    return e.second.db_switches == kNoOpening;
  });
  if (taken_up_end != owed.begin()) {
    log_station_ends(state, std::span(owed.begin(), taken_up_end),
                     {"W:Station {} has its stop from the card: the program that stopped it ended before its "
                      "project held it; logging it again",
                      "W:Could not enable log write to record a lost station stop: {}"});
  }
  if (taken_up_end == owed.end()) return;
  log_station_ends(state, std::span(taken_up_end, owed.end()),
                   {"W:Station {} lost its stop when its project was closed; logging it again",
                    "W:Could not enable log write to record a lost station stop: {}"});
}

void StationPoller::let_go_of_written_stops(const PollContext& state, const std::string& db, std::uint64_t switches) {
  if (unwritten_.empty()) return;
  // A read-only project's rows are never written: its stops stay owed until it can be.
  if (state.live_data.lock_p()->log_status->logger_readonly) return;
  // A project change under way: tried again in a later pass.
  auto switching = state.project_switch.try_lock_p();
  if (!switching) return;
  if (state.persistent_survey_state.lock_p()->current_db_file.count() != switches) return;
  services::Done written;
  {
    auto logger = state.logger_server.lock_p();
    written = services::logger::write_db_flush(*logger);
  }
  if (!written) {
    // A later write proves nothing of them: the logger may have been restarted in between
    // and lost its uncommitted rows. They stay owed until their project is read again.
    print_line(fmt::format("Stops read back are kept until their project is read again: {}",
                           written.error().display()));
    unconfirmed_.insert(unwritten_.begin(), unwritten_.end());
    unwritten_.clear();
    return;
  }
  auto activity = state.station_activity.lock_p();
  for (const auto& u : unwritten_) {
    auto it = activity->stopped.find(u);
    if (it != activity->stopped.end() && (it->second.db_file == db || it->second.db_file.empty())) {
      activity->stopped.erase(it);
    }
  }
  unwritten_.clear();
  activity->keep_stops();
}

bool StationPoller::push_caught_up(std::uint64_t switches) {
  if (push_delivery == nullptr) return true;
  if (!owed_wait_ || owed_wait_->switches != switches) {
    owed_wait_ = OwedWait{switches, push_delivery->ask(), false, 0};
    return false;
  }
  if (!owed_wait_->reached) {
    owed_wait_->reached = push_delivery->delivered(owed_wait_->mark);
    owed_wait_->listings = listings_;
    return false;
  }
  return listings_ > owed_wait_->listings;
}

void StationPoller::log_station_ends(const PollContext& state, std::span<const std::pair<Uuid, LoggedStop>> ends,
                                     const EndTexts& texts) {
  for (const auto& [u, stop] : ends) {
    const auto text = uuid_text(u);
    lg::warn(texts.warning, {text});
    lg::log_at(stop.at, lg::kInfo, "I:Stop station uuid: {}", {text});
    if (stop.deleted) lg::log_at(stop.at, lg::kInfo, "I:Delete station uuid: {}", {text});
  }
  auto logger = state.logger_server.lock_p();
  auto r = services::logger::start_write(*logger);
  if (!r) lg::warn(texts.write_failed, {r.error().display()});
}

StreamQueries StationPoller::station_query(std::uint64_t start, std::uint64_t end) const {
  using M = Messages;
  StreamQueries q;
  auto ask = [&](const MsgID& m, std::initializer_list<std::uint16_t> cols) {
    if (!m.id) return;
    auto it = std::find_if(q.begin(), q.end(), [&](const StreamQuery& e) { return e.id == *m.id; });
    if (it == q.end()) it = q.insert(q.end(), StreamQuery{*m.id, start, end, {}});
    auto& e = *it;
    for (auto c : cols) {
      if (std::find(e.columns.begin(), e.columns.end(), c) == e.columns.end()) e.columns.push_back(c);
    }
  };
  ask(messages[M::kGravData], {0, 1});
  ask(messages[M::kTiltData], {0, 1});
  ask(air_temp.selected, {0});
  ask(messages[M::kFrontendOuterAdc], {0, 1});
  ask(messages[M::kFrontendAdc], {0, 1});
  if (messages[M::kGpsPosition].matched() && messages[M::kGpsSolution].matched()) {
    ask(messages[M::kGpsPosition], {0, 1, 2, 3, 4, 5});
    ask(messages[M::kGpsSolution], {5});
  }
  return q;
}

std::expected<StationResults, std::string> StationPoller::compute(const QueryResult<double>& reply,
                                                                  const StationCalibration& cal, std::uint64_t start,
                                                                  std::optional<std::uint64_t> end,
                                                                  std::optional<double> tide, RunningSums* sums,
                                                                  std::size_t series_from) const {
  using M = Messages;
  // The mean of a column of a matched stream: from the running sums when there are some.
  const auto column_mean = [&](const MsgID& m, const FloatStream& rows, std::uint16_t col) {
    const auto values = StreamView<double>(rows).column(col);
    return sums != nullptr ? sums->mean(*m.id, col, rows, values) : mean_of(values);
  };
  StationResults r;
  const FloatStream* grav_s = reply_stream(reply, messages[M::kGravData]);
  if (grav_s == nullptr) return std::unexpected("No data for station?");
  const StreamView<double> grav(*grav_s);
  const auto f1 = grav.column(0);
  const auto f2 = grav.column(1);
  const std::size_t n = std::min(f1.size(), f2.size());

  std::vector<double> whole;
  std::span<const double> g;
  double sum = 0;
  if (sums != nullptr) {
    const auto gravity = sums->gravity(*messages[M::kGravData].id, *grav_s, f1, f2, cal);
    g = gravity.values;
    sum = gravity.sum;
    series_from = std::min(series_from, gravity.unchanged);
  } else {
    whole.resize(n);
    for (std::size_t i = 0; i < n; ++i) whole[i] = gravity_of(cal, f1[i], f2[i]);
    for (double x : whole) sum += x;
    g = whole;
  }
  // The spread about the mean of all rows: the mean moves with every row, so this goes
  // over every row each time.
  double mean = 0, var = 0;
  if (n > 0) {
    mean = sum / static_cast<double>(n);
    for (double x : g) var += (mean - x) * (mean - x);
    var /= static_cast<double>(n);
  }
  r.std_dev = std::sqrt(var);
  r.freq1_mean = column_mean(messages[M::kGravData], *grav_s, 0) * kFreqScale;
  r.freq2_mean = column_mean(messages[M::kGravData], *grav_s, 1) * kFreqScale;
  const auto ts = grav.timestamps();
  const double span = ts.empty() ? 0.0 : static_cast<double>(ts.back() - ts.front()) * 1e-6;
  r.std_err = r.std_dev / std::sqrt(0.5 * span);

  const FloatStream* tilt_s = reply_stream(reply, messages[M::kTiltData]);
  if (tilt_s == nullptr || tilt_s->timestamps.empty()) return std::unexpected("No tilt for station?");
  const double x = column_mean(messages[M::kTiltData], *tilt_s, 0);
  const double y = column_mean(messages[M::kTiltData], *tilt_s, 1);

  // The temperature sensor chosen by the calibration: stream and column.
  const MsgID* temp_msg = nullptr;
  std::uint16_t temp_col = 0;
  switch (cal.temp_sensor) {
    case 0:
      temp_msg = &air_temp.selected;
      temp_col = 0;
      break;
    case 1:
      temp_msg = &messages[M::kFrontendOuterAdc];
      temp_col = 1;
      break;
    case 2:
      temp_msg = &messages[M::kFrontendOuterAdc];
      temp_col = 0;
      break;
    case 3:
      temp_msg = &messages[M::kFrontendAdc];
      temp_col = 1;
      break;
    default: break;
  }
  const FloatStream* temp_s = temp_msg != nullptr ? reply_stream(reply, *temp_msg) : nullptr;
  const auto no_temp = fmt::format("No temperature for station? sensor {}", cal.temp_sensor);
  if (temp_s == nullptr) return std::unexpected(no_temp);
  const auto temp_values = StreamView<double>(*temp_s).column(temp_col);
  if (temp_values.empty()) return std::unexpected(no_temp);
  const double temp_raw = column_mean(*temp_msg, *temp_s, temp_col);
  r.temp = cal.temp_sensor == 0 ? air_temp.to_celsius(temp_raw) : thermistor::convert_frontend_thermistor_adc(temp_raw);

  if (const FloatStream* adc = reply_stream(reply, messages[M::kFrontendAdc]);
      adc != nullptr && !adc->timestamps.empty() && !adc->values.empty()) {
    const double m = column_mean(messages[M::kFrontendAdc], *adc, 0);
    r.pressure = frontend_pressure_bar(m);
  }

  const std::uint64_t mid_us = end ? (start + *end) / 2 : start;
  const double mid = static_cast<double>(mid_us) / 1e6;
  const double dx = x - std::sin(cal.tilt_max_x / kDegrees) / kTiltScale;
  const double dy = y - std::sin(cal.tilt_max_y / kDegrees) / kTiltScale;
  r.tilt_correction = kTiltCorrection * (dx * dx + dy * dy);
  r.drift_correction = cal.drift_correction(mid);
  r.temp_correction = r.temp * cal.temp_coeff;
  if (r.pressure) r.pressure_correction = *r.pressure * cal.pressure_coeff;
  // Without the tide the sum would be plainly wrong, so there is none until it is known.
  if (tide) {
    r.grav_value =
        mean + r.tilt_correction + r.drift_correction + r.temp_correction + r.pressure_correction.value_or(0.0) + *tide;
  }
  r.tilt_x = std::asin(x * kTiltScale) * kDegrees;
  r.tilt_y = std::asin(y * kTiltScale) * kDegrees;

  const FloatStream* pos = reply_stream(reply, messages[M::kGpsPosition]);
  const FloatStream* sol = reply_stream(reply, messages[M::kGpsSolution]);
  if (messages[M::kGpsPosition].matched() && messages[M::kGpsSolution].matched() && pos != nullptr && sol != nullptr &&
      !sol->values.empty() && !pos->timestamps.empty()) {
    r.position = sums != nullptr
                     ? sums->position(*messages[M::kGpsPosition].id, *pos, *messages[M::kGpsSolution].id, *sol)
                     : average_position(StreamView<double>(*pos), StreamView<double>(*sol));
  }

  r.series_from = std::min({series_from, ts.size(), g.size()});
  r.series_timestamps.reserve(ts.size() - r.series_from);
  for (auto t : ts.subspan(r.series_from)) r.series_timestamps.push_back(t - t % kTimeGridUs);
  r.series.reserve(g.size() - r.series_from);
  for (double v : g.subspan(r.series_from)) r.series.push_back(std::round(v * 1e9) * 1e-9);
  return r;
}

std::optional<double> StationPoller::tide_correction(const PollContext& state, const Uuid& uuid,
                                                     std::uint64_t mid_time_us) {
  const auto now = clocks.steady->now();
  auto retry = tide_retry_.find(uuid);
  if (retry != tide_retry_.end() && now < retry->second.next) return std::nullopt;
  double lat, lon, elevation;
  {
    auto survey = state.persistent_survey_state.lock_p();
    const auto& p = survey->project_settings.get();
    lat = p.latitude;
    lon = p.longitude;
    elevation = p.elevation;
  }
  const auto reply = services::calib::calculate_tide_correction(state.calib_server, lat, lon, elevation,
                                                                static_cast<double>(mid_time_us) / 1e6);
  std::optional<double> tide;
  if (!reply) {
    print_line(fmt::format("Failed to get tide correction value for station {}", uuid_text(uuid)));
  } else if (reply->value) {
    tide = reply->value;
  } else {
    print_line(fmt::format("Got unexpected tide correction value for station {}", uuid_text(uuid)));
  }
  if (tide) {
    tide_retry_.erase(uuid);
    return tide;
  }
  // Tried again later, backing off while the calibration service keeps failing.
  auto delay = retry == tide_retry_.end() ? std::chrono::duration_cast<SteadyClock::duration>(kFirstTideRetry)
                                          : std::min<SteadyClock::duration>(retry->second.delay * 2, kLongestTideRetry);
  tide_retry_.insert_or_assign(uuid, TideRetry{now + delay, delay});
  return std::nullopt;
}

StationPoller::Outcome StationPoller::load_station(const PollContext& state, const Uuid& uuid) {
  using M = Messages;
  std::uint64_t start;
  std::optional<std::uint64_t> end;
  StreamQueries query;
  {
    auto live = state.live_data.lock_p();
    const auto& map = live->stations.get();
    auto it = map.find(uuid);
    if (it == map.end()) {
      print_line(fmt::format("Station {} Disappeared?", uuid_text(uuid)));
      return Outcome::Skipped;
    }
    if (!it->second->start_ts) return Outcome::Skipped;
    start = *it->second->start_ts;
    end = it->second->end_ts;
    if (end) print_line(fmt::format("Loading Station {}", it->second->uuid));
    query = station_query(start, end.value_or(kNoUpperBound));
  }

  // A stopped station is read whole, once; a running one is read again every pass, of which
  // only the newest rows are asked for.
  std::optional<QueryResult<double>> whole;
  const QueryResult<double>* reply = nullptr;
  if (end) {
    // Only the running station's own end lets go of its rows: an older station loaded again
    // meanwhile (a recalibration, a tide retry) leaves them, and the series, as they are.
    if (running_ && running_->uuid == uuid) {
      // The running station has ended: its series changes no more.
      auto live = state.live_data.lock_p();
      live->current_station_series_text.release(live->current_station_timeseries.count());
      running_.reset();
    }
    auto r = station_rows(state, query);
    if (!r) return Outcome::QueryFailed;
    whole = std::move(*r);
    reply = &*whole;
  } else {
    auto rows = running_rows(state, uuid, start, query);
    if (!rows) return Outcome::QueryFailed;
    reply = *rows;
  }

  const FloatStream* grav = reply_stream(*reply, messages[M::kGravData]);
  if (grav == nullptr) return Outcome::Skipped;
  if (grav->timestamps.size() < 2) {
    print_line(fmt::format("No data for station {}?", uuid_text(uuid)));
    auto live = state.live_data.lock_p();
    auto& map = live->stations.get_mut();
    auto it = map.find(uuid);
    if (it == map.end()) {
      print_line(fmt::format("Station {} Disappeared?", uuid_text(uuid)));
    } else if (it->second->end_ts) {
      it->second.get_mut().loaded = true;
    }
    return Outcome::Skipped;
  }

  std::optional<double> tide;
  {
    auto live = state.live_data.lock_p();
    const auto& map = live->stations.get();
    if (auto it = map.find(uuid); it != map.end()) tide = it->second->tide_correction;
  }
  const bool new_tide = !tide;
  if (!tide) tide = tide_correction(state, uuid, (grav->timestamps.front() + grav->timestamps.back()) / 2);

  auto live = state.live_data.lock_p();
  auto& map = live->stations.get_mut();
  auto& raw_map = live->raw_stations.get_mut();
  auto it = map.find(uuid);
  auto raw = raw_map.find(uuid);
  if (it == map.end() || raw == raw_map.end()) {
    print_line(fmt::format("Station {} Disappeared?", uuid_text(uuid)));
    return Outcome::Skipped;
  }
  auto& station = it->second;
  // A running station's series is stored in place from the first row read again, while
  // what this poller stored last is still there as it left it.
  RunningSums* sums = nullptr;
  std::size_t series_from = 0;
  if (!end && running_) {
    sums = &running_->sums;
    if (running_->stored_rows && raw->second.count() == running_->raw_count &&
        live->current_station_timeseries.count() == running_->series_count) {
      series_from = std::min(*running_->stored_rows, running_->sums.kept(*messages[M::kGravData].id));
    }
  }
  auto results = compute(*reply, station->calibration, start, station->end_ts, tide, sums, series_from);
  if (!results) {
    print_line(results.error());
    // The kept gravity went on past what was stored last: no stored row is taken as current.
    if (sums != nullptr) running_->stored_rows.reset();
    // A stopped station that cannot be computed is done with, its results missing, so that
    // it neither holds up the project's loading nor takes a place of the batch every pass.
    if (station->end_ts) {
      clear_results(station.get_mut());
      station.get_mut().loaded = true;
    }
    return Outcome::Skipped;
  }
  {
    auto& r = raw->second.get_mut();
    const std::size_t from = results->series_from;
    r.timeseries_10hz_timestamps.resize(from);
    r.timeseries_10hz_timestamps.insert(r.timeseries_10hz_timestamps.end(), results->series_timestamps.begin(),
                                        results->series_timestamps.end());
    r.grav_10hz_timeseries.resize(from);
    r.grav_10hz_timeseries.insert(r.grav_10hz_timeseries.end(), results->series.begin(), results->series.end());
  }

  station.get_mut().grav_value = results->grav_value;
  station.get_mut().tilt_correction = results->tilt_correction;
  station.get_mut().drift_correction = results->drift_correction;
  station.get_mut().temp_correction = results->temp_correction;
  station.get_mut().pressure_correction = results->pressure_correction;
  if (new_tide && tide) station.get_mut().tide_correction = tide;
  station.get_mut().std_dev = results->std_dev;
  station.get_mut().std_err = results->std_err;
  station.get_mut().temp = results->temp;
  station.get_mut().pressure = results->pressure;
  station.get_mut().freq1_mean = results->freq1_mean;
  station.get_mut().freq2_mean = results->freq2_mean;
  station.get_mut().tilt_x = results->tilt_x;
  station.get_mut().tilt_y = results->tilt_y;
  station.get_mut().position = results->position;

  if (station->end_ts) {
    station.get_mut().loaded = true;
    return Outcome::Computed;
  }
  {
    auto& [times, series] = live->current_station_timeseries.get_mut();
    const std::size_t from = results->series_from;
    times.resize(from);
    for (auto t : results->series_timestamps) times.push_back(static_cast<double>(t));
    series.resize(from);
    series.insert(series.end(), results->series.begin(), results->series.end());
  }
  if (running_ && running_->uuid == uuid) {
    running_->stored_rows = raw->second->grav_10hz_timeseries.size();
    running_->raw_count = raw->second.count();
    running_->series_count = live->current_station_timeseries.count();
  }
  return Outcome::Skipped;
}

namespace {

// Whether every column of the stream holds one value per row, so that rows can be cut
// and appended by time.
bool whole_rows(const FloatStream& s) {
  return std::all_of(s.values.begin(), s.values.end(),
                     [&](const std::vector<double>& c) { return c.size() == s.timestamps.size(); });
}

bool same_streams(const StreamQueries& a, const StreamQueries& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const StreamQuery& x, const StreamQuery& y) {
    return x.id == y.id && x.first == y.first && x.last == y.last && x.columns == y.columns;
  });
}

}  // namespace

std::optional<const QueryResult<double>*> StationPoller::running_rows(const PollContext& state, const Uuid& uuid,
                                                                      std::uint64_t start, const StreamQueries& query) {
  const bool cached = running_ && running_->uuid == uuid && running_->start == start &&
                      same_streams(running_->query, query) &&
                      std::all_of(running_->rows.streams.begin(), running_->rows.streams.end(),
                                  [](const auto& e) { return whole_rows(e.second); });
  // Each stream from a little before its newest cached row on.
  StreamQueries ask = query;
  if (cached) {
    for (auto& q : ask) {
      auto it = running_->rows.streams.find(q.id);
      if (it == running_->rows.streams.end() || it->second.timestamps.empty()) continue;
      const std::uint64_t newest = it->second.timestamps.back();
      q.first = std::max(q.first, newest > kRunningRereadUs ? newest - kRunningRereadUs : 0);
    }
  }
  auto reply = station_rows(state, ask);
  if (!reply) return std::nullopt;
  if (!cached) {
    running_ = RunningRows{uuid, start, query, std::move(*reply), {}, {}, 0, 0};
    return &running_->rows;
  }
  // Newest rows that cannot be put together with the cached ones: the whole reading again
  // (this reply holds only its end).
  if (!std::all_of(reply->streams.begin(), reply->streams.end(), [](const auto& e) { return whole_rows(e.second); })) {
    running_.reset();
    return running_rows(state, uuid, start, query);
  }
  // A stream whose columns came back differently than before is read whole again.
  for (const auto& [id, fresh] : reply->streams) {
    auto it = running_->rows.streams.find(id);
    if (it != running_->rows.streams.end() && !fresh.timestamps.empty() && !it->second.timestamps.empty() &&
        fresh.values.size() != it->second.values.size()) {
      running_.reset();
      return running_rows(state, uuid, start, query);
    }
  }
  // The cached rows from each stream's new first time on are replaced by the reply's.
  std::map<std::uint32_t, std::size_t> rows_kept;
  for (const auto& q : ask) {
    auto fresh = reply->streams.find(q.id);
    if (fresh == reply->streams.end()) {
      if (auto it = running_->rows.streams.find(q.id); it != running_->rows.streams.end()) {
        rows_kept[q.id] = it->second.timestamps.size();
      }
      continue;
    }
    auto [it, added] = running_->rows.streams.try_emplace(q.id);
    FloatStream& kept = it->second;
    if (added) {
      kept = std::move(fresh->second);
      continue;
    }
    const auto keep = static_cast<std::size_t>(
        std::lower_bound(kept.timestamps.begin(), kept.timestamps.end(), q.first) - kept.timestamps.begin());
    rows_kept[q.id] = keep;
    kept.timestamps.resize(keep);
    kept.timestamps.insert(kept.timestamps.end(), fresh->second.timestamps.begin(), fresh->second.timestamps.end());
    kept.values.resize(std::max(kept.values.size(), fresh->second.values.size()));
    for (std::size_t c = 0; c < kept.values.size(); ++c) {
      kept.values[c].resize(keep);
      if (c < fresh->second.values.size()) {
        kept.values[c].insert(kept.values[c].end(), fresh->second.values[c].begin(), fresh->second.values[c].end());
      }
    }
  }
  running_->rows.reply_time = reply->reply_time;
  running_->sums.rows_kept(std::move(rows_kept));
  return &running_->rows;
}

bool StationPoller::load_stations(const PollContext& state) {
  using M = Messages;
  if (!messages[M::kGravData].matched() || !messages[M::kTiltData].matched()) return true;
  const auto now = clocks.steady->now();
  std::vector<Uuid> waiting;
  std::vector<Uuid> candidates;
  {
    auto live = state.live_data.lock_p();
    const auto& stations = live->stations;
    // A stopped station whose tide request failed: computed again once it is due.
    const auto tide_due = [&](const Uuid& u, const StationValues& s) {
      if (!s.end_ts || s.tide_correction) return false;
      auto r = tide_retry_.find(u);
      return r != tide_retry_.end() && now >= r->second.next;
    };
    if (stations.count() == all_loaded_at_) {
      // Nothing waits: only the tide retries, looked up in the map's own order.
      for (const auto& [u, retry] : tide_retry_) {
        auto it = stations->find(u);
        if (it != stations->end() && tide_due(u, it->second.get())) candidates.push_back(u);
      }
    } else {
      for (const auto& [u, s] : stations.get()) {
        // An interrupted station waiting for its end is computed once it has it.
        if (!s->loaded && !(awaiting_end_.contains(u) && !s->end_ts)) {
          waiting.push_back(u);
          candidates.push_back(u);
        } else if (tide_due(u, s.get())) {
          candidates.push_back(u);
        }
      }
      if (waiting.empty()) all_loaded_at_ = stations.count();
    }
  }
  if (waiting.empty()) {
    // A project's load leaves the replies of its stations freed but kept by the allocator,
    // in pieces among what the stations keep: given back once, when the last one is done.
    if (std::exchange(computed_since_trim_, 0) > 0) ::malloc_trim(0);
    *state.loading_done.lock_p() = true;
  }
  if (candidates.empty()) return true;

  bool done_any = false;
  for (std::size_t i = 0; i < candidates.size() && i < kBatch; ++i) {
    switch (load_station(state, candidates[i])) {
      case Outcome::QueryFailed: return false;
      case Outcome::Computed:
        done_any = true;
        ++computed_since_trim_;
        break;
      case Outcome::Skipped: break;
    }
  }
  if (done_any) print_line("Done loading new stations");
  return true;
}

}  // namespace panelhost::db_polling
