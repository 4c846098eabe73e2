/*
 * Splits a byte stream that mixes NMEA, RTCM 3 and UBX into checked frames. push appends bytes,
 * and next_frame is called until it returns nothing, which means that the rest is noise already
 * dropped or a frame still incomplete. Unread bytes begin at head_ in buf_, and consume moves that
 * mark. When a candidate frame proves false, just one byte is dropped and the search starts again,
 * so a real frame hidden inside it is still found.
 */
#include "zedf9p/parser.hpp"

#include <algorithm>
#include <cctype>

#include "zedf9p/ubx/frame.hpp"

namespace zedf9p {

namespace {

// Proprietary sentences grow with the satellites in view (a PUBX,03 reaches 600 bytes and more).
constexpr std::size_t nmea_window = 1024;
// Limits how long a false header can hold up the stream: a random length of 65535 would otherwise
// make the parser wait for 65543 bytes.
constexpr std::size_t ubx_max_payload = 4096;

bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the number of continuation bytes, and each of those adds six bits: C3 A9
    // gives 3 * 64 + 41 = 233, or U+00E9.
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else
      return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n + 1;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

namespace parser {

bool nmea_checksum_ok(std::string_view s) {
  if (s.empty() || s.front() != '$') return false;
  const auto star = s.rfind('*');
  // A sentence without a checksum is accepted.
  if (star == std::string_view::npos || star == 0) return true;
  auto tail = s.substr(star + 1);
  while (!tail.empty() && is_space(tail.front())) tail.remove_prefix(1);
  while (!tail.empty() && is_space(tail.back())) tail.remove_suffix(1);
  if (tail.size() < 2) return false;
  int value = 0;
  if (tail[0] == '+') {
    // "+F": a sign and one digit still make two characters.
    const int d = hex_value(tail[1]);
    if (d < 0) return false;
    value = d;
  } else {
    const int hi = hex_value(tail[0]);
    const int lo = hex_value(tail[1]);
    if (hi < 0 || lo < 0) return false;
    value = hi * 16 + lo;
  }
  std::uint8_t x = 0;
  // Covers the characters between '$' and '*', both left out.
  for (std::size_t i = 1; i < star; ++i) x ^= static_cast<std::uint8_t>(s[i]);
  return x == value;
}

}  // namespace parser

void Parser::push(std::span<const std::uint8_t> bytes) {
  // Compact lazily: move the unread tail down only when the consumed prefix dominates.
  if (head_ > 0 && head_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void Parser::reset() {
  buf_.clear();
  head_ = 0;
  dropped = 0;
  bad_checksum = 0;
}

void Parser::consume(std::size_t n) {
  head_ += n;
  // Once all is read the buffer is emptied, so the next push has nothing to move.
  if (head_ >= buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
}

std::optional<ParsedFrame> Parser::next_frame() {
  while (true) {
    auto b = buffer();
    if (b.empty()) return std::nullopt;

    // Any of the three start bytes may also occur inside noise or another frame's data, so a match
    // is only a candidate.
    auto it = std::find_if(b.begin(), b.end(), [](std::uint8_t c) { return c == '$' || c == 0xB5 || c == 0xD3; });
    if (it == b.end()) {
      dropped += b.size();
      consume(b.size());
      return std::nullopt;
    }
    if (it != b.begin()) {
      const auto skip = static_cast<std::size_t>(it - b.begin());
      dropped += skip;
      consume(skip);
      // Fetched again because consume has moved the start of the unread bytes.
      b = buffer();
    }

    const std::uint8_t first = b[0];
    bool skip = false;
    if (first == '$') {
      const std::size_t window = std::min(b.size(), nmea_window);
      const auto lf = std::find(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(window), std::uint8_t{'\n'});
      if (lf == b.begin() + static_cast<std::ptrdiff_t>(window)) {
        // Below 1024 bytes the line end may still come, so the parser waits. At 1024 without one,
        // the '$' is taken as false.
        if (b.size() <= nmea_window - 1) return std::nullopt;
        skip = true;
      } else {
        const auto m = static_cast<std::size_t>(lf - b.begin());
        std::size_t line_len = m;
        if (line_len > 0 && b[line_len - 1] == '\r') --line_len;
        auto line = b.first(line_len);
        // Binary data that happens to start with '$' mostly fails here and counts as dropped
        // bytes, not as a bad checksum.
        if (!valid_utf8(line)) {
          skip = true;
        } else {
          // Copied before consume, which may empty the buffer that line points into.
          std::string text(line.begin(), line.end());
          if (parser::nmea_checksum_ok(text)) {
            consume(m + 1);
            return NmeaSentence{std::move(text)};
          }
          ++bad_checksum;
          skip = true;
        }
      }
    } else if (first == 0xD3) {
      auto r = rtcm::scan(b);
      if (auto* f = std::get_if<Rtcm3Frame>(&r)) {
        consume(f->bytes.size());
        return std::move(*f);
      }
      // Nothing is consumed, so the next call starts at the same byte with more data behind it.
      if (std::holds_alternative<rtcm::Incomplete>(r)) return std::nullopt;
      ++bad_checksum;
      skip = true;
    } else {  // 0xB5
      if (b.size() < 2) return std::nullopt;
      if (b[1] != frame::sync2) {
        skip = true;
      } else {
        if (b.size() < 6) return std::nullopt;
        const std::size_t len = b[4] | (static_cast<std::size_t>(b[5]) << 8);
        if (len > ubx_max_payload) {
          skip = true;
        } else {
          // Six header bytes, the payload and two checksum bytes. A payload of 92 needs 100 bytes;
          // the checksum runs over the 96 from offset 2 and is compared with bytes 98 and 99.
          if (b.size() < len + 8) return std::nullopt;
          auto [a, c] = frame::fletcher(b.subspan(2, len + 4));
          if (a == b[6 + len] && c == b[7 + len]) {
            UbxFrame f{b[2], b[3],
                       std::vector<std::uint8_t>(b.begin() + 6, b.begin() + 6 + static_cast<std::ptrdiff_t>(len))};
            consume(len + 8);
            return f;
          }
          ++bad_checksum;
          skip = true;
        }
      }
    }
    if (skip) {
      // Only the start byte goes; the bytes after it are searched again.
      ++dropped;
      consume(1);
    }
  }
}

}  // namespace zedf9p
