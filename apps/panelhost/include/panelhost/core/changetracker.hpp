// A watched value with a change count. Every write access raises the count, whether or
// not the writer then changes anything; there is no way to write without counting. It
// keeps no time: a reader that needs one notes it on its own clock.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace panelhost {

template <typename T>
class ChangeTracker {
 public:
  static constexpr std::uint64_t kInitialCount = 999;

  ChangeTracker() : value_{} {}
  explicit ChangeTracker(T value) : value_(std::move(value)) {}

  // A copy takes the value and the count. Assigning one tracker over another would
  // replace the count (possibly with a lower one) and is therefore not offered: replace
  // the value with set() or get_mut().
  ChangeTracker(const ChangeTracker&) = default;
  ChangeTracker(ChangeTracker&&) noexcept(std::is_nothrow_move_constructible_v<T>) = default;
  ChangeTracker& operator=(const ChangeTracker&) = delete;
  ChangeTracker& operator=(ChangeTracker&&) = delete;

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
