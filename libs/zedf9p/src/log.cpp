/*
 * Hands out two named loggers that write to stderr and are built on first use, and works out the
 * level each one runs at. A target's own environment variable wins, then ZEDF9P_LOG, then the
 * level the program last set. A call to set_level therefore changes nothing for a target whose
 * variable holds a valid level.
 */
#include "zedf9p/log.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace zedf9p {

namespace log {

namespace {

std::mutex level_mutex;
spdlog::level::level_enum program_level = spdlog::level::info;

std::optional<spdlog::level::level_enum> env_level(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string s(v);
  if (s == "warn") s = "warning";
  auto lvl = spdlog::level::from_str(s);
  // from_str answers "off" for anything it does not know; take "off" only when asked for.
  if (lvl == spdlog::level::off && s != "off") return std::nullopt;
  return lvl;
}

spdlog::level::level_enum effective_level(const char* target_var) {
  if (auto l = env_level(target_var)) return *l;
  if (auto l = env_level("ZEDF9P_LOG")) return *l;
  return program_level;
}

std::shared_ptr<spdlog::logger> get_or_make(const char* name, const char* env_var) {
  if (auto l = spdlog::get(name)) return l;
  std::lock_guard lock(level_mutex);
  // Looked up again under the lock: another thread may have registered the name since the first
  // look, and spdlog throws when a name is registered twice.
  if (auto l = spdlog::get(name)) return l;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_level(effective_level(env_var));
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> device() { return get_or_make(device_target, "ZEDF9P_LOG_DEVICE"); }
std::shared_ptr<spdlog::logger> corrections() { return get_or_make(corrections_target, "ZEDF9P_LOG_CORRECTIONS"); }

void set_level(spdlog::level::level_enum level) {
  {
    // Released before device() and corrections() run, as they may take this non-recursive mutex
    // themselves.
    std::lock_guard lock(level_mutex);
    program_level = level;
  }
  device()->set_level(effective_level("ZEDF9P_LOG_DEVICE"));
  corrections()->set_level(effective_level("ZEDF9P_LOG_CORRECTIONS"));
}

}  // namespace log
}  // namespace zedf9p
