// The channels that connect the routes, the worker threads and the live-state connections:
//
// - bounded channels with non-blocking sends. Capacity 0 is a rendezvous: a send succeeds
//   only while the receiver is waiting in its receive (the command channel to "cmd_loop",
//   so a second long action fails at once while one runs). Capacity 1 holds one queued
//   message (the parameter-poll wake-up).
// - the state-changed signal: a single-value broadcast without payload. A send marks the
//   state as changed for every receiver, several sends before a receiver looks count as
//   one, and a receiver waits until the next send. Threads wait with wait_for; Asio
//   coroutines with async_wait from channels_async.hpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kvr_interface/clock.hpp"

namespace panelhost::channels {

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
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t waiting = 0;  // receivers blocked in a receive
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
  // takes the value.
  std::expected<void, TrySendError> try_send(T value) const {
    std::lock_guard g(core_->m);
    if (core_->receivers == 0) return std::unexpected(TrySendError::Disconnected);
    // Queued values beyond the capacity are each claimed by one waiting receiver.
    if (core_->queue.size() >= core_->capacity + core_->waiting) {
      return std::unexpected(TrySendError::Full);
    }
    core_->queue.push_back(std::move(value));
    core_->cv.notify_all();
    return {};
  }

  // Whether a value sent now would be taken at once (a receiver waits for one).
  bool receiver_waiting() const {
    std::lock_guard g(core_->m);
    return core_->waiting > core_->queue.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { add(); }
  void add() {
    if (!core_) return;
    std::lock_guard g(core_->m);
    ++core_->senders;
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
    std::lock_guard g(core_->m);
    --core_->receivers;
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

  T pop() {
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }

  // `wait(lock, ready)` blocks until `ready` holds or it gives up.
  template <typename Wait>
  std::expected<T, RecvError> recv_with(Wait wait) {
    std::unique_lock g(core_->m);
    if (!core_->queue.empty()) return pop();
    ++core_->waiting;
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

// The payload of the parameter-poll wake-up channel.
struct Wake {};
using WakeSender = Sender<Wake>;
using WakeReceiver = Receiver<Wake>;

// ---------------------------------------------------------------------------------------
// State-changed signal

namespace detail {

struct WatchReceiverCore {
  std::uint64_t seen = 0;  // the version this receiver has seen; guarded by WatchCore::m
};

struct WatchWaiter {
  std::uint64_t id;
  std::shared_ptr<WatchReceiverCore> rx;
  std::move_only_function<void(bool)> done;  // true on a send, false when cancelled
};

struct WatchCore {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t version = 0;
  std::uint64_t next_waiter = 0;
  std::vector<WatchWaiter> waiters;  // asynchronous waiters, each called once
};

}  // namespace detail

class StateChangedReceiver;

// Sending end; never fails and never waits for a receiver.
class StateChangedSender {
 public:
  void send() const {
    std::vector<std::move_only_function<void(bool)>> wake;
    {
      std::lock_guard g(core_->m);
      ++core_->version;
      for (auto& w : core_->waiters) {
        w.rx->seen = core_->version;
        wake.push_back(std::move(w.done));
      }
      core_->waiters.clear();
      core_->cv.notify_all();
    }
    for (auto& fn : wake) fn(true);
  }

 private:
  friend std::pair<StateChangedSender, StateChangedReceiver> state_changed_channel();
  explicit StateChangedSender(std::shared_ptr<detail::WatchCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::WatchCore> core_;
};

// Receiving end. A copy is a clone that starts from what the original has seen; each copy
// then keeps its own mark.
class StateChangedReceiver {
 public:
  StateChangedReceiver(const StateChangedReceiver& o)
      : core_(o.core_), rx_(std::make_shared<detail::WatchReceiverCore>()) {
    std::lock_guard g(core_->m);
    rx_->seen = o.rx_->seen;
  }
  StateChangedReceiver& operator=(const StateChangedReceiver& o) {
    if (this != &o) {
      StateChangedReceiver c(o);
      std::swap(core_, c.core_);
      std::swap(rx_, c.rx_);
    }
    return *this;
  }
  StateChangedReceiver(StateChangedReceiver&&) noexcept = default;
  StateChangedReceiver& operator=(StateChangedReceiver&&) noexcept = default;

  // A send happened since this receiver last looked.
  bool has_changed() const {
    std::lock_guard g(core_->m);
    return core_->version != rx_->seen;
  }

  // Marks the current state as seen.
  void mark_seen() {
    std::lock_guard g(core_->m);
    rx_->seen = core_->version;
  }

  // Blocks until a send that this receiver has not seen, at most `timeout`. True (and the
  // state is marked seen) when one came.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock g(core_->m);
    if (!core_->cv.wait_for(g, timeout, [&] { return core_->version != rx_->seen; })) return false;
    rx_->seen = core_->version;
    return true;
  }

  void wait() {
    std::unique_lock g(core_->m);
    core_->cv.wait(g, [&] { return core_->version != rx_->seen; });
    rx_->seen = core_->version;
  }

  // For channels_async.hpp: registers `done` to be called once, with true when a send
  // arrives (the state is then marked seen) or at once when one is already unseen. Returns
  // the waiter id for cancel_waiter, or nothing when `done` already ran.
  std::optional<std::uint64_t> add_waiter(std::move_only_function<void(bool)> done) {
    std::unique_lock g(core_->m);
    if (core_->version != rx_->seen) {
      rx_->seen = core_->version;
      g.unlock();
      done(true);
      return std::nullopt;
    }
    const std::uint64_t id = ++core_->next_waiter;
    // The send that wakes this waiter marks the receiver as having seen it.
    core_->waiters.push_back(detail::WatchWaiter{id, rx_, std::move(done)});
    return id;
  }

  // Removes a waiter and calls it with false; nothing when it already completed.
  static void cancel_waiter(const std::shared_ptr<detail::WatchCore>& core, std::uint64_t id) {
    std::move_only_function<void(bool)> fn;
    {
      std::lock_guard g(core->m);
      for (auto it = core->waiters.begin(); it != core->waiters.end(); ++it) {
        if (it->id == id) {
          fn = std::move(it->done);
          core->waiters.erase(it);
          break;
        }
      }
    }
    if (fn) fn(false);
  }

  const std::shared_ptr<detail::WatchCore>& core() const { return core_; }

 private:
  friend std::pair<StateChangedSender, StateChangedReceiver> state_changed_channel();
  explicit StateChangedReceiver(std::shared_ptr<detail::WatchCore> c)
      : core_(std::move(c)), rx_(std::make_shared<detail::WatchReceiverCore>()) {}
  std::shared_ptr<detail::WatchCore> core_;
  std::shared_ptr<detail::WatchReceiverCore> rx_;
};

inline std::pair<StateChangedSender, StateChangedReceiver> state_changed_channel() {
  auto core = std::make_shared<detail::WatchCore>();
  return {StateChangedSender(core), StateChangedReceiver(core)};
}

}  // namespace panelhost::channels
