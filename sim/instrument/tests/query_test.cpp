// The logger's query replies, byte for byte, and the parsing of query arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "instrument_sim/logger_db.hpp"
#include "instrument_sim/query.hpp"

using namespace instrument_sim;
using nlohmann::json;
using serdesbuf::Bytes;

namespace {

// Little helpers that spell the wire bytes out.
struct W {
  // Each method appends here and returns the object, so an expected message can be written as one
  // chain in wire order.
  Bytes b;
  W& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Writes the low n bytes of v, lowest first: le(1000, 2) gives E8 03. Higher bytes are dropped
  // silently, and n must not exceed 8, or the shift would be wider than the value.
  W& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // The bit pattern is copied, not converted, so a NaN is also compared by its exact bytes.
  W& f64(double d) {
    std::uint64_t x;
    std::memcpy(&x, &d, 8);
    return le(x, 8);
  }
  // nest and denest are plain bracket bytes. Nothing checks their balance, so a chain must close
  // what it opens.
  W& nest() { return u8(0x0B); }
  W& denest() { return u8(0x0C); }
  W& tU32(std::uint32_t v) { return u8(0x03).le(v, 4); }
  W& tU64(std::uint64_t v) { return u8(0x05).le(v, 8); }
  W& tF64(double d) { return u8(0x0D).f64(d); }
  W& tBool(bool v) { return u8(0x08).u8(v ? 1 : 0); }
  // This is only the head of the short form, whose two length bytes reach 65535. The caller must
  // append exactly n bytes after it.
  W& tBytesHead(std::size_t n) { return u8(0x09).le(n, 2); }
  W& tStr(const std::string& s) {
    tBytesHead(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

// Spells each request as a list of id, first, last and a nested list of 16-bit columns. A request
// without columns still gets its empty inner list, so {9, 5, 6, {}} ends in 0B 0C 0C.
Bytes args_for(const std::vector<StreamRequest>& reqs) {
  W w;
  for (const auto& r : reqs) {
    w.nest().tU32(r.id).tU64(r.first).tU64(r.last).nest();
    for (auto c : r.columns) w.u8(0x01).le(c, 2);
    w.denest().denest();
  }
  return w.b;
}

class QueryReply : public ::testing::Test {
 protected:
  void SetUp() override {
    db.emplace(std::move(*LoggerDb::open_memory()));
    // The tests rely on this insertion order for the stream ids. The first format becomes stream 1
    // with rows at 1000, 2000 and 3000, and the second becomes stream 2 with a row at 1500.
    db->insert("S:drtu:A: {} {}", json::array({1.5, "text"}), 1000);
    db->insert("I:ui:B: {}", json::array({"x"}), 1500);
    // One item for two placeholders leaves column 1 of this row missing.
    db->insert("S:drtu:A: {} {}", json::array({true}), 2000);
    db->insert("S:drtu:A: {} {}", json::array({-2, nullptr}), 3000);
  }
  std::optional<LoggerDb> db;
};

TEST_F(QueryReply, FloatColumnsArePackedDoublesWithNaNForMissingItems) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The inclusive range 1000 to 2000 leaves out the row at 3000. The last argument, 777, is the
  // reply time expected at the very end.
  auto bytes = encode_query_reply(*db, {{1, 1000, 2000, {0, 1}}, {42, 0, kMax, {0}}}, QueryKind::Float, 777);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  W w;
  w.nest().tU32(1).tBytesHead(16).le(1000, 8).le(2000, 8);
  // Column 0 holds 1.5 and true, which is packed as 1.0. Column 1 holds a text and a missing item,
  // and both become NaN.
  w.nest().tBytesHead(16).f64(1.5).f64(1.0).tBytesHead(16).f64(nan).f64(nan).denest();
  w.denest();
  // An unknown stream still gets a block, with no rows.
  w.nest().tU32(42).tBytesHead(0).nest().tBytesHead(0).denest().denest();
  w.tU64(777);
  // Missing items are the quiet NaN, bit for bit.
  EXPECT_EQ(bytes, w.b);
}

TEST_F(QueryReply, ValueColumnsAreTypedValuesPerRow) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Columns are asked for as 1, then 0, and the reply must keep that order instead of sorting
  // them.
  auto bytes = encode_query_reply(*db, {{1, 0, kMax, {1, 0}}, {2, 1, kMax, {0}}}, QueryKind::Value, 9000);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  W w;
  // Three rows give 3 * 8 = 24 bytes of time stamps. Each column then opens a list of its own, as
  // its values differ in type and cannot be packed like doubles.
  w.nest().tU32(1).tBytesHead(24).le(1000, 8).le(2000, 8).le(3000, 8).nest();
  // Column 1: a text, a missing item, a null.
  w.nest().tStr("text").tF64(nan).tF64(nan).denest();
  // Column 0: number, boolean, number.
  w.nest().tF64(1.5).tBool(true).tF64(-2.0).denest();
  w.denest().denest();
  w.nest().tU32(2).tBytesHead(8).le(1500, 8).nest().nest().tStr("x").denest().denest().denest();
  w.tU64(9000);
  EXPECT_EQ(bytes, w.b);
}

TEST_F(QueryReply, BoundsAreInclusiveAndHugeLastMeansUnbounded) {
  auto rows = [&](std::uint64_t first, std::uint64_t last) {
    auto b = encode_query_reply(*db, {{1, first, last, {}}}, QueryKind::Float, 1);
    // Block: 0B, U32 (5), tag+len (3), then 8 bytes per row.
    std::size_t len = b[7] | (b[8] << 8);
    // Index 0 is the bracket, 1 to 5 the id and 6 the tag, so the length starts at 7. Two rows
    // give 16, and 16 / 8 = 2. This holds only for the short form with its two length bytes.
    return len / 8;
  };
  EXPECT_EQ(rows(1000, 1000), 1u);
  EXPECT_EQ(rows(1001, 2999), 1u);
  EXPECT_EQ(rows(2000, 3000), 2u);
  // This bound does not fit a signed 64-bit integer. Turned negative by a plain conversion, it
  // would match no row, yet all three are expected.
  EXPECT_EQ(rows(0, (1ull << 63) + 5), 3u);
  EXPECT_EQ(rows(3001, std::numeric_limits<std::uint64_t>::max()), 0u);
  // A range whose first lies after its last is empty, not an error.
  EXPECT_EQ(rows(5000, 10), 0u);
}

TEST(QueryReplyLong, TimeStampsOverTheShortFormUseTheLongBytesForm) {
  auto db = std::move(*LoggerDb::open_memory());
  // 9000 rows of 8 bytes make 72000, more than the 65535 that the short form can express.
  for (int i = 0; i < 9000; ++i) db.insert("S:x: {}", json::array({i}), 1000 + static_cast<std::uint64_t>(i));
  auto b = encode_query_reply(db, {{1, 0, ~0ull, {0}}}, QueryKind::Float, 1);
  // 0B, U32 id, then tag 0x0E and a u32 length of 72000.
  ASSERT_GT(b.size(), 11u);
  EXPECT_EQ(b[6], 0x0E);
  // 72000 is 0x11940, so the four length bytes are 40 19 01 00.
  EXPECT_EQ(b[7] | (b[8] << 8) | (b[9] << 16) | (b[10] << 24), 72000);
}

TEST(QueryArgs, ParsesStreamsAndRefusesOtherShapes) {
  auto ok = parse_query_args(args_for({{7, 1, ~0ull, {0, 6}}, {9, 5, 6, {}}}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].id, 7u);
  EXPECT_EQ((*ok)[0].last, ~0ull);
  EXPECT_EQ((*ok)[0].columns, (std::vector<std::uint16_t>{0, 6}));
  EXPECT_TRUE((*ok)[1].columns.empty());
  // No arguments at all: no stream.
  auto none = parse_query_args({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Every entry must fail with the same text. 70000 matters because cutting it to 16 bits would
  // give 4464, a valid but wrong column. The last entry supplies only three of the eight bytes its
  // tag promises.
  const std::vector<Bytes> bad{
      W().tU32(1).b,                                                              // not a nested list
      W().nest().tU32(1).tU64(1).tU64(2).denest().b,                              // no column list
      W().nest().tU32(1).tU64(1).tU64(2).nest().tStr("c").denest().denest().b,    // column not a number
      W().nest().tStr("id").tU64(1).tU64(2).nest().denest().denest().b,           // id not a number
      W().nest().tU32(1).tU64(1).tU64(2).nest().tU32(70000).denest().denest().b,  // column too large
      W().nest().tU32(1).u8(0x05).le(1, 3).b,                                     // truncated
  };
  for (const auto& b : bad) {
    auto r = parse_query_args(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Malformed query");
  }
}

TEST(ItemConversions, TableOfStoredItems) {
  struct Case {
    json item;
    double f;
    serdesbuf::SerdesValue v;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {json(3), 3.0, serdesbuf::SerdesValue::float64(3.0)},
      {json(2.5), 2.5, serdesbuf::SerdesValue::float64(2.5)},
      {json(true), 1.0, serdesbuf::SerdesValue::boolean(true)},
      {json(false), 0.0, serdesbuf::SerdesValue::boolean(false)},
      {json("abc"), nan, serdesbuf::SerdesValue::str("abc")},
      {json(nullptr), nan, serdesbuf::SerdesValue::float64(nan)},
      {json::array({1, 2}), nan, serdesbuf::SerdesValue::str("[1,2]")},
      {json::object({{"a", 1}}), nan, serdesbuf::SerdesValue::str("{\"a\":1}")},
  };
  for (const auto& c : cases) {
    const double f = item_as_float(c.item);
    // NaN is unequal to itself, so an expected NaN needs its own test.
    if (std::isnan(c.f)) {
      EXPECT_TRUE(std::isnan(f)) << c.item.dump();
    } else {
      EXPECT_EQ(f, c.f) << c.item.dump();
    }
    auto v = item_as_value(c.item);
    // A null becomes a double holding NaN, which cannot be compared for equality. Its tag and
    // content are checked separately.
    if (c.item.is_null()) {
      ASSERT_TRUE(v.is(serdesbuf::Tag::Double));
      EXPECT_TRUE(std::isnan(*v.into_f64()));
    } else {
      EXPECT_EQ(v, c.v) << c.item.dump();
    }
  }
}

}  // namespace
