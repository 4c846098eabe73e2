// The HTTP endpoint: reply bytes, request-head reading, routing of the service paths, the
// WebSocket upgrade and the behaviour under silent or greedy clients. Raw sockets play
// the client so every byte on the wire is checked.
#include "kvr_interface/http_server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/rpc.hpp"
#include "kvr_interface/websocket.hpp"

namespace hs = kvr_interface::http_server;
namespace rpc = kvr_interface::rpc;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// A blocking loopback client with bounded waits.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Bytes sent that the peer's side has not yet acknowledged.
  int unacknowledged() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (or the wait ends); `closed` tells which.
  std::string read_all(std::chrono::milliseconds wait, bool* closed = nullptr) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }

  // Bytes up to and including the first empty line.
  std::string read_head(std::chrono::milliseconds wait) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      out.push_back(c);
    }
    return out;
  }

  // Reads exactly n bytes (or fewer when the wait ends).
  std::string read_n(std::size_t n, std::chrono::milliseconds wait) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Polls until the condition holds or the wait ends.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Type:text/html\r\nContent-Length: 9\r\n\r\nNot found";
const std::string kNoUpgrade =
    "HTTP/1.1 400 Bad Request\r\nContent-Type:text/html\r\nContent-Length: 17\r\n\r\nNo upgrade header";
const std::string kNoKey =
    "HTTP/1.1 400 Bad Request\r\nContent-Type:text/html\r\nContent-Length: 23\r\n\r\nNo websocket-key header";
constexpr std::string_view kUpgradeHeaders =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

std::string get(std::string_view path, std::string_view headers = kUpgradeHeaders) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n";
}

// A masked client frame (RFC 6455).
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  }
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  for (unsigned char m : mask) f.push_back(static_cast<char>(m));
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// A server with one echo command on the service route.
class EndpointTest : public ::testing::Test {
 protected:
  void start(hs::ServerOptions options = {}) {
    rpc_.add_command("echo",
                     [](serdesbuf::DesBuf& args) -> rpc::CommandResult { return args.pop_bytes(args.remaining()); });
    server_ = std::make_unique<hs::HttpServer>(0, false, options);
    ASSERT_TRUE(server_->start(rpc::service_route(rpc_)));
    ASSERT_NE(server_->port(), 0);
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  // True when the connection speaks the command protocol after an upgrade.
  bool answers_rpc(RawClient& c) {
    std::string head = c.read_head(3s);
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) return false;
    auto request =
        "\x02\x09\x04\x00"
        "echo"
        "\x01\x07\x00"
        "ab"s;
    if (!c.send(client_frame(0x2, request))) return false;
    // Server frame: 0x82, length 7, then 1, "ab", id 7, status 0.
    return c.read_n(9, 3s) ==
           "\x82\x07\x01"
           "ab"
           "\x07\x00\x00\x00"s;
  }

  rpc::RpcServer rpc_;
  std::unique_ptr<hs::HttpServer> server_;
};

}  // namespace

TEST(HttpReply, BytesOfTheFixedReplies) {
  EXPECT_EQ(hs::format_reply("404", {}, "Not found"), kNotFound);
  EXPECT_EQ(hs::format_reply("400", {}, "No upgrade header"), kNoUpgrade);
  EXPECT_EQ(hs::format_reply("400", {}, "No websocket-key header"), kNoKey);
  EXPECT_EQ(hs::format_reply("101", {{"Upgrade", "websocket"}}, ""),
            "HTTP/1.1 101 Not Found\r\nUpgrade:websocket\r\n\r\n");  // a 1xx reply carries no length
}

TEST(HttpReply, ReasonPhrases) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"200", "OK"},        {"400", "Bad Request"}, {"404", "Not Found"}, {"500", "Internal Server Error"},
      {"101", "Not Found"}, {"307", "Not Found"},   {"201", "Not Found"}, {"503", "Service Unavailable"},
  };
  for (const auto& [status, reason] : cases) EXPECT_EQ(hs::reason_phrase(status), reason) << status;
}

TEST(HttpReply, AcceptKeyOfTheSampleClientKey) {
  EXPECT_EQ(hs::convert_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Any text is hashed as it is; no check of its form.
  EXPECT_EQ(hs::convert_key("").size(), 28u);
}

TEST(HttpReply, PathSegments) {
  using V = std::vector<std::string_view>;
  const std::vector<std::pair<const char*, V>> cases = {
      {"/device/rpc", V{"device", "rpc"}},
      {"//device//rpc/", V{"device", "rpc"}},
      {"/debug/pull?x=1", V{"debug", "pull?x=1"}},
      {"/", V{}},
      {"", V{}},
      {"/device/tilt/channel/", V{"device", "tilt", "channel"}},
  };
  for (const auto& [path, segments] : cases) EXPECT_EQ(hs::path_segments(path), segments) << path;
}

TEST_F(EndpointTest, RoutesTheServicePaths) {
  start();
  struct Case {
    std::string request;
    bool rpc;  // false: the exact 404 reply
  };
  const std::vector<Case> cases = {
      {get("/device/rpc"), true},
      {get("/device/default"), true},
      {get("/device/rpc/extra"), true},
      {get("//device//rpc"), true},
      {"POST /device/rpc HTTP/1.1\r\n" + std::string(kUpgradeHeaders) + "\r\n", true},
      {get("/device"), false},
      {get("/device/"), false},
      {get("/debug"), false},
      {get("/debug/pull?since=1"), false},
      {get("/DEVICE/rpc"), false},
      {get("/"), false},
      {get("/other/rpc"), false},
  };
  for (const auto& c : cases) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request));
    if (c.rpc) {
      EXPECT_TRUE(answers_rpc(client)) << c.request;
    } else {
      bool closed = false;
      EXPECT_EQ(client.read_all(3s, &closed), kNotFound) << c.request;
      EXPECT_TRUE(closed) << c.request;
    }
  }
}

TEST_F(EndpointTest, RefusedUpgradesGetTheExactReplies) {
  start();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {get("/device/rpc", "Upgrade: websocketx\r\nSec-WebSocket-Key: x\r\n"), kNoUpgrade},
      {get("/device/rpc", "Upgrade: h2c\r\nSec-WebSocket-Key: x\r\n"), kNoUpgrade},
      {get("/device/rpc", "Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Key: x\r\n"), kNoUpgrade},
      {"GET /device/rpc HTTP/1.1\r\n\r\n", kNoUpgrade},
      {get("/device/rpc", "Upgrade: websocket\r\n"), kNoKey},
      {get("/device/rpc", "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"), kNoKey},
      {get("/device/rpc", "Upgrade: websocket\r\nSec-WebSocket-Key: x\r\nSec-WebSocket-Version: 8\r\n"),
       "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version:13\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& [request, reply] : cases) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(request));
    bool closed = false;
    EXPECT_EQ(client.read_all(3s, &closed), reply) << request;
    EXPECT_TRUE(closed);
  }
}

TEST_F(EndpointTest, UpgradeReplyHasTheThreeHeadersAndNoBody) {
  start();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(get("/device/rpc")));
  std::string head = client.read_head(3s);
  ASSERT_EQ(head.rfind("HTTP/1.1 101 Not Found\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nUpgrade:websocket\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nConnection:Upgrade\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nSec-WebSocket-Accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  // Exactly the status line and three header lines: a 101 carries no length.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 5);
}

// Header names in any case, the tokens as lists in any case: every spelling a client library
// may send opens the connection.
TEST_F(EndpointTest, UpgradeHeadersInAnyCase) {
  start();
  const std::string cases[] = {
      "upgrade: websocket\r\nconnection: upgrade\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "sec-websocket-version: 13\r\n",
      "UPGRADE: WebSocket\r\nCONNECTION: keep-alive, Upgrade\r\nSEC-WEBSOCKET-KEY: dGhlIHNhbXBsZSBub25jZQ==\r\n",
      "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
  };
  for (const auto& headers : cases) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(get("/device/rpc", headers)));
    EXPECT_TRUE(answers_rpc(client)) << headers;
  }
}

TEST_F(EndpointTest, KeyIsUsedAsSentWithoutChecks) {
  start();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(get("/device/rpc", "Upgrade: websocket\r\nSec-WebSocket-Key: not base64!\r\n")));
  std::string head = client.read_head(3s);
  EXPECT_NE(head.find("Sec-WebSocket-Accept:" + hs::convert_key("not base64!") + "\r\n"), std::string::npos) << head;
}

TEST_F(EndpointTest, HeadSplitOverSeveralSegments) {
  start();
  RawClient client(server_->port());
  const std::string request = get("/nowhere");
  ASSERT_TRUE(client.send(request.substr(0, 10)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(request.substr(10, 20)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(request.substr(30)));
  EXPECT_EQ(client.read_all(3s), kNotFound);
}

TEST_F(EndpointTest, LongHeadOverSeveralReads) {
  start();
  RawClient client(server_->port());
  // 20 header lines of 200 bytes: far more than one 1024-byte read.
  std::string headers;
  for (int i = 0; i < 20; ++i) headers += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'a') + "\r\n";
  ASSERT_TRUE(client.send(get("/nowhere", headers)));
  EXPECT_EQ(client.read_all(3s), kNotFound);
}

TEST_F(EndpointTest, HeaderLineLimit) {
  start();
  auto lines = [](int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
    return h;
  };
  {
    RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET /nowhere HTTP/1.1\r\n" + lines(32) + "\r\n"));
    EXPECT_EQ(client.read_all(3s), kNotFound);
  }
  {
    RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET /nowhere HTTP/1.1\r\n" + lines(33) + "\r\n"));
    bool closed = false;
    EXPECT_EQ(client.read_all(3s, &closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST_F(EndpointTest, BadHeadsAreClosedWithoutReplyAndServingGoesOn) {
  start();
  const std::vector<std::string> bad = {
      "GET /device/rpc HTTP/1.1\r\nUpgrade: web\xff\xfesocket\r\n\r\n",  // not UTF-8
      "NOT AN HTTP REQUEST\r\n\r\n",
      "GET /x HTTP/1.1\r\nNo colon here\r\n\r\n",
  };
  for (const auto& request : bad) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(request));
    bool closed = false;
    EXPECT_EQ(client.read_all(3s, &closed), "") << request;
    EXPECT_TRUE(closed) << request;
  }
  RawClient after(server_->port());
  ASSERT_TRUE(after.send(get("/device/rpc")));
  EXPECT_TRUE(answers_rpc(after));
}

TEST_F(EndpointTest, SilentClientBlocksNobodyAndIsClosedAfterTheHeadTimeout) {
  hs::ServerOptions options;
  options.head_timeout = 500ms;
  start(options);
  RawClient silent(server_->port());
  ASSERT_TRUE(silent.connected());
  RawClient half(server_->port());
  ASSERT_TRUE(half.send("GET /device/rpc HTTP/1.1\r\nUpg"));

  const auto t0 = std::chrono::steady_clock::now();
  RawClient other(server_->port());
  ASSERT_TRUE(other.send(get("/device/rpc")));
  EXPECT_TRUE(answers_rpc(other));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms + 2s);

  bool closed = false;
  EXPECT_EQ(silent.read_all(5s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(half.read_all(5s, &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(EndpointTest, ConnectionsBeyondTheCapGet503) {
  hs::ServerOptions options;
  options.max_connections = 2;
  start(options);
  RawClient a(server_->port());
  ASSERT_TRUE(a.send(get("/device/rpc")));
  ASSERT_TRUE(answers_rpc(a));
  RawClient b(server_->port());
  ASSERT_TRUE(b.send(get("/device/rpc")));
  ASSERT_TRUE(answers_rpc(b));

  RawClient c(server_->port());
  bool closed = false;
  std::string reply = c.read_all(3s, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;
  EXPECT_TRUE(closed);
  EXPECT_EQ(server_->connection_count(), 2u);
}

// The "echo" request with the given argument bytes, as one masked binary frame.
std::string echo_request(std::string_view arg) {
  return client_frame(0x2,
                      "\x02\x09\x04\x00"
                      "echo"
                      "\x01\x07\x00"s +
                          std::string(arg));
}

TEST_F(EndpointTest, SilentPeersArePingedThenClosedWhileAnsweringOnesStay) {
  hs::ServerOptions options;
  options.idle_timeout = 600ms;
  start(options);
  // A peer that never answers: one ping at half the idle time, then the end.
  RawClient silent(server_->port());
  ASSERT_TRUE(silent.send(get("/device/rpc")));
  ASSERT_EQ(silent.read_head(3s).rfind("HTTP/1.1 101 ", 0), 0u);
  bool closed = false;
  EXPECT_EQ(silent.read_all(10s, &closed), "\x89\x00"s);
  EXPECT_TRUE(closed);

  // A peer whose library answers pings while it reads stays however long it is quiet.
  auto answering =
      kvr_interface::websocket::connect_with_config("ws://127.0.0.1:" + std::to_string(server_->port()) + "/device/rpc",
                                                    std::nullopt, 0, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(answering) << answering.error().text();
  auto& conn = answering->connection;
  int pings = 0;
  const auto quiet_until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < quiet_until) {
    auto m = conn.read(quiet_until);
    if (!m) {
      ASSERT_TRUE(m.error().is_would_block()) << m.error().text();
      break;
    }
    if (m->kind == kvr_interface::websocket::MessageKind::Ping) ++pings;
  }
  EXPECT_GE(pings, 2);
  const std::string request =
      "\x02\x09\x04\x00"
      "echo"
      "\x01\x07\x00"
      "ok"s;
  ASSERT_TRUE(conn.send_binary(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
                               std::chrono::steady_clock::now() + 3s));
  for (;;) {
    auto m = conn.read(std::chrono::steady_clock::now() + 3s);
    ASSERT_TRUE(m) << m.error().text();
    if (m->kind != kvr_interface::websocket::MessageKind::Binary) continue;
    EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), "\x01ok\x07\x00\x00\x00"s);
    break;
  }
}

TEST_F(EndpointTest, CommandClientIdleLongerThanTheIdleTimeStillGetsItsNextCommandAnswered) {
  // The client reads only while a command runs, so it cannot answer a ping in between;
  // once the server has closed the connection, the next command connects again.
  hs::ServerOptions options;
  options.idle_timeout = 400ms;
  start(options);
  kvr_interface::CommandInterface client("127.0.0.1:" + std::to_string(server_->port()), "rpc");
  auto arg = std::vector<serdesbuf::SerdesValue>{serdesbuf::SerdesValue::uint8(7)};
  ASSERT_TRUE(client.run_command("echo", arg, 3s));
  EXPECT_TRUE(eventually([&] { return server_->connection_count() == 0; }, 10s));
  auto again = client.run_command("echo", arg, 3s);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (serdesbuf::Bytes{10, 7}));
}

TEST_F(EndpointTest, IdlePeersPastTheCapLeaveAndANormalClientIsServed) {
  hs::ServerOptions options;
  options.max_connections = 2;
  options.idle_timeout = 600ms;
  start(options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(idle.back()->send(get("/device/rpc")));
    ASSERT_EQ(idle.back()->read_head(3s).rfind("HTTP/1.1 101 ", 0), 0u);
  }
  RawClient refused(server_->port());
  bool closed = false;
  EXPECT_EQ(refused.read_all(3s, &closed).rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
  EXPECT_TRUE(closed);
  // The silent peers are closed after the idle time; their slots serve others again.
  EXPECT_TRUE(eventually([&] { return server_->connection_count() == 0; }, 10s));
  RawClient normal(server_->port());
  ASSERT_TRUE(normal.send(get("/device/rpc")));
  EXPECT_TRUE(answers_rpc(normal));
}

TEST_F(EndpointTest, MessagesInProgressShareOneMemoryBudget) {
  hs::ServerOptions options;
  options.message_budget = 1u << 20;
  start(options);
  const std::string big(900 * 1024, 'x');
  const std::string frame = echo_request(big);
  const std::string reply_head = "\x82\x7f"s;  // a reply longer than 65535 bytes

  // One connection holds most of the budget with a message half sent.
  RawClient first(server_->port());
  ASSERT_TRUE(first.send(get("/device/rpc")));
  ASSERT_EQ(first.read_head(3s).rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_TRUE(first.send(std::string_view(frame).substr(0, 800 * 1024)));
  const std::size_t answer_size = 10 + 1 + big.size() + 4;
  // Two large messages racing for the budget may starve each other: let the server take
  // in the first one's bytes before the second starts.
  const std::size_t first_holds = 800 * 1024 - 64 * 1024;
  ASSERT_TRUE(eventually([&] { return server_->message_bytes_in_progress() >= first_holds; }, 10s));

  // Once the server has read that far, a second large message finds no room: its
  // connection ends and nothing is answered.
  bool refused = false;
  for (int attempt = 0; attempt < 20 && !refused; ++attempt) {
    RawClient second(server_->port());
    ASSERT_TRUE(second.send(get("/device/rpc")));
    ASSERT_EQ(second.read_head(3s).rfind("HTTP/1.1 101 ", 0), 0u);
    second.send(frame);
    refused = second.read_n(answer_size, 10s).empty();
  }
  EXPECT_TRUE(refused);
  // The refused message's draw is given back before its connection's thread ends.
  ASSERT_TRUE(eventually([&] { return server_->connection_count() == 1; }, 10s));

  // Small messages never draw on the budget.
  RawClient small(server_->port());
  ASSERT_TRUE(small.send(get("/device/rpc")));
  EXPECT_TRUE(answers_rpc(small));

  // The first message completes and is answered; afterwards the budget is whole again.
  ASSERT_TRUE(first.send(std::string_view(frame).substr(800 * 1024)));
  const std::string answer = first.read_n(answer_size, 10s);
  ASSERT_EQ(answer.size(), answer_size);
  EXPECT_EQ(answer.substr(0, 2), reply_head);
  EXPECT_EQ(answer.substr(11, big.size()), big);
  RawClient third(server_->port());
  ASSERT_TRUE(third.send(get("/device/rpc")));
  ASSERT_EQ(third.read_head(3s).rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_TRUE(third.send(frame));
  EXPECT_EQ(third.read_n(answer_size, 10s).size(), answer_size);
}

TEST(HttpServer, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max > 64) {
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  const auto now = hs::raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(now, after.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : after.rlim_cur);
}

TEST_F(EndpointTest, BytesSentRightAfterTheHeadReachTheWebSocket) {
  start();
  RawClient client(server_->port());
  auto request =
      "\x02\x09\x04\x00"
      "echo"
      "\x01\x09\x00"
      "z"s;
  ASSERT_TRUE(client.send(get("/device/rpc") + client_frame(0x2, request)));
  ASSERT_EQ(client.read_head(3s).rfind("HTTP/1.1 101 ", 0), 0u);
  EXPECT_EQ(client.read_n(8, 3s), std::string("\x82\x06\x01z\x09\x00\x00\x00", 8));
}

TEST_F(EndpointTest, StopShutsDownOpenConnections) {
  start();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(get("/device/rpc")));
  ASSERT_TRUE(answers_rpc(client));
  RawClient silent(server_->port());
  ASSERT_TRUE(eventually([&] { return server_->connection_count() == 2u; }, 10s));
  server_->stop();
  EXPECT_EQ(server_->connection_count(), 0u);
  bool closed = false;
  client.read_all(3s, &closed);
  EXPECT_TRUE(closed);
  RawClient late(server_->port());
  EXPECT_FALSE(late.connected());
}

// Stopped while connections keep arriving, a server closes its port whether its last accept
// came before or after the stop: no connection is taken on the port afterwards. (The stop
// used to leave the closing to the accept loop, which may already have ended at a
// connection that came after the stop began, and then the port stayed open.) The race is
// tried in 300 rounds, in six tests of 50 that CTest runs side by side: 300 in one took longer
// than a test may on a busy machine under the thread sanitizer.
class StoppedWhileConnectionsArrive : public testing::TestWithParam<int> {};

TEST_P(StoppedWhileConnectionsArrive, ItClosesItsPort) {
  constexpr int kRounds = 50;
  for (int round = GetParam() * kRounds; round < (GetParam() + 1) * kRounds; ++round) {
    hs::HttpServer server(0, false);
    ASSERT_TRUE(server.start([](hs::Connection, hs::Request) {}));
    const std::uint16_t port = server.port();
    std::atomic<bool> stopped{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        while (!stopped.load()) {
          if (RawClient(port).connected()) {
            ++connected;
            connected.notify_one();
          }
        }
      });
    }
    // Waits without taking a core from the clients and the server's accept loop.
    for (int seen = connected.load(); seen < 8; seen = connected.load()) connected.wait(seen);
    server.stop();
    stopped = true;
    for (auto& t : clients) t.join();
    RawClient late(port);
    ASSERT_FALSE(late.connected()) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(HttpServer, StoppedWhileConnectionsArrive, testing::Range(0, 6),
                         [](const auto& info) { return "Rounds" + std::to_string(info.param * 50) + "To" +
                                                       std::to_string(info.param * 50 + 49); });

TEST(HttpServer, RouteRunsOnItsOwnThreadWithTheParsedHead) {
  std::mutex mu;
  std::vector<hs::Request> seen;
  hs::HttpServer server(0, false);
  ASSERT_TRUE(server.start([&](hs::Connection c, hs::Request r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    hs::reply(std::move(c), "307", {{"Location", "ws://127.0.0.1:1/device/rpc"}}, "");
  }));
  RawClient client(server.port());
  ASSERT_TRUE(client.send("PUT /a/b?c=d HTTP/1.1\r\nX-Case: one\r\nx-case: two\r\nX-Case: three\r\n\r\n"));
  EXPECT_EQ(client.read_all(3s),
            "HTTP/1.1 307 Not Found\r\nLocation:ws://127.0.0.1:1/device/rpc\r\nContent-Length: 0\r\n\r\n");
  server.stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/a/b?c=d");
  ASSERT_NE(seen[0].header("X-Case"), nullptr);
  EXPECT_EQ(*seen[0].header("X-Case"), "three");
  EXPECT_EQ(*seen[0].header("x-case"), "two");
}

TEST(HttpServer, MessagesToAClientThatStopsReadingEndAtTheWriteTimeOut) {
  // A served connection (its first message read) whose client then reads nothing: the send
  // that finds no room ends as timed out once the write time-out has passed, never later.
  hs::ServerOptions options;
  options.write_timeout = 300ms;
  struct Outcome {
    hs::WsErrorKind kind = hs::WsErrorKind::Failed;
    std::chrono::steady_clock::duration took{};
    bool socket_open = true;
  };
  std::promise<Outcome> outcome;
  hs::HttpServer server(0, false, options);
  ASSERT_TRUE(server.start([&](hs::Connection c, hs::Request r) {
    auto ws = hs::do_websocket(std::move(c), r);
    if (!ws || !ws->read()) return;
    const std::vector<std::uint8_t> big(1 << 20, 0x55);
    for (int i = 0; i < 1000; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto sent = ws->send_binary(big);
      if (!sent) {
        outcome.set_value({sent.error().kind, std::chrono::steady_clock::now() - t0, ws->is_open()});
        return;
      }
    }
    outcome.set_value({});
  }));
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/x") + client_frame(0x2, "go")));
  ASSERT_EQ(client.read_head(3s).rfind("HTTP/1.1 101 ", 0), 0u);
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  const Outcome o = result.get();
  EXPECT_EQ(o.kind, hs::WsErrorKind::TimedOut);
  EXPECT_GE(o.took, 250ms);
  EXPECT_FALSE(o.socket_open);
  server.stop();
}

TEST(HttpServer, BindFailureIsReported) {
  hs::HttpServer first(0, false);
  ASSERT_TRUE(first.start([](hs::Connection, hs::Request) {}));
  hs::HttpServer second(first.port(), false);
  auto result = second.start([](hs::Connection, hs::Request) {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(std::to_string(first.port())), std::string::npos) << result.error();
}

// A connection that only sends still answers its client: Pings get their Pong, a Close is
// answered and ends the connection, data is dropped, and a broken frame closes the
// connection with the close code that names the fault.
class ClientFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<hs::HttpServer>(0, false, hs::ServerOptions{});
    ASSERT_TRUE(server_->start([this](hs::Connection c, hs::Request r) {
      auto ws = hs::do_websocket(std::move(c), r);
      if (!ws) return;
      if (!ws->send_text("hello")) return;
      while (ws->serve_client_frames(20ms)) {
      }
      ended_ = true;
    }));
  }
  void TearDown() override { server_->stop(); }

  std::unique_ptr<RawClient> open() {
    auto c = std::make_unique<RawClient>(server_->port());
    EXPECT_TRUE(c->send(get("/debug/pull")));
    EXPECT_EQ(c->read_head(3s).rfind("HTTP/1.1 101 ", 0), 0u);
    EXPECT_EQ(c->read_n(7, 3s), "\x81\x05hello"s);
    return c;
  }

  std::unique_ptr<hs::HttpServer> server_;
  std::atomic<bool> ended_{false};
};

TEST_F(ClientFramesTest, PingCloseAndData) {
  auto c = open();
  ASSERT_TRUE(c->send(client_frame(0x9, "are you there")));
  EXPECT_EQ(c->read_n(15, 3s),
            "\x8a\x0d"
            "are you there"s);
  ASSERT_TRUE(c->send(client_frame(0x1, "ignored") + client_frame(0x9, "again")));
  EXPECT_EQ(c->read_n(7, 3s),
            "\x8a\x05"
            "again"s);  // the data message brought nothing back
  EXPECT_FALSE(ended_);
  ASSERT_TRUE(c->send(client_frame(0x8, "\x03\xe8"s)));
  bool closed = false;
  EXPECT_EQ(c->read_all(3s, &closed), "\x88\x02\x03\xe8"s);
  EXPECT_TRUE(closed);
  c.reset();  // the server waits for the client's end of the connection
  EXPECT_TRUE(eventually([&] { return ended_.load(); }, 3s));
}

TEST_F(ClientFramesTest, BrokenFramesCloseWithTheirCode) {
  std::string unmasked = "\x81\x02hi";
  std::string reserved_bit = client_frame(0x1, "hi");
  reserved_bit[0] = static_cast<char>(reserved_bit[0] | 0x40);
  const std::string bad_text = client_frame(0x1, "\xff\xfe"s);
  const std::string too_big = client_frame(0x2, std::string(70 * 1024, 'x'));
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {"unmasked", {unmasked, "\x03\xea"s}},  // 1002 protocol error
      {"reserved bit", {reserved_bit, "\x03\xea"s}},
      {"text not UTF-8", {bad_text, "\x03\xef"s}},  // 1007
      {"message too big", {too_big, "\x03\xf1"s}},  // 1009
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    ended_ = false;
    auto client = open();
    client->send(c.first);
    bool closed = false;
    const auto got = client->read_all(3s, &closed);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x88);
    EXPECT_EQ(got.substr(2, 2), c.second);
    EXPECT_TRUE(closed);
    client.reset();
    EXPECT_TRUE(eventually([&] { return ended_.load(); }, 3s));
  }
}
