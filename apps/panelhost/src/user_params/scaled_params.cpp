/*
 * Converts four drtu parameters between the raw two's complement integers of the service and the
 * degrees or volts shown to the user. Reading sign-extends and scales; writing scales, rounds,
 * clamps and masks back to the same width. Other paths give nothing.
 */
#include "panelhost/user_params/scaled_params.hpp"

#include <cmath>
#include <cstdint>

namespace panelhost::scaled_params {
namespace {

enum class Kind { Angle, Gain };

// 360 degrees are 2^47 counts, so 90 degrees are 2^45 = 35184372088832.
constexpr double kAngleDivisor = 390937467653.6889;  // 2^47 / 360

std::optional<Kind> kind_of(std::string_view path) {
  if (path == "drtu/DRTU_PID_PARAMS/target_angle1" || path == "drtu/DRTU_PID_PARAMS/target_angle2") {
    return Kind::Angle;
  }
  if (path == "drtu/DRTU_IO_PARAMS/dac1_gain" || path == "drtu/DRTU_IO_PARAMS/dac2_gain") return Kind::Gain;
  return std::nullopt;
}

// Needs bits from 1 to 63, as the shifts are undefined outside that. With 16 bits, 0x4000 stays
// 16384 and 0xFFFF becomes -1.
std::int64_t sign_extend(std::uint64_t raw, unsigned bits) {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t v = raw & mask;
  if (v & (std::uint64_t{1} << (bits - 1))) v |= ~mask;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::optional<nlohmann::json> to_display(std::string_view path, const nlohmann::json& raw) {
  const auto kind = kind_of(path);
  if (!kind || !raw.is_number_unsigned()) return std::nullopt;
  const auto r = raw.get<std::uint64_t>();
  if (*kind == Kind::Angle) return static_cast<double>(sign_extend(r, 48)) / kAngleDivisor;
  return static_cast<double>(sign_extend(r, 16)) * (1.0 / 32768.0) * 2.25;
}

std::optional<nlohmann::json> from_display(std::string_view path, const nlohmann::json& display) {
  const auto kind = kind_of(path);
  if (!kind || !display.is_number()) return std::nullopt;
  const double v = display.get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  if (*kind == Kind::Angle) {
    constexpr double lo = -140737488355328.0;             // -2^47
    constexpr double hi = 140737488355327.0;              // 2^47 - 1
    const double scaled = std::round(v * kAngleDivisor);  // halves away from zero
    std::int64_t i;
    // Clamped while still a double, since casting one beyond the integer's range is undefined.
    if (scaled <= lo) {
      i = -140737488355328LL;
    } else if (scaled >= hi) {
      i = 140737488355327LL;
    } else {
      i = static_cast<std::int64_t>(scaled);
    }
    return static_cast<std::uint64_t>(i) & ((std::uint64_t{1} << 48) - 1);
  }
  // 1 V gives 14563.56 and rounds to 14564. 2.25 V gives 32768, is clamped to 32767 and reads back
  // as about 2.24993 V.
  const double scaled = std::round(v / 2.25 * 32768.0);
  std::int64_t i;
  if (scaled <= -32768.0) {
    i = -32768;
  } else if (scaled >= 32767.0) {
    i = 32767;
  } else {
    i = static_cast<std::int64_t>(scaled);
  }
  return static_cast<std::uint64_t>(i) & 0xFFFFu;
}

}  // namespace panelhost::scaled_params
