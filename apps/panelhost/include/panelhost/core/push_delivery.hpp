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
#include <mutex>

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
  // The logger instance was stopped (a project change, or its close): records kept for the
  // old one are no longer sent again, since they would go into another project.
  void logger_stopped() { stops_.fetch_add(1); }
  std::uint64_t logger_stops() const { return stops_.load(); }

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
  std::mutex m_;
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
