// The channels that connect the routes, the worker threads and the live-state connections:
//
// - the channel type of kvr_interface/channel.hpp. Capacity 0 is a rendezvous (the command
//   channel to "cmd_loop", so a second long action fails at once while one runs); capacity
//   1 holds one queued message (the parameter-poll wake-up).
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

#include "kvr_interface/channel.hpp"

namespace panelhost::channels {

using kvr_interface::channel::bounded;
using kvr_interface::channel::Receiver;
using kvr_interface::channel::RecvError;
using kvr_interface::channel::Sender;
using kvr_interface::channel::TrySendError;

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
  const void* owner = nullptr;                // the event loop the wait completes on, if any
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
  // `owner` tags the waiter for drop_waiters.
  std::optional<std::uint64_t> add_waiter(std::move_only_function<void(bool)> done, const void* owner = nullptr) {
    std::unique_lock g(core_->m);
    if (core_->version != rx_->seen) {
      rx_->seen = core_->version;
      g.unlock();
      done(true);
      return std::nullopt;
    }
    const std::uint64_t id = ++core_->next_waiter;
    // The send that wakes this waiter marks the receiver as having seen it.
    core_->waiters.push_back(detail::WatchWaiter{id, rx_, std::move(done), owner});
    return id;
  }

  // Removes the waiters tagged `owner` without calling them and returns them, for their
  // event loop's shutdown: the caller destroys them outside the lock (a waiter may hold the
  // last reference to what owns this channel).
  static std::vector<std::move_only_function<void(bool)>> drop_waiters(const std::shared_ptr<detail::WatchCore>& core,
                                                                      const void* owner) {
    std::vector<std::move_only_function<void(bool)>> dropped;
    std::lock_guard g(core->m);
    std::erase_if(core->waiters, [&](detail::WatchWaiter& w) {
      if (w.owner != owner) return false;
      dropped.push_back(std::move(w.done));
      return true;
    });
    return dropped;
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
