// How far the log push has got: what waits for records logged earlier to be stored (a
// stop that may still be on its way to the project database, an operator's record before
// its answer) asks for a mark, and the push answers it once every record logged before the
// ask has been proven delivered. A record the logger has stored is durable only once the
// logger has written it out: the push keeps it until a write sent after its delivery has
// succeeded, and sends it again over its next connection until then.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvr_interface/log.hpp"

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

  // How many records the push has proven stored so far, counted from its start. A writer
  // reads it before it sends the logger a write ("start_write", "write_db") and, once the
  // write has succeeded, passes it to wrote(): the records counted are then on the card.
  std::uint64_t stored() const { return stored_.load(); }
  void proven_stored(std::uint64_t count) { raise(stored_, count); }
  void wrote(std::uint64_t stored_before_the_write) { raise(written_, stored_before_the_write); }
  std::uint64_t written() const { return written_.load(); }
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
  // The open database was renamed: so were the openings of it (what is kept on the card for
  // it follows the rename in StationActivity).
  void project_renamed(const std::string& from, const std::string& to) {
    std::lock_guard lk(m_);
    for (auto& [n, file] : projects_) {
      if (file == from) file = to;
    }
  }

  // Where records for a database other than the open one are kept until it is open again
  // (on the card, with the station stops owed to their projects): `keep` stores them, each
  // for its database (written to the card once for all), and gives their numbers there, `kept_for` gives what is kept for a database as
  // (number, record), `forget` lets go of those written out by the logger.
  struct Keeper {
    std::function<std::vector<std::uint64_t>(const std::vector<std::pair<std::string, std::string>>& records)> keep;
    std::function<std::vector<std::pair<std::uint64_t, std::string>>(const std::string& db_file)> kept_for;
    std::function<void(const std::vector<std::uint64_t>& numbers)> forget;
  };
  void set_keeper(Keeper keeper) {
    std::lock_guard lk(m_);
    keeper_ = std::move(keeper);
  }
  Keeper keeper() const {
    std::lock_guard lk(m_);
    return keeper_;
  }

  // An operator's record was not delivered in time: what the push holds undelivered or not
  // yet written out (and what waits for it on the bus) is to be kept on the card too, so
  // that a power cut does not lose it. The push answers the mark once it has done so.
  std::uint64_t ask_keep() { return keep_asked_.fetch_add(1) + 1; }
  std::uint64_t keep_asked() const { return keep_asked_.load(); }
  void kept_on_card(std::uint64_t mark) {
    raise(keep_answered_, mark);
    std::lock_guard lk(m_);
    cv_.notify_all();
  }
  bool wait_kept(std::uint64_t mark, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return !serving_.load() || keep_answered_.load() >= mark; });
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
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> stops_{0};
  std::atomic<bool> serving_{false};
  // Before the first stop is counted the process has not yet learnt how its logger stands:
  // it sends as it did.
  std::atomic<bool> logger_running_{true};
  std::atomic<std::uint64_t> keep_asked_{0};
  std::atomic<std::uint64_t> keep_answered_{0};
  std::map<std::uint64_t, std::string> projects_;  // opening -> its database
  Keeper keeper_;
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
