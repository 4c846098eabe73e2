#pragma once
// The framer: splits the receiver's byte stream into UBX frames, NMEA sentences and RTCM 3
// frames. Garbage and checksum failures only move the two counters; nothing here fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zedf9p/rtcm.hpp"

namespace zedf9p {

struct UbxFrame {
  std::uint8_t cls = 0;
  std::uint8_t id = 0;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const UbxFrame&, const UbxFrame&) = default;
};

// A sentence from "$" to the last character before the line end (CR and LF removed).
struct NmeaSentence {
  std::string text;

  friend bool operator==(const NmeaSentence&, const NmeaSentence&) = default;
};

using ParsedFrame = std::variant<UbxFrame, NmeaSentence, Rtcm3Frame>;

class Parser {
 public:
  // The owner appends every chunk it reads, then calls next_frame until it yields nothing.
  void push(std::span<const std::uint8_t> bytes);
  std::optional<ParsedFrame> next_frame();

  // Empties the buffer and zeroes both counters.
  void reset();

  std::span<const std::uint8_t> buffer() const { return {buf_.data() + head_, buf_.size() - head_}; }

  std::uint64_t dropped = 0;       // bytes thrown away while resynchronising
  std::uint64_t bad_checksum = 0;  // candidates rejected by checksum/CRC, RTCM with reserved bits set

 private:
  void consume(std::size_t n);
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // consumed prefix, compacted lazily
};

namespace parser {

// Checksum of one sentence; a sentence without "*" carries none and passes.
bool nmea_checksum_ok(std::string_view sentence);

}  // namespace parser

}  // namespace zedf9p
