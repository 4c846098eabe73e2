#include <chrono>

#include <gtest/gtest.h>

#include "fixrelay/debug.hpp"
#include "kvr_interface/log.hpp"

namespace fixrelay::debug {
namespace {

using nlohmann::json;

Entry entry(int level, std::string tpl, json items, std::string message) {
  Entry e;
  e.level = level;
  e.tpl = std::move(tpl);
  e.items = std::move(items);
  e.message = std::move(message);
  e.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456LL));
  return e;
}

TEST(LogConsole, LevelNamesPaddedToSix) {
  EXPECT_EQ(console_line(entry(2, "W:x {}", json::array({1}), "W:x 1")), "WARN   W:x 1");
  EXPECT_EQ(console_line(entry(1, "E:x", json::array(), "E:x")), "ERROR  E:x");
  EXPECT_EQ(console_line(entry(4, "D:x", json::array(), "D:x")), "DEBUG  D:x");
  EXPECT_EQ(console_line(entry(0, "x", json::array(), "x")), "CRIT   x");
  EXPECT_EQ(console_line(entry(3, "I:x", json::array(), "I:x")), "INFO   I:x");
  EXPECT_EQ(console_line(entry(5, "x", json::array(), "x")), "TRACE  x");
  EXPECT_FALSE(console_line(entry(6, "S:GNSS dop: pdop: {}", json::array({1.0}), "S:GNSS dop: pdop: 1")));
}

TEST(PullStream, StatusRecordGoldenMessage) {
  const auto msg = pull_message(entry(6, "S:GNSS dop: pdop: {} hdop: {} vdop: {}", json::array({1.2, 0.7, 1.0}),
                                      "S:GNSS dop: pdop: 1.2 hdop: 0.7 vdop: 1"));
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, R"({"items":[1.2,0.7,1.0],"raw_timestamp":1700000000.123456,"source_id":"gps",)"
                  R"("string":"S:gps:GNSS dop: pdop: {} hdop: {} vdop: {}","timestamp":1700000000.123456})");
}

TEST(PullStream, RpcServerRecordsStayOut) {
  EXPECT_FALSE(pull_message(entry(3, "I:Got command {}", json::array({"x"}), "I:Got command x")));
  EXPECT_FALSE(pull_message(entry(3, "I:Finished command {}", json::array({"x"}), "I:Finished command x")));
  const auto warn = pull_message(entry(2, "W:Invalid command header in message", json::array(), ""));
  ASSERT_TRUE(warn);
  const auto j = json::parse(*warn);
  EXPECT_EQ(j["string"], "W:gps:Invalid command header in message");
  EXPECT_EQ(j["items"], json::array());
}

TEST(PullStream, SourceInsertion) {
  EXPECT_EQ(with_source("I:GNSS server listening on port {}"), "I:gps:GNSS server listening on port {}");
  EXPECT_EQ(with_source("no colon here"), "no colon here");
  EXPECT_EQ(with_source("W:{}: {}"), "W:gps:{}: {}");
}

TEST(PullStream, TimeCutToMicroseconds) {
  using namespace std::chrono;
  const system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123'456'789LL))};
  EXPECT_DOUBLE_EQ(stream_time(t), 1700000000.123456);
}

TEST(LogRedaction, PasswordChangesAreShownRedacted) {
  Entry e = entry(3, "I:Setting parameter {}/{} to {:?}", json::array({"NTRIP_PARAMS", "password", "s3cret"}),
                  "I:Setting parameter NTRIP_PARAMS/password to Bytes([115, 51])");
  EXPECT_TRUE(redact(e));
  EXPECT_EQ(e.message, "I:Setting parameter NTRIP_PARAMS/password to <redacted>");
  EXPECT_EQ(e.items[2], "<redacted>");
  const auto msg = pull_message(e);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->find("s3cret"), std::string::npos);

  Entry other = entry(3, "I:Setting parameter {}/{} to {:?}", json::array({"NTRIP_PARAMS", "username", "bob"}),
                      "I:Setting parameter NTRIP_PARAMS/username to Bytes([98])");
  EXPECT_FALSE(redact(other));
  EXPECT_EQ(other.items[2], "bob");
}

// The records the logger makes reach both readers without the password.
TEST(LogRedaction, ThroughTheLogBus) {
  kvr_interface::log::AsyncLogger logger;
  auto rx = logger.listener();
  const kvr_interface::log::LogArg args[] = {"NTRIP_PARAMS", "password",
                                             kvr_interface::log::LogArg::value(serdesbuf::SerdesValue::str("hunter2"))};
  logger.log(3, "I:Setting parameter {}/{} to {:?}", args);
  auto record = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(record);
  const auto e = entry_of(*record);
  ASSERT_TRUE(e);
  EXPECT_EQ(console_line(*e)->find("hunter2"), std::string::npos);
  EXPECT_EQ(pull_message(*e)->find("hunter2"), std::string::npos);
}

TEST(LogRender, HexPlaceholdersAreFilled) {
  kvr_interface::log::AsyncLogger logger;
  auto rx = logger.listener();
  const kvr_interface::log::LogArg args[] = {6u, 0x8au};
  logger.log(2, "W:GNSS receiver NAKed 0x{:02X}/0x{:02X}", args);
  auto record = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(record);
  const auto e = entry_of(*record);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "W:GNSS receiver NAKed 0x06/0x8A");
  EXPECT_EQ(e->items, json::array({6, 138}));
  EXPECT_EQ(json::parse(*pull_message(*e))["string"], "W:gps:GNSS receiver NAKed 0x{:02X}/0x{:02X}");
}

}  // namespace
}  // namespace fixrelay::debug
