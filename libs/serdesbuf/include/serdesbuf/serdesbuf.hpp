// The typed binary value encoding that carries every command argument and reply.
//
// A message body is a flat run of tagged items; nested lists are framed by the
// Nest (0x0B) and Denest (0x0C) markers. All numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace serdesbuf {

using Bytes = std::vector<std::uint8_t>;

// The tag byte of every variant; also the index of the variant in SerdesValue.
enum class Tag : std::uint8_t {
  Unknown = 0,
  Uint16 = 1,
  Int16 = 2,
  Uint32 = 3,
  Int32 = 4,
  Uint64 = 5,
  Int64 = 6,
  Float = 7,
  Bool = 8,
  Bytes = 9,
  Uint8 = 10,
  Nest = 11,
  Denest = 12,
  Double = 13,
  List = 14,  // in memory only; on the wire 14 is the long form of Bytes
};

// Largest byte string written in the short form (tag 9, 16-bit length).
inline constexpr std::size_t kShortBytesMax = 0xFFFE;

// Nested lists deeper than this end decoding (the values read so far are kept).
inline constexpr std::size_t kMaxNesting = 128;

// A failed conversion carries no detail: the caller knows what it asked for.
struct ConversionError {
  bool operator==(const ConversionError&) const = default;
};

template <typename T>
using Conv = std::expected<T, ConversionError>;

class SerdesValue {
 public:
  struct Unknown {};
  struct Nest {};
  struct Denest {};
  using List = std::vector<SerdesValue>;
  // Alternative index == tag number.
  using Storage = std::variant<Unknown, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t, std::uint64_t,
                               std::int64_t, float, bool, Bytes, std::uint8_t, Nest, Denest, double, List>;

  SerdesValue() = default;

  static SerdesValue unknown() { return SerdesValue{Storage{Unknown{}}}; }
  static SerdesValue uint16(std::uint16_t v) { return SerdesValue{Storage{std::in_place_index<1>, v}}; }
  static SerdesValue int16(std::int16_t v) { return SerdesValue{Storage{std::in_place_index<2>, v}}; }
  static SerdesValue uint32(std::uint32_t v) { return SerdesValue{Storage{std::in_place_index<3>, v}}; }
  static SerdesValue int32(std::int32_t v) { return SerdesValue{Storage{std::in_place_index<4>, v}}; }
  static SerdesValue uint64(std::uint64_t v) { return SerdesValue{Storage{std::in_place_index<5>, v}}; }
  static SerdesValue int64(std::int64_t v) { return SerdesValue{Storage{std::in_place_index<6>, v}}; }
  static SerdesValue float32(float v) { return SerdesValue{Storage{std::in_place_index<7>, v}}; }
  static SerdesValue boolean(bool v) { return SerdesValue{Storage{std::in_place_index<8>, v}}; }
  static SerdesValue bytes(Bytes v) { return SerdesValue{Storage{std::in_place_index<9>, std::move(v)}}; }
  static SerdesValue uint8(std::uint8_t v) { return SerdesValue{Storage{std::in_place_index<10>, v}}; }
  static SerdesValue nest() { return SerdesValue{Storage{std::in_place_index<11>}}; }
  static SerdesValue denest() { return SerdesValue{Storage{std::in_place_index<12>}}; }
  static SerdesValue float64(double v) { return SerdesValue{Storage{std::in_place_index<13>, v}}; }
  static SerdesValue list(List v) { return SerdesValue{Storage{std::in_place_index<14>, std::move(v)}}; }
  // Text travels as Bytes holding its UTF-8 bytes.
  static SerdesValue str(std::string_view text);

  Tag tag() const { return static_cast<Tag>(value_.index()); }
  bool is(Tag t) const { return tag() == t; }
  const Storage& storage() const { return value_; }
  Storage& storage() { return value_; }

  // Conversions. Each accepts only the variants listed with it and fails otherwise.
  Conv<List> into_list() const&;
  Conv<List> into_list() &&;
  Conv<Bytes> into_bytes() const&;
  Conv<Bytes> into_bytes() &&;
  Conv<std::string> into_string() const;  // Bytes only; invalid UTF-8 becomes U+FFFD
  Conv<float> into_f32() const;           // Float only
  Conv<double> into_f64() const;          // every number but Uint64, Int64 (and Bool)
  Conv<bool> into_bool() const;           // Bool only
  Conv<std::uint8_t> into_u8() const;     // Uint8 only
  Conv<std::uint32_t> into_u32() const;   // Uint8, Uint16, Uint32
  Conv<std::uint64_t> into_u64() const;   // Uint8, Uint16, Uint32, Uint64

  nlohmann::json to_json() const;

  // Diagnostic form, as log lines show it: Uint16(5), Bytes([104, 105]), List([...]).
  std::string debug_string() const;

  // Same variant and equal payload; floats compare as IEEE numbers.
  friend bool operator==(const SerdesValue& a, const SerdesValue& b);

 private:
  explicit SerdesValue(Storage s) : value_(std::move(s)) {}
  Storage value_{};
};

// Diagnostic form of a run of values outside a List: [Uint8(1), Bool(false)].
std::string debug_string(std::span<const SerdesValue> values);

// Shortest decimal that reads back to the same value at its own precision, with at
// least one digit after the point, exponent form below 1e-4 and from 1e16 on.
std::string debug_float(float v);
std::string debug_float(double v);

// Bytes read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::span<const std::uint8_t> bytes);
bool valid_utf8(std::string_view text);

// The writer: one growing byte vector.
class SerBuf {
 public:
  SerBuf() = default;

  void push_uint8(std::uint8_t v);    // raw, no tag
  void push_uint16(std::uint16_t v);  // raw, no tag
  void push_int16(std::int16_t v);    // raw, no tag
  void push_uint16_typed(std::uint16_t v);
  void push_uint8_typed(std::uint8_t v);
  void push_bytes_typed(std::span<const std::uint8_t> bytes);
  void push_str_typed(std::string_view text);
  void push_value_typed(const SerdesValue& value);
  void push_nest();
  void push_denest();

  const Bytes& bytes() const { return buf_; }
  Bytes take() && { return std::move(buf_); }
  std::size_t size() const { return buf_.size(); }
  void reserve(std::size_t n) { buf_.reserve(n); }

 private:
  Bytes buf_;
};

// The reader: borrows the bytes and holds one position. Once a read does not fit,
// the reader is exhausted and every later read yields nothing.
class DesBuf {
 public:
  explicit DesBuf(std::span<const std::uint8_t> data) : data_(data) {}

  // One tagged item; Nest and Denest come back as bare values.
  SerdesValue pop_typed_value();
  // Every remaining item as one List, with Nest ... Denest runs folded into nested lists.
  SerdesValue pop_all_values_typed();

  // Raw reads at the position. Peeks leave the position as it is.
  std::uint8_t peek_uint8();
  bool peek_bool();
  std::uint16_t peek_uint16();
  std::uint32_t peek_uint32();
  std::uint64_t peek_uint64();
  float peek_float();
  double peek_double();
  // n raw bytes, copied out; advances by n. Empty when they do not fit.
  Bytes pop_bytes(std::size_t n);
  // Raw reads that advance (frame headers).
  std::uint8_t pop_uint8();
  std::uint16_t pop_uint16();

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return exhausted_ || pos_ >= data_.size() ? 0 : data_.size() - pos_; }
  bool at_end() const { return exhausted_ || pos_ >= data_.size(); }
  bool exhausted() const { return exhausted_; }

 private:
  // True when n more bytes lie inside the data; marks the reader exhausted otherwise.
  bool fits(std::size_t n);
  template <typename T>
  T peek_le();
  void skip(std::size_t n) { pos_ += n; }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool exhausted_ = false;
};

}  // namespace serdesbuf
