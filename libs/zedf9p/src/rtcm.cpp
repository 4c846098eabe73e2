/*
 * Cuts checksummed RTCM3 frames out of a byte stream and builds such frames from payloads. feed
 * appends each chunk to buffer_, seeks a preamble and passes what follows to scan, which answers
 * with a frame, Incomplete or Invalid. crc24q, driven by a table built at compile time, serves
 * both scan and encode.
 */
#include "zedf9p/rtcm.hpp"

#include <array>

namespace zedf9p {

namespace rtcm {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 16;
    for (int b = 0; b < 8; ++b) {
      crc <<= 1;
      // The polynomial contains bit 24, so the XOR also clears the bit just shifted out; t[1]
      // becomes 0x864CFB.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
    t[i] = crc & 0xFFFFFF;
  }
  return t;
}

constexpr auto crc_table = make_crc_table();

}  // namespace

std::uint32_t crc24q(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (auto b : bytes) crc = ((crc << 8) & 0xFFFFFF) ^ crc_table[((crc >> 16) ^ b) & 0xFF];
  return crc;
}

ScanResult scan(std::span<const std::uint8_t> b) {
  if (b.size() < 3) return Incomplete{};
  // The length has 10 bits, so its high byte is at most 3. b[0] is not examined; the caller must
  // start the span at a preamble.
  if (b[1] >= 4) return Invalid{};
  const std::size_t len = static_cast<std::size_t>(b[1]) * 256 + b[2];
  if (b.size() < len + 6) return Incomplete{};
  const std::uint32_t crc = crc24q(b.first(len + 3));
  const std::uint32_t stated =
      (static_cast<std::uint32_t>(b[len + 3]) << 16) | (static_cast<std::uint32_t>(b[len + 4]) << 8) | b[len + 5];
  if (crc != stated) return Invalid{};
  Rtcm3Frame f;
  f.bytes.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len + 6));
  // The type is the first 12 payload bits: 0x3E 0xD0 gives 62 * 16 + 13 = 1005.
  f.message_type = len >= 2 ? static_cast<std::uint16_t>(b[3] * 16 + b[4] / 16) : 0;
  return f;
}

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> payload) {
  const auto len = payload.size() & 0x3FF;
  std::vector<std::uint8_t> out;
  out.reserve(len + 6);
  out.push_back(preamble);
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len & 0xFF));
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(len));
  const auto crc = crc24q(out);
  out.push_back(static_cast<std::uint8_t>(crc >> 16));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc));
  return out;
}

}  // namespace rtcm

std::vector<Rtcm3Frame> Reassembler::feed(std::span<const std::uint8_t> chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  std::vector<Rtcm3Frame> out;
  std::size_t pos = 0;  // consumed prefix, removed once at the end
  while (true) {
    std::size_t start = pos;
    while (start < buffer_.size() && buffer_[start] != rtcm::preamble) ++start;
    discarded += start - pos;
    pos = start;
    if (pos == buffer_.size()) break;
    auto r = rtcm::scan(std::span(buffer_).subspan(pos));
    if (auto* f = std::get_if<Rtcm3Frame>(&r)) {
      ++frames;
      // Read the size before the move below empties the frame.
      pos += f->bytes.size();
      out.push_back(std::move(*f));
    } else if (std::holds_alternative<rtcm::Incomplete>(r)) {
      // The partial frame stays in buffer_, preamble first, until more bytes come.
      break;
    } else {
      // Drop only the false preamble, since a real frame may begin inside the rejected bytes.
      ++discarded;
      ++pos;
    }
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

}  // namespace zedf9p
