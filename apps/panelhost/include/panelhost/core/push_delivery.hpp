// Which logger opening the log push sends into. Every record is first kept on the card, in
// the RecordLedger, which holds where each one is on its way into its project; this holds the
// logger openings (each stop of the logger begins the next) and the project each is of, so
// that every record goes only into the database of the opening it was made for.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kvr_interface/log.hpp"
#include "panelhost/core/record_ledger.hpp"

namespace panelhost {

class PushDelivery {
 public:
  // What a caller about to log records takes first, to learn of them afterwards: the logger
  // opening they are made for, and the last number the ledger had taken (theirs come after).
  struct Made {
    std::uint64_t opening = 0;
    std::uint64_t after = 0;
  };
  Made made_now() const {
    const auto ledger = this->ledger();
    return {stops_.load(), ledger ? ledger->last_taken() : 0};
  }

  // For a poll that waits on what was logged before it asked, without holding its thread:
  // every record for the open project taken before the ask is stored (at once without a
  // ledger: tests of a poller alone).
  std::uint64_t ask() {
    const auto ledger = this->ledger();
    return ledger ? ledger->ask() : 0;
  }
  bool delivered(std::uint64_t ask) const {
    const auto ledger = this->ledger();
    if (!ledger) return true;
    // None of them is the caller's own: whether one was turned away is not its question.
    return ledger
        ->wait_settled(ask, std::numeric_limits<std::uint64_t>::max(), [this] { return open_project(); },
                       std::chrono::milliseconds(0))
        .stored;
  }

  // A write of the logger ("start_write", "write_db") makes durable what the push had proven
  // stored before it was sent, on the logger opening it reached. A writer takes a mark before
  // it sends the write and, once the write has succeeded, passes it to wrote(): a write that
  // a stop of the logger came between counts for no opening.
  struct WriteMark {
    std::uint64_t opening = 0;
    std::uint64_t proofs = 0;
  };
  WriteMark before_write() const {
    const auto ledger = this->ledger();
    return {stops_.load(), ledger ? ledger->proofs() : 0};
  }
  void wrote(const WriteMark& mark) {
    const auto ledger = this->ledger();
    if (ledger && stops_.load() == mark.opening) ledger->written(mark.opening, mark.proofs);
  }

  // The logger instance was stopped (a project change, its close, an operator's stop): what
  // is logged from now on is for its next opening, of `db_file` (the database it is started
  // on next; none: the one it had). Every record is tagged with the count of stops when it
  // is logged, and goes only into the database of that opening.
  //
  // Until logger_started() of that opening, the push sends nothing: the router takes
  // records while no logger runs, drops them and still answers the ping that proves them.
  // The opening's number (the count of stops).
  std::uint64_t logger_stopped() {
    std::lock_guard lk(m_);
    return open_as(project_of_locked(stops_.load()));
  }
  std::uint64_t logger_stopped(std::string_view db_file) {
    std::lock_guard lk(m_);
    return open_as(std::string(db_file));
  }
  // The logger of `opening` runs: the service manager has started it, it was found running,
  // or it answered. Nothing when it has been stopped again since: a stop that came between
  // the start and its report leaves no logger running.
  void logger_started(std::uint64_t opening) {
    std::lock_guard lk(m_);
    if (stops_.load() == opening) logger_running_.store(true);
  }
  bool logger_running() const { return logger_running_.load(); }
  std::uint64_t logger_stops() const { return stops_.load(); }
  // The database of the opening `stops` counts; empty: not known (what was logged before
  // the process learnt which database its logger has open goes wherever it has).
  std::string project_of(std::uint64_t stops) const {
    std::lock_guard lk(m_);
    return project_of_locked(stops);
  }
  // The database of the logger opening of now; empty: not known.
  std::string open_project() const { return project_of(logger_stops()); }
  // A project database was renamed (or moved into the trash or out of it): so were the
  // openings of it, and what the ledger keeps for it (on the card once this returns without
  // an error).
  std::expected<void, std::string> project_renamed(const std::string& from, const std::string& to) {
    std::shared_ptr<RecordLedger> ledger;
    {
      std::lock_guard lk(m_);
      for (auto& [n, file] : projects_) {
        if (file == from) file = to;
      }
      ledger = ledger_;
    }
    if (ledger) return ledger->moved(from, to);
    return {};
  }
  // A project database was deleted for good: what the ledger keeps for it goes.
  std::expected<void, std::string> project_deleted(const std::string& db_file) {
    if (auto ledger = this->ledger()) return ledger->removed(db_file);
    return {};
  }

  // The card's ledger of the records not yet written out; none: tests of a route alone.
  void set_ledger(std::shared_ptr<RecordLedger> ledger) {
    std::lock_guard lk(m_);
    ledger_ = std::move(ledger);
  }
  std::shared_ptr<RecordLedger> ledger() const {
    std::lock_guard lk(m_);
    return ledger_;
  }

 private:
  std::atomic<std::uint64_t> stops_{0};
  // Before the first stop is counted the process has not yet learnt how its logger stands:
  // it sends as it did.
  std::atomic<bool> logger_running_{true};
  std::map<std::uint64_t, std::string> projects_;  // opening -> its database
  std::shared_ptr<RecordLedger> ledger_;
  mutable std::mutex m_;

  std::string project_of_locked(std::uint64_t stops) const {
    auto it = projects_.find(stops);
    return it == projects_.end() ? std::string() : it->second;
  }
  // The caller holds m_. The stop is counted, and the log context set, only once the next
  // opening's database is known.
  std::uint64_t open_as(std::string db_file) {
    const auto next = stops_.load() + 1;
    if (!db_file.empty()) projects_[next] = std::move(db_file);
    logger_running_.store(false);
    stops_.store(next);
    kvr_interface::log::set_log_context(next);
    return next;
  }
};

// The process's one log push.
inline PushDelivery& push_delivery() {
  // Never destroyed: the push thread runs until the process ends and may use it after exit()
  // has begun destroying the statics.
  static auto* delivery = new PushDelivery;
  return *delivery;
}

}  // namespace panelhost
