/*
 * Exercises the parameter store and the free get_param lookup in memory. Most store tests take a
 * fresh two-group store from ui_store(), read or replace members by group id and member id, and
 * compare values or exact error texts. Copies of a store share its groups and its apply callbacks.
 * Where a test looks at the raw groups it does so through the guard from lock(), taken after its
 * other calls on the store.
 */
#include "kvr_interface/params.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_service.hpp"

namespace kvr_interface::params {
namespace {

ParameterStore ui_store() {
  // The one save_parameters call in these tests ends with a lock error, so no test depends on this
  // path being writable.
  ParameterStore store("/nonexistent/ui_parameters.json");
  store.add_param_struct(
      "QA_PARAMS",
      ParamStruct("Quality limits",
                  {{"boxtemp_error_limit", ParamMember("Box temperature limit", SerdesValue::float32(0.5f))},
                   {"operator", ParamMember("Operator name", SerdesValue::str("anna"), "ui")}},
                  2));
  store.add_param_struct(
      "CALIB_PARAMS", ParamStruct("Calibration", {{"core_serial", ParamMember("Serial", SerdesValue::uint64(7))}}, 2));
  return store;
}

TEST(ParamStoreTest, TypedReadsAndWrongTypes) {
  auto store = ui_store();
  EXPECT_EQ(store.get_param_val<std::string>("QA_PARAMS", "operator"), "anna");
  EXPECT_EQ(store.get_param_val<float>("QA_PARAMS", "boxtemp_error_limit"), 0.5f);
  // A stored float32 can also be read as double. 0.5 is exact in both types, so comparing for
  // equality works here.
  EXPECT_EQ(store.get_param_val<double>("QA_PARAMS", "boxtemp_error_limit"), 0.5);
  auto wrong = store.get_param_val<std::string>("QA_PARAMS", "boxtemp_error_limit");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            rpc::CommandError::failed("Param member QA_PARAMS/boxtemp_error_limit attempted access by wrong type"));
  // The untyped read gives the value with its stored type, so it works even where the typed read
  // above was refused.
  EXPECT_EQ(store.get_parameter("QA_PARAMS", "boxtemp_error_limit"), SerdesValue::float32(0.5f));
  auto guard = store.lock();
  // Reading, whether it succeeded or not, leaves the marker as it was; only a write changes it, as
  // the set test below shows.
  EXPECT_EQ(guard->groups().find("QA_PARAMS")->members.find("boxtemp_error_limit")->save_marker, kMarkerDefault);
}

TEST(ParamStoreTest, LookupErrors) {
  auto store = ui_store();
  // The group is looked up before the member, so this names the group although "x" does not exist
  // either.
  EXPECT_EQ(store.get_parameter("NOPE", "x").error(), rpc::CommandError::failed("Unknown Param struct NOPE"));
  EXPECT_EQ(store.get_parameter("QA_PARAMS", "x").error(),
            rpc::CommandError::failed("Unknown param member: QA_PARAMS/x"));
  EXPECT_EQ(store.get_parameter("qa_params", "operator").error(),
            rpc::CommandError::failed("Unknown Param struct qa_params"))
      << "ids are exact";
  // Setting an unknown member is an error and does not create it.
  EXPECT_EQ(store.set_parameter("QA_PARAMS", "x", SerdesValue::uint8(1)).error(),
            rpc::CommandError::failed("Unknown param member: QA_PARAMS/x"));
  // A typed read passes the lookup error on; the wrong-type text is kept for members that exist.
  EXPECT_EQ(store.get_param_val<bool>("NOPE", "x").error(), rpc::CommandError::failed("Unknown Param struct NOPE"));
}

TEST(ParamStoreTest, SetReplacesTheVariantAndMarksTheMember) {
  auto store = ui_store();
  // The new value need not have the old type: a float32 becomes text here, after which the float
  // read fails and the string read works.
  ASSERT_TRUE(store.set_parameter("QA_PARAMS", "boxtemp_error_limit", SerdesValue::str("high")));
  EXPECT_EQ(store.get_param_val<std::string>("QA_PARAMS", "boxtemp_error_limit"), "high");
  EXPECT_FALSE(store.get_param_val<float>("QA_PARAMS", "boxtemp_error_limit"));
  auto guard = store.lock();
  EXPECT_EQ(guard->groups().find("QA_PARAMS")->members.find("boxtemp_error_limit")->save_marker, kMarkerChanged);
}

TEST(ParamStoreTest, CopiesShareTheGroups) {
  auto store = ui_store();
  ParameterStore copy = store;
  ASSERT_TRUE(copy.set_parameter("QA_PARAMS", "operator", SerdesValue::str("bo")));
  EXPECT_EQ(store.get_param_val<std::string>("QA_PARAMS", "operator"), "bo");
}

TEST(ParamStoreTest, GroupsKeepTheirPlaceWhenReplaced) {
  auto store = ui_store();
  // Adding a group under an existing id replaces its content and keeps its index, so it stays
  // ahead of CALIB_PARAMS and the old "operator" member is gone.
  store.add_param_struct("QA_PARAMS", ParamStruct("New", {{"other", ParamMember("o", SerdesValue::boolean(true))}}, 2));
  auto guard = store.lock();
  ASSERT_EQ(guard->groups().size(), 2u);
  EXPECT_EQ(guard->groups().entries()[0].first, "QA_PARAMS");
  EXPECT_EQ(guard->groups().entries()[0].second.description, "New");
  EXPECT_FALSE(guard->groups().entries()[0].second.members.contains("operator"));
}

TEST(ParamStoreTest, RepeatedMemberIdKeepsTheFirstPlaceAndTheLastValue) {
  // The ids a, b, a give two members: "a" stays at index 0 but takes value 3 and the text "second"
  // from its last entry. The group flag 1 is copied to the members as struct_flag.
  ParamStruct g("g",
                {{"a", ParamMember("first", SerdesValue::uint8(1))},
                 {"b", ParamMember("b", SerdesValue::uint8(2))},
                 {"a", ParamMember("second", SerdesValue::uint8(3))}},
                1);
  ASSERT_EQ(g.members.size(), 2u);
  EXPECT_EQ(g.members.entries()[0].first, "a");
  EXPECT_EQ(g.members.entries()[0].second.value, SerdesValue::uint8(3));
  EXPECT_EQ(g.members.entries()[0].second.description, "second");
  EXPECT_EQ(g.members.entries()[0].second.struct_flag, 1);
}

TEST(ParamStoreTest, SingleGroupStoreAnswersLikeAnyOther) {
  ParameterStore store("");
  store.add_param_struct("G", ParamStruct("g", {{"m", ParamMember("m", SerdesValue::uint32(4))}}, 2));
  EXPECT_EQ(store.get_param_val<std::uint32_t>("G", "m"), 4u);
  EXPECT_EQ(store.get_parameter("H", "m").error(), rpc::CommandError::failed("Unknown Param struct H"));
}

TEST(ParamStoreTest, FreeLookupConvertsOrGivesNothing) {
  GroupMap groups;
  groups.insert("CHIP_CALIB_PARAMS", ParamStruct("chip",
                                                 {{"core_serial", ParamMember("", SerdesValue::uint64(1ull << 40))},
                                                  {"chip_id", ParamMember("", SerdesValue::str("C-17"))},
                                                  {"gain", ParamMember("", SerdesValue::uint16(12))},
                                                  {"offset", ParamMember("", SerdesValue::int64(-70000))}},
                                                 2));
  EXPECT_EQ(get_param<std::uint64_t>(groups, "CHIP_CALIB_PARAMS", "core_serial"), 1ull << 40);
  // 1 << 40 needs more than 32 bits, so the result is empty. Cutting it to its low 32 bits would
  // have given 0.
  EXPECT_EQ(get_param<std::uint32_t>(groups, "CHIP_CALIB_PARAMS", "core_serial"), std::nullopt);
  EXPECT_EQ(get_param<std::string>(groups, "CHIP_CALIB_PARAMS", "chip_id"), "C-17");
  EXPECT_EQ(get_param<double>(groups, "CHIP_CALIB_PARAMS", "gain"), 12.0);
  EXPECT_EQ(get_param<std::uint32_t>(groups, "CHIP_CALIB_PARAMS", "gain"), 12u);
  // A uint16 widens to double and uint32 above, but is not converted to bool or float, although 12
  // would fit a float exactly.
  EXPECT_EQ(get_param<bool>(groups, "CHIP_CALIB_PARAMS", "gain"), std::nullopt);
  EXPECT_EQ(get_param<float>(groups, "CHIP_CALIB_PARAMS", "gain"), std::nullopt);
  // This narrowing wraps instead of giving nothing: -70000 + 65536 = -4464.
  EXPECT_EQ(get_param<std::int16_t>(groups, "CHIP_CALIB_PARAMS", "offset"), static_cast<std::int16_t>(-70000));
  EXPECT_EQ(get_param<std::string>(groups, "CHIP_CALIB_PARAMS", "missing"), std::nullopt);
  EXPECT_EQ(get_param<std::string>(groups, "MISSING", "chip_id"), std::nullopt);
}

TEST(ParamStoreTest, AStoreLeftBrokenByAFailedHolderRefusesToSave) {
  auto store = ui_store();
  try {
    auto guard = store.lock();
    // The exception destroys the guard while the stack unwinds, and the store remembers that its
    // holder failed. Later uses report this in different ways: saving returns an error, try_lock
    // gives null and a plain read throws.
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(store.save_parameters().error(), rpc::CommandError::failed("Couldn't lock parameter store?"));
  EXPECT_EQ(store.try_lock(), nullptr);
  EXPECT_THROW(store.get_parameter("QA_PARAMS", "operator"), std::logic_error);
}

TEST(ParamStoreTest, ApplyCallbacksRunInRegistrationOrder) {
  ParameterStore store("");
  std::vector<int> calls;
  store.register_apply_callback([&] { calls.push_back(1); });
  ParameterStore copy = store;
  copy.register_apply_callback([&] { calls.push_back(2); });
  // Run through the original, yet the callback registered through the copy is called too, after
  // the earlier one.
  store.run_apply_callbacks();
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kvr_interface::params
