#pragma once
// RTCM 3 frames: recognising one at the start of a slice, and cutting a correction stream into
// whole frames before they are written to the receiver.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace zedf9p {

// One whole frame, 0xD3 through the CRC (payload length + 6 bytes).
struct Rtcm3Frame {
  std::vector<std::uint8_t> bytes;
  std::uint16_t message_type = 0;  // first 12 payload bits; 0 for payloads under 2 bytes

  friend bool operator==(const Rtcm3Frame&, const Rtcm3Frame&) = default;
};

namespace rtcm {

inline constexpr std::uint8_t preamble = 0xD3;
inline constexpr std::size_t max_frame = 1029;

// CRC-24Q (polynomial 0x1864CFB, initial 0, no final inversion).
std::uint32_t crc24q(std::span<const std::uint8_t> bytes);

struct Incomplete {};
struct Invalid {};
using ScanResult = std::variant<Rtcm3Frame, Incomplete, Invalid>;

// Looks at a slice that starts with 0xD3.
ScanResult scan(std::span<const std::uint8_t> bytes);

// Builds a frame around a payload (used by tests, benchmarks and stand-ins).
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> payload);

}  // namespace rtcm

// One per correction stream.
class Reassembler {
 public:
  // Appends the chunk and returns every whole frame now available, in stream order.
  std::vector<Rtcm3Frame> feed(std::span<const std::uint8_t> chunk);

  std::uint64_t frames = 0;     // whole frames returned so far
  std::uint64_t discarded = 0;  // garbage bytes and first bytes of invalid candidates

  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace zedf9p
