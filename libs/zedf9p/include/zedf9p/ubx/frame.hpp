#pragma once
// UBX frame building: B5 62, class, id, little-endian length, payload, 8-bit Fletcher checksum.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zedf9p::frame {

inline constexpr std::uint8_t sync1 = 0xB5;
inline constexpr std::uint8_t sync2 = 0x62;

// Fletcher sums (CK_A, CK_B) over the given bytes.
std::pair<std::uint8_t, std::uint8_t> fletcher(std::span<const std::uint8_t> bytes);

// One whole frame of 8 + payload.size() bytes. The payload must be at most 65535 bytes.
std::vector<std::uint8_t> encode(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload);

}  // namespace zedf9p::frame
