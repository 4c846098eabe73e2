// How far the log push has got: what waits for records logged earlier to be stored (a
// stop that may still be on its way to the project database) asks for a mark, and the
// push answers it once every record logged before the ask has been proven delivered.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace panelhost {

class PushDelivery {
 public:
  // A mark that delivered() reaches once every record logged before this call is stored.
  std::uint64_t ask() { return asked_.fetch_add(1) + 1; }
  // Without a push thread (tests of a poller alone) nothing is ever on its way.
  bool delivered(std::uint64_t mark) const { return !serving_.load() || answered_.load() >= mark; }

  // The push thread's side: it reads asked() before it finds its bus queue empty, and
  // answers that mark once everything it took until then has been proven delivered.
  void serve() { serving_.store(true); }
  std::uint64_t asked() const { return asked_.load(); }
  void answer(std::uint64_t mark) {
    auto seen = answered_.load();
    while (seen < mark && !answered_.compare_exchange_weak(seen, mark)) {
    }
  }

 private:
  std::atomic<std::uint64_t> asked_{0};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<bool> serving_{false};
};

// The process's one log push.
inline PushDelivery& push_delivery() {
  static PushDelivery delivery;
  return delivery;
}

}  // namespace panelhost
