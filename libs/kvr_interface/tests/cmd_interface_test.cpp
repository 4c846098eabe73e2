/*
 * Runs the command client against a fake WebSocket service and checks what both sides saw. A test
 * sets a handler or a Behaviour, makes a call, then compares the result with the requests and
 * connections the service counted and with the lines the client printed to stdout. Calls enter at
 * different depths: run_command_inner makes a single attempt, run_command_retries divides its
 * total time into slots, and run does not repeat a time-out. The tests with no router use a
 * virtual clock where they check back-off, so the pauses are recorded instead of waited for. The
 * last tests check error texts and the mapping of WebSocket errors.
 */
#include "kvr_interface/cmd_interface.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "kvr_interface/frame.hpp"

#include "fake_service.hpp"

namespace kvr_interface::cmd_interface {
namespace {

using namespace std::chrono_literals;
using serdesbuf::SerBuf;
using ::testing::HasSubstr;
using testkit::Behaviour;
using testkit::FakeReply;
using testkit::FakeRequest;
using testkit::FakeService;
using Steady = std::chrono::steady_clock;

// A newline at the end adds no empty line and a last line without one still counts: "a\nb\n" and
// "a\nb" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

std::vector<long> milliseconds_of(const std::vector<kvr_interface::Clock::duration>& ds) {
  std::vector<long> out;
  for (auto d : ds) out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  return out;
}

// Each test gets a new fixture, so the service's counters start afresh. The client is declared
// after the service because it needs the address, and is therefore destroyed first, while the
// service still exists.
class CommandInterfaceTest : public ::testing::Test {
 protected:
  FakeService service;
  CommandInterface client{service.address(), "tilt"};
};

TEST_F(CommandInterfaceTest, RunSendsOneRequestAndDecodesTheReply) {
  service.set_handler([](const FakeRequest& req) {
    EXPECT_EQ(req.name, "get_level");
    return FakeReply{0, testkit::values_payload({SerdesValue::uint8(1), SerdesValue::str("ok"),
                                                 SerdesValue::list({SerdesValue::float64(2.5)})})};
  });
  auto got = client.run("get_level", {SerdesValue::uint16(9), SerdesValue::str("x")}, 2s);
  ASSERT_TRUE(got) << got.error().debug_string();
  EXPECT_EQ(*got, SerdesValue::list(
                      {SerdesValue::uint8(1), SerdesValue::str("ok"), SerdesValue::list({SerdesValue::float64(2.5)})}));
  EXPECT_EQ(client.url(), "ws://" + service.address() + "/device/tilt/channel/");
  ASSERT_EQ(service.requests(), 1);
  auto req = service.received()[0];
  EXPECT_EQ(req.target, "/device/tilt/channel/");
  // The client picks the id, so the expected bytes are encoded with the id that arrived. The
  // comparison then covers the whole frame, including the types of the arguments.
  EXPECT_EQ(req.raw,
            frame::encode_request("get_level", req.id, std::vector{SerdesValue::uint16(9), SerdesValue::str("x")}));
  EXPECT_TRUE(client.connected());
}

TEST_F(CommandInterfaceTest, EmptySuccessIsAnEmptyList) {
  service.set_handler([](const FakeRequest&) { return FakeReply{0, {}}; });
  auto got = client.run("start_write", {}, 2s);
  ASSERT_TRUE(got);
  // The decoding call turns an empty payload into an empty list, while run_command hands back the
  // raw bytes, here none.
  EXPECT_EQ(*got, SerdesValue::list({}));
  auto raw = client.run_command("start_write", {}, 2s);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->empty());
}

TEST_F(CommandInterfaceTest, NonZeroStatusFailsAtOnceWithTheServiceText) {
  struct Case {
    std::uint16_t status;
    Bytes payload;
    std::string text;
  };
  // Any status other than 0 is a failure, 9 as much as 1 to 3. The payload only supplies the text:
  // a lone string is shown bare, other values as a list, nothing as "[]", and a string that is not
  // valid UTF-8 as its bytes.
  const Case cases[] = {
      {3, Bytes{0x09, 0x05, 0x00, 'E', 'r', 'r', 'o', 'r'}, "Error"},
      {2, Bytes{}, "[]"},
      {1, Bytes{0x01, 0x03, 0x00}, "[Uint16(3)]"},
      {3, Bytes{0x09, 0x01, 0x00, 0xFF}, "Bytes([255])"},
      {9, testkit::text_payload("odd status"), "odd status"},
  };
  for (const auto& c : cases) {
    service.set_handler([&](const FakeRequest&) { return FakeReply{c.status, c.payload}; });
    // The service is shared by all the cases, so requests are counted from here. Three retries are
    // allowed, yet the count may rise by only one.
    const int before = service.requests();
    auto got = client.run_command_retries("cmd", {}, 5s, 1s, 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CommandError::Kind::CommandFailed);
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(got.error().display(), "Command failed: " + c.text);
    EXPECT_EQ(service.requests(), before + 1) << "failures are never retried";
  }
  // A command that fails leaves the connection usable: all the cases ran over the same one.
  EXPECT_EQ(service.connections(), 1);
}

TEST_F(CommandInterfaceTest, StrayMessagesBeforeTheReplyAreDropped) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    // Whether the dropped message is reported on stdout. One with a foreign id is; one of four
    // bytes is dropped silently.
    bool mismatch_line;
  };
  Behaviour wrong_id;
  wrong_id.wrong_id_first = true;
  Behaviour short_msg;
  short_msg.short_message_first = true;
  const Case cases[] = {{"another id", wrong_id, true}, {"four bytes", short_msg, false}};
  for (const auto& c : cases) {
    service.set_behaviour(c.behaviour);
    service.set_handler([](const FakeRequest&) {
      return FakeReply{0, testkit::values_payload({SerdesValue::uint8(5)})};
    });
    ::testing::internal::CaptureStdout();
    auto got = client.run("cmd", {}, 2s);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, SerdesValue::list({SerdesValue::uint8(5)})) << c.what;
    if (c.mismatch_line) {
      auto id = service.received().back().id;
      // The stray reply carries the request's id plus one. The sum is computed as int, so the cast
      // brings it back to 16 bits, and 65535 is followed by 0.
      EXPECT_EQ(out, fmt::format("Returned command id {} didn't match sent id {}, ignoring\n",
                                 static_cast<std::uint16_t>(id + 1), id));
    } else {
      EXPECT_EQ(out, "") << c.what;
    }
  }
}

// Slots of a second: each attempt's connect, Ping and request take their share of its slot, and
// a busy machine (the sanitizers beside other tests) has taken the whole of a 0.3 s slot before
// the request went out.
TEST_F(CommandInterfaceTest, TimeoutsAreRetriedInTheirSlotsThenFinal) {
  Behaviour silent;
  silent.silent = true;  // answers the Ping, never the command
  service.set_behaviour(silent);
  ::testing::internal::CaptureStdout();
  auto start = Steady::now();
  // Three retries make four attempts of 1 s each, about 4 s in all. The 6 s total is therefore not
  // what ends the call.
  auto got = client.run_command_retries("cmd", {}, 6s, 1s, 3);
  double took = seconds_since(start);
  auto lines = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_timeout());
  EXPECT_EQ(service.requests(), 4);
  // Four slots waited out, and the call ends within its total.
  EXPECT_GT(took, 3.5);
  EXPECT_LT(took, 6.5);
  ASSERT_EQ(lines.size(), 4u);
  const std::string prefix = "Command timeout running command cmd on " + client.url() + " (";
  // The first three lines announce another attempt; the fourth ends right after the time, since
  // nothing follows it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(lines[i], ::testing::StartsWith(prefix));
    EXPECT_THAT(lines[i], ::testing::EndsWith("s), retrying"));
  }
  EXPECT_THAT(lines[3], ::testing::StartsWith(prefix));
  EXPECT_THAT(lines[3], ::testing::EndsWith("s)"));
  // The first attempt is given its whole slot.
  auto secs = std::stod(lines[0].substr(prefix.size()));
  // The printed time is what the attempt was given, so it may fall a little short of the 1 s slot
  // but not exceed it. std::stod stops at the "s" after the number.
  EXPECT_GT(secs, 0.9);
  EXPECT_LE(secs, 1.0);
  EXPECT_EQ(service.connections(), 1) << "time-outs keep the connection";
}

// The call's time is the connect's too: 2 s, of which a busy machine has taken more than 0.3 s
// before the request went out.
TEST_F(CommandInterfaceTest, RunDoesNotRetryATimeout) {
  Behaviour silent;
  silent.silent = true;
  service.set_behaviour(silent);
  ::testing::internal::CaptureStdout();
  auto got = client.run("cmd", {}, 2s);
  auto lines = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Command timeout");
  EXPECT_EQ(service.requests(), 1);
  ASSERT_EQ(lines.size(), 1u);
  // This ending also rules out "s), retrying", so the one line is that of a final time-out.
  EXPECT_THAT(lines[0], ::testing::EndsWith("s)"));
}

// A reply that comes after its call gave up lies in the connection when the next call begins,
// and that call takes its own reply. The service holds the late reply until the call has ended
// by its time-out (reading nothing meanwhile, as a busy service does), so the order is the same
// however long the machine takes over connecting, the Ping and the request; the time-out is the
// one thing the test waits out.
TEST_F(CommandInterfaceTest, LateReplyNeverAnswersTheNextCall) {
  testkit::HeldReplies late("late");
  service.set_handler(late.handler());
  ASSERT_TRUE(client.run("cmd", {SerdesValue::str("connect")}, 30s)) << "the connection is made first";
  ::testing::internal::CaptureStdout();
  auto first = client.run("late", {SerdesValue::str("first")}, 2s);
  ::testing::internal::GetCapturedStdout();
  // Released before the first ASSERT: a failing ASSERT leaves the test at once, and the reply
  // would then still be held.
  late.release();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is_timeout()) << first.error().debug_string();
  auto second = client.run("cmd", {SerdesValue::str("second")}, 30s);
  ASSERT_TRUE(second) << second.error().debug_string();
  // The reply repeats the call's own argument, so taking the late reply by mistake would show up
  // as "first".
  EXPECT_EQ(*second, SerdesValue::list({SerdesValue::str("second")}));
  EXPECT_EQ(service.connections(), 1) << "the connection survives the time-out";
  auto ids = service.received();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1].name, "late") << "the late call's request reached the service";
  // The two ids must differ, because the id is what tells the late reply from the awaited one.
  EXPECT_NE(ids[1].id, ids[2].id);
}

TEST_F(CommandInterfaceTest, NoPongIsATimeoutAfterTwoSeconds) {
  Behaviour hung;
  hung.read_nothing = true;
  service.set_behaviour(hung);
  ::testing::internal::CaptureStdout();
  auto start = Steady::now();
  auto got = client.run_command_inner("cmd", {}, 5s);
  double took = seconds_since(start);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_timeout());
  EXPECT_EQ(out, "Ping WS message error: Io(Kind(WouldBlock))\n");
  // The attempt was allowed 5 s, so ending between 1.5 s and 4 s shows that the shorter wait for
  // the Pong ended it.
  EXPECT_GT(took, 1.5);
  EXPECT_LT(took, 4.0);
  EXPECT_EQ(service.requests(), 0);
}

TEST_F(CommandInterfaceTest, ClosedConnectionIsAConnectionErrorAndReconnects) {
  // This call only sets up the connection that is dropped next. The second call must notice the
  // loss, reconnect and still succeed within its own 3 s.
  ASSERT_TRUE(client.run("cmd", {}, 2s));
  service.drop_connections();
  ::testing::internal::CaptureStdout();
  auto got = client.run("cmd", {}, 3s);
  auto lines = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(got) << got.error().debug_string();
  EXPECT_EQ(service.connections(), 2);
  // Other lines may come before the reconnect line, so only the last one is compared.
  ASSERT_GE(lines.size(), 1u);
  EXPECT_THAT(lines.back(), HasSubstr("Connection error running command cmd on " + client.url() + ": "));
  EXPECT_THAT(lines.back(), ::testing::EndsWith(", reconnecting"));
}

TEST_F(CommandInterfaceTest, ServiceClosingOnARequestIsAConnectionError) {
  Behaviour closing;
  closing.close_on_request = true;
  service.set_behaviour(closing);
  // A single attempt is used to see the error itself; the retrying calls would reconnect instead
  // of returning it.
  auto got = client.run_command_inner("cmd", {}, 2s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CommandError::Kind::ConnectionError);
  EXPECT_EQ(got.error().display(), "Connection error: ConnectionClosed");
}

// A time of zero counts as already used up. The handshake count shows that the client gives up
// before it opens a connection, both in the full call and in the single attempt.
TEST_F(CommandInterfaceTest, ZeroTimesEndAtOnceWithoutConnecting) {
  auto start = Steady::now();
  auto total = client.run("cmd", {}, 0s);
  ASSERT_FALSE(total);
  EXPECT_TRUE(total.error().is_timeout());
  auto inner = client.run_command_inner("cmd", {}, 0s);
  ASSERT_FALSE(inner);
  EXPECT_TRUE(inner.error().is_timeout());
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_EQ(service.handshakes(), 0);
  EXPECT_FALSE(client.connected());
}

TEST_F(CommandInterfaceTest, AttemptWhoseSlotHasPassedEndsAtOnce) {
  // The first attempt waits 2 s for a Pong that never comes, so the slots of the next
  // attempts (0.3 s each) have passed: they end at once instead of waiting for ever.
  Behaviour hung;
  hung.read_nothing = true;
  service.set_behaviour(hung);
  ::testing::internal::CaptureStdout();
  auto start = Steady::now();
  auto got = client.run_command_retries("cmd", {}, 10s, 300ms, 3);
  double took = seconds_since(start);
  auto lines = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_timeout());
  EXPECT_LT(took, 4.0);
  // One line for the missing Pong and one for each of the four attempts. Index 1 is the first
  // attempt's own time-out, 2 and 3 are attempts with no time left, and 4 is the last, which has
  // no "retrying".
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr("Ping WS message error"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("(0s), retrying"));
  EXPECT_THAT(lines[4], ::testing::EndsWith("(0s)"));
}

TEST(CommandInterfaceRouterDown, BacksOffThenTimesOut) {
  CommandInterface client("127.0.0.1:" + std::to_string(testkit::unused_port()), "pwr");
  // The client sleeps on this clock, so the back-off takes no real time. It has to be set before
  // the call.
  auto clock = std::make_shared<VirtualClock>();
  client.set_clock(clock);
  ::testing::internal::CaptureStdout();
  auto got = client.run("cmd", {}, 2s);
  auto lines = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(got);
  // The pauses are 100 ms times the square of the attempt number. After three of them 1.4 s have
  // passed, still under 2 s, so a fourth attempt and its pause follow.
  EXPECT_TRUE(got.error().is_timeout()) << got.error().debug_string();
  // Sleeps of 100, 400, 900 and 1600 ms: 3 s, past the 2 s of the call.
  EXPECT_EQ(milliseconds_of(clock->sleeps()), (std::vector<long>{100, 400, 900, 1600}));
  EXPECT_EQ(clock->elapsed(), 3s);
  // The call ends as a time-out, but no time-out line is printed: the lines are only those of the
  // four failed connects.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::StartsWith("Connection error running command cmd on " + client.url() + ": "));
    EXPECT_THAT(line, ::testing::EndsWith(", reconnecting"));
  }
}

TEST(CommandInterfaceRouterDown, BackOffSequence) {
  CommandInterface client("127.0.0.1:" + std::to_string(testkit::unused_port()), "pwr");
  auto clock = std::make_shared<VirtualClock>();
  client.set_clock(clock);
  ::testing::internal::CaptureStdout();
  // Zero retries still allow eight connects, so reconnecting does not use up the retry count.
  auto got = client.run_command_retries("cmd", {}, 12s, 12s, 0);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_timeout());
  // The squares would go on with 3600 ms, but a pause is capped at 3000. The sum is 11.5 s after
  // seven pauses, still under 12 s, and 14.5 s after the eighth.
  EXPECT_EQ(milliseconds_of(clock->sleeps()), (std::vector<long>{100, 400, 900, 1600, 2500, 3000, 3000, 3000}));
}

TEST(CommandInterfaceRouterDown, SingleAttemptReportsTheConnectionError) {
  const auto port = testkit::unused_port();
  CommandInterface client("127.0.0.1:" + std::to_string(port), "pwr");
  auto got = client.run_command_inner("cmd", {}, 1s);
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().kind(), CommandError::Kind::ConnectionError);
  // The whole URI is part of the error text, so the expected value is built with the port chosen
  // for this run.
  const std::string uri = fmt::format("ws://127.0.0.1:{}/device/pwr/channel/", port);
  EXPECT_EQ(got.error().display(), "Connection error: Url(UnableToConnect(\"" + uri + "\"))");
  EXPECT_EQ(got.error().debug_string(), "ConnectionError(Url(UnableToConnect(\"" + uri + "\")))");
}

TEST(CommandInterfaceHandshake, PeerThatNeverAnswersTheHandshakeCannotHangTheCall) {
  // Listening but never accepting: the TCP connect succeeds, the handshake never ends.
  testkit::SilentListener peer;
  // An accepted TCP connection is not enough to count as progress; the handshake has to respect
  // the call's time as well.
  CommandInterface client(peer.address(), "calib");
  ::testing::internal::CaptureStdout();
  auto start = Steady::now();
  auto got = client.run("cmd", {}, 1s);
  double took = seconds_since(start);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_timeout());
  // The call has 1 s; the rest of the 3 s is margin for releasing the half-open connection and for
  // a slow machine.
  EXPECT_LT(took, 3.0);
}

TEST(CommandInterfaceRedirect, FollowsTheRouterToTheService) {
  FakeService service;
  FakeService router;
  Behaviour redirect;
  redirect.redirect_status = 302;
  // The location is given with http, and the printed line below expects ws, so the test also
  // covers the change of scheme.
  redirect.redirect_location = "http://" + service.address() + "/device/drtu/channel/";
  router.set_behaviour(redirect);
  CommandInterface client(router.address(), "drtu");
  ::testing::internal::CaptureStdout();
  auto got = client.run("cmd", {SerdesValue::uint8(1)}, 2s);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got) << got.error().debug_string();
  EXPECT_EQ(out, "Redirecting to ws://" + service.address() + "/device/drtu/channel/\n");
  EXPECT_EQ(service.requests(), 1);
}

TEST_F(CommandInterfaceTest, IdsDifferFromTheRecentAttemptsOnTheConnection) {
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(client.run("cmd", {}, 2s));
  auto reqs = service.received();
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    // Each id is compared with up to 16 before it: request 20 with 4 to 19, request 5 with 0 to 4.
    // Ids further apart may repeat.
    for (std::size_t j = i >= 16 ? i - 16 : 0; j < i; ++j) EXPECT_NE(reqs[i].id, reqs[j].id);
  }
}

TEST_F(CommandInterfaceTest, CallsFromSeveralThreadsTakeTurns) {
  service.set_handler([](const FakeRequest& req) { return FakeReply{0, req.args}; });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each call sends its own number, thread 2 using 200 to 219, and the service sends it
        // back. A reply given to the wrong thread would not be counted in ok.
        auto got = client.run("cmd", {SerdesValue::uint32(static_cast<std::uint32_t>(t * 100 + i))}, 5s);
        if (got && *got == SerdesValue::list({SerdesValue::uint32(static_cast<std::uint32_t>(t * 100 + i))})) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  // The threads share one connection, so a call must not start another one while a different
  // thread is using it.
  EXPECT_EQ(service.connections(), 1);
}

// The display text shows the message as it is, while the debug text quotes and escapes it. A
// wrapped WebSocket error appears in its debug form in both.
TEST(CommandErrorTest, TextsOfEachKind) {
  struct Case {
    CommandError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {CommandError::command_failed("No \"project\""), "Command failed: No \"project\"",
       "CommandFailed(\"No \\\"project\\\"\")"},
      {CommandError::command_timeout(), "Command timeout", "CommandTimeout"},
      {CommandError::connection_error(websocket::Error::connection_closed()), "Connection error: ConnectionClosed",
       "ConnectionError(ConnectionClosed)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// The system's own timed_out code is a connection error here, not a time-out. Only the would-block
// form, which the client uses for a missed deadline, maps to a command time-out.
TEST(CommandErrorTest, OnlyWouldBlockBecomesATimeout) {
  EXPECT_TRUE(map_ws_error(websocket::Error::timed_out()).is_timeout());
  EXPECT_TRUE(map_ws_error(websocket::Error::io(std::make_error_code(std::errc::operation_would_block))).is_timeout());
  for (auto e : {websocket::Error::io(std::make_error_code(std::errc::connection_refused)),
                 websocket::Error::io(std::make_error_code(std::errc::timed_out)), websocket::Error::no_host_name(),
                 websocket::Error::connection_closed()}) {
    EXPECT_EQ(map_ws_error(e).kind(), CommandError::Kind::ConnectionError) << e.debug_string();
  }
}

}  // namespace
}  // namespace kvr_interface::cmd_interface
