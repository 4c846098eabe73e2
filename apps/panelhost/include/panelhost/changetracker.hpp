// A watched value with a change count. Every write access raises the count, whether or
// not the writer then changes anything; there is no way to write without counting.
#pragma once

#include <cstdint>
#include <utility>

namespace panelhost {

template <typename T>
class ChangeTracker {
 public:
  static constexpr std::uint64_t kInitialCount = 999;

  ChangeTracker() : value_{} {}
  explicit ChangeTracker(T value) : value_(std::move(value)) {}

  // Shared access; changes nothing.
  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  // Exclusive access: the count rises first. Writers that must not announce an unchanged
  // value compare through get() and call this only when the value differs.
  T& get_mut() {
    ++count_;
    return value_;
  }

  // Replaces the value; one write access.
  void set(T value) { get_mut() = std::move(value); }

  std::uint64_t count() const { return count_; }

 private:
  T value_;
  std::uint64_t count_ = kInitialCount;
};

}  // namespace panelhost
