#include "panelhost/db_polling/poller.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/db_polling/gps.hpp"
#include "panelhost/db_polling/power.hpp"
#include "panelhost/db_polling/stations.hpp"
#include "panelhost/db_polling/stddev.hpp"
#include "panelhost/db_polling/system.hpp"
#include "panelhost/db_polling/temperature.hpp"
#include "panelhost/db_polling/tilt.hpp"
#include "panelhost/error_log/recorders.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost::db_polling {

namespace lg = kvr_interface::log;
using namespace std::chrono_literals;

bool match_message(MsgID& m, std::uint32_t stream, std::string_view text) {
  if (m.id || m.pattern != text) return false;
  m.id = stream;
  lg::debug("D:Matched message: {} -> {}", {m.pattern, stream});
  return true;
}

void match_messages(std::span<MsgID> set, std::uint32_t stream, std::string_view text) {
  for (auto& m : set) match_message(m, stream, text);
}

void clear_message_ids(std::span<MsgID> set) {
  for (auto& m : set) m.id.reset();
}

void add_columns(std::vector<QueryEntry>& list, const MsgID& m, std::span<const std::uint16_t> columns) {
  if (!m.id) return;
  auto it = std::find_if(list.begin(), list.end(), [&](const QueryEntry& e) { return e.stream == *m.id; });
  if (it == list.end()) it = list.insert(list.end(), QueryEntry{*m.id, {}});
  for (auto c : columns) {
    if (std::find(it->columns.begin(), it->columns.end(), c) == it->columns.end()) it->columns.push_back(c);
  }
}

void add_columns(std::vector<QueryEntry>& list, const MsgID& m, std::initializer_list<std::uint16_t> columns) {
  add_columns(list, m, std::span<const std::uint16_t>(columns.begin(), columns.size()));
}

Pollers make_pollers(const std::shared_ptr<kvr_interface::Clock>& clock) {
  Pollers p;
  auto stations = std::make_unique<StationPoller>(clock);
  // The operator knows a station by its name; its id beside it tells repeats of a name apart.
  // A stop that was logged is kept on the card until its project holds it, so a station
  // without one was never stopped: the program ended while it was being read.
  stations->record_interrupted = [](const InterruptedStation& s) {
    error_log::record_command_failure("Station", "station", error_log::project_label(s.db_file),
                                      interrupted_station_text(s));
  };
  stations->push_delivery = &push_delivery();
  p.push_back(std::move(stations));
  p.push_back(std::make_unique<GpsPoller>());
  p.push_back(std::make_unique<PowerPoller>());
  p.push_back(std::make_unique<TemperaturePoller>());
  p.push_back(std::make_unique<TiltPoller>());
  p.push_back(std::make_unique<StdDevPoller>());
  p.push_back(std::make_unique<SystemPoller>(clock));
  return p;
}

DatabasePoll::DatabasePoll(PollContext state, Pollers pollers, PollEnvironment env)
    : state_(state), pollers_(std::move(pollers)), env_(std::move(env)) {
  last_good_ = env_.clock->now();
  last_answer_ = last_good_;
  last_listing_ = last_good_;
}

void DatabasePoll::storage_scan() {
  auto storage = env_.connected_storage();
  auto live = state_.live_data.lock_p();
  if (live->connected_storage.get() != storage) live->connected_storage.set(std::move(storage));
}

void DatabasePoll::logger_status() {
  auto live = state_.live_data.lock_p();
  if (live->log_status->logger_running != last_ok_) live->log_status.get_mut().logger_running = last_ok_;
}

void DatabasePoll::project_list() {
  const auto now = env_.clock->now();
  if (last_project_list_ && now - *last_project_list_ < 2s) return;
  last_project_list_ = now;
  auto live = state_.live_data.lock_p();
  env_.refresh_project_list(*live);
}

void DatabasePoll::project_change() {
  auto guard = state_.project_switch.lock_p();
  std::string db;
  std::uint64_t switches;
  {
    auto survey = state_.persistent_survey_state.lock_p();
    db = survey->current_db_file.get();
    switches = survey->current_db_file.count();
  }
  // Every switch of the database counts, also one that ends on the path already known: the
  // logger was restarted, and between two passes the file at that path may have been
  // replaced, or another database read under the old stream ids.
  if (db == known_db_file_ && switches == known_db_switches_) return;
  known_db_switches_ = switches;
  {
    auto cursor = state_.incremental_poller.lock_p();
    cursor->last_seen.clear();
    cursor->time_origin = 0;
    for (auto& p : pollers_) p->clear_messages();
  }
  // Until they are listed again no stream is matched: a query then would find nothing and
  // a project being loaded would count as read before any of its stations is. (The first
  // pass takes up the database open at start, listed 2 s on as ever.)
  if (!known_db_file_.empty()) {
    list_now_ = true;
    // A project was just opened on a restarted logger, and no pass could run while the
    // switch was held: its time to answer starts now, not at the last good pass before.
    if (db != project::kTempDb) last_good_ = last_answer_ = env_.clock->now();
  }
  known_db_file_ = db;
  env_.note_active_project(db);
  {
    auto live = state_.live_data.lock_p();
    live->reset();
    if (db != project::kTempDb) live->log_status.get_mut().timed_out_project.clear();
  }
  env_.check_update_status();
}

void DatabasePoll::watchdog() {
  const auto now = env_.clock->now();
  if (last_ok_) {
    last_good_ = last_answer_ = now;
    return;
  }
  if (now - last_good_ <= 15s) return;
  debug_text::print_line("DB logging timed out, closing project");
  const auto wall_now = std::chrono::system_clock::now();
  error_log::LoggerOutage outage{
      .how = silence_,
      .db_file = known_db_file_,
      .last_answer = wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - last_answer_),
      .stopped_at = {},
      .left_closed = {},
      .closed_at = wall_now,
  };
  // No project open, and the live state still names the one this outage closed: the outage
  // goes on, and stays that project's.
  if (known_db_file_ == project::kTempDb) outage.left_closed = state_.live_data.lock_p()->log_status->timed_out_project;
  last_good_ = now;
  env_.look_at_logger_unit(outage);
  // The close names the project in "timed_out_project" as it shows it closed. It is said in
  // the error log once made: a command that does not stop keeps the project open, and the
  // next time-out tries again.
  std::string restart_failure;
  if (env_.close_project(outage, restart_failure)) env_.record_logger_timeout(outage, restart_failure);
}

void DatabasePoll::note_silence(bool answered_with_error) {
  using error_log::LoggerSilence;
  // A connection that was refused or broke is dropped; one that only waited for an answer
  // stays.
  silence_ = answered_with_error                                ? LoggerSilence::AnsweredWithError
             : state_.logger_query_server.lock_p()->connected() ? LoggerSilence::NoAnswer
                                                                : LoggerSilence::Refused;
}

void DatabasePoll::report_failure(const std::string& line) {
  bool running;
  {
    auto live = state_.live_data.lock_p();
    running = live->log_status->logger_running;
  }
  if (running) debug_text::print_line(line);
}

bool DatabasePoll::poll_logger() {
  if (list_now_ || env_.clock->now() - last_listing_ >= 2s) {
    // Read before the listing is asked: a stop counted meanwhile is not undone by its answer.
    const auto opening = env_.push_delivery != nullptr ? env_.push_delivery->logger_stops() : 0;
    const auto listing = services::logger::get_messages(state_.logger_query_server);
    if (!listing) {
      // No query runs in this pass: the verdicts have no rows behind them any more, as
      // after a failed query. (Every pass of an outage may fail here, never at its query.)
      for (auto& p : pollers_) p->query_failed(state_);
      failure_reason_ = "the get_messages logger command timed out";
      note_silence(listing.error().kind() == kvr_interface::CommandError::Kind::CommandFailed);
      return false;
    }
    if (env_.push_delivery != nullptr) env_.push_delivery->logger_started(opening);
    for (const auto& stream : *listing) {
      for (auto& p : pollers_) p->poll_messages(stream.id, stream.format);
    }
    for (auto& p : pollers_) p->streams_listed();
    last_listing_ = env_.clock->now();
    list_now_ = false;
  }

  PollQuery query;
  for (const auto& p : pollers_) p->add_logger_query(query);
  auto result = run_query(state_, query);
  if (!result) {
    for (auto& p : pollers_) p->query_failed(state_);
    report_failure("Logger query timed out");
    failure_reason_ = "a logger query timed out";
    note_silence(false);
    return false;
  }
  for (auto& p : pollers_) {
    if (!p->process_logger_query(state_, *result)) {
      report_failure(fmt::format("Update {} timed out", p->name()));
      failure_reason_ = fmt::format("the {} update timed out", p->name());
      note_silence(false);
      return false;
    }
  }
  state_.notify_state_changed();
  env_.clock->sleep(500ms);
  return true;
}

bool DatabasePoll::pass() {
  storage_scan();
  logger_status();
  project_list();
  env_.update_led(led_, state_);
  project_change();
  watchdog();
  last_ok_ = poll_logger();
  if (!last_ok_) {
    // The next pass starts at once but may wait as long again on an absent logger: the
    // outage ("Unknown" verdicts, the logger not running) shows now, with the values that
    // do not come from the logger.
    logger_status();
    state_.notify_state_changed();
  }
  return last_ok_;
}

}  // namespace panelhost::db_polling
