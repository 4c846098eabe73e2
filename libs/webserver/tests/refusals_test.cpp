// What a refused request is told, over real loopback sockets: a plain-text sentence for
// every refusal, the body readers' refusals of nested JSON, the guard of a mount that
// keeps foreign host names out, and a refusal sent before a body the client holds back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_http.hpp"
#include "webserver/webserver.hpp"

namespace webserver {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Named {
  std::string name;
};
// The generated from_json fetches the key with at(), so a body without "name", or one that is no
// object, throws instead of leaving the string empty. It has to stand in the namespace of Named,
// where the library's argument-dependent lookup finds it.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Named, name)

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  // The openers come first, then as many closers: nested(3) is "[[[]]]". The innermost array is
  // empty, so the depth is exactly the argument.
  return std::string(depth, open) + std::string(depth, close);
}

// Each test gets a fresh fixture and so its own running server; no connection or setting carries
// over from one test to the next.
class Refusals : public ::testing::Test {
 protected:
  // Routes, mounts and the guard are all in place before start(). Port 0 lets the system pick a
  // free port, so the real number is known only from start()'s result.
  void SetUp() override {
    Config c;
    c.port = 0;
    c.workers = 1;
    // 1 MiB leaves room for the largest nested body (100,000 arrays are 200,000 bytes), so those
    // bodies are judged by their depth and not refused with 413 for their size.
    c.limits.json = 1u << 20;
    // Small enough that "name=" with 600 letters, 605 bytes, goes over it.
    c.limits.form = 500;
    server_ = std::make_unique<Server>(c);
    std::vector<Route> api;
    api.push_back(Route::post("/json", [](Request& q) -> Outcome {
                    return Response::text(q.json_as<Named>().name);
                  }).reads(BodyKind::Json));
    api.push_back(Route::post("/form", [](Request& q) -> Outcome {
                    return Response::text(q.form().text("name"));
                  }).reads(BodyKind::Form));
    // The text thrown here is only the tail of the answer: for this 422 the client reads "The
    // request's content is not what this address takes: " before it.
    api.push_back(Route::get("/refused", [](Request&) -> Outcome { throw Refuse(422, "the id is not a number"); }));
    // A Failure without a sentence: the answer is then made from the status alone, "status 409
    // (Conflict)".
    api.push_back(Route::get("/failed", [](Request&) -> Outcome { return Failure{409}; }));
    // The body "in" would show that the handler ran although the guard refused.
    api.push_back(Route::get("/guarded", [](Request&) -> Outcome { return Response::text("in"); })
                      .guard([](Request&) -> GuardOutcome { return Failure{403, "Not from here."}; }));
    api.push_back(Route::get("/open", [](Request&) -> Outcome { return Response::text("open"); }));
    api.push_back(Route::post("/radio", [](Request& q) -> Outcome {
                    // Answering with the byte count lets a test see that the whole body arrived:
                    // 16 * 1024 bytes read back as "16384".
                    return Response::text(std::to_string(q.text().size()));
                  })
                      .reads(BodyKind::Text)
                      .limited_to(16 * 1024)
                      .guard([](Request& q) -> GuardOutcome {
                        // A request without an Origin header counts as the server's own and
                        // passes; one that has the header must match exactly, port included.
                        if (q.header("Origin").value_or("http://127.0.0.1") != "http://127.0.0.1")
                          return Failure{403, "This request comes from a page of another site."};
                        return Pass{};
                      }));
    // No reads() here: the route answers without ever wanting the body, which the held-back test
    // relies on.
    api.push_back(Route::post("/bodiless", [](Request&) -> Outcome { return Response::text("done"); }));
    api.push_back(Route::upgrade("/ws", [](std::shared_ptr<Request>, WebSocket) -> boost::asio::awaitable<void> {
      co_return;
    }));
    server_->mount("/api/", std::move(api));
    server_->mount("/", {Route::get("/page", [](Request&) -> Outcome { return Response::text("page"); })});
    // The predicate compares exactly and in lower case, yet "GRAV-07.local:8000" is expected to
    // pass: the name is handed over in lower case and without its port. Addresses and "localhost"
    // are accepted though the predicate does not list them.
    server_->guard_mount("/api/", own_host_guard([](std::string_view name) {
                           return name == "grav-07" || name == "grav-07.local";
                         }));
    auto port = server_->start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against port
    // 0.
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(Refusals, EveryRefusalIsAPlainTextSentence) {
  const Headers json{{"Content-Type", "application/json"}};
  const Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body;
    unsigned status;
    std::string sentence;
  };
  // A known path asked with the wrong method is a plain 404, as GET /api/json shows. In the
  // cut-off JSON, {"name": 1 is 10 characters long, so the end of input is reported at column 11.
  // Syntax errors and excess depth give 400; well-formed content of the wrong type gives 422.
  const std::vector<Case> cases = {
      {"GET", "/api/nothing", {}, "", 404, "Nothing is found at this address."},
      {"GET", "/nothing", {}, "", 404, "Nothing is found at this address."},
      {"GET", "/api/json", {}, "", 404, "Nothing is found at this address."},
      {"POST", "/api/json", json, R"({"name": 1)", 400,
       "The body is not valid JSON: parse error at line 1, column 11: syntax error while parsing object - unexpected "
       "end of input; expected '}'."},
      {"POST", "/api/json", json, R"({"name": 1})", 422,
       "The request's content is not what this address takes: type must be string, but is number."},
      {"POST", "/api/json", json, nested(129), 400, "The JSON body is nested deeper than 128 levels."},
      {"POST", "/api/form", json, "{}", 415,
       "This address takes a form body (application/x-www-form-urlencoded or multipart/form-data)."},
      {"POST", "/api/form", form, "name=%zz", 400,
       "The form body is not URL-encoded: a \"%\" is not followed by two hexadecimal digits, or it holds a "
       "character that must be encoded."},
      {"POST", "/api/form", form, "other=1", 422, "The field \"name\" is missing."},
      {"POST", "/api/form", form, "name=" + std::string(600, 'a'), 413,
       "The request is too large: this address takes at most 500 bytes."},
      {"POST", "/api/form", {{"Content-Type", "multipart/form-data"}}, "x", 400,
       "The multipart form body has no usable boundary."},
      {"GET", "/api/refused", {}, "", 422, "The request's content is not what this address takes: the id is not a number."},
      {"GET", "/api/failed", {}, "", 409, "The request was answered with status 409 (Conflict)."},
      {"GET", "/api/guarded", {}, "", 403, "Not from here."},
      {"GET", "/api/ws", {}, "", 400, "This address takes a WebSocket upgrade only."},
      {"GET", "/api/open", {{"Host", "evil.example:8000"}}, "", 403,
       "This server does not answer to the host name \"evil.example:8000\": open it at its own address or name."},
  };
  for (const auto& c : cases) {
    // Only the first 30 characters of the body go into the trace, so the 605-byte form does not
    // flood a failure message.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 30));
    auto r = test_http::request(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.sentence);
  }
}

TEST_F(Refusals, NestedJsonBodiesAreRefusedAtTheFixedDepth) {
  const Headers json{{"Content-Type", "application/json"}};
  struct Case {
    std::string what, body;
    unsigned status;
  };
  // The status tells how far a body got: 422 means it was parsed and then failed to become a
  // Named, 400 that parsing was refused. The object case puts 127 arrays inside one object, 1 +
  // 127 = 128 levels, so both kinds of nesting count towards one depth.
  const std::vector<Case> cases = {
      {"128 arrays", nested(128), 422},  // read, then not the record the route takes
      {"128 levels of objects", nested(127, '[', ']').insert(0, "{\"a\":") + "}", 422},
      {"129 arrays", nested(129), 400},
      {"20,000 objects", [] {
         // Builds 20,000 nested objects around the number 1: 5 bytes for each opening and one for
         // each closing brace, 120,001 bytes in all.
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "{\"a\":";
         return s + "1" + std::string(20000, '}');
       }(),
       400},
      {"100,000 arrays", nested(100000), 400},
      {"100,000 arrays left open", std::string(100000, '['), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = test_http::request(port_, "POST", "/api/json", json, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The sentence matters here: the arrays left open are also a syntax error, and must still be
    // refused for their depth, which is found before the end of the input.
    if (c.status == 400) {
      EXPECT_EQ(r.body, "The JSON body is nested deeper than 128 levels.");
    }
  }
  // The server still answers after the deepest bodies, so none of them brought it down.
  EXPECT_EQ(test_http::get(port_, "/api/open").body, "open");
}

TEST_F(Refusals, OnlyTheServersOwnHostNamesReachTheMount) {
  struct Case {
    std::string host;
    bool own;
  };
  // An own name must match whole: neither a known first label nor an address in front of a foreign
  // domain is enough. The port is optional but must be numeric, an IPv6 address needs its
  // brackets, and an empty host is foreign.
  const std::vector<Case> cases = {
      {"127.0.0.1", true},          {"127.0.0.1:8000", true},     {"192.168.4.1:80", true},
      {"[::1]:8000", true},         {"[fe80::1]", true},          {"localhost", true},
      {"LocalHost:8000", true},     {"grav-07:8000", true},       {"GRAV-07.local:8000", true},
      {"grav-07.local", true},      {"evil.example", false},      {"evil.example:8000", false},
      {"grav-07.evil.example", false}, {"localhost.evil.example", false}, {"127.0.0.1.evil.example", false},
      {"evil.example@127.0.0.1", false}, {"127.0.0.1:80x", false}, {"::1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = test_http::get(port_, "/api/open", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.own ? 200u : 403u) << r.body;
    // Before any route: also where none would match.
    EXPECT_EQ(test_http::get(port_, "/api/nothing", {{"Host", c.host}}).status, c.own ? 404u : 403u);
  }
  // Outside the mount any name is answered.
  EXPECT_EQ(test_http::get(port_, "/page", {{"Host", "evil.example"}}).status, 200u);
}

TEST_F(Refusals, ARequestThatNamesTwoHostsIsRefused) {
  // Whichever of the two the guard read, something behind it may take the other.
  for (const Headers& hosts : {Headers{{"Host", "127.0.0.1"}, {"Host", "evil.example"}},
                               Headers{{"Host", "evil.example"}, {"Host", "127.0.0.1"}},
                               Headers{{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}}}) {
    SCOPED_TRACE(hosts.back().second);
    auto r = test_http::get(port_, "/api/open", hosts);
    // 400 and not the guard's 403, even with the foreign name first or the same name twice: the
    // number of Host headers decides, not their values.
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "The request names more than one host.");
  }
}

// A client that sends "Expect: 100-continue" holds its body back until the server asks for
// it. A refusal that the headers already earn goes out at once and ends the connection (the
// body is never asked for); a route that reads the body asks for it with "100 Continue".
TEST_F(Refusals, ABodyHeldBackForContinueIsAskedForOnlyWhenItWillBeRead) {
  const std::string too_large = "The request is too large: this address takes at most 16384 bytes.";
  struct Case {
    std::string what, target;
    Headers headers;
    std::size_t length;
    bool held_back;  // "Expect: 100-continue"
    bool asked;      // "100 Continue" comes before the answer
    unsigned status;
    std::string answer;
  };
  // The limit is inclusive: 16 * 1024 bytes are read, 20000 are refused. The bodiless route shows
  // that a 200, too, can go out without the body being asked for.
  const std::vector<Case> cases = {
      {"too large", "/api/radio", {}, 20000, true, false, 413, too_large},
      {"cross-site", "/api/radio", {{"Origin", "http://evil.example"}}, 10, true, false, 403,
       "This request comes from a page of another site."},
      {"foreign host", "/api/radio", {{"Host", "evil.example"}}, 10, true, false, 403,
       "This server does not answer to the host name \"evil.example\": open it at its own address or name."},
      {"no such address", "/api/nothing", {}, 10, true, false, 404, "Nothing is found at this address."},
      {"a route that reads no body", "/api/bodiless", {}, 10, true, false, 200, "done"},
      {"read after 100 Continue", "/api/radio", {}, 16 * 1024, true, true, 200, "16384"},
      {"no Expect header", "/api/radio", {}, 10, false, false, 200, "10"},
      {"too large, no Expect header", "/api/radio", {}, 20000, false, false, 413, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body(c.length, 'a');
    // A new connection for each case, because some of the answers end theirs.
    test_http::Socket s(port_);
    // Holds bytes received beyond the reply just read; the same string must go to the next read on
    // this socket, or the start of the following reply is lost.
    std::string pending;
    try {
      test_http::HeldBack r;
      if (c.held_back) {
        r = test_http::post_held_back(s, pending, c.target, c.headers, body);
      } else {
        // Header and body go out together here, so r.asked keeps its initial value, which these
        // cases expect to be false.
        s.send_all(test_http::build_request("POST", c.target, c.headers, body, false));
        r.reply = test_http::read_reply(s, pending);
      }
      EXPECT_EQ(r.asked, c.asked);
      EXPECT_EQ(r.reply.status, c.status);
      EXPECT_EQ(r.reply.body, c.answer);
      if (c.held_back && !c.asked) {
        // Nothing more: the connection ends with the answer.
        EXPECT_EQ(r.reply.header("Connection"), "close");
        // Both parts must be empty: nothing was received behind the answer, and the next read
        // finds the end of the connection instead of a late "100 Continue".
        EXPECT_EQ(pending + s.recv_some(), "");
      } else {
        // The body was read whole: the connection serves the next request.
        EXPECT_EQ(r.reply.header("Connection"), std::nullopt);
        // This holds for the 20000-byte body refused with 413 as well: were any of it left unread,
        // its letters would be taken for the start of this request.
        s.send_all(test_http::build_request("GET", "/api/open", {}, {}));
        EXPECT_EQ(test_http::read_reply(s, pending).body, "open");
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no answer: " << e.what();
    }
  }
}

// An HTTP/1.0 client knows no interim answer: it sends its body with the header whatever it
// expects, and takes the first answer it reads for the final one. It is sent no
// "100 Continue": its body is read and answered, and the connection serves the next request.
TEST_F(Refusals, AnHttp10ClientThatExpectsContinueGetsOnlyTheFinalAnswer) {
  // Changes the first "HTTP/1.1" in the text, the one in the request line, into a version of the
  // same 8 characters. Text without it makes replace() throw, as find() then returns npos.
  auto http10 = [](std::string request) { return request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0"); };
  test_http::Socket s(port_);
  std::string pending;
  try {
    // HTTP/1.0 closes after each answer unless asked otherwise; "keep-alive" is what allows the
    // second request on this socket.
    s.send_all(http10(test_http::build_request(
        "POST", "/api/radio", {{"Connection", "keep-alive"}, {"Expect", "100-continue"}}, std::string(10, 'a'), false)));
    auto r = test_http::read_reply(s, pending, true);
    // An interim answer would be caught here, as the first status read would then be 100.
    EXPECT_EQ(r.status, 200u);
    // The body is taken separately, by its Content-Length. It is "10", the count of the letters
    // sent, so the length is 2. Without the header nothing is read and the comparison fails.
    EXPECT_EQ(s.recv_exact(std::stoull(r.header("Content-Length").value_or("0")), pending), "10");
    s.send_all(http10(test_http::build_request("GET", "/api/open", {{"Connection", "keep-alive"}}, {}, false)));
    EXPECT_EQ(test_http::read_reply(s, pending).body, "open");
  } catch (const std::exception& e) {
    // Socket and parsing errors arrive as exceptions; caught here, they become a test failure that
    // keeps their message.
    ADD_FAILURE() << "no answer: " << e.what();
  }
}

}  // namespace
}  // namespace webserver
