// Input that tries the framework's limits: multipart bodies however TCP splits them, query
// text that is not NUL-terminated, WebSocket handshakes with malformed keys, silent or
// stalled WebSocket peers and more connections than the server takes.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../src/multipart.hpp"
#include "test_http.hpp"
#include "webserver/webserver.hpp"

using namespace webserver;

namespace {

// The reader's verdict on a body fed in pieces of `piece` bytes (0: all at once).
unsigned read_multipart(const std::string& body, std::size_t piece, const Limits& limits,
                        std::optional<std::uint64_t> fields_limit = std::nullopt) {
  detail::MultipartReader reader("XyZ", limits, fields_limit.value_or(limits.form),
                                 std::filesystem::temp_directory_path());
  if (piece == 0) piece = body.size();
  for (std::size_t i = 0; i < body.size(); i += piece)
    if (auto st = reader.feed(std::string_view(body).substr(i, piece))) return st;
  return reader.finish();
}

std::string field_part(const std::string& headers_tail, const std::string& value = "v") {
  return "Content-Disposition: form-data; name=\"f\"\r\n" + headers_tail + "\r\n" + value + "\r\n";
}

}  // namespace

TEST(MultipartLimits, VerdictDoesNotDependOnHowTheBodyIsSplit) {
  Limits lim;
  lim.header = 100;
  // A header block of exactly `n` bytes, its closing empty line included.
  auto header_block_of = [](std::size_t n) {
    std::string head = "Content-Disposition: form-data; name=\"f\"\r\nX-Pad: ";
    std::string pad(n - head.size() - 4, 'p');
    return head + pad + "\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string body;
    unsigned want;
  } cases[] = {
      {"header block at the limit", "--XyZ\r\n" + header_block_of(100) + "v\r\n--XyZ--\r\n", 0},
      {"header block one byte over", "--XyZ\r\n" + header_block_of(101) + "v\r\n--XyZ--\r\n", 400},
      {"header block far over", "--XyZ\r\n" + header_block_of(4100) + "v\r\n--XyZ--\r\n", 400},
      {"padding at the limit", "--XyZ" + std::string(1024, ' ') + "\r\n" + field_part("") + "--XyZ--", 0},
      {"padding over the limit", "--XyZ" + std::string(1025, ' ') + "\r\n" + field_part("") + "--XyZ--", 400},
      {"preamble at the limit", std::string(64 * 1024 - 2, 'a') + "\r\n--XyZ\r\n" + field_part("") + "--XyZ--", 0},
      {"preamble over the limit", std::string(64 * 1024 - 1, 'a') + "\r\n--XyZ\r\n" + field_part("") + "--XyZ--", 400},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1024}}) {
      // Byte by byte only where the body is small enough to stay quick.
      if (piece != 0 && piece < 7 && c.body.size() > 8000) continue;
      EXPECT_EQ(read_multipart(c.body, piece, lim), c.want) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(MultipartLimits, WholeHeaderBlockOverTheDefaultLimitIsRefusedInOneRead) {
  const std::string block = field_part(std::string("X-Pad: ") + std::string(41 * 1000, 'p') + "\r\n");
  const std::string body = "--XyZ\r\n" + block + "--XyZ--\r\n";
  EXPECT_EQ(read_multipart(body, 0, Limits{}), 400u);
  EXPECT_EQ(read_multipart(body, 1024, Limits{}), 400u);
}

TEST(Forms, UrlEncodedReadsOnlyTheViewItIsGiven) {
  // The text after the view would make the query invalid if it were read.
  const std::string buffer = "a=1&b=%zz";
  auto f = parse_urlencoded(std::string_view(buffer).substr(0, 3));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->field("a"), "1");
  EXPECT_FALSE(f->field("b"));
  // A view that ends inside a valid escape is judged on its own bytes.
  const std::string cut = "x=%41%4";
  auto g = parse_urlencoded(std::string_view(cut).substr(0, 5));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->field("x"), "A");
}

namespace {

// A server with one WebSocket route "/ws" that ends every session at once.
struct UpgradeServer {
  UpgradeServer() : server(config()) {
    server.mount("/", {Route::upgrade("/ws", [](std::shared_ptr<Request>, WebSocket) -> boost::asio::awaitable<void> {
                   co_return;
                 })});
    port = server.start();
  }
  static Config config() {
    Config c;
    c.port = 0;
    c.workers = 1;
    return c;
  }
  Server server;
  std::expected<std::uint16_t, std::string> port;
};

}  // namespace

TEST(WebSocketUpgrade, KeyMustBeABase64Nonce) {
  UpgradeServer up;
  const auto& port = up.port;
  ASSERT_TRUE(port) << port.error();
  struct Case {
    const char* key;
    unsigned want;
  } cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", 101},     {"AAAAAAAAAAAAAAAAAAAAAA==", 101}, {"!!", 400}, {"", 400},
      {"dGhlIHNhbXBsZSBub25jZQ", 400},        // no padding
      {"dGhlIHNhbXBsZSBub25j!Q==", 400},      // outside the alphabet
      {"dGhlIHNhbXBsZSBub25j", 400},          // 15 bytes
      {"dGhlIHNhbXBsZSBub25jZSEhIQ==", 400},  // 19 bytes
      {"dGhlIHNhbXBsZSBub25jZQ===", 400},
  };
  for (const auto& k : cases) {
    auto r = test_http::request(*port, "GET", "/ws",
                                {{"Upgrade", "websocket"},
                                 {"Connection", "Upgrade"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", k.key}});
    EXPECT_EQ(r.status, k.want) << "key \"" << k.key << "\"";
  }
}

// Header names and tokens in any case open the connection; a version other than 13 is
// answered 426 naming 13; the 101 carries no length.
TEST(WebSocketUpgrade, HeadersAnyCaseVersionAndNoLength) {
  UpgradeServer up;
  const auto& port = up.port;
  ASSERT_TRUE(port) << port.error();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    const char* name;
    Headers headers;
    unsigned want;
  } cases[] = {
      {"lower-case names",
       {{"upgrade", "websocket"},
        {"connection", "upgrade"},
        {"sec-websocket-version", "13"},
        {"sec-websocket-key", key}},
       101},
      {"capitals and lists",
       {{"UPGRADE", "WebSocket"},
        {"CONNECTION", "keep-alive, Upgrade"},
        {"SEC-WEBSOCKET-VERSION", "13"},
        {"SEC-WEBSOCKET-KEY", key}},
       101},
      {"version 8",
       {{"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Version", "8"},
        {"Sec-WebSocket-Key", key}},
       426},
      {"no connection token",
       {{"Upgrade", "websocket"},
        {"Connection", "keep-alive"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", key}},
       400},
  };
  for (const auto& k : cases) {
    auto r = test_http::request(*port, "GET", "/ws", k.headers);
    EXPECT_EQ(r.status, k.want) << k.name;
    if (k.want == 101) {
      EXPECT_FALSE(r.header("Content-Length")) << k.name;
    }
    if (k.want == 426) {
      EXPECT_EQ(r.header("Sec-WebSocket-Version"), "13") << k.name;
    }
  }
}

namespace {

// An echo WebSocket route and a plain page, with the session ends counted.
struct SessionServer {
  explicit SessionServer(Config c) : server(c) {
    std::vector<Route> routes;
    routes.push_back(Route::get("/page", [](Request&) -> Outcome { return Response::text("page"); }));
    routes.push_back(
        Route::upgrade("/echo", [this](std::shared_ptr<Request>, WebSocket ws) -> boost::asio::awaitable<void> {
          for (;;) {
            auto m = co_await ws.read();
            if (!m) break;
            if (m->kind == WebSocket::Message::Kind::Text && co_await ws.write_text(m->data)) break;
          }
          ++ended;
        }));
    routes.push_back(
        Route::upgrade("/flood", [this](std::shared_ptr<Request>, WebSocket ws) -> boost::asio::awaitable<void> {
          const std::string block(256 * 1024, 'f');
          while (!co_await ws.write_binary(block)) {
          }
          ++ended;
        }));
    server.mount("/", std::move(routes));
    auto p = server.start();
    if (!p) throw std::runtime_error(p.error());
    port = *p;
  }
  bool wait_ended(int n) {
    for (int i = 0; i < 1000 && ended.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ended.load() >= n;
  }
  Server server;
  std::uint16_t port = 0;
  std::atomic<int> ended{0};
};

Config session_config() {
  Config c;
  c.port = 0;
  c.workers = 2;
  return c;
}

// Reads frames, answering pings as a browser does, until the wait ends; false when the
// connection ended first.
bool stay_answering(test_http::WsClient& ws, std::chrono::milliseconds wait, int& pings) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (ws.quiet_for(std::chrono::milliseconds(50))) continue;
    auto f = ws.recv();
    if (f.opcode == 8) return false;
    if (f.opcode == 9) {
      ++pings;
      ws.send(f.payload, 10);
    }
  }
  return true;
}

}  // namespace

TEST(WebSocketSessions, SilentPeerIsPingedThenClosedWhileAnAnsweringOneStays) {
  auto c = session_config();
  c.websocket_idle_timeout_s = 1;
  SessionServer s(c);
  test_http::WsClient silent(s.port, "/echo");
  auto f = silent.recv();
  EXPECT_EQ(f.opcode, 9);  // the ping, at half the idle time
  EXPECT_TRUE(s.wait_ended(1));
  EXPECT_THROW(silent.recv(), std::runtime_error);  // closed without a word

  test_http::WsClient answering(s.port, "/echo");
  int pings = 0;
  EXPECT_TRUE(stay_answering(answering, std::chrono::milliseconds(2500), pings));
  EXPECT_GE(pings, 2);
  answering.send("still here");
  for (;;) {
    auto r = answering.recv();
    if (r.opcode == 9) continue;
    EXPECT_EQ(r.opcode, 1);
    EXPECT_EQ(r.payload, "still here");
    break;
  }
  EXPECT_EQ(s.ended.load(), 1);
}

TEST(WebSocketSessions, PeerThatStopsReadingIsDroppedAfterTheWriteTimeOut) {
  auto c = session_config();
  c.websocket_idle_timeout_s = 0;
  c.websocket_write_timeout_s = 1;
  SessionServer s(c);
  test_http::WsClient ws(s.port, "/flood");  // reads nothing after the handshake
  EXPECT_TRUE(s.wait_ended(1));
}

TEST(WebSocketSessions, IdlePeersPastTheCapLeaveAndANormalClientIsServed) {
  auto c = session_config();
  c.max_connections = 3;
  c.websocket_idle_timeout_s = 1;
  SessionServer s(c);
  std::vector<std::unique_ptr<test_http::WsClient>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<test_http::WsClient>(s.port, "/echo"));
  // Full: a clear answer, not a time-out.
  auto refused = test_http::get(s.port, "/page");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
  // The silent peers go after the idle time, and their slots serve pages again.
  EXPECT_TRUE(s.wait_ended(3));
  std::optional<test_http::Reply> page;
  for (int i = 0; i < 100 && !(page && page->status == 200); ++i) {
    page = test_http::get(s.port, "/page");
    if (page->status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->body, "page");
}

TEST(WebSocketSessions, CapFollowsTheDescriptorLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_cur < 400) GTEST_SKIP() << "needs 400 descriptors for the server and its clients";
  rlimit lowered = before;
  lowered.rlim_cur = 200;
  auto c = session_config();
  c.websocket_idle_timeout_s = 0;
  std::vector<std::unique_ptr<test_http::WsClient>> open;
  {
    // 200 descriptors at start leave room for 100 connections; the 101st is refused.
    // The clients live in this process too: the limit goes back before they connect.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::optional<SessionServer> started;
    try {
      started.emplace(c);
    } catch (...) {
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(started);
    auto& s = *started;
    {
      for (int i = 0; i < 100; ++i) open.push_back(std::make_unique<test_http::WsClient>(s.port, "/echo"));
      EXPECT_EQ(test_http::get(s.port, "/page").status, 503u);
      open.pop_back();
      std::optional<test_http::Reply> page;
      for (int i = 0; i < 100 && !(page && page->status == 200); ++i) {
        page = test_http::get(s.port, "/page");
        if (page->status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(page->status, 200u);
    }
    open.clear();
  }
}
