#include <gtest/gtest.h>

#include <set>

#include "testkit.hpp"
#include "zedf9p/ubx/cfg.hpp"

using namespace zedf9p;

namespace {
CfgItem item_of(std::string_view name, CfgValue v) { return *cfg::item(name, v); }
}  // namespace

TEST(CfgRegistry, NamesUniqueAndWidthsMatchKeyIds) {
  const auto reg = cfg::registry();
  ASSERT_EQ(reg.size(), 120u);
  std::set<std::string_view> names;
  for (const auto& k : reg) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(names.insert(k.name).second);
    EXPECT_EQ(cfg::size_bytes(cfg::size_code(k.id)), width(k.type));
  }
  EXPECT_EQ(reg.front().name, "CFG-UART1-BAUDRATE");
  EXPECT_EQ(reg.back().name, "CFG-INFMSG-NMEA_UART1");
}

// A key id or type that the receiver does not know makes it refuse the whole batch it arrives in.
TEST(CfgRegistry, EveryKeyIsTheReceiversOwn) {
  for (const auto& k : cfg::registry()) {
    SCOPED_TRACE(k.name);
    const auto* rx = testkit::receiver_key(k.id);
    ASSERT_NE(rx, nullptr) << fmt::format("0x{:08X} is not a receiver key", k.id);
    EXPECT_EQ(rx->name, k.name);
    EXPECT_EQ(rx->type, k.type);
  }
}

TEST(CfgRegistry, Lookup) {
  for (auto n : {"cfg-rate-meas", "Cfg-Rate-Meas", "CFG-RATE-MEAS"}) {
    const auto* k = cfg::key_by_name(n);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->id, 0x30210001u);
    EXPECT_EQ(k->type, CfgType::U2);
  }
  EXPECT_EQ(cfg::key_by_name("CFG-RATE-MEAS "), nullptr);
  EXPECT_EQ(cfg::key_by_id(0x10A3002E)->name, "CFG-HW-ANT_CFG_VOLTCTRL");
  EXPECT_EQ(cfg::key_by_id(0x12345678), nullptr);
  EXPECT_EQ(cfg::item("CFG-NOPE", CfgValue::U(1)).error().text(), "unknown configuration key 'CFG-NOPE'");
}

TEST(CfgValueEncode, AcceptedAndRefused) {
  struct Case {
    CfgValue v;
    CfgType t;
    std::vector<std::uint8_t> bytes;  // empty: refused
  };
  const Case cases[] = {
      {CfgValue::U(1), CfgType::U2, {0x01, 0x00}},
      {CfgValue::Bool(true), CfgType::L, {0x01}},
      {CfgValue::Bool(false), CfgType::E1, {0x00}},
      {CfgValue::Bool(true), CfgType::U2, {}},
      {CfgValue::U(300), CfgType::U1, {}},
      {CfgValue::I(5), CfgType::U1, {}},
      {CfgValue::U(1), CfgType::R8, {}},
      {CfgValue::U(2), CfgType::L, {}},
      {CfgValue::U(127), CfgType::I1, {0x7F}},
      {CfgValue::U(128), CfgType::I1, {}},
      {CfgValue::I(-2), CfgType::I2, {0xFE, 0xFF}},
      {CfgValue::I(-129), CfgType::I1, {}},
      {CfgValue::I(-1), CfgType::I4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {CfgValue::U(4294967295u), CfgType::U4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {CfgValue::U(4294967296u), CfgType::U4, {}},
      {CfgValue::U(1), CfgType::R4, {0x00, 0x00, 0x80, 0x3F}},
      {CfgValue::F(0.5), CfgType::R8, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}},
      {CfgValue::F(0.5), CfgType::U4, {}},
      {CfgValue::I(3), CfgType::U8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.debug() + " as " + std::string(to_string(c.t)));
    auto r = c.v.encode(c.t);
    if (c.bytes.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), fmt::format("value {} does not fit a {} item", c.v.debug(), to_string(c.t)));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.bytes);
    }
  }
  EXPECT_EQ(CfgValue::U(300).encode(CfgType::U1).error().text(), "value U(300) does not fit a U1 item");
}

TEST(CfgValueText, RenderAndDebug) {
  EXPECT_EQ(CfgValue::U(5).render(CfgType::X1), "0x05");
  EXPECT_EQ(CfgValue::U(5).render(CfgType::X8), "0x0000000000000005");
  EXPECT_EQ(CfgValue::U(5).render(CfgType::U1), "5");
  EXPECT_EQ(CfgValue::U(5).render(std::nullopt), "5");
  EXPECT_EQ(CfgValue::I(-3).render(CfgType::I1), "-3");
  EXPECT_EQ(CfgValue::F(1.0).render(CfgType::R8), "1");
  EXPECT_EQ(CfgValue::F(0.1).render(CfgType::R8), "0.1");
  EXPECT_EQ(CfgValue::F(1e20).render(CfgType::R8), "100000000000000000000");
  EXPECT_EQ(CfgValue::F(1.5e-7).render(CfgType::R8), "0.00000015");
  EXPECT_EQ(CfgValue::Bool(true).render(CfgType::L), "true");
  EXPECT_EQ(CfgValue::F(0.5).debug(), "F(0.5)");
  EXPECT_EQ(CfgValue::F(2.0).debug(), "F(2.0)");
  EXPECT_EQ(CfgValue::I(-5).debug(), "I(-5)");
}

TEST(CfgValueDecode, ByType) {
  const std::uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(CfgValue::decode(CfgType::I2, ff), CfgValue::I(-1));
  EXPECT_EQ(CfgValue::decode(CfgType::U2, std::span(ff, 2)), CfgValue::U(65535));
  EXPECT_EQ(CfgValue::decode(std::nullopt, std::span(ff, 4)), CfgValue::U(4294967295u));
  EXPECT_EQ(CfgValue::decode(CfgType::L, {}), CfgValue::Bool(false));
  const std::uint8_t one_f[] = {0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(CfgValue::decode(CfgType::R4, one_f), CfgValue::F(1.0));
}

TEST(CfgChunks, LimitsOfCountAndSize) {
  struct Case {
    std::size_t count;
    const char* key;
    CfgValue v;
    std::vector<std::size_t> runs;
  };
  // 64 L items = 4 + 64*5 = 324 bytes; 60 U8-sized items of 12 bytes each split at 42 (508 bytes).
  const Case cases[] = {
      {0, "CFG-UART1-ENABLED", CfgValue::Bool(true), {}},
      {64, "CFG-UART1-ENABLED", CfgValue::Bool(true), {64}},
      {65, "CFG-UART1-ENABLED", CfgValue::Bool(true), {64, 1}},
  };
  for (const auto& c : cases) {
    std::vector<CfgItem> items(c.count, item_of(c.key, c.v));
    std::vector<std::size_t> sizes;
    for (auto r : cfg::chunk_items(items)) sizes.push_back(r.size());
    EXPECT_EQ(sizes, c.runs);
  }
  std::vector<CfgItem> wide(60, CfgItem{CfgValue::U(1), "WIDE", 0x50000001, CfgType::U8});
  auto runs = cfg::chunk_items(wide);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].size(), 42u);
  EXPECT_EQ(runs[1].size(), 18u);
  EXPECT_EQ(cfg::valset_payload(1, runs[0])->size(), 508u);
}

TEST(CfgValset, PayloadAndFailures) {
  const auto nav = item_of("CFG-RATE-NAV", CfgValue::U(1));
  EXPECT_EQ(*cfg::valset_payload(1, std::span(&nav, 1)),
            (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x21, 0x30, 0x01, 0x00}));

  const CfgItem mismatched{CfgValue::U(1), "CFG-ODD", 0x40000001, CfgType::U2};
  auto r = cfg::valset_payload(1, std::span(&mismatched, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad value for CFG-ODD: declared type U2 encodes 2 bytes but key 0x40000001 stores 4");

  const CfgItem invalid{CfgValue::U(1), "CFG-BAD", 0x60000001, CfgType::U1};
  EXPECT_EQ(cfg::valset_payload(7, std::span(&invalid, 1)).error().text(), "key 0x60000001 has invalid storage size 6");

  const auto too_big = item_of("CFG-TMODE-FIXED_POS_ACC", CfgValue::U(4294967296u));
  EXPECT_EQ(cfg::valset_payload(1, std::span(&too_big, 1)).error().text(),
            "value U(4294967296) does not fit a U4 item");
}

TEST(CfgValget, Replies) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::string error;  // empty: success
    std::vector<std::pair<std::uint32_t, CfgValue>> values;
  };
  const Case cases[] = {
      {{1, 0, 0}, "malformed UBX-CFG-VALGET: shorter than header", {}},
      {{1, 0, 0, 0}, "", {}},
      {{0, 0, 0, 0}, "malformed UBX-CFG-VALGET: expected response version 1, got 0", {}},
      {{1, 0, 0, 0, 0x01, 0x00, 0x21, 0x30, 0xE8, 0x03}, "", {{0x30210001, CfgValue::U(1000)}}},
      {{1, 0, 0, 0, 0x01, 0x00, 0x21, 0x30, 0xE8},
       "malformed UBX-CFG-VALGET: value for key 0x30210001 runs past the end of the payload",
       {}},
      {{1, 0, 0, 0, 0x01, 0x00, 0x00, 0x60, 0x00}, "key 0x60000001 has invalid storage size 6", {}},
      {{1, 0, 0, 0, 0xA4, 0x00, 0x11, 0x20, 0xF6, 0x01, 0x02}, "", {{0x201100A4, CfgValue::I(-10)}}},
      {{1, 0, 0, 0, 0x99, 0x00, 0x00, 0x30, 0x34, 0x12}, "", {{0x30000099, CfgValue::U(0x1234)}}},
  };
  for (const auto& c : cases) {
    auto r = cfg::parse_valget(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.values);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(CfgItems, Names) {
  std::vector<CfgItem> items{item_of("cfg-rate-meas", CfgValue::U(1000)), item_of("CFG-RATE-NAV", CfgValue::U(1))};
  EXPECT_EQ(cfg::item_names(items), (std::vector<std::string>{"CFG-RATE-MEAS", "CFG-RATE-NAV"}));
}
