// Named locks whose taking order is checked at run time.
//
// Every lock carries a fixed name. Each thread keeps the stack of the names it holds; the
// process keeps one graph of every (held, newly taken) pair ever seen. A pair that would
// close a cycle is a fatal error raised before the thread blocks, so an inversion shows
// up even when it would not have deadlocked this time. Releasing out of order is fatal too.
// A lock whose holder failed while holding it is handed out like any other.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace panelhost::lock_p {

// A broken lock-order invariant. It unwinds the thread that ran into it.
class LockOrderError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Names a thread: the full name is kept for every message, and the operating system gets
// it cut to its 15-byte limit (on a UTF-8 boundary), so "remote_debug_poll" shows as
// "remote_debug_po" in ps while log lines and lock reports keep the whole name.
void set_thread_name(std::string_view name);

// The full name given with set_thread_name, or nothing for an unnamed thread.
std::optional<std::string> current_thread_name();

// The name the operating system is given for a full thread name.
std::string os_thread_name(std::string_view name);

namespace detail {

// The identity of a lock name: the address of its one interned copy.
using LockId = const std::string*;

// Enters the name in the lock map and returns its id (Mutex construction).
LockId register_lock(std::string_view name);

// Thread record, order check and push; throws LockOrderError on a cycle.
void before_lock(LockId id);

// Pops the thread's stack and checks it against the guard's own lock. Returns the error
// text to raise, or nothing when the release was in order.
std::optional<std::string> on_release(LockId id);

// The recorded (held, taken) name pairs, and how many order searches ran; for tests.
std::vector<std::pair<std::string, std::string>> recorded_pairs();
std::uint64_t search_count();
// Forgets the recorded pairs, as at process start; for tests whose forked scenarios must
// not inherit the pairs that earlier tests of the same process recorded.
void forget_recorded_pairs();

}  // namespace detail

namespace detail {

// What every named lock has besides its value.
struct LockCore {
  explicit LockCore(LockId i) : id(i) {}
  LockId id;
  std::mutex mutex;
  bool poisoned = false;
};

// Pops the lock off the thread's stack and unlocks it; raises LockOrderError when the
// release was out of order, unless the thread is unwinding from another failure (which
// ends the thread anyway, and marks the lock poisoned). Unlocked in every case.
inline void release(LockCore& c, bool unwinding) {
  std::optional<std::string> err;
  try {
    err = on_release(c.id);
  } catch (...) {
    if (unwinding) c.poisoned = true;
    c.mutex.unlock();
    throw;
  }
  if (unwinding) c.poisoned = true;
  c.mutex.unlock();
  if (err && !unwinding) throw LockOrderError(*err);
}

}  // namespace detail

template <typename T>
class Mutex;

// A hold on a named lock without access to what it guards (see MutexGuard::hold). Release
// it on the thread that took it, and never keep it across a suspension point of a
// coroutine.
class [[nodiscard]] LockHold {
 public:
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  LockHold(LockHold&& o) noexcept : core_(std::exchange(o.core_, nullptr)), uncaught_(o.uncaught_) {}
  LockHold& operator=(LockHold&&) = delete;

  ~LockHold() noexcept(false) {
    if (core_ != nullptr) detail::release(*std::exchange(core_, nullptr), std::uncaught_exceptions() > uncaught_);
  }

  // Early release, as MutexGuard::unlock.
  void unlock() {
    if (core_ != nullptr) detail::release(*std::exchange(core_, nullptr), false);
  }

 private:
  template <typename>
  friend class MutexGuard;
  LockHold(detail::LockCore* core, int uncaught) : core_(core), uncaught_(uncaught) {}

  detail::LockCore* core_;
  int uncaught_;
};

// Access to a locked value. Release it on the thread that took it, and never keep it
// across a suspension point of a coroutine.
template <typename T>
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  MutexGuard(MutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)), uncaught_(o.uncaught_) {}
  MutexGuard& operator=(MutexGuard&&) = delete;

  // An out-of-order release raises LockOrderError, except while the thread is already
  // unwinding from another failure (that failure ends the thread anyway).
  ~MutexGuard() noexcept(false) {
    if (mutex_ != nullptr)
      detail::release(std::exchange(mutex_, nullptr)->core_, std::uncaught_exceptions() > uncaught_);
  }

  // Early release; raises LockOrderError when the release is out of order. The standard
  // lock is released in every case.
  void unlock() {
    if (mutex_ != nullptr) detail::release(std::exchange(mutex_, nullptr)->core_, false);
  }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }
  T& get() const { return mutex_->value_; }
  std::string_view name() const { return *mutex_->core_.id; }

  // The hold alone, for a caller that reaches the guarded value another way (a view of a
  // few of its members, say); the guard is left empty.
  LockHold hold() && { return LockHold(&std::exchange(mutex_, nullptr)->core_, uncaught_); }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(const Mutex<T>* m) : mutex_(m), uncaught_(std::uncaught_exceptions()) {}

  const Mutex<T>* mutex_;
  int uncaught_;
};

// The operation every named lock offers.
template <typename L>
concept LockWithoutPoison = requires(const L& l) {
  l.lock_p();
};

// A value behind a named, order-checked lock. The name should be unique: two locks of the
// same name count as one for the order check.
template <typename T>
class Mutex {
 public:
  template <typename... Args>
  explicit Mutex(std::string_view name, std::in_place_t, Args&&... args)
      : core_(detail::register_lock(name)), value_(std::forward<Args>(args)...) {}

  explicit Mutex(std::string_view name, T value = T{}) : core_(detail::register_lock(name)), value_(std::move(value)) {}

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the lock is free. Raises LockOrderError, before blocking, when taking it
  // would close a cycle in the lock graph.
  MutexGuard<T> lock_p() const {
    detail::before_lock(core_.id);
    try {
      core_.mutex.lock();
    } catch (...) {
      (void)detail::on_release(core_.id);
      throw;
    }
    return MutexGuard<T>(this);
  }

  // Takes the lock only when it is free at once; none while another holder has it.
  std::optional<MutexGuard<T>> try_lock_p() const {
    detail::before_lock(core_.id);
    bool taken = false;
    try {
      taken = core_.mutex.try_lock();
    } catch (...) {
      (void)detail::on_release(core_.id);
      throw;
    }
    if (!taken) {
      (void)detail::on_release(core_.id);
      return std::nullopt;
    }
    return MutexGuard<T>(this);
  }

  std::string_view name() const { return *core_.id; }

  // Whether a holder failed while holding the lock; lock_p never consults it.
  bool is_poisoned() const { return core_.poisoned; }

 private:
  friend class MutexGuard<T>;
  mutable detail::LockCore core_;
  mutable T value_;
};

// The value of a lock that guards no data ("project_switch").
struct NoValue {};

}  // namespace panelhost::lock_p

namespace panelhost {
using lock_p::Mutex;
using lock_p::MutexGuard;

// A module's window on the live state: the few live values it owns or reads, reached under
// the live state's one lock "live_data" without the module knowing the rest of LiveData.
// `View` is the module's own struct of references to those values; the live state builds
// the window (live_state/module_parts.hpp), so that the module includes nothing of it.
//
// The view while "live_data" is held; the lock is released when the guard goes (or by
// unlock(), after which the view must not be used).
template <typename View>
class [[nodiscard]] LiveGuard {
 public:
  LiveGuard(lock_p::LockHold hold, View view) : hold_(std::move(hold)), view_(std::move(view)) {}

  const View& operator*() const { return view_; }
  const View* operator->() const { return &view_; }
  void unlock() { hold_.unlock(); }

 private:
  lock_p::LockHold hold_;
  View view_;
};

template <typename View>
class LivePart {
 public:
  explicit LivePart(std::function<LiveGuard<View>()> lock) : lock_(std::move(lock)) {}

  // Takes "live_data", as Mutex::lock_p does (blocking, order-checked).
  LiveGuard<View> lock_p() const { return lock_(); }

 private:
  std::function<LiveGuard<View>()> lock_;
};
}  // namespace panelhost
