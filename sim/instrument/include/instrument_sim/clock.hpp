// The wall clock as the logger's rows carry it.
#pragma once

#include <chrono>
#include <cstdint>

namespace instrument_sim {

// Microseconds since 1970.
inline std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Seconds since 1970.
inline double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace instrument_sim
