#pragma once
// Monotonic time source of the receiver library. Everything that waits or stamps an instant
// (device conversations, the tracker) takes it from a Clock so tests can run on virtual time.

#include "kvr_interface/clock.hpp"

namespace zedf9p {

using Clock = kvr_interface::Clock;

}  // namespace zedf9p
