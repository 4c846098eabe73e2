#pragma once
// Monotonic time source of the receiver library. Everything that waits or stamps an instant
// (device conversations, the tracker) takes it from a Clock so tests can run on virtual time.

#include <chrono>
#include <memory>

namespace zedf9p {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(duration d) = 0;

    // The process's monotonic clock with real sleeps (shared instance).
    static std::shared_ptr<Clock> steady();
};

}  // namespace zedf9p
