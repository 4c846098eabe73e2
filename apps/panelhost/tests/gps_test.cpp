// The GNSS side of panelhost without the service: its field checks, the request bodies, the
// clock offset in microseconds, the settings read from a parameter listing, and the
// parameter poll's refresh that never waits behind a running command.
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "kvr_interface/params.hpp"
#include "panelhost/gps/gps.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "state_test_support.hpp"

namespace panelhost {
namespace {

using namespace gps;
using namespace std::chrono_literals;

// Checks the GNSS helpers from the smallest piece up: single fields, the offset conversion,
// request bodies, then settings built from a parameter listing. These need no state, since values
// go straight into free functions and the results are compared. The last test uses a real UIState
// and a second thread, because it is about who holds the lock on the command interface.
TEST(GnssFields, ChecksInOrder) {
  struct Case {
    std::string value;
    std::string forbidden;
    std::string want;
  };
  // Control characters and blanks beyond ASCII, such as U+00A0 and U+3000, count as spaces, while
  // a letter such as "ü" passes. An empty value passes too, so whether a field is required has to
  // be decided elsewhere.
  const Case cases[] = {
      {"caster.example", "@/:", ""},
      {"", "@/:", ""},
      {"user@host", "@/:", "The field cannot contain '@'"},
      {"a:b/c", "@/:", "The field cannot contain ':'"},  // the first in the value, not in the list
      {"a b", "@", "The field cannot contain spaces or line breaks"},
      {"a\tb", "@", "The field cannot contain spaces or line breaks"},
      {"line\n", "@", "The field cannot contain spaces or line breaks"},
      {"x\x7f", "@", "The field cannot contain spaces or line breaks"},
      {"nb\u00a0sp", "@", "The field cannot contain spaces or line breaks"},
      {"ideo\u3000space", "@", "The field cannot contain spaces or line breaks"},
      {"c1\u0085", "@", "The field cannot contain spaces or line breaks"},
      {"@ with blank", "@", "The field cannot contain spaces or line breaks"},  // blanks are looked for first
      {"Zürich-1", "@", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_field("The field", c.value, c.forbidden);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.value;
  }
}

// Takes seconds: 0.0000004 s is 0.4 microseconds and becomes 0. NaN gives 0 and values out of
// range stop at the ends of __int128, because converting either directly is undefined in C++.
TEST(GnssFields, OffsetInMicroseconds) {
  EXPECT_EQ(offset_micros(0.0000004), 0);
  EXPECT_EQ(offset_micros(1.5), 1'500'000);
  EXPECT_EQ(offset_micros(-2.0000019), -2'000'001);  // towards zero
  EXPECT_EQ(offset_micros(std::nan("")), 0);
  EXPECT_EQ(offset_micros(1e300), std::numeric_limits<__int128>::max());
  EXPECT_EQ(offset_micros(-std::numeric_limits<double>::infinity()), std::numeric_limits<__int128>::min());
}

// A password that is missing or null reads as "not given", while "" is kept as a given, empty
// password. Callers can tell the two apart only as long as the reader does not merge them.
TEST(GnssFields, RequestBodies) {
  auto r = NtripRequest::from_json(
      R"({"host": "h", "port": 2101, "mountpoint": "m", "username": "u", "send_gga": false, "other": 1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->password, std::nullopt);
  EXPECT_FALSE(r->send_gga);
  r = NtripRequest::from_json(R"({"host": "h", "port": 1, "mountpoint": "m", "username": "u", "password": null,
                                  "send_gga": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->password, std::nullopt);
  r = NtripRequest::from_json(R"({"host": "h", "port": 1, "mountpoint": "m", "username": "u", "password": "",
                                  "send_gga": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->password, "");
  // 4294967296 is 2^32, one more than 32 bits hold. The others are a negative port, a missing
  // username, a repeated host and a host that is a number.
  for (const std::string bad :
       {R"({"host": "h", "port": 4294967296, "mountpoint": "m", "username": "u", "send_gga": true})",
        R"({"host": "h", "port": -1, "mountpoint": "m", "username": "u", "send_gga": true})",
        R"({"host": "h", "port": 1, "mountpoint": "m", "send_gga": true})",
        R"({"host": "h", "host": "i", "port": 1, "mountpoint": "m", "username": "u", "send_gga": true})",
        R"({"host": 5, "port": 1, "mountpoint": "m", "username": "u", "send_gga": true})"}) {
    EXPECT_FALSE(NtripRequest::from_json(bad)) << bad;
  }
  EXPECT_TRUE(CorrectionsRequest::from_json(R"({"enabled": true})"));
  EXPECT_FALSE(CorrectionsRequest::from_json(R"({"enabled": "yes"})"));
}

// The settings are looked up under the group key "NTRIP_PARAMS"; under another key they would all
// come out as fallbacks.
ParamGroups ntrip_groups(std::vector<std::pair<std::string, kvr_interface::ParamMember>> members) {
  ParamGroups groups;
  groups.insert("NTRIP_PARAMS", kvr_interface::ParamStruct("NTRIP", members, 0));
  return groups;
}

kvr_interface::ParamMember member(SerdesValue v) { return kvr_interface::ParamMember("", std::move(v), ""); }

TEST(GnssSettings, ReadFromTheParameterListing) {
  const auto full = settings_from(ntrip_groups({{"enabled", member(SerdesValue::boolean(true))},
                                                {"host", member(SerdesValue::str("caster.example"))},
                                                {"port", member(SerdesValue::uint32(2102))},
                                                {"mountpoint", member(SerdesValue::str("FIELD"))},
                                                {"username", member(SerdesValue::str("survey"))},
                                                {"password", member(SerdesValue::str("secret"))},
                                                {"send_gga", member(SerdesValue::boolean(false))}}));
  // The sixth value only says that a password is set. The source line names the user but not the
  // password, and the check below makes sure that the text for clients does not hold it.
  NtripSettings want{
      true, "caster.example", 2102, "FIELD", "survey", true, false, "ntrip://survey@caster.example:2102/FIELD", true};
  EXPECT_EQ(full, want);
  EXPECT_EQ(to_json_text(full).find("secret"), std::string::npos);

  // Missing or mistyped members take their fallbacks; no caster, no source.
  const auto sparse = settings_from(ntrip_groups({{"host", member(SerdesValue::str("caster.example"))},
                                                  {"port", member(SerdesValue::str("2102"))},
                                                  {"password", member(SerdesValue::str(""))}}));
  // The port arrives as a string and falls back to 2101, and an empty password counts as none.
  // Without a mountpoint the source stays empty although a host is given.
  EXPECT_EQ(sparse, (NtripSettings{false, "caster.example", 2101, "", "", false, true, "", true}));
  const auto anonymous = settings_from(
      ntrip_groups({{"host", member(SerdesValue::str("h"))}, {"mountpoint", member(SerdesValue::str("m"))}}));
  EXPECT_EQ(anonymous.source, "ntrip://h:2101/m");
  // Even an empty listing counts as known, because the listing was read; only a request without an
  // answer leaves the settings unknown.
  EXPECT_EQ(settings_from(ParamGroups{}), (NtripSettings{false, "", 2101, "", "", false, true, "", true}));
}

// A state whose router address has nothing listening, so that every command fails fast.
class GnssState : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SERIAL_LINK_ADDR", "127.0.0.1:1", 1);
    // The address has to be in the environment before the state is made.
    t_ = testing::TestState::make();
    state_ = t_.state;
  }
  void TearDown() override { ::unsetenv("SERIAL_LINK_ADDR"); }

  // Declared before the state, so the root is created first and removed last.
  testing::BoardRoot root_;
  testing::TestState t_;
  std::shared_ptr<UIState> state_;
};

TEST_F(GnssState, TheParameterPollSkipsWhileACommandHoldsTheInterface) {
  std::promise<void> held, release;
  std::thread holder([&] {
    // The guard is not used again; it holds the interface until the lambda ends.
    auto ci = state_->fixrelay.lock_p();
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait the poll could run before the thread has the lock, and would then return
  // true.
  held.get_future().wait();
  const auto count = state_->live_data.lock_p()->gps_state.count();
  // A poll that waited for the lock would hang here, since the release comes only afterwards.
  EXPECT_FALSE(refresh_settings_if_idle(gps_parts(*state_)));
  release.set_value();
  // Joining makes sure that the lock is free before the second poll.
  holder.join();
  // Free again, it asks; no service answers here, so the settings stay unknown and unchanged.
  EXPECT_TRUE(refresh_settings_if_idle(gps_parts(*state_)));
  EXPECT_EQ(state_->live_data.lock_p()->gps_state.count(), count);
  EXPECT_FALSE(state_->live_data.lock_p()->gps_state.get().ntrip.known);
}

}  // namespace
}  // namespace panelhost
