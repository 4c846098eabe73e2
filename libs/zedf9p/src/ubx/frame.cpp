#include "zedf9p/ubx/frame.hpp"

namespace zedf9p::frame {

std::pair<std::uint8_t, std::uint8_t> fletcher(std::span<const std::uint8_t> bytes) {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  for (auto byte : bytes) {
    a = static_cast<std::uint8_t>(a + byte);
    b = static_cast<std::uint8_t>(b + a);
  }
  return {a, b};
}

std::vector<std::uint8_t> encode(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload) {
  const auto len = payload.size();
  std::vector<std::uint8_t> out;
  out.reserve(len + 8);
  out.push_back(sync1);
  out.push_back(sync2);
  out.push_back(cls);
  out.push_back(id);
  out.push_back(static_cast<std::uint8_t>(len & 0xFF));
  out.push_back(static_cast<std::uint8_t>((len >> 8) & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  auto [a, b] = fletcher(std::span(out).subspan(2));
  out.push_back(a);
  out.push_back(b);
  return out;
}

}  // namespace zedf9p::frame
