// A module's window on the live state: the few live values it owns or reads, reached under
// the live state's one lock "live_data" without the module knowing the rest of LiveData.
// `View` is the module's own struct of references to those values; the live state builds
// the window (live_state/module_parts.hpp), so that the module includes nothing of it.
#pragma once

#include <functional>
#include <utility>

#include "panelhost/core/lock_p.hpp"

namespace panelhost {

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
