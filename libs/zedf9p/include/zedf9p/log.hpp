#pragma once
// Console diagnostics of the receiver library. They go to standard error through spdlog under
// two targets and are not records of the program's own log bus.
//
// The program sets the level (set_level: info, debug or trace by its -v count). The environment
// then filters on top of that:
//   ZEDF9P_LOG             level for both targets, e.g. "warn" or "off"
//   ZEDF9P_LOG_DEVICE      level for "zedf9p::device" only
//   ZEDF9P_LOG_CORRECTIONS level for "zedf9p::corrections" only
// Levels are spdlog's names: trace, debug, info, warning (or warn), error, critical, off.
// A per-target variable wins over ZEDF9P_LOG; an unknown level name is ignored.

#include <memory>

#include <spdlog/spdlog.h>

namespace zedf9p::log {

inline constexpr const char* device_target = "zedf9p::device";
inline constexpr const char* corrections_target = "zedf9p::corrections";

// The two loggers, created on first use (stderr, colour when a terminal).
std::shared_ptr<spdlog::logger> device();
std::shared_ptr<spdlog::logger> corrections();

// The program's level for both targets; the environment variables above are applied after it.
void set_level(spdlog::level::level_enum level);

}  // namespace zedf9p::log
