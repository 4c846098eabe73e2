/*
 * Drives the WebSocket client against servers inside the test process and checks both ends: the
 * result the client returns, and the paths, Host headers and handshake counts the fake service
 * recorded. The tests go from message exchange and closing through redirects and connection
 * failures to the error texts. Deadlines are generous where success is expected and short where
 * the timeout is what is tested. Redirect tests also capture stdout, because the client prints a
 * line for a redirect it follows.
 */
#include "kvr_interface/websocket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "kvr_interface/frame.hpp"

namespace kvr_interface::websocket {
namespace {

using namespace std::chrono_literals;
using testkit::Behaviour;
using testkit::FakeService;

// Gives a fixed point in time, counted from this call. Build a new one for each operation, or
// earlier steps use up the time of later ones.
Deadline in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

std::string channel(const FakeService& s) { return "ws://" + s.address() + "/device/x/channel/"; }

// The Pong is read before the request is sent, so the two reads have a known order. The default
// handler then echoes the arguments.
TEST(WebSocketTest, ConnectsAndExchangesMessages) {
  FakeService service;
  auto got = connect_with_config(channel(service), std::nullopt, 3, in(2000ms));
  ASSERT_TRUE(got) << got.error().debug_string();
  EXPECT_EQ(got->response.status, 101u);
  Connection& conn = got->connection;
  EXPECT_TRUE(conn.is_open());

  const std::uint8_t ping[] = {'A', 'S', 'D', 'F'};
  ASSERT_TRUE(conn.send_ping(ping, in(2000ms)));
  auto pong = conn.read(in(2000ms));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, MessageKind::Pong);
  EXPECT_EQ(pong->payload, serdesbuf::Bytes(ping, ping + 4));

  auto request = frame::encode_request("echo", 7, std::vector{serdesbuf::SerdesValue::uint8(3)});
  ASSERT_TRUE(conn.send_binary(request, in(2000ms)));
  auto reply = conn.read(in(2000ms));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, MessageKind::Binary);
  // The echo of uint8 3 under id 7 with status 0. It is compared with literal bytes because the
  // service encodes with the same frame library, so a matching change in encoder and decoder would
  // otherwise go unnoticed.
  EXPECT_EQ(reply->payload, (serdesbuf::Bytes{0x01, 0x0A, 0x03, 0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(service.targets(), std::vector<std::string>{"/device/x/channel/"});
  EXPECT_EQ(service.host_headers(), std::vector<std::string>{service.address()});
}

// A timed-out read must not lose the message or break the stream: the next read gets the reply
// that the first one waited for.
TEST(WebSocketTest, ReadThatTimesOutStaysPendingAndTheConnectionSurvives) {
  FakeService service;
  // The reply comes once the first read has timed out, however late that read begins.
  testkit::HeldReplies slow("a");
  service.set_handler(slow.handler());
  auto got = connect_with_config(channel(service), std::nullopt, 3, in(2000ms));
  ASSERT_TRUE(got);
  Connection& conn = got->connection;
  ASSERT_TRUE(conn.send_binary(frame::encode_request("a", 1, {}), in(2000ms)));
  // The service's thread is blocked in the handler, so no reply can arrive within these 50 ms,
  // however slow the machine is.
  auto early = conn.read(in(50ms));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is_would_block());
  EXPECT_TRUE(conn.is_open());
  // Must follow the timed-out read, otherwise the reply could arrive in time for it.
  slow.release();
  auto late = conn.read(in(3000ms));
  ASSERT_TRUE(late) << late.error().debug_string();
  EXPECT_EQ(frame::decode_reply(late->payload)->id, 1);
  // Writes and reads go on as before.
  ASSERT_TRUE(conn.send_binary(frame::encode_request("b", 2, {}), in(2000ms)));
  auto next = conn.read(in(3000ms));
  ASSERT_TRUE(next);
  EXPECT_EQ(frame::decode_reply(next->payload)->id, 2);
}

// The peer's close is delivered as a message first. Only the read after it fails with
// ConnectionClosed, and from then on writes fail too.
TEST(WebSocketTest, PeerCloseComesOnceThenTheConnectionIsClosed) {
  FakeService service;
  Behaviour closing;
  // Takes effect at the first request, so the connection itself still opens normally.
  closing.close_on_request = true;
  service.set_behaviour(closing);
  auto got = connect_with_config(channel(service), std::nullopt, 3, in(2000ms));
  ASSERT_TRUE(got);
  Connection& conn = got->connection;
  ASSERT_TRUE(conn.send_binary(frame::encode_request("a", 1, {}), in(2000ms)));
  auto close = conn.read(in(2000ms));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, MessageKind::Close);
  auto after = conn.read(in(2000ms));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), Error::Kind::ConnectionClosed);
  EXPECT_FALSE(conn.is_open());
  EXPECT_FALSE(conn.send_binary(serdesbuf::Bytes{1}, in(100ms)));
}

// The router sends the client on to a second service. The query must survive, the http scheme must
// turn into ws, and the Host header must still name the router although the target receives it.
TEST(WebSocketRedirect, FollowsToAnotherPortWithTheFirstHostHeader) {
  FakeService target;
  FakeService router;
  Behaviour redirect;
  redirect.redirect_status = 302;
  redirect.redirect_location = "http://" + target.address() + "/device/x/channel/?q=1";
  router.set_behaviour(redirect);
  ::testing::internal::CaptureStdout();
  auto got = connect_with_config(channel(router), std::nullopt, 3, in(2000ms));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got) << got.error().debug_string();
  EXPECT_EQ(out, "Redirecting to ws://" + target.address() + "/device/x/channel/?q=1\n");
  EXPECT_EQ(target.targets(), std::vector<std::string>{"/device/x/channel/?q=1"});
  EXPECT_EQ(target.host_headers(), std::vector<std::string>{router.address()});
}

// The router redirects to its own address, so nothing but the limit of 3 ends the chain.
TEST(WebSocketRedirect, EndlessRedirectsStopAfterTheLimit) {
  FakeService router;
  Behaviour redirect;
  redirect.redirect_status = 307;
  redirect.redirect_location = channel(router);
  router.set_behaviour(redirect);
  ::testing::internal::CaptureStdout();
  auto got = connect_with_config(channel(router), std::nullopt, 3, in(5000ms));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().kind(), Error::Kind::Http);
  EXPECT_EQ(got.error().response()->status, 307u);
  // The first handshake plus 3 followed redirects. The fourth answer is not followed: it becomes
  // the error, and so just 3 lines are printed.
  EXPECT_EQ(router.handshakes(), 4);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

// Each case gets its own router, so one handshake and empty output show that the client gave up on
// the first answer without following anything.
TEST(WebSocketRedirect, BadRedirectsEndAtOnce) {
  struct Case {
    const char* what;
    unsigned status;
    std::optional<std::string> location;
    Error::Kind kind;
  };
  // The last case has a usable Location but status 404, which shows that the status decides
  // whether a redirect is followed.
  const Case cases[] = {
      {"301 without Location", 301, std::nullopt, Error::Kind::Http},
      {"Location with byte 0x80", 302, std::string("http://127.0.0.1:1/\x80"), Error::Kind::InvalidHeaderValue},
      {"Location that is no URI", 302, std::string("http://[bad"), Error::Kind::InvalidUri},
      {"not a redirect", 404, std::string("http://127.0.0.1:1/"), Error::Kind::Http},
  };
  for (const auto& c : cases) {
    FakeService router;
    Behaviour redirect;
    redirect.redirect_status = c.status;
    redirect.redirect_location = c.location;
    router.set_behaviour(redirect);
    ::testing::internal::CaptureStdout();
    auto got = connect_with_config(channel(router), std::nullopt, 3, in(2000ms));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what << ": " << got.error().debug_string();
    EXPECT_EQ(router.handshakes(), 1) << c.what;
    EXPECT_EQ(out, "") << c.what;
  }
}

// Four ways to fail before any handshake, each with its own error: nothing listening, an empty
// host, a name that does not resolve, and text that is no URL.
TEST(WebSocketConnect, RefusedMissingHostAndBadUrls) {
  const auto port = testkit::unused_port();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = connect_with_config(url, std::nullopt, 3, in(2000ms));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Url);
  // Both texts quote the whole URL as it was passed in, including port and path.
  EXPECT_EQ(refused.error().debug_string(), "Url(UnableToConnect(\"" + url + "\"))");
  EXPECT_EQ(refused.error().text(), "URL error: UnableToConnect(\"" + url + "\")");

  auto no_host = connect_with_config("ws:///device/x", std::nullopt, 3, in(2000ms));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().debug_string(), "Url(NoHostName)");

  // A label longer than 63 characters fails in the local resolver, no query is sent.
  const std::string unknown = "ws://" + std::string(70, 'a') + ".invalid/x";
  auto unresolved = connect_with_config(unknown, std::nullopt, 3, in(2000ms));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind(), Error::Kind::Io);
  EXPECT_FALSE(unresolved.error().is_would_block());
  // Just the beginning is compared, because the rest of the message comes from the resolver and
  // can differ between systems.
  EXPECT_THAT(unresolved.error().debug_string(), ::testing::StartsWith("Io(Custom { message: "));
  // Resolver errors have their own numbering. Taken for an errno, a code of 1 would read as EPERM,
  // whose text this is.
  EXPECT_THAT(unresolved.error().text(), ::testing::Not(::testing::HasSubstr("Operation not permitted")));

  auto bad = connect_with_config("not a url", std::nullopt, 3, in(2000ms));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::InvalidUri);
}

// Checked twice: on the request built from a wss URL, and over a real connection opened with an
// http URL. Port, path and query stay as they were.
TEST(WebSocketConnect, AnyRequestedSchemeBecomesWs) {
  FakeService service;
  auto req = request_for_url("wss://" + service.address() + "/a?b=c");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->uri, "ws://" + service.address() + "/a?b=c");
  EXPECT_EQ(req->host, service.address());
  auto got = connect_with_config("http://" + service.address() + "/a?b=c", std::nullopt, 3, in(2000ms));
  ASSERT_TRUE(got) << got.error().debug_string();
  EXPECT_EQ(service.targets(), std::vector<std::string>{"/a?b=c"});
}

// Needs port 80 on loopback, which may be taken or need privileges, so the test skips itself when
// it cannot bind.
TEST(WebSocketConnect, UrlWithoutPortUsesPort80) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(80);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port 80 is not available here";
  }
  // Nothing answers the handshake: the connect itself shows the port.
  auto got = connect_with_config("ws://127.0.0.1/x", std::nullopt, 3, in(300ms));
  ::close(fd);
  ASSERT_FALSE(got);
  // A timeout means that TCP reached the listener and the handshake went unanswered. A refused
  // connection is reported as a Url error instead.
  EXPECT_TRUE(got.error().is_would_block()) << got.error().debug_string();
}

// The peer accepts TCP but sends nothing, so the deadline alone can end the call. The 2 s bound is
// far above the 200 ms deadline to leave room for a busy machine.
TEST(WebSocketConnect, HandshakeIsBoundedByTheDeadline) {
  testkit::SilentListener peer;
  auto start = Clock::now();
  auto got = connect_with_config("ws://" + peer.address() + "/", std::nullopt, 3, in(200ms));
  auto took = Clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_would_block());
  // Timeouts are reported as WouldBlock, the same error that a timed-out read gives.
  EXPECT_EQ(got.error().debug_string(), "Io(Kind(WouldBlock))");
  EXPECT_LT(took, 2s);
}

// Pins both forms of each error: text() for messages and debug_string() for the structured form.
TEST(WebSocketError, TextsOfTheKinds) {
  Response res;
  res.status = 302;
  res.reason = "Found";
  struct Case {
    Error error;
    std::string text;
    std::string debug;
  };
  // The expected values are Linux's: 111 is ECONNREFUSED there, and the timeout's text is the
  // system message for EAGAIN.
  const Case cases[] = {
      {Error::http(res), "HTTP error: 302 Found", "Http(Response { status: 302, reason: \"Found\" })"},
      {Error::io(std::make_error_code(std::errc::connection_refused)), "IO error: Connection refused",
       "Io(Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" })"},
      {Error::timed_out(), "IO error: Resource temporarily unavailable", "Io(Kind(WouldBlock))"},
      {Error::invalid_header_value(), "HTTP format error: invalid header value", "HttpFormat(InvalidHeaderValue)"},
      {Error::connection_closed(), "Connection closed normally", "ConnectionClosed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// Both entries match when case is ignored, and the first one wins. A missing header gives nullopt
// rather than an empty string.
TEST(WebSocketResponse, HeaderLookupIgnoresCase) {
  Response res;
  res.headers = {{"location", "a"}, {"Location", "b"}};
  EXPECT_EQ(res.header("LOCATION"), "a");
  EXPECT_EQ(res.header("Host"), std::nullopt);
}

}  // namespace
}  // namespace kvr_interface::websocket
