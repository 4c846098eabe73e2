#pragma once
// Configuration keys and values of CFG-VALSET / CFG-VALGET: the registry of the keys known by
// name, value encoding and text forms, VALSET chunking and payloads, VALGET decoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zedf9p/error.hpp"

namespace zedf9p {

enum class CfgType : std::uint8_t {
  L = 0,
  U1 = 1,
  I1 = 2,
  E1 = 3,
  X1 = 4,
  U2 = 5,
  I2 = 6,
  E2 = 7,
  X2 = 8,
  U4 = 9,
  I4 = 10,
  E4 = 11,
  X4 = 12,
  R4 = 13,
  U8 = 14,
  I8 = 15,
  X8 = 16,
  R8 = 17,
};

std::string_view to_string(CfgType t);  // "L", "U1", ...
std::size_t width(CfgType t);           // bytes on the wire
bool is_hex(CfgType t);                 // X1..X8

struct CfgValue {
  std::variant<bool, std::uint64_t, std::int64_t, double> value;

  static CfgValue Bool(bool b) { return {b}; }
  static CfgValue U(std::uint64_t u) { return {u}; }
  static CfgValue I(std::int64_t i) { return {i}; }
  static CfgValue F(double f) { return {f}; }

  // Bytes as they come in a VALGET reply; no type behaves as an unsigned type.
  static CfgValue decode(std::optional<CfgType> type, std::span<const std::uint8_t> bytes);
  // Little-endian bytes for a type, or "value {} does not fit a {} item".
  Result<std::vector<std::uint8_t>> encode(CfgType type) const;
  // Text for logs: "true", "0x05" (hex types), "300", "-3", "0.5".
  std::string render(std::optional<CfgType> type) const;
  // Debugging form: Bool(true), U(300), I(-5), F(0.5).
  std::string debug() const;

  friend bool operator==(const CfgValue&, const CfgValue&) = default;
};

// One item to write.
struct CfgItem {
  CfgValue value;
  std::string_view name;  // the registry entry's name (static)
  std::uint32_t key_id = 0;
  CfgType type = CfgType::U1;

  friend bool operator==(const CfgItem&, const CfgItem&) = default;
};

// One registry entry.
struct CfgKey {
  std::string_view name;
  std::string_view note;
  std::uint32_t id;
  CfgType type;
};

namespace cfg {

inline constexpr std::size_t max_items_per_valset = 64;
inline constexpr std::size_t max_valset_payload = 512;

// The constant table of the keys known by name, in its fixed order.
std::span<const CfgKey> registry();

// Case-insensitive (ASCII) exact-length match; nullptr when unknown.
const CfgKey* key_by_name(std::string_view name);
const CfgKey* key_by_id(std::uint32_t id);

// An item for a registry key; Error::UnknownKey when the name is not in the registry.
Result<CfgItem> item(std::string_view name, CfgValue value);

// Storage size code (bits 28-30 of the key id) and its byte count (0 for invalid codes).
unsigned size_code(std::uint32_t key_id);
std::size_t size_bytes(unsigned size_code);

// Consecutive runs of at most 64 items and at most 512 payload bytes each.
std::vector<std::span<const CfgItem>> chunk_items(std::span<const CfgItem> items);

// CFG-VALSET payload: version 0, layers, 2 reserved bytes, then key id + value per item.
Result<std::vector<std::uint8_t>> valset_payload(std::uint8_t layers, std::span<const CfgItem> items);

// CFG-VALGET reply: (key id, value) pairs in payload order.
Result<std::vector<std::pair<std::uint32_t, CfgValue>>> parse_valget(std::span<const std::uint8_t> payload);

// The registry names of the items, in order.
std::vector<std::string> item_names(std::span<const CfgItem> items);

// Layer masks of CFG-VALSET.
inline constexpr std::uint8_t layer_ram = 1;
inline constexpr std::uint8_t layer_bbr = 2;
inline constexpr std::uint8_t layer_flash = 4;

}  // namespace cfg

}  // namespace zedf9p
