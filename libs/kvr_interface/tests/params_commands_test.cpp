// The parameter-store commands: argument checking and the order of effects of
// "set_parameters", the "get_parameters" listing byte for byte, the apply callbacks, and
// a client reading the listing back over a live connection.
#include "kvr_interface/params_commands.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"

namespace params = kvr_interface::params;
namespace rpc = kvr_interface::rpc;
namespace klog = kvr_interface::log;
namespace hs = kvr_interface::http_server;
using kvr_interface::rpc::CommandError;
using params::ParameterStore;
using params::ParamMember;
using params::ParamStruct;
using serdesbuf::Bytes;
using serdesbuf::SerBuf;
using serdesbuf::SerdesValue;
using namespace std::chrono_literals;

namespace {

Bytes typed_text(std::string_view s) {
  SerBuf out;
  out.push_str_typed(s);
  return std::move(out).take();
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Arguments as a client writes them: each value typed, nested lists in Nest ... Denest.
Bytes args_of(std::vector<SerdesValue> values) {
  SerBuf out;
  out.push_value_typed(SerdesValue::list(std::move(values)));
  return std::move(out).take();
}

SerdesValue text(std::string_view s) { return SerdesValue::str(s); }
SerdesValue nested(std::vector<SerdesValue> items) { return SerdesValue::list(std::move(items)); }

class ParamsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("params_commands_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    store_ = ParameterStore(dir_ / "parameters.json");
    store_.add_param_struct("GNSS_PARAMS",
                            ParamStruct("Receiver", {{"rate_hz", ParamMember("Rate", SerdesValue::uint16(1))}}, 2));
    store_.add_param_struct("NTRIP_PARAMS",
                            ParamStruct("NTRIP caster",
                                        {{"enabled", ParamMember("Corrections on", SerdesValue::boolean(false))},
                                         {"port", ParamMember("Caster port", SerdesValue::uint16(2101), "tcp")},
                                         {"host", ParamMember("Caster host", text(""))}},
                                        2));
    params::add_commands(store_, rpc_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs a command on a fresh thread (so its records reach the captured log bus).
  rpc::CommandResult call(std::string_view name, const Bytes& args) {
    rpc::CommandResult result;
    std::thread([&] { result = rpc_.call_callback(name, args); }).join();
    return result;
  }

  std::vector<klog::LogEntry> records() {
    std::vector<klog::LogEntry> out;
    while (auto r = receiver_.try_recv())
      if (auto* e = std::get_if<klog::LogEntry>(&*r)) out.push_back(*e);
    return out;
  }

  nlohmann::json saved_file() {
    std::ifstream in(dir_ / "parameters.json");
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
  }

  std::filesystem::path dir_;
  ParameterStore store_{""};
  rpc::RpcServer rpc_;
  klog::AsyncLogger logger_;
  klog::LogReceiver receiver_ = [this] {
    klog::set_logger(logger_.clone_box());
    return logger_.listener();
  }();
};

}  // namespace

TEST_F(ParamsCommands, SetOneMemberLogsSavesAndReplies) {
  auto result =
      call("set_parameters", args_of({text("NTRIP_PARAMS"), nested({text("enabled"), SerdesValue::boolean(true)})}));
  ASSERT_TRUE(result) << result.error().debug_string();
  EXPECT_TRUE(result->empty());

  auto logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].tmpl(), "I:Setting parameter {}/{} to {:?}");
  EXPECT_EQ(logged[0].message, "I:Setting parameter NTRIP_PARAMS/enabled to Bool(true)");
  EXPECT_EQ(nlohmann::json(logged[0].args()), (nlohmann::json{"NTRIP_PARAMS", "enabled", true}));

  EXPECT_EQ(saved_file(), (nlohmann::json{{"NTRIP_PARAMS", {{"enabled", true}}}}));
  EXPECT_EQ(store_.get_param_val<bool>("NTRIP_PARAMS", "enabled"), true);
  // A successful save turns the member's marker into 2.
  EXPECT_EQ(store_.lock()->groups().find("NTRIP_PARAMS")->members.find("enabled")->save_marker, 2);
}

TEST_F(ParamsCommands, SetWithoutArgumentsSaves) {
  ASSERT_TRUE(store_.set_parameter("GNSS_PARAMS", "rate_hz", SerdesValue::uint16(5)));
  auto result = call("set_parameters", {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(saved_file(), (nlohmann::json{{"GNSS_PARAMS", {{"rate_hz", 5}}}}));
}

TEST_F(ParamsCommands, SetRejectsMalformedArguments) {
  struct Case {
    const char* what;
    Bytes args;
    CommandError error;
  };
  const std::vector<Case> cases = {
      {"unpaired group", args_of({text("NTRIP_PARAMS")}),
       CommandError::wrong_arguments("Wrong number of paired arguments")},
      {"group id not bytes", args_of({SerdesValue::uint8(1), nested({})}),
       CommandError::wrong_arguments("Struct ID is not bytes")},
      {"group id not UTF-8", args_of({SerdesValue::bytes({'N', 0xFF}), nested({})}),
       CommandError::wrong_arguments("Struct ID is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1")},
      {"members not a list", args_of({text("NTRIP_PARAMS"), SerdesValue::boolean(true)}),
       CommandError::wrong_arguments("Member values for struct NTRIP_PARAMS is not a list")},
      {"unpaired member", args_of({text("NTRIP_PARAMS"), nested({text("enabled")})}),
       CommandError::wrong_arguments("Wrong number of paired member values")},
      {"member id not bytes", args_of({text("NTRIP_PARAMS"), nested({SerdesValue::uint8(1), SerdesValue::uint8(1)})}),
       CommandError::wrong_arguments("Member ID is not bytes")},
      {"member id not UTF-8",
       args_of({text("NTRIP_PARAMS"), nested({SerdesValue::bytes({0xE2, 0x82}), SerdesValue::uint8(1)})}),
       CommandError::wrong_arguments("Member ID is not UTF-8: incomplete utf-8 byte sequence from index 0")},
      {"unknown group", args_of({text("NOPE"), nested({text("x"), SerdesValue::uint8(1)})}),
       CommandError::failed("Unknown Param struct NOPE")},
      {"unknown member", args_of({text("NTRIP_PARAMS"), nested({text("nope"), SerdesValue::uint8(1)})}),
       CommandError::failed("Unknown param member: NTRIP_PARAMS/nope")},
      // Saved as null, it would be lost at the next load.
      {"number not finite", args_of({text("NTRIP_PARAMS"), nested({text("port"), SerdesValue::float64(NAN)})}),
       CommandError::wrong_arguments("Parameter NTRIP_PARAMS/port must be a finite number")},
  };
  for (const auto& c : cases) {
    auto result = call("set_parameters", c.args);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what << ": " << result.error().debug_string();
  }
  // Nothing was saved by a failed command.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "parameters.json"));
}

TEST_F(ParamsCommands, FailurePartWayKeepsEarlierChangesInMemoryUnsaved) {
  auto result =
      call("set_parameters",
           args_of({text("NTRIP_PARAMS"), nested({text("enabled"), SerdesValue::boolean(true)}), text("GNSS_PARAMS")}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CommandError::wrong_arguments("Wrong number of paired arguments"));
  EXPECT_EQ(store_.get_param_val<bool>("NTRIP_PARAMS", "enabled"), true);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "parameters.json"));

  // The next successful call saves it along with its own change.
  ASSERT_TRUE(
      call("set_parameters", args_of({text("GNSS_PARAMS"), nested({text("rate_hz"), SerdesValue::uint16(2)})})));
  EXPECT_EQ(saved_file(), (nlohmann::json{{"GNSS_PARAMS", {{"rate_hz", 2}}}, {"NTRIP_PARAMS", {{"enabled", true}}}}));
}

TEST_F(ParamsCommands, ValueOfAnotherTypeIsStoredAndTypedReadsThenFail) {
  ASSERT_TRUE(call("set_parameters", args_of({text("NTRIP_PARAMS"), nested({text("port"), text("2102")})})));
  EXPECT_EQ(store_.get_param_val<std::string>("NTRIP_PARAMS", "port"), "2102");
  auto as_number = store_.get_param_val<std::uint32_t>("NTRIP_PARAMS", "port");
  ASSERT_FALSE(as_number);
  EXPECT_EQ(as_number.error(), CommandError::failed("Param member NTRIP_PARAMS/port attempted access by wrong type"));
}

TEST_F(ParamsCommands, ListingByteForByte) {
  {
    auto guard = store_.lock();
    guard->groups().find("NTRIP_PARAMS")->members.find("host")->save_marker = params::kMarkerUnreported;
    guard->groups().find("NTRIP_PARAMS")->members.find("enabled")->save_marker = params::kMarkerChanged;
  }
  const Bytes want = cat({
      {11},
      typed_text("GNSS_PARAMS"),
      typed_text("Receiver"),
      {10, 2},
      {11},
      typed_text("rate_hz"),
      typed_text("Rate"),
      {1, 1, 0},
      {10, 0},
      {12},
      {12},
      {11},
      typed_text("NTRIP_PARAMS"),
      typed_text("NTRIP caster"),
      {10, 2},
      {11},
      typed_text("enabled"),
      typed_text("Corrections on"),
      {8, 0},
      {10, 1},
      {12},
      {11},
      typed_text("port"),
      typed_text("Caster port"),
      {1, 0x35, 0x08},
      {10, 0},
      typed_text("tcp"),
      {12},
      {11},
      typed_text("host"),
      typed_text("Caster host"),
      typed_text(""),
      {10, 0},
      {12},
      {12},
  });
  auto result = call("get_parameters", {});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, want);

  // Read back as values: four items per member without extra text, five with.
  auto groups = serdesbuf::DesBuf(*result).pop_all_values_typed().into_list();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  auto ntrip = (*groups)[1].into_list();
  ASSERT_EQ(ntrip->size(), 6u);
  EXPECT_EQ((*ntrip)[3].into_list()->size(), 4u);
  EXPECT_EQ((*ntrip)[4].into_list()->size(), 5u);
}

TEST_F(ParamsCommands, ListValueStaysOneElementOfItsMember) {
  const SerdesValue value = nested({SerdesValue::uint8(7), nested({SerdesValue::boolean(true)})});
  ASSERT_TRUE(call("set_parameters", args_of({text("NTRIP_PARAMS"), nested({text("host"), value})})));
  EXPECT_EQ(store_.get_parameter("NTRIP_PARAMS", "host"), value);

  auto result = call("get_parameters", {});
  ASSERT_TRUE(result);
  auto groups = serdesbuf::DesBuf(*result).pop_all_values_typed().into_list();
  ASSERT_TRUE(groups);
  auto decoded = params::parse_param_vals(*groups);
  ASSERT_TRUE(decoded) << decoded.error();
  const auto* host = decoded->find("NTRIP_PARAMS")->members.find("host");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->value, value);
  EXPECT_EQ(host->save_marker, params::kMarkerSaved);
}

TEST_F(ParamsCommands, ListingWithAnyArgumentIsEmpty) {
  for (const auto& args : {args_of({SerdesValue::boolean(true)}), args_of({text("NTRIP_PARAMS")}), Bytes{11, 12}}) {
    auto result = call("get_parameters", args);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
  }
}

TEST_F(ParamsCommands, ApplyRunsEveryCallbackInOrderAndAlwaysSucceeds) {
  std::vector<int> order;
  store_.register_apply_callback([&] { order.push_back(1); });
  ParameterStore copy = store_;  // copies share the callbacks
  copy.register_apply_callback([&] { order.push_back(2); });
  auto result = call("apply_parameters", args_of({text("ignored")}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // A callback that fails neither changes the reply nor keeps the later ones from running.
  order.clear();
  store_.register_apply_callback([] { throw std::runtime_error("receiver refused"); });
  store_.register_apply_callback([&] { order.push_back(3); });
  result = call("apply_parameters", {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(ParamsCommands, CommandsAreRegisteredAndShareTheStore) {
  for (const char* name : {"set_parameters", "get_parameters", "apply_parameters"}) EXPECT_TRUE(rpc_.has_command(name));
  ASSERT_TRUE(store_.set_parameter("NTRIP_PARAMS", "host", text("caster.example")));
  auto listing = call("get_parameters", {});
  ASSERT_TRUE(listing);
  auto groups = params::parse_param_vals(*serdesbuf::DesBuf(*listing).pop_all_values_typed().into_list());
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_EQ(params::get_param<std::string>(*groups, "NTRIP_PARAMS", "host"), "caster.example");
}

TEST_F(ParamsCommands, StoreBrokenByAnAbortedHolderFailsCleanly) {
  try {
    auto guard = store_.lock();
    throw std::runtime_error("holder gave up");
  } catch (const std::runtime_error&) {
  }
  const CommandError lock_failed = CommandError::failed("Couldn't lock parameter store?");
  EXPECT_EQ(call("get_parameters", {}), std::unexpected(lock_failed));
  EXPECT_EQ(
      call("set_parameters", args_of({text("NTRIP_PARAMS"), nested({text("enabled"), SerdesValue::boolean(true)})})),
      std::unexpected(lock_failed));
  EXPECT_EQ(call("set_parameters", {}), std::unexpected(lock_failed));
}

TEST_F(ParamsCommands, RoundTripThroughTheEndpoint) {
  hs::HttpServer http(0, false);
  ASSERT_TRUE(http.start(rpc::service_route(rpc_)));
  kvr_interface::CommandInterface client("127.0.0.1:" + std::to_string(http.port()), "rpc");

  // A List argument goes out as its elements, with the lists inside it framed.
  auto set = client.run("set_parameters",
                        {nested({text("NTRIP_PARAMS"), nested({text("enabled"), SerdesValue::boolean(true)})})}, 2s);
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(*set, SerdesValue::list({}));

  auto listing = client.run("get_parameters", {}, 2s);
  ASSERT_TRUE(listing) << listing.error().display();
  auto groups = params::parse_param_vals(*listing->into_list());
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_EQ(params::get_param<bool>(*groups, "NTRIP_PARAMS", "enabled"), true);
  EXPECT_EQ(groups->find("NTRIP_PARAMS")->members.find("enabled")->save_marker, 2);
  EXPECT_EQ(params::get_param<std::uint32_t>(*groups, "NTRIP_PARAMS", "port"), 2101u);

  auto bad = client.run("set_parameters", {nested({text("NOPE"), nested({text("x"), SerdesValue::uint8(1)})})}, 2s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Unknown Param struct NOPE");
  http.stop();
}

TEST(Utf8Fault, TextsOfTheDecodingFaults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", ""},
      {"\xC3\xA9t\xC3\xA9", ""},
      {"\xF0\x9F\x98\x80", ""},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"x\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [in, fault] : cases) EXPECT_EQ(params::utf8_fault(in), fault) << in;
}
