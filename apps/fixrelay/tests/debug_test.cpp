/*
 * Checks how a log record becomes text for two readers: the console, which prints a padded level
 * name and the rendered message, and the pull stream, which sends JSON with the template and its
 * arguments kept apart. The first tests fill an Entry by hand and compare exact strings. Later
 * ones send records through a real AsyncLogger and convert them with entry_of, so rendering and
 * redaction are covered on the way. The console_output tests run console_loop over a bus whose
 * logger is already gone and examine the bytes at the far end of a socket pair.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixrelay/debug.hpp"
#include "kvr_interface/log.hpp"

namespace fixrelay::debug {
namespace {

using nlohmann::json;

// The time is fixed at 1700000000.123456 s so that expected JSON can be written out literally. The
// message is not rendered from tpl and items; a test passes both and has to keep them in
// agreement.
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
  // Status records, level 6, give no console line; the pull stream does carry them, as the next
  // test shows.
  EXPECT_FALSE(console_line(entry(6, "S:GNSS dop: pdop: {}", json::array({1.0}), "S:GNSS dop: pdop: 1")));
}

TEST(PullStream, StatusRecordGoldenMessage) {
  const auto msg = pull_message(entry(6, "S:GNSS dop: pdop: {} hdop: {} vdop: {}", json::array({1.2, 0.7, 1.0}),
                                      "S:GNSS dop: pdop: 1.2 hdop: 0.7 vdop: 1"));
  ASSERT_TRUE(msg);
  // The keys come in alphabetical order, and the string is the template with its placeholders
  // unfilled, not the message. An item of 1.0 stays 1.0 here, although the message shows it as 1.
  EXPECT_EQ(*msg, R"({"items":[1.2,0.7,1.0],"raw_timestamp":1700000000.123456,"source_id":"gps",)"
                  R"("string":"S:gps:GNSS dop: pdop: {} hdop: {} vdop: {}","timestamp":1700000000.123456})");
}

TEST(PullStream, RpcServerRecordsStayOut) {
  EXPECT_FALSE(pull_message(entry(3, "I:Got command {}", json::array({"x"}), "I:Got command x")));
  EXPECT_FALSE(pull_message(entry(3, "I:Finished command {}", json::array({"x"}), "I:Finished command x")));
  // The empty message shows that the stream's string is taken from the template alone.
  const auto warn = pull_message(entry(2, "W:Invalid command header in message", json::array(), ""));
  ASSERT_TRUE(warn);
  const auto j = json::parse(*warn);
  EXPECT_EQ(j["string"], "W:gps:Invalid command header in message");
  EXPECT_EQ(j["items"], json::array());
}

TEST(PullStream, SourceInsertion) {
  EXPECT_EQ(with_source("I:GNSS server listening on port {}"), "I:gps:GNSS server listening on port {}");
  EXPECT_EQ(with_source("no colon here"), "no colon here");
  // Only the first colon counts: the source goes in after "W:", and the later colon in the
  // template is left as it is.
  EXPECT_EQ(with_source("W:{}: {}"), "W:gps:{}: {}");
}

TEST(PullStream, TimeCutToMicroseconds) {
  using namespace std::chrono;
  // The last 789 ns must be dropped. The cast is needed because the tick of system_clock differs
  // between platforms, and a coarser clock would not accept nanoseconds implicitly.
  const system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'123'456'789LL))};
  EXPECT_DOUBLE_EQ(stream_time(t), 1700000000.123456);
}

TEST(LogRedaction, PasswordChangesAreShownRedacted) {
  // The message shows the value as byte numbers and the item holds it as text, so redact has to
  // change both; searching the message for the item's text would find nothing.
  Entry e = entry(3, "I:Setting parameter {}/{} to {:?}", json::array({"NTRIP_PARAMS", "password", "s3cret"}),
                  "I:Setting parameter NTRIP_PARAMS/password to Bytes([115, 51])");
  EXPECT_TRUE(redact(e));
  EXPECT_EQ(e.message, "I:Setting parameter NTRIP_PARAMS/password to <redacted>");
  EXPECT_EQ(e.items[2], "<redacted>");
  const auto msg = pull_message(e);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->find("s3cret"), std::string::npos);

  // Same template and group, but another member: redact returns false and leaves the value
  // readable.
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
  // The wait is bounded, so a record that never arrives fails the test instead of hanging it.
  auto record = rx.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(record);
  const auto e = entry_of(*record);
  ASSERT_TRUE(e);
  // redact is not called in this test; the password has to be gone through entry_of and the two
  // formatters alone.
  EXPECT_EQ(console_line(*e)->find("hunter2"), std::string::npos);
  EXPECT_EQ(pull_message(*e)->find("hunter2"), std::string::npos);
}

TEST(LogRender, HexPlaceholdersAreFilled) {
  kvr_interface::log::AsyncLogger logger;
  auto rx = logger.listener();
  // 0x8a is 138: the message shows it as 8A and pads 6 to 06, while the items keep the plain
  // numbers.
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

namespace klog = kvr_interface::log;

// The console run over the records that `log` puts on a bus, the bus then closed; the output
// read back from the other end of a socket pair of the given type, one string per read (for a
// packet socket: one per write).
std::vector<std::string> console_output(int type, const std::function<void(klog::AsyncLogger&)>& log) {
  auto logger = std::make_unique<klog::AsyncLogger>();
  auto rx = logger->listener();
  log(*logger);
  // Destroying the logger closes the bus, which lets console_loop return once it has printed what
  // is queued; with the logger alive, the call below would not come back.
  logger.reset();
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
  // Runs on this thread with nobody reading yet, so a test's whole output has to fit in the
  // socket's buffer.
  console_loop(std::move(rx), fds[0]);
  ::close(fds[0]);
  std::vector<std::string> reads;
  // Larger than any single write in these tests; a packet socket discards whatever part of a
  // packet does not fit the read.
  std::string buf(1 << 16, '\0');
  for (ssize_t n; (n = ::read(fds[1], buf.data(), buf.size())) > 0;) reads.emplace_back(buf.data(), static_cast<std::size_t>(n));
  ::close(fds[1]);
  return reads;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Every level the console prints, in order, the others left out, each line exactly as the
// console has always printed it.
TEST(LogConsole, PrintsEachRecordInOrderWithItsLevelName) {
  const std::string long_text(5000, 'x');
  const auto bob = serdesbuf::SerdesValue::str("bob");
  const auto out = joined(console_output(SOCK_STREAM, [&](klog::AsyncLogger& logger) {
    // Wraps the braced arguments in a span; the list behind them lives until the call ends, which
    // is long enough for log.
    const auto log = [&](std::uint32_t level, std::string_view tmpl, std::initializer_list<klog::LogArg> args) {
      logger.log(level, tmpl, std::span<const klog::LogArg>(args.begin(), args.size()));
    };
    log(3, "I:Got command {}", {"get_gnss_time"});
    log(6, "S:GNSS dop: pdop: {} hdop: {} vdop: {}", {1.2, 0.7, 1.0});
    log(2, "W:Could not load {}: {}", {"/mnt/config/gps/parameters.json", "No such file or directory"});
    log(1, "E:Lost the receiver", {});
    log(4, "D:Sent {} bytes", {17});
    log(0, "crit", {});
    log(5, "trace {}", {2.5});
    log(7, "beyond the levels", {});
    log(3, "I:Setting parameter {}/{} to {:?}", {"NTRIP_PARAMS", "password", klog::LogArg::value(serdesbuf::SerdesValue::str("s3cret"))});
    log(3, "I:Setting parameter {}/{} to {:?}", {"NTRIP_PARAMS", "username", klog::LogArg::value(bob)});
    klog::LogSensorRecord sensor;
    sensor.first = 1;
    logger.log_sensor(sensor);
    log(3, "I:Station {}", {"H\u00f6he \u2713"});
    log(3, "I:{}", {long_text});
    // A placeholder without an argument is printed as it stands.
    log(3, "I:{} left", {});
    log(3, "I:Finished command {}", {"get_gnss_time"});
  }));
  EXPECT_EQ(out, "INFO   I:Got command get_gnss_time\n"
                 "WARN   W:Could not load /mnt/config/gps/parameters.json: No such file or directory\n"
                 "ERROR  E:Lost the receiver\n"
                 "DEBUG  D:Sent 17 bytes\n"
                 "CRIT   crit\n"
                 "TRACE  trace 2.5\n"
                 "INFO   I:Setting parameter NTRIP_PARAMS/password to <redacted>\n"
                 "INFO   I:Setting parameter NTRIP_PARAMS/username to " + bob.debug_string() + "\n"
                 "INFO   I:Station H\u00f6he \u2713\n"
                 "INFO   I:" + long_text + "\n"
                 "INFO   I:{} left\n"
                 "INFO   I:Finished command get_gnss_time\n");
}

// Records that gathered come out in one write, not one each; pieces stay whole lines within
// what a pipe takes in one go, and a line longer than that goes alone.
TEST(LogConsole, WritesWhatGatheredAtOnceInWholeLines) {
  struct Case {
    int records;
    std::size_t line_size;
    std::size_t most_writes;
  };
  // With a PIPE_BUF of 4096, as on Linux, 50 lines of 40 bytes make 2000 and fit one write; 200
  // lines make 8000 and need two, as 102 whole lines (4080 bytes) fit in each. In the last case
  // each line is over the limit and takes a write of its own.
  for (const Case c : {Case{50, 40, 1}, Case{200, 40, 2}, Case{3, PIPE_BUF + 100, 3}}) {
    SCOPED_TRACE(c.records);
    const std::string text(c.line_size - 8, 'a');  // "INFO   " and the line end make up the rest
    const auto writes = console_output(SOCK_SEQPACKET, [&](klog::AsyncLogger& logger) {
      for (int i = 0; i < c.records; ++i) logger.log(3, text, {});
    });
    EXPECT_LE(writes.size(), c.most_writes);
    for (const auto& w : writes) {
      EXPECT_EQ(w.back(), '\n');
      if (w.size() > PIPE_BUF) {
        // The first line end is also the last byte, so an oversized write holds exactly one line.
        EXPECT_EQ(w.find('\n'), w.size() - 1);
      }
    }
    std::string want;
    for (int i = 0; i < c.records; ++i) want += "INFO   " + text + "\n";
    EXPECT_EQ(joined(writes), want);
  }
}

}  // namespace
}  // namespace fixrelay::debug
