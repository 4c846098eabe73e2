// The four fixed-point parameters of "drtu" in the units people read: two drive phases
// (48-bit two's complement, full range -360 to just under 360 degrees) and two drive
// amplitudes (16-bit two's complement, full range -2.25 to just under 2.25 V).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace panelhost::scaled_params {

// The display value of a raw JSON unsigned integer; nothing when the path is not one of
// the four or the value is not an unsigned integer (callers then use the value as it is).
std::optional<nlohmann::json> to_display(std::string_view path, const nlohmann::json& raw);

// The raw JSON unsigned integer of a display value (any finite JSON number), rounded
// half away from zero and clamped to the field's range; nothing otherwise.
std::optional<nlohmann::json> from_display(std::string_view path, const nlohmann::json& display);

}  // namespace panelhost::scaled_params
