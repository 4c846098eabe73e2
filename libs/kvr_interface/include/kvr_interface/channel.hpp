// The one channel type between threads: a bounded queue, many senders and one receiver.
// Sends either fail at once when it is full (try_send) or wait for room (send). Capacity 0
// is a rendezvous: a try_send succeeds only while the receiver is waiting in its receive.
// `unbounded` never refuses a send for fullness. When the receiver is gone, sends fail and
// what was queued is dropped (so a reply end inside a dropped message tells its waiter at
// once); when every sender is gone, the receiver gets what is queued and then Disconnected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kvr_interface/clock.hpp"

namespace kvr_interface::channel {

enum class TrySendError {
  Full,          // no receiver waiting (capacity 0) or the queue is full
  Disconnected,  // every receiver is gone
};

enum class RecvError {
  Timeout,
  Disconnected,  // every sender is gone and nothing is queued
};

namespace detail {

template <typename T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  // Whether one more value would pass the capacity, counting each waiting receiver as a
  // place.
  bool full() const {
    return capacity != std::numeric_limits<std::size_t>::max() && queue.size() >= capacity + waiting;
  }
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t waiting = 0;         // receivers blocked in a receive
  std::size_t sending = 0;         // senders waiting for room
  std::size_t holds = 0;           // holds that keep every other offer out
  std::size_t wake_at = 1;         // the queue length at which a send wakes the receiver
  std::uint64_t queued_ever = 0;   // values ever put in the queue
  std::uint64_t refused_full = 0;  // values ever turned away because the queue was full
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

}  // namespace detail

template <typename T>
class Receiver;

// The sending end; copies share the channel and may be used from any thread.
template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : core_(o.core_) { add(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() {
    if (!core_) return;
    std::lock_guard g(core_->m);
    if (--core_->senders == 0) core_->cv.notify_all();
  }

  // Never blocks. With capacity 0 it succeeds only while a receiver waits, which then
  // takes the value. A hold (below) makes it find the channel full.
  std::expected<void, TrySendError> try_send(T value) const {
    std::unique_lock g(core_->m);
    return offer(g, std::move(value), false);
  }

  // Waits while the channel is full (or held); fails only when the receiver is gone.
  std::expected<void, TrySendError> send(T value) const {
    std::unique_lock g(core_->m);
    wait_for_room(g, false, [&](const std::function<bool()>& room) { core_->cv.wait(g, room); });
    return offer(g, std::move(value), false);
  }

  // As try_send, but a full channel has up to `limit` to take the value: with capacity 0 a
  // receiver that is busy between two of its receives is waited for that long. It does not
  // wait behind another waiting sender, which the receiver would take first: it is refused at
  // once, so that a crowd of senders holds no thread of theirs for the limit.
  template <typename Rep, typename Period>
  std::expected<void, TrySendError> send_within(T value, std::chrono::duration<Rep, Period> limit) const {
    return offer_within(std::move(value), std::chrono::steady_clock::now() + limit, false);
  }

  // Keeps every other offer out while it lives: try_send, send and send_within of any sender
  // find the channel full, and only the hold's own offers pass. For a caller whose values must
  // reach the receiver before anyone else's, however many offer meanwhile.
  class Hold {
   public:
    Hold(Hold&& o) noexcept : sender_(o.sender_), active_(std::exchange(o.active_, false)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (!active_) return;
      std::lock_guard g(sender_.core_->m);
      --sender_.core_->holds;
      sender_.core_->cv.notify_all();  // the senders kept out may find room now
    }
    std::expected<void, TrySendError> try_send(T value) const {
      std::unique_lock g(sender_.core_->m);
      return sender_.offer(g, std::move(value), true);
    }
    template <typename Rep, typename Period>
    std::expected<void, TrySendError> send_within(T value, std::chrono::duration<Rep, Period> limit) const {
      return sender_.offer_within(std::move(value), std::chrono::steady_clock::now() + limit, true);
    }

   private:
    friend class Sender;
    explicit Hold(const Sender& s) : sender_(s) {
      std::lock_guard g(s.core_->m);
      ++s.core_->holds;
    }
    Sender sender_;
    bool active_ = true;
  };
  Hold hold() const { return Hold(*this); }

  // Waits up to `d`; true as soon as the receiver is gone.
  bool wait_receiver_gone(std::chrono::steady_clock::duration d) const {
    std::unique_lock g(core_->m);
    return core_->cv.wait_for(g, d, [&] { return core_->receivers == 0; });
  }

  // How many senders wait for room.
  std::size_t senders_waiting() const {
    std::lock_guard g(core_->m);
    return core_->sending;
  }

  // Whether a value sent now would be taken at once (a receiver waits for one).
  bool receiver_waiting() const {
    std::lock_guard g(core_->m);
    return core_->waiting > core_->queue.size();
  }

  bool same_channel(const Sender& o) const { return core_ == o.core_; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { add(); }
  // Whether a value may go in now: below the capacity, and not kept out by a hold (unless
  // it is the hold's own).
  bool room(bool held) const { return !core_->full() && (held || core_->holds == 0); }
  // Runs `wait(ready)` counted as a waiting sender, so that a receiver that begins to wait
  // wakes it; ready once there is room or the receiver is gone.
  template <typename Wait>
  void wait_for_room(std::unique_lock<std::mutex>&, bool held, Wait wait) const {
    const std::function<bool()> ready = [&] { return core_->receivers == 0 || room(held); };
    ++core_->sending;
    wait(ready);
    --core_->sending;
  }
  // With the lock held: the value in, or why not.
  std::expected<void, TrySendError> offer(std::unique_lock<std::mutex>&, T value, bool held) const {
    if (core_->receivers == 0) return std::unexpected(TrySendError::Disconnected);
    // Queued values beyond the capacity are each claimed by one waiting receiver.
    if (!room(held)) {
      ++core_->refused_full;
      return std::unexpected(TrySendError::Full);
    }
    push(std::move(value));
    return {};
  }
  std::expected<void, TrySendError> offer_within(T value, std::chrono::steady_clock::time_point deadline,
                                                 bool held) const {
    std::unique_lock g(core_->m);
    if (!held && core_->sending > 0 && core_->receivers > 0 && !room(held)) {
      return std::unexpected(TrySendError::Full);
    }
    wait_for_room(g, held, [&](const std::function<bool()>& ready) { core_->cv.wait_until(g, deadline, ready); });
    return offer(g, std::move(value), held);
  }
  void add() {
    if (!core_) return;
    std::lock_guard g(core_->m);
    ++core_->senders;
  }
  // With the lock held. Only a receive waits for a send, and a gathering one only for its
  // count.
  void push(T value) const {
    core_->queue.push_back(std::move(value));
    ++core_->queued_ever;
    if (core_->queue.size() >= core_->wake_at) core_->cv.notify_all();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end (one consumer).
template <typename T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Receiver() {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed after the lock is let go
    std::lock_guard g(core_->m);
    if (--core_->receivers == 0) {
      dropped.swap(core_->queue);
      core_->cv.notify_all();  // senders waiting for room or for this end
    }
  }

  // Waits at most `timeout` for a value.
  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return recv_with([&](std::unique_lock<std::mutex>& g, const std::function<bool()>& ready) {
      core_->cv.wait_until(g, deadline, ready);
    });
  }

  // Waits at most `timeout` of `clock` for a value (a virtual clock times out at once).
  std::expected<T, RecvError> recv_timeout(kvr_interface::Clock::duration timeout, kvr_interface::Clock& clock) {
    const auto deadline = clock.now() + timeout;
    return recv_with([&](std::unique_lock<std::mutex>& g, const std::function<bool()>& ready) {
      clock.wait_until(g, core_->cv, deadline, ready);
    });
  }

  // Waits for a value for as long as a sender exists.
  std::expected<T, RecvError> recv() {
    return recv_with(
        [&](std::unique_lock<std::mutex>& g, const std::function<bool()>& ready) { core_->cv.wait(g, ready); });
  }

  // Returns at once what is queued; with nothing queued, waits at most `timeout` for a value,
  // but a send wakes it only once `count` values are queued (or the last sender goes). A
  // reader that is busy anyway gathers the values that come meanwhile instead of costing
  // every sender a wake-up. It takes no part in a rendezvous: for channels with room only.
  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_gathering(std::chrono::duration<Rep, Period> timeout, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock g(core_->m);
    if (core_->queue.empty()) gather(g, deadline, count);
    if (!core_->queue.empty()) return pop();
    if (core_->senders == 0) return std::unexpected(RecvError::Disconnected);
    return std::unexpected(RecvError::Timeout);
  }

  // Waits `timeout` for values to gather, taking none; a send wakes it sooner only once
  // `count` values are queued (or the last sender goes). For channels with room only.
  template <typename Rep, typename Period>
  void wait_gathering(std::chrono::duration<Rep, Period> timeout, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock g(core_->m);
    gather(g, deadline, count);
  }

  // Blocks for values and takes them as a batch: the first after a quiet spell comes with what
  // follows it within `gather`; while values come steadily (`busy`, which the caller keeps
  // between calls), each call waits `gather` (or until `count` are queued) without any send
  // waking it, then takes all that came. Empty once every sender is gone and nothing is queued.
  template <typename Rep, typename Period>
  std::deque<T> recv_batch(std::chrono::duration<Rep, Period> gather, std::size_t count, bool& busy) {
    for (;;) {
      std::optional<T> first;
      if (!busy) {
        auto got = recv();
        if (!got) return {};
        first = std::move(*got);
      }
      wait_gathering(gather, count);
      std::deque<T> batch = take_all();
      busy = !batch.empty();
      if (first) batch.push_front(std::move(*first));
      if (!batch.empty() || closed()) return batch;
    }
  }

  // Every queued value at once, in order, in one short hold of the lock; empty when none is
  // queued.
  std::deque<T> take_all() {
    std::deque<T> taken;
    std::lock_guard g(core_->m);
    if (core_->queue.empty()) return taken;
    taken.swap(core_->queue);
    core_->cv.notify_all();  // senders may wait for the room
    return taken;
  }

  // Every sender is gone and nothing is queued.
  bool closed() const {
    std::lock_guard g(core_->m);
    return core_->senders == 0 && core_->queue.empty();
  }

  std::size_t queued() const {
    std::lock_guard g(core_->m);
    return core_->queue.size();
  }
  // How many values were ever put in the queue (taken or not); safe from any thread.
  std::uint64_t queued_ever() const {
    std::lock_guard g(core_->m);
    return core_->queued_ever;
  }
  // How many values were ever turned away because the queue was full.
  std::uint64_t refused_full() const {
    std::lock_guard g(core_->m);
    return core_->refused_full;
  }
  bool senders_gone() const {
    std::lock_guard g(core_->m);
    return core_->senders == 0;
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard g(core_->m);
    if (!core_->queue.empty()) return pop();
    if (core_->senders == 0) return std::unexpected(RecvError::Disconnected);
    return std::unexpected(RecvError::Timeout);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {
    std::lock_guard g(core_->m);
    ++core_->receivers;
  }

  // With the lock held: waits until `count` values are queued, the deadline passes or every
  // sender is gone.
  void gather(std::unique_lock<std::mutex>& g, std::chrono::steady_clock::time_point deadline, std::size_t count) {
    if (core_->senders == 0 || core_->queue.size() >= count) return;
    core_->wake_at = count;
    core_->cv.wait_until(g, deadline, [&] { return core_->queue.size() >= count || core_->senders == 0; });
    core_->wake_at = 1;
  }

  T pop() {
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    core_->cv.notify_all();  // a sender may wait for the room
    return v;
  }

  // `wait(lock, ready)` blocks until `ready` holds or it gives up.
  template <typename Wait>
  std::expected<T, RecvError> recv_with(Wait wait) {
    std::unique_lock g(core_->m);
    if (!core_->queue.empty()) return pop();
    ++core_->waiting;
    // A waiting receiver is room for a sender that waits for it.
    if (core_->sending > 0) core_->cv.notify_all();
    const std::function<bool()> ready = [&] { return !core_->queue.empty() || core_->senders == 0; };
    wait(g, ready);
    --core_->waiting;
    // A value handed over while this receiver waited is taken even when the wait timed out
    // at the same moment: the sender was told that it was delivered.
    if (!core_->queue.empty()) return pop();
    if (core_->senders == 0) return std::unexpected(RecvError::Disconnected);
    return std::unexpected(RecvError::Timeout);
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel of the given capacity (0: rendezvous).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel whose sends never find it full.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return bounded<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace kvr_interface::channel
