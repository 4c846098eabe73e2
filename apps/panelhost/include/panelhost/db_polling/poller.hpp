// The thread "db_poll": it learns which stored stream belongs to which known format text,
// asks the logger for the rows that are new since the last pass and hands them to the
// pollers, which turn them into live values. Around that it keeps the connected USB
// storage, the project list, the log LED and "logger_running" up to date, notices a
// change of the open project database, and closes the project when no pass has succeeded
// for more than 15 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_interface/clock.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/core/records.hpp"
#include "panelhost/db_polling/context.hpp"
#include "panelhost/db_polling/log_led.hpp"
#include "panelhost/db_polling/query.hpp"
#include "panelhost/error_log/recorders.hpp"

namespace panelhost {
class UIState;
struct LiveData;
}  // namespace panelhost

namespace panelhost::db_polling {

// One known format text and the id of the stream that stores it, once that stream has
// been listed by the logger. Patterns are fixed texts compared byte for byte.
struct MsgID {
  std::optional<std::uint32_t> id;
  std::string_view pattern;

  explicit constexpr MsgID(std::string_view p) : pattern(p) {}
  bool matched() const { return id.has_value(); }
};

// Offers one listing entry to a message set: every unmatched entry whose pattern equals
// the text takes the id (and "D:Matched message: {} -> {}" is logged); entries that are
// matched already keep theirs, so the first stream listed with a text wins.
void match_messages(std::span<MsgID> set, std::uint32_t stream, std::string_view text);
// The same rule for one entry; true when it took the id.
bool match_message(MsgID& m, std::uint32_t stream, std::string_view text);
// Forgets every id of the set.
void clear_message_ids(std::span<MsgID> set);

// Adds a matched entry's stream with these columns to one list of a PollQuery (an entry
// per stream, each column once, in the order added); an unmatched entry adds nothing.
void add_columns(std::vector<QueryEntry>& list, const MsgID& m, std::span<const std::uint16_t> columns);
void add_columns(std::vector<QueryEntry>& list, const MsgID& m, std::initializer_list<std::uint16_t> columns);

// The interface of the pollers of "db_poll".
class DBPoller {
 public:
  virtual ~DBPoller() = default;
  // Names the poller in "Update {} timed out".
  virtual std::string_view name() const = 0;
  // One entry of the logger's stream listing.
  virtual void poll_messages(std::uint32_t stream, std::string_view text) = 0;
  // The logger's stream listing has been gone through (after its poll_messages calls).
  virtual void streams_listed() {}
  // The open project database changed: forget every stream id.
  virtual void clear_messages() = 0;
  virtual void add_logger_query(PollQuery& query) const = 0;
  // False when the poller's update failed; the pass then fails.
  virtual bool process_logger_query(const PollContext& state, const PollResult& result) = 0;
  // The pass's query failed.
  virtual void query_failed(const PollContext& state) { (void)state; }
};

using Pollers = std::vector<std::unique_ptr<DBPoller>>;

// The pollers in the fixed order in which every pass calls them, on `clock`.
Pollers make_pollers(const std::shared_ptr<kvr_interface::Clock>& clock = kvr_interface::Clock::steady());

// What a pass needs from outside the poll: the operations of other modules and the clock.
// The program uses default_environment(state); tests replace single members.
struct PollEnvironment {
  using Clock = kvr_interface::Clock;

  // The connected USB storage partitions, one entry per partition (named by its kind).
  std::function<std::vector<ConnectedStorage>()> connected_storage;
  // Rescans the project files into "project_list"; called with "live_data" held.
  std::function<void(LiveData&)> refresh_project_list;
  // The open project database changed to this file.
  std::function<void(const std::string&)> note_active_project;
  // Gathers "update_status" anew.
  std::function<void()> check_update_status;
  // The watchdog fired: what the service manager says of the logger's unit makes the outage
  // what it was (no logger ran, or the operator stopped it). Asked before the close, which
  // starts a logger.
  std::function<void(error_log::LoggerOutage&)> look_at_logger_unit;
  // Closes the project because the logger stopped answering (its last answer and the close's
  // time as the outage has them); the project, once shown closed, is named in
  // "log_status"."timed_out_project".
  // False when the running command did not stop and the project stays open; a logger that
  // could not be restarted after the close is said in the text.
  std::function<bool(const error_log::LoggerOutage&, std::string&)> close_project;
  // The close made: its entry in the error log, with the text of a failed restart.
  std::function<void(const error_log::LoggerOutage&, const std::string&)> record_logger_timeout;
  // Drives the storage-status LED once per pass.
  std::function<void(LogLed&, const PollContext&)> update_led;
  // The log push, told when the logger answers a listing: a logger runs that takes records
  // (one the service manager started on its own, or one started while nothing waited to
  // report it). None: not told.
  PushDelivery* push_delivery = nullptr;

  // The program's poll runs on the state's clock.
  std::shared_ptr<Clock> clock = Clock::steady();
};

// The program's operations on this state, on the state's clock.
PollEnvironment default_environment(const std::shared_ptr<UIState>& state);

// The thread's own state and one pass of it.
class DatabasePoll {
 public:
  using Clock = PollEnvironment::Clock;

  DatabasePoll(PollContext state, Pollers pollers, PollEnvironment env);

  // One pass; true when it succeeded. A successful pass ends with the state-changed signal
  // and a sleep of 0.5 s; a failed one with "logger_running" false and the signal.
  bool pass();

  const Pollers& pollers() const { return pollers_; }
  // Why the last failed pass failed ("" before the first failure), for the program's output.
  const std::string& failure_reason() const { return failure_reason_; }
  // How the logger failed the last failed pass.
  error_log::LoggerSilence silence() const { return silence_; }
  const std::string& known_db_file() const { return known_db_file_; }

 private:
  bool poll_logger();
  void storage_scan();
  void logger_status();
  void project_list();
  void project_change();
  void watchdog();
  // Prints a failure line only while "logger_running" still says the logger runs.
  void report_failure(const std::string& line);
  // Notes how the logger failed a pass: with an error it sent, or as its connection stands.
  void note_silence(bool answered_with_error);

  PollContext state_;
  Pollers pollers_;
  PollEnvironment env_;
  bool last_ok_ = false;
  std::optional<Clock::time_point> last_project_list_;
  std::string known_db_file_;
  std::uint64_t known_db_switches_ = 0;  // the change count of the database path when it was noted
  Clock::time_point last_good_;
  // When the logger last answered (or a project was opened on it): an outage goes on from
  // there however often the watchdog fires meanwhile.
  Clock::time_point last_answer_;
  Clock::time_point last_listing_;
  bool list_now_ = false;  // the streams were forgotten: list them before the next query
  std::string failure_reason_;
  error_log::LoggerSilence silence_ = error_log::LoggerSilence::NoAnswer;
  LogLed led_;
};

// The body of the thread "db_poll"; never returns.
[[noreturn]] void database_poll_loop(std::shared_ptr<UIState> state);

}  // namespace panelhost::db_polling
