// The server over real loopback sockets: routing, ranks, forwarding, body refusals,
// hooks, the blocking pool and WebSocket sessions.
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_http.hpp"
#include "webserver/webserver.hpp"

using namespace webserver;
using test_http::get;
using test_http::request;

namespace {

struct Item {
  std::string name;
  bool flag = false;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Item, name, flag)

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::filesystem::temp_directory_path() /
           ("webserver-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(tmp_);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(tmp_);
  }

  Config config() {
    Config c;
    c.port = 0;
    c.workers = 2;
    c.temp_dir = tmp_;
    c.limits.string = 1000;
    c.limits.json = 2000;
    c.limits.form = 500;
    c.limits.data_form = 8u << 20;
    c.limits.file = 6u << 20;
    return c;
  }

  std::uint16_t start(Config c, std::vector<Route> routes, std::vector<ResponseHook> hooks = {}) {
    server_ = std::make_unique<Server>(std::move(c));
    server_->mount("/", std::move(routes));
    for (auto& h : hooks) server_->attach(std::move(h));
    auto port = server_->start();
    EXPECT_TRUE(port.has_value()) << port.error();
    return *port;
  }

  // For each body, "/memory<i>" answers it from memory and "/file<i>" from a file holding it.
  std::vector<Route> memory_and_file_routes(const std::vector<std::string>& bodies) {
    std::vector<Route> routes;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const auto name = "big" + std::to_string(i) + ".bin";
      std::ofstream(tmp_ / name, std::ios::binary) << bodies[i];
      routes.push_back(Route::get("/memory" + std::to_string(i),
                                  [&bodies, i](Request&) -> Outcome { return Response::text(bodies[i]); }));
      routes.push_back(Route::get("/file" + std::to_string(i), [this, name](Request&) -> Outcome {
        return std::move(*contained_file(tmp_, name));
      }));
    }
    return routes;
  }

  static inline int counter_ = 0;
  std::filesystem::path tmp_;
  std::unique_ptr<Server> server_;
};

std::vector<Route> table_routes() {
  std::vector<Route> r;
  r.push_back(Route::get("/", [](Request&) -> Outcome { return Response::text("home"); }));
  r.push_back(Route::get("/<_>", [](Request&) -> Outcome { return Response::text("index"); }));
  r.push_back(
      Route::get("/items/<id>", [](Request& q) -> Outcome { return Response::text("item:" + *q.param("id")); }));
  r.push_back(Route::get("/items/special", [](Request&) -> Outcome { return Response::text("special"); }));
  r.push_back(Route::get("/rank/<x>", [](Request& q) -> Outcome { return Response::text("first:" + *q.param("x")); })
                  .with_rank(5)
                  .guard([](Request& q) -> GuardOutcome {
                    if (q.param("x") == "fwd") return Forward{404};
                    if (q.param("x") == "deny") return Forward{403};
                    return Pass{};
                  }));
  r.push_back(Route::get("/rank/<y>", [](Request& q) -> Outcome {
                if (q.param("y") == "deny") return Forward{403};
                return Response::text("second:" + *q.param("y"));
              }).with_rank(6));
  r.push_back(Route::get("/fail", [](Request&) -> Outcome {
                return Response::text("never");
              }).guard([](Request&) -> GuardOutcome { return Failure{401}; }));
  r.push_back(Route::get("/query?<limit>", [](Request& q) -> Outcome {
    return Response::text("limit=" + q.param("limit").value_or("none"));
  }));
  r.push_back(Route::post("/text", [](Request& q) -> Outcome {
                return Response::text(std::to_string(q.text().size()));
              }).reads(BodyKind::Text));
  r.push_back(Route::post("/json", [](Request& q) -> Outcome {
                auto item = q.json_as<Item>();
                return Response::text(item.name + (item.flag ? "+" : "-"));
              }).reads(BodyKind::Json));
  r.push_back(Route::post("/form", [](Request& q) -> Outcome {
                auto& f = q.form();
                return Response::text(f.text("name") + ":" + std::to_string(f.unsigned_number("n")) + ":" +
                                      (f.flag("on") ? "on" : "off"));
              }).reads(BodyKind::Form));
  r.push_back(Route::post("/do/action", [](Request&) -> Outcome { return Response::empty(); }));
  r.push_back(Route::get("/throws", [](Request&) -> Outcome { throw std::runtime_error("boom"); }));
  r.push_back(Route::get("/tail/<p..>", [](Request& q) -> Outcome {
                std::string s;
                for (auto& t : q.tail()) s += "[" + t + "]";
                return Response::text(s);
              }).with_rank(30));
  r.push_back(Route::upgrade("/sock/ws",
                             [](std::shared_ptr<Request>, WebSocket) -> boost::asio::awaitable<void> { co_return; }));
  return r;
}

}  // namespace

TEST_F(ServerTest, RoutesRanksForwardsAndRefusals) {
  auto port = start(config(), table_routes());
  using H = std::vector<std::pair<std::string, std::string>>;
  const H form{{"Content-Type", "application/x-www-form-urlencoded"}};
  const H json{{"Content-Type", "application/json"}};
  struct Case {
    const char* method;
    std::string target;
    H headers;
    std::string body;
    unsigned status;
    std::string want_body;  // empty: not checked
  } cases[] = {
      {"GET", "/", {}, "", 200, "home"},
      {"GET", "/anything", {}, "", 200, "index"},
      {"GET", "/items/42", {}, "", 200, "item:42"},
      {"GET", "/items/special", {}, "", 200, "special"},  // static beats dynamic
      {"GET", "/items/a%20b", {}, "", 200, "item:a b"},   // segments are decoded
      {"GET", "/items/1/2", {}, "", 404, ""},
      {"GET", "/rank/x", {}, "", 200, "first:x"},
      {"GET", "/rank/fwd", {}, "", 200, "second:fwd"},  // guard forwards to the next rank
      {"GET", "/rank/deny", {}, "", 403, ""},           // every route forwards: the last status
      {"GET", "/fail", {}, "", 401, ""},
      {"GET", "/query", {}, "", 200, "limit=none"},
      {"GET", "/query?limit=7&x=1", {}, "", 200, "limit=7"},
      {"GET", "/tail", {}, "", 200, "index"},  // one segment: the index route ranks first
      {"GET", "/tail/a/b%2Fc", {}, "", 200, "[a][b/c]"},
      {"GET", "/nothing/here/at/all", {}, "", 404, ""},
      {"GET", "/do/action", {}, "", 404, ""},  // declared POST
      {"POST", "/do/action", {}, "", 200, ""},
      {"POST", "/do/action", {}, std::string(100000, 'x'), 200, ""},  // unread body: answered, connection closed
      {"GET", "/throws", {}, "", 500, ""},
      {"POST", "/text", {}, "hello", 200, "5"},
      {"POST", "/text", {}, std::string(1001, 'a'), 413, ""},  // over the text limit
      {"POST", "/text", {}, "\xff\xfe", 400, ""},              // not UTF-8
      {"POST", "/json", json, R"({"name":"a","flag":true})", 200, "a+"},
      {"POST", "/json", json, R"({"name":"a","fl)", 400, ""},            // cut off
      {"POST", "/json", json, R"({"name":"a","flag":"yes"})", 422, ""},  // wrong member type
      {"POST", "/json", json, R"({"flag":true})", 422, ""},              // missing member
      {"POST", "/json", json, std::string(2001, ' '), 413, ""},
      {"POST", "/form", form, "name=a+b&n=3&on=true&comment=x", 200, "a b:3:on"},
      {"POST", "/form", form, "name=a&n=3", 200, "a:3:off"},
      {"POST", "/form", form, "n=3", 422, "The field \"name\" is missing."},
      {"POST", "/form", form, "name=a&n=-1", 422, ""},
      {"POST", "/form", form, "name=" + std::string(600, 'a') + "&n=1", 413, ""},
      {"POST", "/form", json, R"({"name":"a"})", 415, ""},
      {"POST", "/form", {{"Content-Type", "multipart/form-data"}}, "x", 400, ""},  // no boundary
      {"GET", "/sock/ws", {}, "", 400, ""},                                        // not an upgrade
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = request(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.want_body.empty()) {
      EXPECT_EQ(r.body, c.want_body);
    }
  }
}

// A route's own limit takes the place of the server's for its reader: a body over it is
// refused with 413 and a sentence, from its length alone or once the bytes read pass it,
// and the server goes on answering.
TEST_F(ServerTest, RouteLimitsRefuseOversizedBodiesWithASentence) {
  std::vector<Route> routes;
  auto size_of_text = [](Request& q) -> Outcome { return Response::text(std::to_string(q.text().size())); };
  routes.push_back(Route::post("/text", size_of_text).reads(BodyKind::Text).limited_to(100));
  routes.push_back(Route::post("/json", size_of_text).reads(BodyKind::Json).limited_to(100));
  routes.push_back(Route::post("/form", [](Request& q) -> Outcome {
                     const auto* file = q.form().file("file");
                     return Response::text(q.form().text("a") + ":" + std::to_string(file ? file->size : 0));
                   })
                       .reads(BodyKind::Form)
                       .limited_to(100));
  routes.push_back(Route::get("/", [](Request&) -> Outcome { return Response::text("home"); }));
  auto port = start(config(), std::move(routes));
  using H = std::vector<std::pair<std::string, std::string>>;
  const H json{{"Content-Type", "application/json"}};
  const H form{{"Content-Type", "application/x-www-form-urlencoded"}};
  const H multipart{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  auto part = [](const std::string& name, const std::string& value, const std::string& file = "") {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
           (file.empty() ? "" : "; filename=\"" + file + "\"") + "\r\n\r\n" + value + "\r\n";
  };
  std::string zeros = "[";  // 1 MB: [0,0,...,0]
  while (zeros.size() < 1'000'000) zeros += "0,";
  zeros += "0]";
  struct Case {
    const char* what;
    std::string target;
    H headers;
    std::string body;
    unsigned status;
    std::string want_body;
  } cases[] = {
      {"text at the limit", "/text", {}, std::string(100, 'a'), 200, "100"},
      {"text one byte over", "/text", {}, std::string(101, 'a'), 413, ""},
      {"JSON at the limit", "/json", json, "[" + std::string(98, ' ') + "]", 200, "100"},
      {"JSON one byte over", "/json", json, "[" + std::string(99, ' ') + "]", 413, ""},
      {"JSON array of zeros far over", "/json", json, zeros, 413, ""},
      {"malformed JSON at the limit", "/json", json, "[" + std::string(98, '0') + "]", 400, ""},
      {"form at the limit", "/form", form, "a=" + std::string(98, 'x'), 200, std::string(98, 'x') + ":0"},
      {"form one byte over", "/form", form, "a=" + std::string(99, 'x'), 413, ""},
      {"multipart fields together over", "/form", multipart, part("a", std::string(60, 'x')) +
                                                                 part("b", std::string(60, 'x')) + "--XyZ--\r\n",
       413, ""},
      {"multipart file past the fields' limit", "/form", multipart,
       part("a", "v") + part("file", std::string(5000, 'f'), "f.bin") + "--XyZ--\r\n", 200, "v:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = request(port, "POST", c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.want_body.empty()) {
      EXPECT_EQ(r.body, c.want_body);
    }
    if (c.status == 413) {
      EXPECT_EQ(r.body, "The request is too large: this address takes at most 100 bytes.");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(get(port, "/").body, "home");
  }

  // Refused from the length alone: the answer comes before any of the body is sent.
  test_http::Socket s(port);
  s.send_all("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: 50000000\r\n\r\n");
  std::string pending;
  EXPECT_EQ(test_http::read_reply(s, pending).status, 413u);

  // Without a length: refused once the bytes read pass the limit, the rest never read.
  test_http::Socket c(port);
  c.send_all("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, ' ') + "\r\n40\r\n" +
             std::string(64, ' ') + "\r\n");
  pending.clear();
  EXPECT_EQ(test_http::read_reply(c, pending).status, 413u);
  EXPECT_EQ(get(port, "/").body, "home");
}

// An upgrade route's limit caps each message: a larger one ends the session.
TEST_F(ServerTest, RouteLimitCapsWebSocketMessages) {
  std::vector<Route> routes;
  routes.push_back(Route::upgrade("/echo", [](std::shared_ptr<Request>, WebSocket ws) -> boost::asio::awaitable<void> {
                     for (;;) {
                       auto m = co_await ws.read();
                       if (!m) co_return;
                       co_await ws.write_text(m->data);
                     }
                   }).limited_to(100));
  routes.push_back(Route::get("/", [](Request&) -> Outcome { return Response::text("home"); }));
  auto port = start(config(), std::move(routes));
  test_http::WsClient ws(port, "/echo");
  ws.send(std::string(100, 'a'));
  EXPECT_EQ(ws.recv().payload, std::string(100, 'a'));
  ws.send(std::string(101, 'a'));
  EXPECT_EQ(ws.close_code(), 1009u);  // message too big
  EXPECT_EQ(get(port, "/").body, "home");
}

// HEAD answers as GET does, with the same status and headers, and sends no body.
TEST_F(ServerTest, HeadAnswersAsGetWithoutTheBody) {
  auto port = start(config(), table_routes());
  for (std::string target :
       {"/", "/items/42", "/query?limit=7", "/nothing/here/at/all", "/fail", "/throws", "/do/action", "/sock/ws"}) {
    SCOPED_TRACE(target);
    auto [head, full] = test_http::head_then_get(port, target);
    EXPECT_EQ(head.status, full.status);
    EXPECT_EQ(head.headers, full.headers);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(full.body.size()));
    EXPECT_FALSE(full.body.empty());
  }
}

TEST_F(ServerTest, HooksAndSecurityHeadersOnEveryAnswer) {
  std::vector<ResponseHook> hooks{{"counter", [](const Request&, Response& r) { r.add_header("X-Seen", "1"); }},
                                  {"own-frame-options", [](const Request& q, Response& r) {
                                     if (q.segments() == std::vector<std::string>{"own"})
                                       r.add_header("X-Frame-Options", "DENY");
                                   }}};
  auto port = start(config(), table_routes(), hooks);
  for (std::string target : {"/", "/nothing/here/x", "/throws", "/fail", "/own"}) {
    SCOPED_TRACE(target);
    auto r = get(port, target);
    EXPECT_EQ(r.header("X-Seen"), "1");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Permissions-Policy"), "interest-cohort=()");
    auto frame = r.header_values("X-Frame-Options");
    ASSERT_EQ(frame.size(), 1u);  // a header the answer has already is left alone
    EXPECT_EQ(frame[0], target == "/own" ? "DENY" : "SAMEORIGIN");
  }
  test_http::WsClient ws(port, "/sock/ws");
  EXPECT_EQ(ws.handshake.header("X-Seen"), "1");
  EXPECT_EQ(ws.handshake.header("X-Content-Type-Options"), "nosniff");
}

// The header on the wire as the handler gave its fields: in their order, those of one name
// together where the first stands, values without the blanks around them; Connection,
// Content-Length and Transfer-Encoding are the server's own, whatever the handler said.
TEST_F(ServerTest, AnswerHeaderOnTheWire) {
  auto fields = [](Response r) {
    r.add_header("X-One", "1");
    r.add_header("X-Two", " two\t");
    r.add_header("x-one", "again");
    r.add_header("Content-Length", "99");
    r.add_header("Connection", "keep-alive");
    r.add_header("Transfer-Encoding", "chunked");
    return r;
  };
  std::vector<Route> routes;
  routes.push_back(Route::get("/fields", [&](Request&) -> Outcome { return fields(Response::text("abc")); }));
  routes.push_back(Route::get("/none", [&](Request&) -> Outcome { return fields(Response::empty(204)); }));
  routes.push_back(Route::get("/odd", [&](Request&) -> Outcome { return Response::empty(299); }));
  auto port = start(config(), std::move(routes));
  const std::string own = "X-One: 1\r\nx-one: again\r\nX-Two: two\r\n";
  const std::string hooks =
      "X-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\nPermissions-Policy: interest-cohort=()\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"GET /fields HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + own + hooks +
           "Content-Length: 3\r\n\r\nabc"},
      {"HEAD /fields HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + own + hooks +
           "Connection: close\r\nContent-Length: 3\r\n\r\n"},
      {"GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + own + hooks +
           "Connection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"},
      {"GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 204 No Content\r\n" + own + hooks + "\r\n"},
      {"GET /odd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 299 Unknown\r\n" + hooks + "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(request);
    test_http::Socket s(port);
    s.send_all(request);
    std::string got;
    while (got.size() < want.size()) {
      auto more = s.recv_some();
      if (more.empty()) break;
      got += more;
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(ServerTest, HandlersRunOnTheBlockingPoolAndDoNotStallIo) {
  std::promise<void> fast_done;
  auto fast_future = fast_done.get_future().share();
  std::atomic<bool> slow_saw_release{false};
  std::vector<Route> routes;
  routes.push_back(Route::get("/name", [](Request&) -> Outcome { return Response::text(thread_name()); }));
  routes.push_back(Route::get("/slow", [&, fast_future](Request&) -> Outcome {
    slow_saw_release = fast_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    return Response::text("slow");
  }));
  auto c = config();
  c.workers = 1;
  auto port = start(c, std::move(routes));
  EXPECT_EQ(get(port, "/name").body, "http_blocking");

  auto slow = std::async(std::launch::async, [&] { return get(port, "/slow"); });
  // The slow handler holds a blocking thread until this request has been answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(get(port, "/name").status, 200u);
  fast_done.set_value();
  EXPECT_EQ(slow.get().body, "slow");
  EXPECT_TRUE(slow_saw_release);
}

// A quick route answers on the I/O thread; the blocking pool keeps no thread that has
// been idle for its idle time.
TEST_F(ServerTest, QuickRoutesStayOnTheIoThreadAndIdleBlockingThreadsEnd) {
  std::vector<Route> routes;
  routes.push_back(Route::get("/name", [](Request&) -> Outcome { return Response::text(thread_name()); }));
  routes.push_back(
      Route::get("/quick", [](Request&) -> Outcome { return Response::text(thread_name()); }).runs_quick());
  auto c = config();
  c.blocking_idle_ms = 50;
  auto port = start(c, std::move(routes));
  EXPECT_EQ(get(port, "/quick").body, "http_io");
  std::vector<std::future<test_http::Reply>> burst;
  for (int i = 0; i < 8; ++i) burst.push_back(std::async(std::launch::async, [&] { return get(port, "/name"); }));
  for (auto& f : burst) EXPECT_EQ(f.get().body, "http_blocking");
  auto blocking_threads = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(e.path() / "comm");
      std::string name;
      std::getline(in, name);
      n += name == "http_blocking";
    }
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (blocking_threads() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(blocking_threads(), 0);
  EXPECT_EQ(get(port, "/name").body, "http_blocking");  // a new one starts when needed
}

// Quick routes, pool routes and body routes at one path pass a request on to each other in
// rank order wherever each runs, and a mount's guard runs once per request however far the
// request goes.
TEST_F(ServerTest, RoutesThatRunInDifferentPlacesForwardInRankOrder) {
  std::atomic<int> guarded{0};
  // Answers with its name and thread, or passes the request on when its "x" is one of `passes`.
  auto answer = [](const char* who, std::string passes) {
    return [who, passes](Request& q) -> Outcome {
      if (passes.find(*q.param("x")) != std::string::npos) return Forward{404};
      return Response::text(std::string(who) + ":" + thread_name());
    };
  };
  std::vector<Route> routes;
  routes.push_back(Route::get("/mix/<x>", answer("quick", "abce")).with_rank(1).runs_quick());
  routes.push_back(Route::get("/mix/<x>", answer("pool", "bce")).with_rank(2));
  routes.push_back(Route::get("/mix/<x>", answer("quick2", "ce")).with_rank(3).runs_quick());
  routes.push_back(Route::post("/mix/<x>", answer("text", "")).with_rank(4).reads(BodyKind::Text));
  routes.push_back(Route::get("/mix/<x>", [](Request&) -> Outcome { return Failure{410}; })
                       .with_rank(5)
                       .runs_quick()
                       .guard([](Request& q) -> GuardOutcome {
                         if (*q.param("x") == "c") return Forward{403};
                         return Pass{};
                       }));
  server_ = std::make_unique<Server>(config());
  server_->mount("/", std::move(routes));
  server_->guard_mount("/mix", [&](Request&) -> GuardOutcome {
    ++guarded;
    return Pass{};
  });
  auto port = server_->start();
  ASSERT_TRUE(port.has_value()) << port.error();
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET", "/mix/z", 200, "quick:http_io"},
      {"GET", "/mix/a", 200, "pool:http_blocking"},  // from a quick route to the pool's
      {"GET", "/mix/b", 200, "quick2:http_io"},      // and back to a quick one
      {"GET", "/mix/c", 403, ""},  // every route passes it on: the last status stands
      {"GET", "/mix/e", 410, ""},
      {"POST", "/mix/a", 200, "text:http_blocking"},
      {"GET", "/other", 404, ""},
  };
  int under_mix = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = request(*port, c.method, c.target, {}, c.method == std::string("POST") ? "hello" : "");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
    under_mix += std::string_view(c.target).starts_with("/mix/");
  }
  auto [head, get_after] = test_http::head_then_get(*port, "/mix/b");  // HEAD takes the GET routes
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get_after.body.size()));
  EXPECT_EQ(get_after.body, "quick2:http_io");
  EXPECT_EQ(guarded.load(), under_mix + 2);
}

// A request's header must be whole within the idle time-out; a keep-alive connection that
// goes on asking is never cut, however long it lives.
TEST_F(ServerTest, HeaderTimeOutEndsIdleAndSlowConnectionsOnly) {
  using namespace std::chrono_literals;
  auto c = config();
  c.idle_timeout_s = 1;
  auto port = start(c, table_routes());
  auto closed_within = [](test_http::Socket& s, std::chrono::milliseconds limit) {
    try {
      return s.recv_some(4096, limit).empty();
    } catch (const std::exception&) {
      return false;  // still open at the limit
    }
  };

  test_http::Socket idle(port);  // never sends anything
  test_http::Socket busy(port);
  std::string pending;
  for (int i = 0; i < 4; ++i) {  // 2 s in all, twice the time-out
    busy.send_all(test_http::build_request("GET", "/items/special", {}, {}, false));
    auto reply = test_http::read_reply(busy, pending);
    EXPECT_EQ(reply.status, 200u) << "request " << i;
    EXPECT_EQ(reply.body, "special");
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(closed_within(idle, 3s)) << "an idle connection outlived the time-out";
  EXPECT_TRUE(closed_within(busy, 3s)) << "the last request's connection stayed open";

  // A header trickling in a line at a time is still cut at the deadline.
  test_http::Socket slow(port);
  slow.send_all("GET / HTTP/1.1\r\n");
  bool cut = false;
  for (int i = 0; i < 30 && !cut; ++i) {
    std::this_thread::sleep_for(100ms);
    pollfd p{slow.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      cut = true;
      break;
    }
    if (::send(slow.fd(), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) <= 0) cut = true;
  }
  EXPECT_TRUE(cut) << "a header sent over 3 s was still being read";

  // A small body announced on a route that reads none, and never sent: the server waits
  // for it to skip it, under the same time-out.
  test_http::Socket unsent(port);
  unsent.send_all("GET /items/special HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  EXPECT_TRUE(closed_within(unsent, 4s)) << "a connection waiting for an unsent body was never cut";
}

// An answer larger than what the socket's buffer takes at once reaches a slow but steady reader
// whole, however long it takes in all: the idle time-out counts from the last progress, for an
// answer from memory as for one from a file. A reader that takes a little all the time may not
// free a third of the socket's buffer (what makes it writable again) within the time-out, yet
// takes bytes all along.
TEST_F(ServerTest, ASlowButSteadyReaderGetsTheWholeAnswer) {
  using namespace std::chrono_literals;
  struct Reader {
    const char* what;
    test_http::Link link;
    std::size_t size;         // of the answer's body
    std::size_t piece;        // asked for at each receive
    std::size_t per_second;  // the pace of the reader
  };
  const std::vector<Reader> readers{
      {"1 MB/s through a 4 KB buffer", {.receive_buffer = 4096, .max_segment = 1460}, 4u << 20, 8192, 1u << 20},
      {"20 KB/s through a 2 KB buffer", {.receive_buffer = 2048, .max_segment = 1460}, 160u << 10, 1024, 20u << 10},
  };
  auto c = config();
  c.idle_timeout_s = 1;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < readers.size(); ++i) bodies.emplace_back(readers[i].size, static_cast<char>('a' + i));
  auto port = start(c, memory_and_file_routes(bodies));
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const auto& r = readers[i];
    for (const char* kind : {"/memory", "/file"}) {
      const std::string target = kind + std::to_string(i);
      SCOPED_TRACE(target + ": " + r.what);
      test_http::Socket reader(port, r.link);
      reader.send_all(test_http::build_request("GET", target, {}, {}, false));
      std::string got;
      std::size_t whole = std::string::npos;
      auto longest_wait = 0ms;  // for a receive: shows that the reader never ran dry
      const auto started = std::chrono::steady_clock::now();
      while (got.size() < whole) {
        std::string piece;
        try {
          const auto asked = std::chrono::steady_clock::now();
          piece = reader.recv_some(r.piece, 10s);
          longest_wait = std::max(longest_wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - asked));
        } catch (const std::exception&) {
          break;
        }
        if (piece.empty()) break;  // cut off
        got += piece;
        if (const auto end = got.find("\r\n\r\n"); whole == std::string::npos && end != std::string::npos)
          whole = end + 4 + r.size;
        std::this_thread::sleep_until(started + std::chrono::microseconds(got.size() * 1'000'000 / r.per_second));
      }
      ASSERT_NE(whole, std::string::npos) << "no answer";
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 40);
      EXPECT_EQ(got.size(), whole) << "the answer was cut off after "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count()
                                   << " ms; the longest wait for a receive was " << longest_wait.count() << " ms";
    }
  }
}

// A reader that takes nothing is cut once the idle time-out has passed since the last bytes it
// acknowledged, which come a moment after the socket's buffer filled (the peer's delayed
// acknowledgement): that moment is no reason for a second time-out.
TEST_F(ServerTest, AReaderThatTakesNothingIsCutAtTheIdleTimeOut) {
  using namespace std::chrono_literals;
  constexpr std::size_t kSize = 160u << 10;
  const std::vector<std::string> bodies{std::string(kSize, 'n')};
  auto c = config();
  c.idle_timeout_s = 2;
  auto port = start(c, memory_and_file_routes(bodies));
  for (const char* path : {"/memory0", "/file0"}) {
    SCOPED_TRACE(path);
    test_http::Socket reader(port, {.receive_buffer = 2048, .max_segment = 1460});
    reader.send_all(test_http::build_request("GET", path, {}, {}, false));
    // Longer than the time-out, shorter than two; then all that comes is taken at once.
    std::this_thread::sleep_for(3500ms);
    std::string got;
    try {
      for (;;) {
        auto piece = reader.recv_some(65536, 5s);
        if (piece.empty()) break;
        got += piece;
      }
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 40);
    EXPECT_LT(got.size(), got.find("\r\n\r\n") + 4 + kSize) << "a reader that took nothing for 3.5 s got the whole answer";
  }
}

TEST_F(ServerTest, MultipartUploadIsSpooledToTheTemporaryDirectory) {
  std::string seen_path;
  std::vector<Route> routes;
  routes.push_back(Route::post("/upload", [&](Request& q) -> Outcome {
                     auto& f = q.form();
                     auto* part = f.file("file");
                     if (!part) return Failure{422};
                     seen_path = part->file.path().string();
                     std::ifstream in(part->file.path(), std::ios::binary);
                     std::string data((std::istreambuf_iterator<char>(in)), {});
                     std::size_t sum = 0;
                     for (unsigned char ch : data) sum = sum * 31 + ch;
                     return Response::text(f.text("label") + ":" + part->file_name + ":" + std::to_string(part->size) +
                                           ":" + std::to_string(sum));
                   }).reads(BodyKind::Form));
  auto port = start(config(), std::move(routes));

  std::mt19937 rng(7);
  auto make_body = [&](std::size_t size, std::string& data) {
    data.resize(size);
    for (auto& ch : data) ch = static_cast<char>(rng());
    const std::string boundary = "----testboundary123";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"label\"\r\n\r\nfirmware\r\n--" +
                       boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.tar.gz\"\r\n"
                       "Content-Type: application/gzip\r\n\r\n" +
                       data + "\r\n--" + boundary + "--\r\n";
    return std::pair{body, boundary};
  };
  std::string data;
  auto [body, boundary] = make_body(5u << 20, data);
  std::size_t sum = 0;
  for (unsigned char ch : data) sum = sum * 31 + ch;
  auto r = request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "firmware:up.tar.gz:" + std::to_string(5u << 20) + ":" + std::to_string(sum));
  EXPECT_EQ(std::filesystem::path(seen_path).parent_path(), tmp_);
  EXPECT_FALSE(std::filesystem::exists(seen_path));  // removed once the request is done

  // A file part over the file limit is refused and leaves nothing behind.
  auto [big, b2] = make_body(7u << 20, data);
  auto r2 = request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=" + b2}}, big);
  EXPECT_EQ(r2.status, 413u);
  // A body that ends before its closing delimiter is unreadable.
  auto cut = body.substr(0, body.size() - 40);
  auto r3 = request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, cut);
  EXPECT_EQ(r3.status, 400u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  // A file that cannot be spooled is said to be so, not blamed on the body.
  std::filesystem::remove_all(tmp_);
  auto r4 = request(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  EXPECT_EQ(r4.status, 500u);
  EXPECT_EQ(r4.body, "The uploaded file could not be stored: No such file or directory.");
}

TEST_F(ServerTest, WebSocketSessionKeepsOneWriteInFlight) {
  std::vector<Route> routes;
  routes.push_back(Route::upgrade("/echo", [](std::shared_ptr<Request>, WebSocket ws) -> boost::asio::awaitable<void> {
    // Two writers at once, as a session's reader and its updater would be.
    auto writer = [](WebSocket w, char tag) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) co_await w.write_binary(std::string(20000, tag));
    };
    boost::asio::co_spawn(ws.executor(), writer(ws, 'a'), boost::asio::detached);
    boost::asio::co_spawn(ws.executor(), writer(ws, 'b'), boost::asio::detached);
    for (;;) {
      auto m = co_await ws.read();
      if (!m) co_return;
      if (m->kind == WebSocket::Message::Kind::Text) {
        std::string name;
        co_await ws.run_blocking([&] { name = thread_name(); });
        co_await ws.write_text(m->data + "@" + name);
      }
    }
  }));
  auto port = start(config(), std::move(routes));
  test_http::WsClient ws(port, "/echo");
  ws.send("hi");
  int a = 0, b = 0;
  std::string echo;
  for (int i = 0; i < 201; ++i) {
    auto f = ws.recv();
    if (f.opcode == 1) {
      echo = f.payload;
      continue;
    }
    ASSERT_EQ(f.opcode, 2);
    ASSERT_EQ(f.payload.size(), 20000u);
    ASSERT_TRUE(f.payload == std::string(20000, f.payload[0]));  // never interleaved
    (f.payload[0] == 'a' ? a : b)++;
  }
  EXPECT_EQ(a, 100);
  EXPECT_EQ(b, 100);
  EXPECT_EQ(echo, "hi@http_blocking");
}

TEST_F(ServerTest, StreamedBodiesArePulledPieceByPiece) {
  std::vector<Route> routes;
  routes.push_back(Route::get("/pieces", [](Request&) -> Outcome {
    auto r = Response::with_type("application/octet-stream", "");
    auto n = std::make_shared<int>(0);
    r.stream = [n]() -> std::optional<std::string> {
      // Made on the blocking pool, never on an I/O thread.
      if (thread_name() != "http_blocking") throw std::runtime_error("made on " + thread_name());
      if (*n == 3) return std::nullopt;
      const int k = ++*n;
      return std::string(static_cast<std::size_t>(100000 * k), static_cast<char>('a' + k));
    };
    return r;
  }));
  routes.push_back(Route::get("/broken", [](Request&) -> Outcome {
    auto r = Response::text("");
    auto n = std::make_shared<int>(0);
    r.stream = [n]() -> std::optional<std::string> {
      if (++*n > 1) throw std::runtime_error("gone");
      return std::string("first");
    };
    return r;
  }));
  auto port = start(config(), std::move(routes));

  // Two answers on one kept-alive connection: each chunked, the second complete too.
  test_http::Socket s(port);
  s.send_all(test_http::build_request("GET", "/pieces", {}, {}, false) +
             test_http::build_request("GET", "/pieces", {}, {}, false));
  std::string pending;
  for (int i = 0; i < 2; ++i) {
    auto r = test_http::read_reply(s, pending);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.chunks, (std::vector<std::size_t>{100000, 200000, 300000}));
    EXPECT_EQ(r.body.substr(0, 1) + r.body.substr(100000, 1) + r.body.substr(300000, 1), "bcd");
  }

  // HTTP/1.0 has no chunks: the body ends with the connection.
  test_http::Socket old(port);
  old.send_all("GET /pieces HTTP/1.0\r\n\r\n");
  std::string rest;
  auto r10 = test_http::read_reply(old, rest);
  EXPECT_FALSE(r10.header("Transfer-Encoding"));
  EXPECT_EQ(r10.body.size(), 600000u);

  // A producer that fails part-way leaves the answer unfinished.
  test_http::Socket b(port);
  b.send_all(test_http::build_request("GET", "/broken", {}, {}));
  std::string bp;
  EXPECT_THROW(test_http::read_reply(b, bp), std::runtime_error);
}

TEST_F(ServerTest, LaunchFailsOnABusyPort) {
  auto port = start(config(), table_routes());
  auto c = config();
  c.port = port;
  Server second(c);
  auto r = second.start();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot listen"), std::string::npos);
}

TEST(ConfigTest, StandardConfigurationFromTheEnvironment) {
  struct Case {
    const char* port;
    const char* workers;
    bool ok;
    std::uint16_t want_port;
    unsigned want_workers;
  } cases[] = {
      {nullptr, nullptr, true, 8000, 0}, {"9001", "3", true, 9001, 3},  {"0", nullptr, true, 0, 0},
      {"65536", nullptr, false, 0, 0},   {"80x", nullptr, false, 0, 0}, {nullptr, "0", false, 0, 0},
      {"", nullptr, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.port ? c.port : "-") + "/" + (c.workers ? c.workers : "-"));
    c.port ? ::setenv("WSTEST_PORT", c.port, 1) : ::unsetenv("WSTEST_PORT");
    c.workers ? ::setenv("WSTEST_WORKERS", c.workers, 1) : ::unsetenv("WSTEST_WORKERS");
    auto cfg = Config::standard("WSTEST");
    ASSERT_EQ(cfg.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(cfg->port, c.want_port);
    EXPECT_EQ(cfg->workers, c.want_workers);
    EXPECT_EQ(cfg->address, "127.0.0.1");
  }
  ::unsetenv("WSTEST_PORT");
  ::unsetenv("WSTEST_WORKERS");
}
