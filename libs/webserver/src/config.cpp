/*
 * Builds a Config from environment variables named by prefix and setting, such as APP_PORT for the
 * prefix APP. An unset variable keeps the default, and the first unusable value ends the reading
 * with an error. A worker count of zero is resolved separately, from the hardware.
 */
#include "webserver/config.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace webserver {

namespace {

std::optional<std::string> env(std::string_view prefix, std::string_view name) {
  std::string key = fmt::format("{}_{}", prefix, name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

template <class T>
std::expected<T, std::string> number(std::string_view prefix, std::string_view name, const std::string& text, T min,
                                     T max) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text, as in "80x"; an empty value fails in from_chars itself,
  // so a variable set to nothing is an error, not a default.
  if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
    return std::unexpected(fmt::format("{}_{}: not a number from {} to {}: \"{}\"", prefix, name, min, max, text));
  return value;
}

}  // namespace

std::expected<Config, std::string> Config::standard(std::string_view prefix) {
  Config c;
  if (auto v = env(prefix, "ADDRESS")) {
    if (v->empty()) return std::unexpected(fmt::format("{}_ADDRESS is empty", prefix));
    c.address = *v;
  }
  if (auto v = env(prefix, "PORT")) {
    // Parsed wider than the port so that 70000 fails the range check instead of wrapping in the
    // cast.
    auto n = number<unsigned>(prefix, "PORT", *v, 0, 65535);
    if (!n) return std::unexpected(n.error());
    c.port = static_cast<std::uint16_t>(*n);
  }
  if (auto v = env(prefix, "WORKERS")) {
    auto n = number<unsigned>(prefix, "WORKERS", *v, 1, 1024);
    if (!n) return std::unexpected(n.error());
    c.workers = *n;
  }
  if (auto v = env(prefix, "MAX_BLOCKING")) {
    auto n = number<unsigned>(prefix, "MAX_BLOCKING", *v, 1, 65536);
    if (!n) return std::unexpected(n.error());
    c.max_blocking = *n;
  }
  return c;
}

unsigned Config::resolved_workers() const {
  if (workers) return workers;
  unsigned n = std::thread::hardware_concurrency();
  // The library returns 0 when it cannot tell the number of cores.
  return n ? n : 1;
}

}  // namespace webserver
