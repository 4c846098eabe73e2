/*
 * Writes values as tagged little-endian items, reads them back, and turns them into plain C++
 * types, JSON or diagnostic text. SerBuf appends to one vector, and DesBuf walks borrowed bytes
 * with a position and an exhausted flag that its reads share through fits() and peek_le(). A
 * top-level List is written without markers, and pop_all_values_typed() gathers such a flat run
 * into a List again. The UTF-8 functions all judge multi-byte sequences with utf8_step(), so
 * validation, lossy text and single-character decoding agree on what is well formed.
 */
#include "serdesbuf/serdesbuf.hpp"
#include "serdesbuf/utf8.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace serdesbuf {

// Rules out mixed-endian targets. append_le and peek_le build numbers by shifting, so neither of
// the two accepted byte orders needs a branch of its own.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

namespace {

// Appends the bytes of a number, lowest first: uint16 0x1234 becomes 34 12, int16 -2 becomes FE
// FF, and 1.0f becomes 00 00 80 3F. DesBuf::peek_le is the inverse, so the two must change
// together. It cannot be instantiated for bool, because make_unsigned has no bool form.
template <typename T>
void append_le(Bytes& out, T value) {
  using U =
      std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                              std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>, T>>;
  // Taking the bit pattern keeps signs, NaN payloads and negative zero, which a numeric cast would
  // not.
  U u = std::bit_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
}

// Takes the shortest round-trip digits and the decimal exponent from to_chars, then lays them out
// again by hand. F stays float or double throughout, since the shortest digits depend on the
// precision.
template <typename F>
std::string debug_float_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero has to leave early: its magnitude is below 1e-4, so it would otherwise come out in
  // exponent form. signbit is needed because -0.0 == 0.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]x
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back to the same F. 64
  // characters are ample for that in scientific form.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (!s.empty() && s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  int exp10 = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over. A minus is left in
  // place and parsed, so "e-07" gives -7.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = neg ? "-" : "";
  F mag = std::fabs(v);
  // Exponent form drops the padding to_chars adds: 1e-7 prints as "1e-7" and 1.5e16 as "1.5e16".
  // The limits are cast to F so that both sides are compared at the same precision.
  if (mag < static_cast<F>(1e-4) || mag >= static_cast<F>(1e16)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp10);
    return out;
  }
  // Fixed notation: the point goes after digit (exp10 + 1).
  int point = exp10 + 1;
  // Value below 1: 0.00015 has digits "15" and exponent -4, so point is -3 and three zeros go in
  // before the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Whole number: 1200 has digits "12" and point 4, so two zeros are added and the result is
    // "1200.0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 123.45 has digits "12345" and point 3, giving "123", the
    // point, then "45".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// Declared ahead because append_debug_seq and append_debug call each other for nested lists.
void append_debug(std::string& out, const SerdesValue& v);

// Shared by a List value and by the free debug_string(span). The first wraps the brackets in
// "List(...)", the second leaves them bare. No values give "[]".
void append_debug_seq(std::string& out, std::span<const SerdesValue> values) {
  out += '[';
  bool first = true;
  for (const auto& e : values) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, e);
  }
  out += ']';
}

// Recurses once for every level of list nesting, so stack use grows with the depth of the value. A
// new variant needs its own branch here, since a type that matches none of them prints nothing.
void append_debug(std::string& out, const SerdesValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SerdesValue::Unknown>) {
          out += "Unknown";
        } else if constexpr (std::is_same_v<T, SerdesValue::Nest>) {
          out += "Nest";
        } else if constexpr (std::is_same_v<T, SerdesValue::Denest>) {
          out += "Denest";
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          out += "Uint16(" + std::to_string(x) + ")";
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          out += "Int16(" + std::to_string(x) + ")";
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          out += "Uint32(" + std::to_string(x) + ")";
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out += "Int32(" + std::to_string(x) + ")";
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          out += "Uint64(" + std::to_string(x) + ")";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += "Int64(" + std::to_string(x) + ")";
        } else if constexpr (std::is_same_v<T, float>) {
          out += "Float(" + debug_float(x) + ")";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "Bool(true)" : "Bool(false)";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += "Bytes([";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            // to_string widens the byte to int, so it prints as a number and not as a character.
            out += std::to_string(x[i]);
          }
          out += "])";
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          out += "Uint8(" + std::to_string(x) + ")";
        } else if constexpr (std::is_same_v<T, double>) {
          out += "Double(" + debug_float(x) + ")";
        } else if constexpr (std::is_same_v<T, SerdesValue::List>) {
          out += "List(";
          append_debug_seq(out, x);
          out += ')';
        }
      },
      v.storage());
}

}  // namespace

// The float overload must stay separate: widened to double first, 0.1f would print as
// 0.10000000149011612 instead of 0.1.
std::string debug_float(float v) { return debug_float_impl(v); }
std::string debug_float(double v) { return debug_float_impl(v); }

namespace {

// At b[i] (not ASCII): the length of the valid sequence there, or, as a negative number, the
// length of the maximal invalid part that one U+FFFD replaces (Unicode table 3-7).
std::ptrdiff_t utf8_step(std::span<const std::uint8_t> b, std::size_t i) {
  const std::uint8_t c = b[i];
  std::size_t len = 0;
  // Range allowed for the second byte. Some lead bytes narrow it below; later bytes use the full
  // 80..BF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c == 0xE0) {
    len = 3;
    // A second byte below A0 would encode a value under U+0800, which is an overlong form.
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    len = 3;
  } else if (c == 0xED) {
    len = 3;
    // ED followed by A0 or more would encode a surrogate, U+D800 to U+DFFF.
    hi = 0x9F;
  } else if (c == 0xF0) {
    len = 4;
    // A second byte below 90 would encode a value under U+10000, again overlong.
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else if (c == 0xF4) {
    len = 4;
    // F4 followed by 90 or more would go past U+10FFFF.
    hi = 0x8F;
  }
  // Not a lead byte: a stray continuation byte 80..BF, C0 or C1 (overlong), or F5 and above. It is
  // replaced on its own.
  if (len == 0) return -1;
  std::size_t k = 1;
  // Stops at the first byte that does not fit or at the end of the data, with k counting the bytes
  // accepted so far. E2 82 41 stops at k = 2 and returns -2, so both bytes become one U+FFFD and
  // 41 is read afresh.
  while (k < len && i + k < b.size()) {
    const std::uint8_t d = b[i + k];
    const std::uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (d < l || d > h) break;
    ++k;
  }
  return k == len ? static_cast<std::ptrdiff_t>(len) : -static_cast<std::ptrdiff_t>(k);
}

// A view of the same memory, valid as long as the text is. Unsigned bytes matter: with a signed
// char, bytes from 80 up would pass the b[i] < 0x80 tests.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Both results of utf8_step move i by at least one byte, so the loop ends. The output can be
// longer than the input, because one bad byte turns into three.
std::string utf8_lossy(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    if (b[i] < 0x80) {
      out.push_back(static_cast<char>(b[i++]));
      continue;
    }
    const std::ptrdiff_t step = utf8_step(b, i);
    if (step > 0) {
      out.append(reinterpret_cast<const char*>(b.data() + i), static_cast<std::size_t>(step));
      i += static_cast<std::size_t>(step);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view text) { return utf8_lossy(as_bytes(text)); }

bool valid_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    const std::ptrdiff_t step = utf8_step(b, i);
    // utf8_step does not return 0, so a step that gets past this check is positive and moves i
    // forward.
    if (step < 0) return false;
    i += static_cast<std::size_t>(step);
  }
  return true;
}

bool valid_utf8(std::string_view text) { return valid_utf8(as_bytes(text)); }

// Folds the negative result of utf8_step into 0, so the length of the invalid part is lost to
// callers.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto b = as_bytes(text);
  if (b[i] < 0x80) return 1;
  const std::ptrdiff_t step = utf8_step(b, i);
  return step > 0 ? static_cast<std::size_t>(step) : 0;
}

// An invalid part is consumed byte by byte here, unlike in utf8_lossy: a truncated E2 82 gives two
// U+FFFD from repeated calls but one from utf8_lossy.
std::pair<char32_t, std::size_t> utf8_decode_at(std::string_view text, std::size_t i) {
  const std::size_t n = utf8_sequence_length(text, i);
  if (n == 0) return {U'\uFFFD', 1};
  // The cast through unsigned char stops a signed char from being sign-extended into the high bits
  // of char32_t.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    // The lead byte gives 4 bits and each continuation byte 6: E2 82 AC is 0x2000 | 0x80 | 0x2C =
    // U+20AC.
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
}

// Chooses the shortest form by range, which valid_utf8 requires. U+20AC is below 0x10000, so it
// becomes E2 82 AC. The caller must keep cp within U+10FFFF, as no branch checks it.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text is copied as it is, without a UTF-8 check; invalid sequences are replaced only when
// into_string or to_json reads the value.
SerdesValue SerdesValue::str(std::string_view text) { return bytes(Bytes(text.begin(), text.end())); }

Conv<SerdesValue::List> SerdesValue::into_list() const& {
  if (auto* l = std::get_if<List>(&value_)) return *l;
  return std::unexpected(ConversionError{});
}
// Chosen for an rvalue, as in std::move(v).into_list(), and avoids copying the whole tree. The
// source keeps its List tag but its contents have been moved out.
Conv<SerdesValue::List> SerdesValue::into_list() && {
  if (auto* l = std::get_if<List>(&value_)) return std::move(*l);
  return std::unexpected(ConversionError{});
}
Conv<Bytes> SerdesValue::into_bytes() const& {
  if (auto* b = std::get_if<Bytes>(&value_)) return *b;
  return std::unexpected(ConversionError{});
}
Conv<Bytes> SerdesValue::into_bytes() && {
  if (auto* b = std::get_if<Bytes>(&value_)) return std::move(*b);
  return std::unexpected(ConversionError{});
}
Conv<std::string> SerdesValue::into_string() const {
  if (auto* b = std::get_if<Bytes>(&value_)) return utf8_lossy(*b);
  return std::unexpected(ConversionError{});
}
// A Double is refused rather than narrowed.
Conv<float> SerdesValue::into_f32() const {
  if (auto* f = std::get_if<float>(&value_)) return *f;
  return std::unexpected(ConversionError{});
}
// The accepted integers have at most 32 bits and fit a double exactly. 64-bit integers may not, as
// a double holds 53 significant bits.
Conv<double> SerdesValue::into_f64() const {
  switch (tag()) {
    case Tag::Uint16: return static_cast<double>(std::get<1>(value_));
    case Tag::Int16: return static_cast<double>(std::get<2>(value_));
    case Tag::Uint32: return static_cast<double>(std::get<3>(value_));
    case Tag::Int32: return static_cast<double>(std::get<4>(value_));
    case Tag::Float: return static_cast<double>(std::get<7>(value_));
    case Tag::Uint8: return static_cast<double>(std::get<10>(value_));
    case Tag::Double: return std::get<13>(value_);
    default: return std::unexpected(ConversionError{});
  }
}
Conv<bool> SerdesValue::into_bool() const {
  if (auto* b = std::get_if<bool>(&value_)) return *b;
  return std::unexpected(ConversionError{});
}
Conv<std::uint8_t> SerdesValue::into_u8() const {
  if (auto* b = std::get_if<std::uint8_t>(&value_)) return *b;
  return std::unexpected(ConversionError{});
}
// Widens but does not narrow, whatever the value: Uint64(5) and Int32(5) both fail.
Conv<std::uint32_t> SerdesValue::into_u32() const {
  switch (tag()) {
    case Tag::Uint8: return std::get<10>(value_);
    case Tag::Uint16: return std::get<1>(value_);
    case Tag::Uint32: return std::get<3>(value_);
    default: return std::unexpected(ConversionError{});
  }
}
Conv<std::uint64_t> SerdesValue::into_u64() const {
  switch (tag()) {
    case Tag::Uint8: return std::get<10>(value_);
    case Tag::Uint16: return std::get<1>(value_);
    case Tag::Uint32: return std::get<3>(value_);
    case Tag::Uint64: return std::get<5>(value_);
    default: return std::unexpected(ConversionError{});
  }
}

// Recurses into lists, so its stack use follows the nesting depth. Markers and Unknown become
// null.
nlohmann::json SerdesValue::to_json() const {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Unknown> || std::is_same_v<T, Nest> || std::is_same_v<T, Denest>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // JSON has no NaN or infinity.
          if (!std::isfinite(x)) return nullptr;
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // JSON strings must be valid UTF-8, and nlohmann's dump() throws by default when they
          // are not, so bad sequences are replaced first. Bytes that are not text therefore do not
          // survive the conversion.
          return utf8_lossy(x);
        } else if constexpr (std::is_same_v<T, List>) {
          // Starting from array() makes an empty list come out as [] and not as null.
          nlohmann::json arr = nlohmann::json::array();
          for (const auto& e : x) arr.push_back(e.to_json());
          return arr;
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
          // Keeps the unsigned number kind, so Uint64 values above the int64 maximum stay
          // positive.
          return static_cast<std::uint64_t>(x);
        } else {
          return static_cast<std::int64_t>(x);
        }
      },
      value_);
}

std::string SerdesValue::debug_string() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

std::string debug_string(std::span<const SerdesValue> values) {
  std::string out;
  append_debug_seq(out, values);
  return out;
}

bool operator==(const SerdesValue& a, const SerdesValue& b) {
  // Must come before the visit: std::get<T> below throws if b holds another variant. It also means
  // Uint8(5) and Uint16(5) are not equal.
  if (a.value_.index() != b.value_.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.value_);
        if constexpr (std::is_same_v<T, SerdesValue::Unknown> || std::is_same_v<T, SerdesValue::Nest> ||
                      std::is_same_v<T, SerdesValue::Denest>) {
          return true;
        } else {
          // NaN differs from itself and 0.0 equals -0.0. Lists compare element by element through
          // this same operator.
          return x == y;  // IEEE comparison for float and double
        }
      },
      a.value_);
}

// ---- SerBuf ----

void SerBuf::push_uint8(std::uint8_t v) { buf_.push_back(v); }
void SerBuf::push_uint16(std::uint16_t v) { append_le(buf_, v); }
void SerBuf::push_int16(std::int16_t v) { append_le(buf_, v); }
void SerBuf::push_uint16_typed(std::uint16_t v) {
  buf_.push_back(static_cast<std::uint8_t>(Tag::Uint16));
  append_le(buf_, v);
}
void SerBuf::push_uint8_typed(std::uint8_t v) {
  buf_.push_back(static_cast<std::uint8_t>(Tag::Uint8));
  buf_.push_back(v);
}
// The length goes between tag and data, in 2 or 4 bytes by size: "hi" becomes 09 02 00 68 69,
// while 65535 bytes start with 0E FF FF 00 00.
void SerBuf::push_bytes_typed(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kShortBytesMax) {
    buf_.push_back(9);
    append_le(buf_, static_cast<std::uint16_t>(bytes.size()));
  } else {
    buf_.push_back(14);
    append_le(buf_, static_cast<std::uint32_t>(bytes.size()));
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}
void SerBuf::push_str_typed(std::string_view text) {
  push_bytes_typed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
void SerBuf::push_nest() { buf_.push_back(11); }
void SerBuf::push_denest() { buf_.push_back(12); }

// Unknown writes nothing, so it does not come back on reading. A List writes just its elements;
// the markers come from the enclosing list, which is why the outermost one has none.
void SerBuf::push_value_typed(const SerdesValue& value) {
  const auto tag = static_cast<std::uint8_t>(value.storage().index());
  std::visit(
      [this, tag](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SerdesValue::Unknown>) {
        } else if constexpr (std::is_same_v<T, SerdesValue::Nest>) {
          push_nest();
        } else if constexpr (std::is_same_v<T, SerdesValue::Denest>) {
          push_denest();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          push_bytes_typed(x);
        } else if constexpr (std::is_same_v<T, SerdesValue::List>) {
          for (const auto& e : x) {
            // Framing is done here because the recursive call writes the inner elements bare. [1,
            // [2]] as Uint8 values becomes 0A 01 0B 0A 02 0C, and an empty inner list is 0B 0C.
            if (e.is(Tag::List)) {
              push_nest();
              push_value_typed(e);
              push_denest();
            } else {
              push_value_typed(e);
            }
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool needs its own branch because append_le cannot take it; it is written as one byte,
          // 0 or 1.
          buf_.push_back(static_cast<std::uint8_t>(Tag::Bool));
          buf_.push_back(x ? 1 : 0);
        } else {
          // The variant index doubles as the wire tag, so reordering the alternatives of Storage
          // would change the encoding.
          buf_.push_back(tag);
          append_le(buf_, x);
        }
      },
      value.storage());
}

// ---- DesBuf ----

bool DesBuf::fits(std::size_t n) {
  // Comparing n with the bytes left, instead of adding n to pos_, cannot overflow for a huge n.
  // The pos_ test comes first so that the subtraction cannot wrap.
  if (exhausted_ || pos_ > data_.size() || n > data_.size() - pos_) {
    exhausted_ = true;
    return false;
  }
  return true;
}

// Reads without moving, yet a read that does not fit still marks the reader exhausted and gives
// zero. Callers that advance must test exhausted_ before skip(), since zero is also a valid value.
template <typename T>
T DesBuf::peek_le() {
  if (!fits(sizeof(T))) return T{};
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Assembling byte by byte works at unaligned positions and does not depend on the machine's
    // byte order.
    u |= static_cast<U>(static_cast<U>(data_[pos_ + i]) << (8 * i));
  }
  return std::bit_cast<T>(u);
}

std::uint8_t DesBuf::peek_uint8() { return peek_le<std::uint8_t>(); }
bool DesBuf::peek_bool() { return peek_le<std::uint8_t>() != 0; }
std::uint16_t DesBuf::peek_uint16() { return peek_le<std::uint16_t>(); }
std::uint32_t DesBuf::peek_uint32() { return peek_le<std::uint32_t>(); }
std::uint64_t DesBuf::peek_uint64() { return peek_le<std::uint64_t>(); }
float DesBuf::peek_float() { return peek_le<float>(); }
double DesBuf::peek_double() { return peek_le<double>(); }

Bytes DesBuf::pop_bytes(std::size_t n) {
  // The check precedes the allocation, so a declared length larger than the data costs no memory.
  if (!fits(n)) return {};
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

std::uint8_t DesBuf::pop_uint8() {
  auto v = peek_uint8();
  if (!exhausted_) skip(1);
  return v;
}

std::uint16_t DesBuf::pop_uint16() {
  auto v = peek_uint16();
  if (!exhausted_) skip(2);
  return v;
}

// Returns Unknown at the end of the data as well as for an unrecognised tag; at_end() or
// exhausted() tells the two apart.
SerdesValue DesBuf::pop_typed_value() {
  if (exhausted_) return SerdesValue::unknown();
  if (pos_ >= data_.size()) {
    exhausted_ = true;
    return SerdesValue::unknown();
  }
  // The tag is consumed before its payload is checked. In 01 05 the tag asks for two bytes and one
  // is left, so the result is Uint16(0) and the reader is exhausted.
  const std::uint8_t tag = data_[pos_++];
  switch (tag) {
    case 1: {
      auto v = peek_le<std::uint16_t>();
      if (!exhausted_) skip(2);
      return SerdesValue::uint16(v);
    }
    case 2: {
      auto v = peek_le<std::int16_t>();
      if (!exhausted_) skip(2);
      return SerdesValue::int16(v);
    }
    case 3: {
      auto v = peek_le<std::uint32_t>();
      if (!exhausted_) skip(4);
      return SerdesValue::uint32(v);
    }
    case 4: {
      auto v = peek_le<std::int32_t>();
      if (!exhausted_) skip(4);
      return SerdesValue::int32(v);
    }
    case 5: {
      auto v = peek_le<std::uint64_t>();
      if (!exhausted_) skip(8);
      return SerdesValue::uint64(v);
    }
    case 6: {
      auto v = peek_le<std::int64_t>();
      if (!exhausted_) skip(8);
      return SerdesValue::int64(v);
    }
    case 7: {
      auto v = peek_le<float>();
      if (!exhausted_) skip(4);
      return SerdesValue::float32(v);
    }
    case 8: {
      auto v = peek_le<std::uint8_t>();
      if (!exhausted_) skip(1);
      // Any nonzero byte counts as true, though the writer emits just 0 or 1.
      return SerdesValue::boolean(v != 0);
    }
    case 10: {
      auto v = peek_le<std::uint8_t>();
      if (!exhausted_) skip(1);
      return SerdesValue::uint8(v);
    }
    case 13: {
      auto v = peek_le<double>();
      if (!exhausted_) skip(8);
      return SerdesValue::float64(v);
    }
    case 9:
    case 14: {
      std::size_t len;
      if (tag == 9) {
        len = peek_le<std::uint16_t>();
        if (!exhausted_) skip(2);
      } else {
        len = peek_le<std::uint32_t>();
        if (!exhausted_) skip(4);
      }
      if (exhausted_) return SerdesValue::bytes({});
      // If fewer than len bytes remain, the result is empty Bytes and the reader is exhausted; no
      // partial string is returned.
      return SerdesValue::bytes(pop_bytes(len));
    }
    case 11: return SerdesValue::nest();
    case 12: return SerdesValue::denest();
    // Just the tag byte is taken, since the payload size of an unrecognised tag is not known. The
    // next byte is then read as a tag.
    default: return SerdesValue::unknown();
  }
}

SerdesValue DesBuf::pop_all_values_typed() {
  // Iterative, so that a long run of Nest markers in hostile input cannot exhaust the stack.
  std::vector<SerdesValue::List> stack;
  // The bottom entry is the outermost list and is never popped, so back() and front() stay valid.
  // Each entry above it is a list still open.
  stack.emplace_back();
  while (!at_end()) {
    SerdesValue v = pop_typed_value();
    if (v.is(Tag::Nest)) {
      // The stack holds the outermost list plus the open ones, so 128 nested levels are accepted
      // and the 129th Nest stops the loop.
      if (stack.size() > kMaxNesting) {
        // Deeper than any real message: stop here rather than build a value whose
        // destruction or printing would exhaust the stack.
        exhausted_ = true;
        break;
      }
      stack.emplace_back();
    } else if (v.is(Tag::Denest)) {
      // The reader is not marked exhausted here; its position stays just after this Denest.
      if (stack.size() == 1) break;  // closes the outermost list: the rest is not read
      // The finished list is moved out before its entry is popped, and then joins its parent, the
      // new back(). 0A 01 0B 0A 02 0C gives List([Uint8(1), List([Uint8(2)])]).
      SerdesValue done = SerdesValue::list(std::move(stack.back()));
      stack.pop_back();
      stack.back().push_back(std::move(done));
    } else {
      stack.back().push_back(std::move(v));
    }
  }
  // A Nest without its Denest runs to the end of the data.
  while (stack.size() > 1) {
    // Also closes the lists left open when the nesting limit stopped the loop, so values read up
    // to then are kept in their places.
    SerdesValue done = SerdesValue::list(std::move(stack.back()));
    stack.pop_back();
    stack.back().push_back(std::move(done));
  }
  return SerdesValue::list(std::move(stack.front()));
}

}  // namespace serdesbuf
