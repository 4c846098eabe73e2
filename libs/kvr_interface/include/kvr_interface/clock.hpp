// The time source of everything that polls, waits or keeps a time limit. Code takes a
// Clock and asks it for `now` and `sleep`; the program passes the steady clock, tests a
// VirtualClock whose sleeps advance time at once, so cadences and time limits are
// checked in microseconds instead of being waited out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvr_interface {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep(duration d) = 0;
  // Waits on `cv` (with `lock` held) until `ready` holds or the clock reaches `deadline`;
  // true when `ready` holds. The virtual clock does not wait: when `ready` does not hold
  // it moves on to the deadline, as a time-out that nobody waited out.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                          const std::function<bool()>& ready) = 0;

  // The process's monotonic clock with real sleeps (one shared instance).
  static std::shared_ptr<Clock> steady();
};

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(duration d) override { std::this_thread::sleep_for(d); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
};

inline std::shared_ptr<Clock> Clock::steady() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

// Virtual time for tests: starts an hour after the steady clock's epoch (so that
// "an hour ago" is still a valid instant), moves only by sleep and advance, and keeps the
// sleeps it was asked for. Safe to share between threads.
class VirtualClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard l(mutex_);
    return now_;
  }
  void sleep(duration d) override {
    std::lock_guard l(mutex_);
    sleeps_.push_back(d);
    if (d > duration::zero()) now_ += d;
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline,
                  const std::function<bool()>& ready) override {
    if (ready()) return true;
    {
      std::lock_guard l(mutex_);
      if (deadline > now_) now_ = deadline;
    }
    return ready();
  }
  // Moves time on without counting as a sleep.
  void advance(duration d) {
    std::lock_guard l(mutex_);
    now_ += d;
  }
  // Time passed since construction.
  duration elapsed() const {
    std::lock_guard l(mutex_);
    return now_ - start_;
  }
  // Every sleep so far, in order.
  std::vector<duration> sleeps() const {
    std::lock_guard l(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  time_point start_ = time_point{} + std::chrono::hours(1);
  time_point now_ = start_;
  std::vector<duration> sleeps_;
};

}  // namespace kvr_interface
