// How far the log push has got. Every record is first kept on the card (see RecordLedger):
// what waits for records logged earlier (a stop that may still be on its way to the project
// database, an operator's record before its answer) asks for a mark, which the push's intake
// answers once every record logged before the ask is on the card, and its sender once every
// one of them for the open project has been proven delivered. A record the logger has stored
// is durable only once the logger has written it out: it stays in the ledger until a write
// sent after its delivery, on the same logger opening, has succeeded.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvr_interface/log.hpp"
#include "panelhost/core/record_ledger.hpp"

namespace panelhost {

class PushDelivery {
 public:
  // A mark that delivered() reaches once every record logged before this call is stored.
  std::uint64_t ask() { return asked_.fetch_add(1) + 1; }
  // Without a push thread (tests of a poller alone) nothing is ever on its way.
  bool delivered(std::uint64_t mark) const { return !serving_.load() || answered_.load() >= mark; }
  // Waits up to `limit` for delivered(mark).
  bool wait_delivered(std::uint64_t mark, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return delivered(mark); });
  }

  // The push thread's side: it reads asked() before it finds its bus queue empty, and
  // answers that mark once everything it took until then has been proven delivered.
  void serve() { serving_.store(true); }
  std::uint64_t asked() const { return asked_.load(); }
  void answer(std::uint64_t mark) {
    raise(answered_, mark);
    std::lock_guard lk(m_);
    cv_.notify_all();
  }

  // How often the sender has gone round its loop (each time it takes what the ledger holds
  // anew): two passes after a record is on the card, it has been sent or is held back.
  void sender_passed() { passes_.fetch_add(1); }
  std::uint64_t sender_passes() const { return passes_.load(); }

  // The intake's side: every record logged before `mark` was asked is in the ledger; `on_card`:
  // its write to the card succeeded.
  void answer_on_card(std::uint64_t mark, bool on_card) {
    {
      std::lock_guard lk(m_);
      if (!on_card) card_failed_ = {card_answered_.load(), mark};
    }
    raise(card_answered_, mark);
    std::lock_guard lk(m_);
    cv_.notify_all();
  }
  std::uint64_t card_answered() const { return card_answered_.load(); }
  enum class OnCard { Yes, NotWritten, NotYet };
  // Waits up to `limit` until the records logged before `mark` are in the ledger: whether they
  // are on the card (NotWritten: the card refused them; they are held in memory only).
  OnCard wait_on_card(std::uint64_t mark, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, limit, [&] { return !serving_.load() || card_answered_.load() >= mark; }))
      return OnCard::NotYet;
    return card_failed_.first < mark && mark <= card_failed_.second ? OnCard::NotWritten : OnCard::Yes;
  }

  // A write of the logger ("start_write", "write_db") makes durable what the push had proven
  // stored before it was sent, on the logger opening it reached. A writer takes a mark before
  // it sends the write and, once the write has succeeded, passes it to wrote(): a write that
  // a stop of the logger came between counts for no opening.
  struct WriteMark {
    std::uint64_t opening = 0;
    std::uint64_t stored = 0;
  };
  WriteMark before_write() const {
    std::lock_guard lk(m_);
    return {stops_.load(), stored_.load()};
  }
  void wrote(const WriteMark& mark) {
    std::lock_guard lk(m_);
    if (stops_.load() != mark.opening) return;
    auto& w = written_[mark.opening];
    w = std::max(w, mark.stored);
  }
  // The proofs counted before the last write that reached `opening`.
  std::uint64_t written(std::uint64_t opening) const {
    std::lock_guard lk(m_);
    auto it = written_.find(opening);
    return it == written_.end() ? 0 : it->second;
  }
  // How many records the push has proven stored so far, counted from its start (resends again).
  std::uint64_t stored() const { return stored_.load(); }
  void proven_stored(std::uint64_t count) { raise(stored_, count); }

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
  // A project database was renamed (or moved into the trash or out of it): so were the
  // openings of it, and what the ledger keeps for it.
  void project_renamed(const std::string& from, const std::string& to) {
    std::shared_ptr<RecordLedger> ledger;
    {
      std::lock_guard lk(m_);
      for (auto& [n, file] : projects_) {
        if (file == from) file = to;
      }
      ledger = ledger_;
    }
    if (ledger) ledger->moved(from, to);
  }
  // A project database was deleted for good: what the ledger keeps for it goes.
  void project_deleted(const std::string& db_file) {
    if (auto ledger = this->ledger()) ledger->removed(db_file);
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
  static void raise(std::atomic<std::uint64_t>& a, std::uint64_t to) {
    auto seen = a.load();
    while (seen < to && !a.compare_exchange_weak(seen, to)) {
    }
  }

  std::atomic<std::uint64_t> asked_{0};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> card_answered_{0};
  std::atomic<std::uint64_t> passes_{0};
  std::pair<std::uint64_t, std::uint64_t> card_failed_{0, 0};  // the marks (first, second] the card refused
  std::map<std::uint64_t, std::uint64_t> written_;             // opening -> proofs written out there
  std::atomic<std::uint64_t> stops_{0};
  std::atomic<bool> serving_{false};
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
  std::condition_variable cv_;
};

// The process's one log push.
inline PushDelivery& push_delivery() {
  // Never destroyed: the push thread runs until the process ends and may use it after exit()
  // has begun destroying the statics.
  static auto* delivery = new PushDelivery;
  return *delivery;
}

}  // namespace panelhost
