#include "serdesbuf/serdesbuf.hpp"
#include "serdesbuf/utf8.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace serdesbuf;
using V = SerdesValue;

namespace {

Bytes encode(const V& v) {
  SerBuf b;
  b.push_value_typed(v);
  return std::move(b).take();
}

V decode_all(const Bytes& bytes) {
  DesBuf d(bytes);
  return d.pop_all_values_typed();
}

V list(std::initializer_list<V> items) { return V::list(V::List(items)); }

}  // namespace

TEST(SerdesRoundTrip, EveryTagComesBackEqual) {
  const std::vector<std::pair<V, Bytes>> cases = {
      {V::uint16(0x1234), {0x01, 0x34, 0x12}},
      {V::int16(-2), {0x02, 0xFE, 0xFF}},
      {V::uint32(0xA1B2C3D4), {0x03, 0xD4, 0xC3, 0xB2, 0xA1}},
      {V::int32(-1), {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {V::uint64(1), {0x05, 1, 0, 0, 0, 0, 0, 0, 0}},
      {V::int64(-2), {0x06, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {V::float32(1.0f), {0x07, 0x00, 0x00, 0x80, 0x3F}},
      {V::boolean(true), {0x08, 0x01}},
      {V::boolean(false), {0x08, 0x00}},
      {V::str("hi"), {0x09, 0x02, 0x00, 'h', 'i'}},
      {V::bytes({}), {0x09, 0x00, 0x00}},
      {V::uint8(7), {0x0A, 0x07}},
      {V::float64(2.0), {0x0D, 0, 0, 0, 0, 0, 0, 0, 0x40}},
  };
  for (const auto& [value, wire] : cases) {
    SCOPED_TRACE(value.debug_string());
    EXPECT_EQ(encode(value), wire);
    DesBuf d(wire);
    EXPECT_EQ(d.pop_typed_value(), value);
    EXPECT_TRUE(d.at_end());
    EXPECT_EQ(decode_all(wire), list({value}));
  }
}

TEST(SerdesRoundTrip, NestedListFramingAndUnknownWritesNothing) {
  V v = list({V::uint8(1), list({V::boolean(true)}), V::float64(2.0)});
  Bytes wire = encode(v);
  Bytes expected = {0x0A, 0x01, 0x0B, 0x08, 0x01, 0x0C, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0x40};
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(decode_all(wire), v);

  V with_unknown = list({V::uint8(1), V::unknown(), V::uint8(2)});
  EXPECT_EQ(decode_all(encode(with_unknown)), list({V::uint8(1), V::uint8(2)}));

  V deep = list({list({list({V::str("x")}), V::int32(-5)}), list({})});
  EXPECT_EQ(decode_all(encode(deep)), deep);
}

TEST(SerdesBytes, ShortAndLongFormBoundary) {
  for (std::size_t n : {std::size_t{65534}, std::size_t{65535}, std::size_t{70000}}) {
    SCOPED_TRACE(n);
    Bytes payload(n, 0xAB);
    Bytes wire = encode(V::bytes(payload));
    if (n <= 65534) {
      ASSERT_EQ(wire.size(), n + 3);
      EXPECT_EQ(wire[0], 0x09);
      EXPECT_EQ(wire[1], static_cast<std::uint8_t>(n & 0xFF));
      EXPECT_EQ(wire[2], static_cast<std::uint8_t>(n >> 8));
    } else {
      ASSERT_EQ(wire.size(), n + 5);
      EXPECT_EQ(wire[0], 0x0E);
      std::uint32_t len = wire[1] | wire[2] << 8 | wire[3] << 16 | static_cast<std::uint32_t>(wire[4]) << 24;
      EXPECT_EQ(len, n);
    }
    EXPECT_EQ(decode_all(wire), list({V::bytes(payload)}));
  }
  // 65534 -> FE FF, 65535 -> FF FF 00 00
  Bytes a = encode(V::bytes(Bytes(65534)));
  EXPECT_EQ((Bytes{a[0], a[1], a[2]}), (Bytes{0x09, 0xFE, 0xFF}));
  Bytes b = encode(V::bytes(Bytes(65535)));
  EXPECT_EQ((Bytes{b[0], b[1], b[2], b[3], b[4]}), (Bytes{0x0E, 0xFF, 0xFF, 0x00, 0x00}));
  // The short form may carry 65535 bytes too.
  Bytes short_max = {0x09, 0xFF, 0xFF};
  short_max.resize(3 + 65535, 1);
  EXPECT_EQ(decode_all(short_max), list({V::bytes(Bytes(65535, 1))}));
}

TEST(SerdesDecode, MalformedInputTable) {
  struct Case {
    const char* name;
    Bytes wire;
    V expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, list({})},
      {"truncated uint16", {0x01, 0x05}, list({V::uint16(0)})},
      {"unknown tag", {0xFF, 0x0A, 0x07}, list({V::unknown(), V::uint8(7)})},
      {"outer denest ends", {0x0A, 0x01, 0x0C, 0x0A, 0x02}, list({V::uint8(1)})},
      {"nest without denest", {0x0B, 0x0A, 0x01}, list({list({V::uint8(1)})})},
      {"long bytes beyond end", {0x0E, 0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x02}, list({V::bytes({})})},
      {"short bytes beyond end", {0x0A, 0x03, 0x09, 0x05, 0x00, 0x01}, list({V::uint8(3), V::bytes({})})},
      {"bool nonzero", {0x08, 0x05}, list({V::boolean(true)})},
      {"tag 0", {0x00, 0x0A, 0x01}, list({V::unknown(), V::uint8(1)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_all(c.wire), c.expected) << decode_all(c.wire).debug_string();
  }
}

TEST(SerdesDecode, TruncationAtEveryOffsetNeverReadsPastTheEnd) {
  SerBuf b;
  b.push_value_typed(
      list({V::uint16(1), V::int64(-7), V::str("hello world"), list({V::float32(0.5f), V::boolean(true)}),
            V::bytes(Bytes(300, 9)), V::float64(3.25), V::uint32(99)}));
  const Bytes full = b.bytes();
  const V whole = decode_all(full);
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    // A heap copy of exactly `cut` bytes lets sanitizers catch any read past it.
    auto owned = std::make_unique<std::uint8_t[]>(cut + 1);
    std::copy_n(full.begin(), cut, owned.get());
    DesBuf d(std::span<const std::uint8_t>(owned.get(), cut));
    V got = d.pop_all_values_typed();
    ASSERT_TRUE(got.is(Tag::List));
    EXPECT_LE(got.into_list()->size(), whole.into_list()->size());
    EXPECT_EQ(d.pop_typed_value(), V::unknown());
    EXPECT_TRUE(d.at_end());
  }
}

TEST(SerdesDecode, ExhaustedReaderStaysExhausted) {
  Bytes empty;
  DesBuf d(empty);
  EXPECT_EQ(d.pop_typed_value(), V::unknown());
  EXPECT_EQ(d.pop_typed_value(), V::unknown());
  EXPECT_TRUE(d.exhausted());

  Bytes three = {1, 2, 3};
  DesBuf p(three);
  EXPECT_EQ(p.peek_uint32(), 0u);
  EXPECT_EQ(p.peek_uint8(), 0u);  // every later read yields nothing
  EXPECT_TRUE(p.pop_bytes(1).empty());
}

TEST(SerdesDecode, DeepNestingStopsWithoutCrashing) {
  Bytes wire(1'000'000, 0x0B);
  DesBuf d(wire);
  V v = d.pop_all_values_typed();
  EXPECT_TRUE(v.is(Tag::List));
  EXPECT_TRUE(d.exhausted());
  EXPECT_FALSE(v.debug_string().empty());
}

TEST(SerdesRaw, PeeksAndPops) {
  Bytes le = {0x34, 0x12};
  DesBuf d(le);
  EXPECT_EQ(d.peek_uint16(), 0x1234);
  EXPECT_EQ(d.position(), 0u);
  EXPECT_TRUE(d.pop_bytes(0).empty());
  EXPECT_EQ(d.position(), 0u);
  EXPECT_EQ(d.pop_bytes(2), le);
  EXPECT_EQ(d.position(), 2u);

  Bytes some = {1, 2, 3, 4};
  DesBuf big(some);
  EXPECT_TRUE(big.pop_bytes(std::numeric_limits<std::size_t>::max()).empty());
  EXPECT_TRUE(big.exhausted());

  Bytes f = {0x00, 0x00, 0x80, 0x3F, 0x01};
  DesBuf fb(f);
  EXPECT_EQ(fb.peek_float(), 1.0f);
  EXPECT_TRUE(fb.peek_bool() == false);

  SerBuf s;
  s.push_uint16(1);
  s.push_uint8_typed(2);
  s.push_nest();
  s.push_denest();
  s.push_int16(-1);
  EXPECT_EQ(s.bytes(), (Bytes{0x01, 0x00, 0x0A, 0x02, 0x0B, 0x0C, 0xFF, 0xFF}));
}

TEST(SerdesConvert, AcceptedVariants) {
  EXPECT_FALSE(V::float64(1.5).into_f32().has_value());
  EXPECT_EQ(V::float32(0.5f).into_f64(), 0.5);
  EXPECT_FALSE(V::uint64(1).into_f64().has_value());
  EXPECT_FALSE(V::int64(1).into_f64().has_value());
  EXPECT_FALSE(V::boolean(true).into_f64().has_value());
  EXPECT_EQ(V::int16(-3).into_f64(), -3.0);
  EXPECT_EQ(V::uint8(200).into_u32(), 200u);
  EXPECT_FALSE(V::int32(1).into_u32().has_value());
  EXPECT_FALSE(V::uint64(1).into_u32().has_value());
  EXPECT_EQ(V::uint64(1ull << 40).into_u64(), 1ull << 40);
  EXPECT_FALSE(V::uint16(1).into_u8().has_value());
  EXPECT_EQ(V::bytes({0xFF, 0x41}).into_string(),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_FALSE(V::uint8(1).into_string().has_value());
  EXPECT_EQ(V::str("abc").into_bytes(), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(list({V::uint8(1)}).into_list()->size(), 1u);
  EXPECT_FALSE(V::uint8(1).into_list().has_value());
}

TEST(SerdesConvert, LossyUtf8) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{'o', 'k'}, "ok"},
      {{0xC3, 0xA9}, "\xC3\xA9"},
      {{0xC3}, "\xEF\xBF\xBD"},
      {{0xE2, 0x82, 0x41},
       "\xEF\xBF\xBD"
       "A"},
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
      {{0x80, 0xBF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(valid_utf8(in), utf8_lossy(in) == std::string(in.begin(), in.end()));
  }
  EXPECT_TRUE(valid_utf8(std::string_view("")));
  EXPECT_FALSE(valid_utf8(std::string_view("\xC0\xAF")));          // overlong
  EXPECT_FALSE(valid_utf8(std::string_view("\xF4\x90\x80\x80")));  // past U+10FFFF
  EXPECT_EQ(utf8_lossy(std::string_view("b\xE2\x82")), "b\xEF\xBF\xBD");
}

// The character-wise decoder agrees with valid_utf8 on what is well formed, steps over a bad
// byte as one U+FFFD, and its encoder gives back the bytes it decoded.
TEST(SerdesUtf8, DecoderTable) {
  struct Case {
    std::string_view text;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xAF", U'\uFFFD', 1},          // overlong
      {"\xE0\x80\xAF", U'\uFFFD', 1},      // overlong
      {"\xED\xA0\x80", U'\uFFFD', 1},      // surrogate
      {"\xF4\x90\x80\x80", U'\uFFFD', 1},  // past U+10FFFF
      {"\xE2\x82", U'\uFFFD', 1},          // cut short
      {"\x80", U'\uFFFD', 1},              // lone continuation byte
      {"\xFF", U'\uFFFD', 1},
  };
  for (const auto& c : cases) {
    const auto [cp, len] = serdesbuf::utf8_decode_at(c.text, 0);
    EXPECT_EQ(cp, c.cp) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(len, c.len) << testing::PrintToString(std::string(c.text));
    const bool valid = serdesbuf::valid_utf8(c.text);
    EXPECT_EQ(serdesbuf::utf8_sequence_length(c.text, 0), valid ? c.text.size() : 0);
    if (valid) {
      std::string back;
      serdesbuf::append_utf8(back, cp);
      EXPECT_EQ(back, c.text);
    }
  }
}

TEST(SerdesEquality, IeeeAndVariantRules) {
  EXPECT_NE(V::float32(NAN), V::float32(NAN));
  EXPECT_EQ(V::float64(0.0), V::float64(-0.0));
  EXPECT_NE(V::uint16(1), V::uint32(1));
  EXPECT_EQ(V::nest(), V::nest());
  EXPECT_NE(list({V::uint8(1)}), list({V::uint8(1), V::uint8(2)}));
}

TEST(SerdesText, DiagnosticForms) {
  const std::vector<std::pair<V, std::string>> cases = {
      {V::uint16(5), "Uint16(5)"},
      {V::int16(-3), "Int16(-3)"},
      {V::float32(1.5f), "Float(1.5)"},
      {V::float32(0.1f), "Float(0.1)"},
      {V::float64(1.0), "Double(1.0)"},
      {V::float64(0.25), "Double(0.25)"},
      {V::float64(1e-5), "Double(1e-5)"},
      {V::float64(1.5e16), "Double(1.5e16)"},
      {V::float64(1e16), "Double(1e16)"},
      {V::float64(0.0001), "Double(0.0001)"},
      {V::float64(123456.0), "Double(123456.0)"},
      {V::float64(-0.0), "Double(-0.0)"},
      {V::float64(NAN), "Double(NaN)"},
      {V::float64(-INFINITY), "Double(-inf)"},
      {V::float32(INFINITY), "Float(inf)"},
      {V::float64(0.1 + 0.2), "Double(0.30000000000000004)"},
      {V::boolean(true), "Bool(true)"},
      {V::bytes({255}), "Bytes([255])"},
      {V::str("hi"), "Bytes([104, 105])"},
      {V::bytes({}), "Bytes([])"},
      {list({V::uint8(1), V::boolean(false)}), "List([Uint8(1), Bool(false)])"},
      {V::nest(), "Nest"},
      {V::denest(), "Denest"},
      {V::unknown(), "Unknown"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(v.debug_string(), text);
  std::vector<V> seq = {V::uint8(1), V::boolean(false)};
  EXPECT_EQ(debug_string(seq), "[Uint8(1), Bool(false)]");
}

TEST(SerdesText, JsonForms) {
  using nlohmann::json;
  EXPECT_EQ(V::float32(0.1f).to_json().dump(), "0.10000000149011612");
  EXPECT_EQ(V::float32(NAN).to_json(), json(nullptr));
  EXPECT_EQ(V::float64(INFINITY).to_json(), json(nullptr));
  EXPECT_EQ(V::int64(-5).to_json().dump(), "-5");
  EXPECT_EQ(V::uint64(18446744073709551615ull).to_json().dump(), "18446744073709551615");
  EXPECT_EQ(V::bytes({0xFF, 'A'}).to_json(), json("\xEF\xBF\xBD"
                                                  "A"));
  EXPECT_EQ(V::unknown().to_json(), json(nullptr));
  EXPECT_EQ(list({V::uint8(1), V::boolean(true), list({V::str("x")})}).to_json().dump(), R"([1,true,["x"]])");
}
