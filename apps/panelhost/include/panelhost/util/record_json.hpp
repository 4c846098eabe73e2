// The one set of JSON rules for the records of panelhost.
//
// Writing: compact, members in declaration order, every member present, none and any
// non-finite number as null; a 32-bit float in the shortest text that reads back to the
// same 32-bit value (0.1, not its widened 0.10000000149011612), a 64-bit float in its own
// shortest form with ".0" kept on whole numbers.
//
// Reading is strict: one value and nothing but white space after it; a record from an
// object (unknown members skipped, a repeated or missing required member refused) or from
// an array of its values in declaration order. Errors carry a message with the line and
// column at which reading stopped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvr_interface/record_fields.hpp"

namespace panelhost {

// ---------------------------------------------------------------------------------------
// Writing

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Member name inside an object; the value follows with one write call.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void string(std::string_view v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  // A complete JSON text, inserted unchanged.
  void raw(std::string_view json_text);
  void json(const nlohmann::json& v);

  // Writes any supported value: numbers by their own width, texts, optionals (null when
  // absent), vectors (arrays), nlohmann::json, and records through write_json(w, v).
  template <typename T>
  void write(const T& v);

  template <typename T>
  void field(std::string_view name, const T& v) {
    key(name);
    write(v);
  }

 private:
  void open(char c);
  void close(char c);
  void before_value();

  std::string& out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends the JSON text of a string with the escapes of the live values.
void append_json_string(std::string& out, std::string_view s);

// Shortest JSON number texts ("0.1", "1.0", "1e16"); null for a non-finite value.
std::string json_f32(float v);
std::string json_f64(double v);

template <typename T>
void JsonWriter::write(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    boolean(v);
  } else if constexpr (std::is_same_v<U, float>) {
    f32(v);
  } else if constexpr (std::is_same_v<U, double>) {
    f64(v);
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
    u64(v);
  } else if constexpr (std::is_integral_v<U>) {
    i64(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, nlohmann::json> || std::is_same_v<U, nlohmann::ordered_json>) {
    json(v);
  } else if constexpr (requires {
                         typename U::mapped_type;
                         requires std::is_convertible_v<const typename U::key_type&, std::string_view>;
                       }) {
    begin_object();
    for (const auto& [k, e] : v) field(k, e);
    end_object();
  } else if constexpr (requires {
                         v.first;
                         v.second;
                       }) {
    begin_array();
    write(v.first);
    write(v.second);
    end_array();
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                         typename U::value_type;
                       }) {
    if (v.has_value()) {
      write(*v);
    } else {
      null();
    }
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                         typename U::value_type;
                       }) {
    begin_array();
    for (const auto& e : v) write(e);
    end_array();
  } else {
    write_json(*this, v);
  }
}

// The compact JSON text of any record or value.
template <typename T>
std::string to_json_text(const T& v) {
  std::string out;
  JsonWriter w(out);
  w.write(v);
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading

struct JsonReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message with its position: "missing field `name` at line 1 column 2".
  std::string display() const;
  // Error("missing field `name`", line: 1, column: 2)
  std::string debug() const;
  bool operator==(const JsonReadError&) const = default;
};

template <typename T>
using JsonRead = std::expected<T, JsonReadError>;

// A pull reader over one JSON text. Record readers are built on it; its failures travel
// as an internal exception that read_json_text turns into a JsonReadError.
class JsonPull {
 public:
  explicit JsonPull(std::string_view text) : s_(text) {}

  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Kind of the next value (white space skipped); EOF fails.
  Kind peek_kind();

  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  double read_f64(std::string_view expected = "f64");
  float read_f32(std::string_view expected = "f32");
  std::uint8_t read_u8(std::string_view expected = "u8");
  std::uint16_t read_u16(std::string_view expected = "u16");
  std::uint32_t read_u32(std::string_view expected = "u32");
  std::uint64_t read_u64(std::string_view expected = "u64");
  std::int32_t read_i32(std::string_view expected = "i32");
  std::int64_t read_i64(std::string_view expected = "i64");
  nlohmann::json read_any();
  // True (and the null consumed) when the next value is null.
  bool take_null();
  void skip_value();

  template <typename T>
  T read(std::string_view expected_hint = {});

  // Objects and arrays. begin_* return false when the next value is the other container
  // kind; next_key gives the next member name or nothing at "}"; next_element tells
  // whether another element follows (false at "]").
  void begin_object();
  std::optional<std::string> next_key();
  void begin_array();
  bool next_element();

  // Nothing but white space may follow.
  void finish();

  [[noreturn]] void fail(std::string message) const;
  // "invalid type: <found>, expected <expected>" for the value at the cursor.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

 private:
  friend struct JsonPullAccess;
  void skip_ws();
  char peek_raw() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= s_.size(); }
  std::string parse_string_token();
  struct Number {
    enum Type { U64, I64, F64 } type;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view text;
  };
  Number parse_number_token();
  std::string describe_next();
  void expect_literal(std::string_view lit);

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<bool> first_;  // per open container: no element read yet
};

// Internal failure of a JsonPull; never leaves read_json_text.
struct JsonPullFailure {
  JsonReadError error;
};

// Runs `reader` on the whole text and refuses anything but white space after the value.
template <typename F>
auto read_json_text(std::string_view text, F&& reader) -> JsonRead<decltype(reader(std::declval<JsonPull&>()))> {
  JsonPull p(text);
  try {
    auto v = reader(p);
    p.finish();
    return v;
  } catch (const JsonPullFailure& f) {
    return std::unexpected(f.error);
  }
}

using kvr_interface::FieldKind;

struct FieldDesc {
  std::string_view name;
  FieldKind kind;
};

// The `set_default` of records whose fresh value already holds every default (the reader
// starts from one).
inline constexpr auto keep_fresh_default = [](std::size_t, auto&) {};

// Reads a record by the common rules. `read_field(p, i, rec)` reads field i's value and
// `set_default(i, rec)` gives field i its default (kind Default) or none (kind Optional).
template <typename R, std::size_t N, typename ReadField, typename SetDefault>
R read_record(JsonPull& p, std::string_view struct_name, const std::array<FieldDesc, N>& fields, ReadField&& read_field,
              SetDefault&& set_default, R rec = R{}) {
  const auto kind = p.peek_kind();
  if (kind == JsonPull::Kind::Object) {
    p.begin_object();
    std::array<bool, N> seen{};
    while (auto name = p.next_key()) {
      std::size_t idx = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name == *name) {
          idx = i;
          break;
        }
      }
      if (idx == N) {
        p.skip_value();
        continue;
      }
      if (seen[idx]) p.fail("duplicate field `" + std::string(fields[idx].name) + "`");
      read_field(p, idx, rec);
      seen[idx] = true;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (seen[i]) continue;
      if (fields[i].kind == FieldKind::Required) p.fail("missing field `" + std::string(fields[i].name) + "`");
      set_default(i, rec);
    }
    return rec;
  }
  if (kind == JsonPull::Kind::Array) {
    p.begin_array();
    std::size_t i = 0;
    for (; i < N; ++i) {
      if (!p.next_element()) break;
      read_field(p, i, rec);
    }
    if (i == N) {
      if (p.next_element()) p.fail("trailing characters");
      return rec;
    }
    for (std::size_t k = i; k < N; ++k) {
      if (fields[k].kind != FieldKind::Default) {
        p.fail("invalid length " + std::to_string(k) + ", expected " + std::string(struct_name) + " with " +
               std::to_string(N) + " elements");
      }
      set_default(k, rec);
    }
    return rec;
  }
  p.fail_invalid_type(struct_name);
}

// Lists of numbers: a null inside fails like any other mismatch.
template <typename T>
T JsonPull::read(std::string_view hint) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(hint.empty() ? "a string" : hint);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool();
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32();
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return read_u8();
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return read_u16();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_u64();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return read_i32();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return read_any();
  } else if constexpr (requires {
                         typename T::value_type;
                         std::declval<T&>().has_value();
                       }) {
    if (take_null()) return T{};
    return T{read<typename T::value_type>(hint)};
  } else if constexpr (requires {
                         typename T::value_type;
                         std::declval<T&>().push_back(std::declval<typename T::value_type>());
                       }) {
    T out;
    if (peek_kind() != Kind::Array) fail_invalid_type("a sequence");
    begin_array();
    while (next_element()) out.push_back(read<typename T::value_type>());
    return out;
  } else {
    return read_json(*this, static_cast<T*>(nullptr));
  }
}

}  // namespace panelhost
