/*
 * Writes JSON piece by piece into a string, and reads it with a pull parser in which the caller
 * asks for the type it expects next. Both sides keep a stack with one flag per open container,
 * true until its first member, to decide where a comma belongs. A reader begins a container, asks
 * for the next key or element until there is none, and takes one value in between; the end check
 * comes after the outermost value. Reading errors are thrown from one function that derives line
 * and column from the current position, which is why many branches step past the offending byte
 * before failing.
 */
#include "panelhost/util/record_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "kvr_interface/json_parse.hpp"
#include "panelhost/util/debug_text.hpp"
#include "serdesbuf/utf8.hpp"

namespace panelhost {
namespace {

// The depth every reader of outside JSON stops at.
using kvr_interface::kMaxJsonDepth;

using serdesbuf::append_utf8;
using serdesbuf::utf8_sequence_length;

// to_chars gives "1e+16" and "1e-07"; JSON readers take both, but "1e16" and "1e-7" read
// better. A whole number keeps ".0".
std::string tidy_number(std::string_view t) {
  std::string out;
  const auto e = t.find('e');
  if (e == std::string_view::npos) {
    out.assign(t);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  out.assign(t.substr(0, e));
  out += 'e';
  // "1e-07" is split into "1" and "-07"; the sign is copied and the zero dropped, giving "1e-7".
  // The loop below leaves at least one digit, so "e+00" becomes "e0".
  std::string_view ex = t.substr(e + 1);
  if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
  if (!ex.empty() && ex.front() == '-') {
    out += '-';
    ex.remove_prefix(1);
  }
  while (ex.size() > 1 && ex.front() == '0') ex.remove_prefix(1);
  out += ex;
  return out;
}

// Without a precision, to_chars gives the shortest text that reads back as the same F. That is why
// float has its own instance: 0.1f gives "0.1", while widened to double first it would show the
// digits of its rounding error. JSON has no NaN or infinity, so both become null.
template <typename F>
std::string shortest_json(F v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return tidy_number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing

std::string json_f32(float v) { return shortest_json(v); }
std::string json_f64(double v) { return shortest_json(v); }

void append_json_string(std::string& out, std::string_view s) {
  // Invalid UTF-8 would make the whole message unreadable for the browser: it is replaced
  // as everywhere else, one U+FFFD per invalid sequence.
  std::string repaired;
  if (!debug_text::valid_utf8(s)) {
    repaired = debug_text::lossy_utf8(s);
    // `s` now points into `repaired`, which is declared outside this block so that it outlives the
    // loop below.
    s = repaired;
  }
  out += '"';
  for (const char ch : s) {
    // Unsigned, because where char is signed the bytes of a multi-byte sequence are negative and
    // would pass the control character test. Such bytes are 0x80 or above, so going byte by byte
    // cannot mistake one for a quote or backslash.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Runs before each key and value and writes the comma if one is due. For {"a":1,"b":2} the key "a"
// clears the container's flag, the 1 only uses up after_key_, and the key "b" finds the flag
// cleared and writes ",". Outside a container the stack is empty and nothing is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::open(char c) {
  // Must come before the push, since the comma depends on the flag of the enclosing container, not
  // of the new one.
  before_value();
  out_ += c;
  first_.push_back(true);
}

// Needs a matching open(): the pop requires a non-empty stack, and the bracket kind is not checked
// against the one opened.
void JsonWriter::close(char c) {
  out_ += c;
  first_.pop_back();
}

// The key takes the comma, and after_key_ then keeps the value that follows from writing another.
void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

// Goes through json_f64, so 2 is written as 2.0 and a NaN as null.
void JsonWriter::f64(double v) {
  before_value();
  out_ += json_f64(v);
}

void JsonWriter::f32(float v) {
  before_value();
  out_ += json_f32(v);
}

// The text is inserted unchecked, so the caller must pass exactly one complete JSON value.
void JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

void JsonWriter::json(const nlohmann::json& v) {
  before_value();
  // An indent of -1 keeps the output on one line; the replace handler puts U+FFFD for invalid
  // UTF-8, where the default handler would throw.
  out_ += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------
// Reading

std::string JsonReadError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string JsonReadError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_text::quoted(message), line, column);
}

void JsonPull::fail(std::string message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = std::min(pos_, s_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw JsonPullFailure{JsonReadError{std::move(message), line, end - line_start}};
}

void JsonPull::skip_ws() {
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Judges by the first byte alone and leaves pos_ on it, so "nul" counts as Null here and is
// refused only by expect_literal.
JsonPull::Kind JsonPull::peek_kind() {
  skip_ws();
  if (at_end()) fail("EOF while parsing a value");
  switch (peek_raw()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: break;
  }
  const char c = peek_raw();
  if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
  ++pos_;
  fail("expected value");
}

// Does not look at what follows the literal: in "nullx" the x is left for the next structural read
// or finish() to refuse.
void JsonPull::expect_literal(std::string_view lit) {
  for (char c : lit) {
    if (at_end()) fail("EOF while parsing a value");
    if (s_[pos_] != c) {
      ++pos_;
      fail("expected ident");
    }
    ++pos_;
  }
}

// Expects pos_ on the opening quote, and returns the decoded content with pos_ after the closing
// one.
std::string JsonPull::parse_string_token() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    if (at_end()) fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      ++pos_;
      if (at_end()) fail("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Each digit shifts the value by four bits: "00e9" goes 0, 0, 0xE, 0xE9.
          auto hex4 = [&]() -> char32_t {
            char32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              if (at_end()) fail("EOF while parsing a string");
              const char h = s_[pos_++];
              v <<= 4;
              if (h >= '0' && h <= '9') {
                v |= static_cast<char32_t>(h - '0');
              } else if (h >= 'a' && h <= 'f') {
                v |= static_cast<char32_t>(h - 'a' + 10);
              } else if (h >= 'A' && h <= 'F') {
                v |= static_cast<char32_t>(h - 'A' + 10);
              } else {
                fail("invalid escape");
              }
            }
            return v;
          };
          char32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The length test covers both characters read after it.
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              fail("unexpected end of hex escape");
            }
            pos_ += 2;
            const char32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: fail("invalid escape");
      }
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // A length of 0 means no valid sequence starts here; otherwise the whole sequence is copied as
    // it stands.
    const std::size_t len = utf8_sequence_length(s_, pos_);
    if (len == 0) {
      ++pos_;
      fail("invalid unicode code point");
    }
    out.append(s_.substr(pos_, len));
    pos_ += len;
  }
}

// Expects pos_ on a "-" or a digit, as peek_kind leaves it. The JSON grammar is checked by hand
// first because from_chars is looser and would take "01" or "1."; only then is the text converted.
JsonPull::Number JsonPull::parse_number_token() {
  const std::size_t start = pos_;
  auto digit = [&] { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  bool negative = false;
  if (peek_raw() == '-') {
    negative = true;
    ++pos_;
  }
  if (!digit()) {
    if (at_end()) fail("EOF while parsing a value");
    ++pos_;
    fail("invalid number");
  }
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
  if (s_[pos_] == '0') {
    ++pos_;
    if (digit()) fail("invalid number");
  } else {
    while (digit()) ++pos_;
  }
  bool is_float = false;
  if (!at_end() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit()) {
      if (at_end()) fail("EOF while parsing a value");
      fail("invalid number");
    }
    while (digit()) ++pos_;
  }
  if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    // An exponent makes the number a float even when its value is whole, so read_u64 refuses
    // "1e2".
    is_float = true;
    ++pos_;
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) {
      if (at_end()) fail("EOF while parsing a value");
      fail("invalid number");
    }
    while (digit()) ++pos_;
  }
  Number n;
  n.text = s_.substr(start, pos_ - start);
  const char* b = n.text.data();
  const char* e = b + n.text.size();
  // The sign picks the integer type, so a non-negative number is U64 even when it would fit I64.
  // 18446744073709551616 is one too large for U64 and falls through to F64.
  if (!is_float) {
    if (!negative) {
      auto r = std::from_chars(b, e, n.u);
      if (r.ec == std::errc()) {
        n.type = Number::U64;
        return n;
      }
    } else {
      auto r = std::from_chars(b, e, n.i);
      if (r.ec == std::errc()) {
        n.type = Number::I64;
        return n;
      }
    }
  }
  // Floats, and integers beyond 64 bits.
  n.type = Number::F64;
  auto r = std::from_chars(b, e, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large cannot be held.
    const auto epos = n.text.find_first_of("eE");
    bool tiny = false;
    if (epos != std::string_view::npos) tiny = n.text.find('-', epos) != std::string_view::npos;
    if (!tiny) fail("number out of range");
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

// Consumes a null, boolean, number or string in order to quote it, but leaves an array or object
// unread.
std::string JsonPull::describe_next() {
  switch (peek_kind()) {
    case Kind::Null: expect_literal("null"); return "null";
    case Kind::Bool: {
      const bool v = read_bool();
      return v ? "boolean `true`" : "boolean `false`";
    }
    case Kind::Number: {
      const Number n = parse_number_token();
      switch (n.type) {
        case Number::U64: return fmt::format("integer `{}`", n.u);
        case Number::I64: return fmt::format("integer `{}`", n.i);
        case Number::F64: return fmt::format("floating point `{}`", debug_text::f64(n.f));
      }
      return "number";
    }
    case Kind::String: return "string " + debug_text::quoted(parse_string_token());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Does not return. A value that is itself malformed throws its own error from describe_next before
// the type error is built.
void JsonPull::fail_invalid_type(std::string_view expected) {
  const std::string found = describe_next();
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// On false only whitespace has been skipped, so the caller can go on to read the value with
// another method.
bool JsonPull::take_null() {
  if (peek_kind() != Kind::Null) return false;
  expect_literal("null");
  return true;
}

std::string JsonPull::read_string(std::string_view expected) {
  if (peek_kind() != Kind::String) fail_invalid_type(expected);
  return parse_string_token();
}

bool JsonPull::read_bool(std::string_view expected) {
  if (peek_kind() != Kind::Bool) fail_invalid_type(expected);
  if (peek_raw() == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

// Takes integers too; those beyond 2^53 may be rounded to the nearest double.
double JsonPull::read_f64(std::string_view expected) {
  if (peek_kind() != Kind::Number) fail_invalid_type(expected);
  const Number n = parse_number_token();
  switch (n.type) {
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    case Number::F64: return n.f;
  }
  return 0;
}

float JsonPull::read_f32(std::string_view expected) {
  if (peek_kind() != Kind::Number) fail_invalid_type(expected);
  const Number n = parse_number_token();
  switch (n.type) {
    // Converts straight from the integer, so there is one rounding and not a second one through
    // double.
    case Number::U64: return static_cast<float>(n.u);
    case Number::I64: return static_cast<float>(n.i);
    case Number::F64: {
      // The nearest 32-bit value of the decimal text itself, not of its 64-bit rounding.
      float f = 0;
      auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
      if (r.ec == std::errc()) return f;
      // Beyond the 32-bit range: infinity, or zero for a tiny magnitude.
      return static_cast<float>(n.f);
    }
  }
  return 0;
}

std::uint64_t JsonPull::read_u64(std::string_view expected) {
  if (peek_kind() != Kind::Number) fail_invalid_type(expected);
  const std::size_t start = pos_;
  const Number n = parse_number_token();
  if (n.type == Number::U64) return n.u;
  if (n.type == Number::I64) fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
  // The number was consumed to learn its type; going back lets fail_invalid_type read it again for
  // the message.
  pos_ = start;
  fail_invalid_type(expected);
}

namespace {
// `v` is already consumed, so the error position is just after the number. As an 8-bit value 255
// passes and 300 fails.
template <typename T>
T narrow_unsigned(JsonPull& p, std::uint64_t v, std::string_view expected) {
  if (v > std::numeric_limits<T>::max()) {
    p.fail(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
  }
  return static_cast<T>(v);
}
}  // namespace

std::uint8_t JsonPull::read_u8(std::string_view expected) {
  return narrow_unsigned<std::uint8_t>(*this, read_u64(expected), expected);
}
std::uint16_t JsonPull::read_u16(std::string_view expected) {
  return narrow_unsigned<std::uint16_t>(*this, read_u64(expected), expected);
}
std::uint32_t JsonPull::read_u32(std::string_view expected) {
  return narrow_unsigned<std::uint32_t>(*this, read_u64(expected), expected);
}

std::int64_t JsonPull::read_i64(std::string_view expected) {
  if (peek_kind() != Kind::Number) fail_invalid_type(expected);
  const std::size_t start = pos_;
  const Number n = parse_number_token();
  if (n.type == Number::I64) return n.i;
  if (n.type == Number::U64) {
    // Non-negative numbers arrive as U64 and need this check before the cast: 9223372036854775807
    // passes, one more fails. Numbers below the 64-bit minimum arrive as F64 and are reported as a
    // wrong type.
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
    }
    return static_cast<std::int64_t>(n.u);
  }
  pos_ = start;
  fail_invalid_type(expected);
}

std::int32_t JsonPull::read_i32(std::string_view expected) {
  const std::int64_t v = read_i64(expected);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    fail(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
  }
  return static_cast<std::int32_t>(v);
}

void JsonPull::begin_object() {
  skip_ws();
  if (at_end()) fail("EOF while parsing a value");
  if (s_[pos_] != '{') fail_invalid_type("a map");
  // Arrays and objects share the stack, so its size is the total nesting depth. Checking before
  // the push allows exactly kMaxJsonDepth open containers, which also bounds the recursion of
  // read_any.
  if (first_.size() >= kMaxJsonDepth) fail("recursion limit exceeded");
  ++pos_;
  first_.push_back(true);
}

// Returns nullopt once the "}" is consumed and the object is popped; an empty key is a real key
// and not the end. After each key the caller must read or skip exactly one value, or the next call
// finds neither a comma nor a brace.
std::optional<std::string> JsonPull::next_key() {
  skip_ws();
  if (at_end()) fail("EOF while parsing an object");
  if (s_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    return std::nullopt;
  }
  if (!first_.back()) {
    if (s_[pos_] != ',') {
      ++pos_;
      fail("expected `,` or `}`");
    }
    ++pos_;
    skip_ws();
    if (at_end()) fail("EOF while parsing a value");
    // Tested apart from the "}" above, since after a comma another key is due: {"a":1,} fails.
    if (s_[pos_] == '}') {
      ++pos_;
      fail("trailing comma");
    }
  }
  if (s_[pos_] != '"') {
    ++pos_;
    fail("key must be a string");
  }
  std::string key = parse_string_token();
  skip_ws();
  if (at_end()) fail("EOF while parsing an object");
  if (s_[pos_] != ':') {
    ++pos_;
    fail("expected `:`");
  }
  ++pos_;
  first_.back() = false;
  return key;
}

void JsonPull::begin_array() {
  skip_ws();
  if (at_end()) fail("EOF while parsing a value");
  if (s_[pos_] != '[') fail_invalid_type("a sequence");
  if (first_.size() >= kMaxJsonDepth) fail("recursion limit exceeded");
  ++pos_;
  first_.push_back(true);
}

// True leaves pos_ before the element without checking it. In "[,1]" the first call returns true,
// and the comma is refused by whichever method reads the value.
bool JsonPull::next_element() {
  skip_ws();
  if (at_end()) fail("EOF while parsing a list");
  if (s_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (s_[pos_] != ',') {
      ++pos_;
      fail("expected `,` or `]`");
    }
    ++pos_;
    skip_ws();
    if (at_end()) fail("EOF while parsing a value");
    if (s_[pos_] == ']') {
      ++pos_;
      fail("trailing comma");
    }
  }
  first_.back() = false;
  return true;
}

// Builds the value and drops it, so skipped input is held to the same syntax and depth rules as
// input that is read.
void JsonPull::skip_value() { (void)read_any(); }

nlohmann::json JsonPull::read_any() {
  switch (peek_kind()) {
    case Kind::Null: expect_literal("null"); return nullptr;
    case Kind::Bool: return read_bool();
    case Kind::String: return parse_string_token();
    case Kind::Number: {
      const Number n = parse_number_token();
      switch (n.type) {
        case Number::U64: return n.u;
        case Number::I64: return n.i;
        case Number::F64: return n.f;
      }
      return nullptr;
    }
    case Kind::Array: {
      // Starting from an explicit array keeps an empty one as [] and not null; the object below
      // does the same for {}.
      nlohmann::json a = nlohmann::json::array();
      begin_array();
      while (next_element()) a.push_back(read_any());
      return a;
    }
    case Kind::Object: {
      // A repeated key overwrites the earlier value, so the last one wins.
      nlohmann::json o = nlohmann::json::object();
      begin_object();
      while (auto k = next_key()) o[*k] = read_any();
      return o;
    }
  }
  return nullptr;
}

// Call after the outermost value; without it, text following that value would go unnoticed.
void JsonPull::finish() {
  skip_ws();
  if (!at_end()) {
    ++pos_;
    fail("trailing characters");
  }
}

}  // namespace panelhost
