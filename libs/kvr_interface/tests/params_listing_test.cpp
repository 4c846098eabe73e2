/*
 * Checks how a parameter listing in wire form becomes groups with their members. One test writes a
 * two-group listing with SerBuf, decodes it with DesBuf and hands the resulting list to
 * parse_param_vals, so the byte layer and the parser are checked together. The other tests build
 * the value lists directly and reach the parser alone. Between them they fix the accepted shape,
 * the mapping of flag bytes, the handling of repeated ids and the refusal of malformed input.
 */
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "kvr_interface/params.hpp"

namespace kvr_interface::params {
namespace {

using serdesbuf::DesBuf;
using serdesbuf::SerBuf;
using V = SerdesValue;

V text(std::string_view s) { return V::str(s); }

// A listing as a service writes it: one framed list per group and per member.
serdesbuf::Bytes listing_bytes() {
  // A group is id, description, Uint8 flag, then one list per member; a member is id, description,
  // value and, if present, a Uint8 flag and further text. Each push_nest needs its push_denest, or
  // the items after it land in the wrong list.
  SerBuf b;
  b.push_nest();
  b.push_str_typed("GNSS_PARAMS");
  b.push_str_typed("Receiver settings");
  b.push_uint8_typed(2);
  b.push_nest();  // member with flag and extra text
  b.push_str_typed("rate_hz");
  b.push_str_typed("Solution rate");
  b.push_value_typed(V::uint16(5));
  b.push_uint8_typed(1);
  b.push_str_typed("Hz");
  b.push_denest();
  b.push_nest();  // member without flag
  b.push_str_typed("constellations");
  b.push_str_typed("Enabled systems");
  b.push_nest();
  b.push_str_typed("GPS");
  b.push_str_typed("GAL");
  b.push_denest();
  b.push_denest();
  b.push_denest();
  b.push_nest();
  b.push_str_typed("NTRIP_PARAMS");
  b.push_str_typed("Corrections");
  // 7 lies outside the flags 0 to 2 that are taken over unchanged, so this group and its member
  // below show the two fallbacks.
  b.push_uint8_typed(7);
  b.push_nest();
  b.push_str_typed("enabled");
  b.push_str_typed("Use corrections");
  b.push_value_typed(V::boolean(true));
  b.push_uint8_typed(7);
  b.push_denest();
  b.push_denest();
  return std::move(b).take();
}

TEST(ParamListingTest, DecodesNestedGroupsFromTheWire) {
  auto bytes = listing_bytes();
  DesBuf reader(bytes);
  auto groups = reader.pop_all_values_typed().into_list();
  ASSERT_TRUE(groups);
  auto map = parse_param_vals(*groups);
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->entries()[0].first, "GNSS_PARAMS");
  const ParamStruct& gnss = map->entries()[0].second;
  EXPECT_EQ(gnss.description, "Receiver settings");
  EXPECT_EQ(gnss.flag, 2);
  ASSERT_EQ(gnss.members.size(), 2u);
  const ParamMember& rate = *gnss.members.find("rate_hz");
  EXPECT_EQ(rate.value, V::uint16(5));
  EXPECT_EQ(rate.description, "Solution rate");
  EXPECT_EQ(rate.extra, "") << "the extra text is not read";
  // The group's flag 2 is copied into each member as struct_flag, while save_marker comes from the
  // member's own flag byte, here 1.
  EXPECT_EQ(rate.struct_flag, 2);
  EXPECT_EQ(rate.save_marker, 1);
  const ParamMember& sys = *gnss.members.find("constellations");
  EXPECT_EQ(sys.value, V::list({text("GPS"), text("GAL")}));
  EXPECT_EQ(sys.save_marker, kMarkerUnreported);
  const ParamStruct& ntrip = map->entries()[1].second;
  EXPECT_EQ(ntrip.flag, 1) << "group flag 7 reads as 1";
  EXPECT_EQ(ntrip.members.find("enabled")->save_marker, kMarkerUnreported) << "member flag 7 reads as 255";
  EXPECT_EQ(get_param<std::uint32_t>(*map, "GNSS_PARAMS", "rate_hz"), 5u);
  EXPECT_EQ(get_param<bool>(*map, "NTRIP_PARAMS", "enabled"), true);
}

TEST(ParamListingTest, FlagMapping) {
  struct Case {
    std::uint8_t wire;
    std::uint8_t group;
    std::uint8_t member;
  };
  // Flags 0, 1 and 2 pass through unchanged. Beyond them the two levels differ: 3 becomes 1 on a
  // group but 255 on a member.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 1, 255}, {255, 1, 255}};
  for (const auto& c : cases) {
    // The same byte is put in the group's third place and the member's fourth, so one parse checks
    // both mappings.
    V::List groups{V::list(
        {text("G"), text(""), V::uint8(c.wire), V::list({text("m"), text(""), V::uint8(0), V::uint8(c.wire)})})};
    auto map = parse_param_vals(groups);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->find("G")->flag, c.group) << int(c.wire);
    EXPECT_EQ(map->find("G")->members.find("m")->save_marker, c.member) << int(c.wire);
  }
}

TEST(ParamListingTest, RepeatedGroupKeepsItsFirstPlaceWithTheSecondContent) {
  V::List groups{
      V::list({text("A"), text("first"), V::uint8(2), V::list({text("x"), text(""), V::uint8(1)})}),
      V::list({text("B"), text(""), V::uint8(2), V::list({text("y"), text(""), V::uint8(2)})}),
      V::list({text("A"), text("second"), V::uint8(2), V::list({text("z"), text(""), V::uint8(3)})}),
  };
  // The second "A" replaces the first as a whole instead of merging with it: the order stays A, B,
  // but "x" is gone and "z" is there.
  auto map = parse_param_vals(groups);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->entries()[0].first, "A");
  EXPECT_EQ(map->entries()[0].second.description, "second");
  EXPECT_FALSE(map->entries()[0].second.members.contains("x"));
  EXPECT_TRUE(map->entries()[0].second.members.contains("z"));
}

TEST(ParamListingTest, EmptyReplyAndMemberlessGroup) {
  auto empty = parse_param_vals({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Three items are the least a group can have; members start at the fourth.
  auto bare = parse_param_vals({V::list({text("G"), text("d"), V::uint8(2)})});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->find("G")->members.empty());
}

TEST(ParamListingTest, MalformedListingsAreRefusedNotFatal) {
  // Used in the rows whose fault lies in the group's own fields, so that the member cannot be the
  // cause of the refusal.
  const V good_member = V::list({text("m"), text("d"), V::uint8(1)});
  struct Case {
    const char* what;
    V group;
  };
  // Each row breaks the shape in one place. The group flag row carries the acceptable number 2,
  // but as Uint16, which shows that the type counts and not just the number.
  const Case cases[] = {
      {"group is not a list", text("G")},
      {"group too short", V::list({text("G"), text("d")})},
      {"id is not text", V::list({V::uint8(1), text("d"), V::uint8(2), good_member})},
      {"description is not text", V::list({text("G"), V::uint8(1), V::uint8(2), good_member})},
      {"flag is not Uint8", V::list({text("G"), text("d"), V::uint16(2), good_member})},
      {"member is not a list", V::list({text("G"), text("d"), V::uint8(2), text("m")})},
      {"member too short", V::list({text("G"), text("d"), V::uint8(2), V::list({text("m"), text("d")})})},
      {"member id is not text",
       V::list({text("G"), text("d"), V::uint8(2), V::list({V::boolean(true), text("d"), V::uint8(1)})})},
      {"member flag is not Uint8",
       V::list({text("G"), text("d"), V::uint8(2), V::list({text("m"), text("d"), V::uint8(1), text("x")})})},
  };
  for (const auto& c : cases) {
    auto map = parse_param_vals({c.group});
    EXPECT_FALSE(map) << c.what;
    // EXPECT_FALSE does not stop the loop body, and the error may be read only when there is no
    // value.
    if (!map) {
      EXPECT_FALSE(map.error().empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace kvr_interface::params
