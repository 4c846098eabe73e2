// The route frame: raw JSON maps, answer forms and the one non-blocking hand-over.
#include <gtest/gtest.h>

#include <thread>

#include "panelhost/core/context.hpp"
#include "panelhost/live_state/project_state.hpp"

using namespace panelhost;
using namespace panelhost::api;

// A map is taken whole or not at all: one value of the wrong kind, a top level that is not an
// object, or text that breaks off gives no map. For U32 the edge lies at 4294967295, which is 2^32
// - 1 and passes; one more, a minus sign or a fraction is refused.
TEST(RouteFrame, RawJsonMaps) {
  struct Case {
    const char* text;
    MapElement element;
    bool ok;
  } cases[] = {
      {R"({"name": "a", "x": "b"})", MapElement::Text, true},
      {R"({"name": 1})", MapElement::Text, false},
      {R"({"command_id": 4294967295})", MapElement::U32, true},
      {R"({"command_id": 4294967296})", MapElement::U32, false},
      {R"({"command_id": -1})", MapElement::U32, false},
      {R"({"command_id": 1.5})", MapElement::U32, false},
      {R"({"time_offset": -9000000000})", MapElement::I128, true},
      {R"({"time_offset": "1"})", MapElement::I128, false},
      {R"({"repeats": [1], "station_name": null})", MapElement::Any, true},
      {R"([1, 2])", MapElement::Any, false},
      {R"({"a": )", MapElement::Any, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_map(c.text, c.element).has_value(), c.ok) << c.text;
  // A key given twice is no error: the later value replaces the earlier one.
  EXPECT_EQ(parse_json_map(R"({"a": "1", "a": "2"})", MapElement::Text)->at("a"), "2");
  // The value is below what 32 bits can hold, so this also shows that it is read back without
  // being cut.
  EXPECT_EQ(as_i128(parse_json_map(R"({"t": -9000000000})", MapElement::I128)->at("t")), -9000000000);

  // json_map reads the request's body and throws where parse_json_map would return no value, so a
  // handler that calls it needs no check of its own.
  auto req = webserver::Request::make(webserver::Method::Post, "/api/rename_project");
  req.set_text(R"({"name": 5})");
  EXPECT_THROW(json_map(req, MapElement::Text), std::runtime_error);  // unchecked: the request ends with 500
}

// A segment or parameter that is no number does not stop the route from matching: the pattern only
// binds the text to its name, and the number is read afterwards. That is why each match is
// asserted even where the wanted value is nullopt.
TEST(RouteFrame, PathSegmentsAndQueryParameters) {
  auto route = declare(webserver::Method::Get, "/error_log/entry/<id>", "error_log_entry", webserver::BodyKind::None,
                       [](webserver::Request&) -> webserver::Outcome { return answer_empty(); });
  EXPECT_EQ(route.name, "error_log_entry");
  // One leading plus is accepted, so "+7" gives 7, but a second sign, a bare plus or a trailing
  // letter is refused. The twenty nines exceed the largest 64-bit value, 18446744073709551615, and
  // give nullopt instead of wrapping. In the last case %20 is an encoded blank before the 7, which
  // is refused too.
  struct Case {
    const char* target;
    std::optional<std::uint64_t> id;
  } cases[] = {{"/api/error_log/entry/42", 42},
               {"/api/error_log/entry/-1", std::nullopt},
               {"/api/error_log/entry/4x", std::nullopt},
               {"/api/error_log/entry/99999999999999999999", std::nullopt},
               {"/api/error_log/entry/+7", 7},
               {"/api/error_log/entry/+", std::nullopt},
               {"/api/error_log/entry/++7", std::nullopt},
               {"/api/error_log/entry/+-7", std::nullopt},
               {"/api/error_log/entry/%207", std::nullopt}};
  for (const auto& c : cases) {
    auto req = webserver::Request::make(webserver::Method::Get, c.target);
    auto m = webserver::match_pattern(webserver::join_path("/api/", route.path), req);
    ASSERT_TRUE(m) << c.target;
    // The values are looked up by name in the request, so the match has to be stored there before
    // unsigned_segment is called.
    req.set_params(m->params, m->tail);
    EXPECT_EQ(unsigned_segment(req, "id"), c.id) << c.target;
  }
  // A missing limit and one that cannot be read both come back as nullopt, so a handler cannot
  // tell them apart.
  for (auto [target, want] : {std::pair<const char*, std::optional<std::uint64_t>>{"/api/error_log?limit=5", 5},
                              {"/api/error_log", std::nullopt},
                              {"/api/error_log?limit=abc", std::nullopt}}) {
    auto req = webserver::Request::make(webserver::Method::Get, target);
    auto m = webserver::match_pattern("/api/error_log?<limit>", req);
    ASSERT_TRUE(m) << target;
    req.set_params(m->params, m->tail);
    EXPECT_EQ(optional_unsigned_query(req, "limit"), want) << target;
  }
}

// Success without a value becomes an empty 200, while an error's sentence becomes the plain text
// body of a 400. For answer_json_or_sentence the string is already JSON, so it is only labelled as
// such.
TEST(RouteFrame, AnswerForms) {
  auto ok = std::get<webserver::Response>(answer_sentence({}));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_TRUE(ok.body.empty());
  auto no = std::get<webserver::Response>(answer_sentence(std::unexpected(std::string("No project is open"))));
  EXPECT_EQ(no.status, 400u);
  EXPECT_EQ(no.body, "No project is open");
  EXPECT_EQ(no.header("Content-Type"), "text/plain; charset=utf-8");
  auto js = std::get<webserver::Response>(answer_json_or_sentence(std::string("[1]")));
  EXPECT_EQ(js.header("Content-Type"), "application/json");
}

TEST(RouteFrame, HandOverSucceedsOnlyWhileTheExecutorWaits) {
  // The process id keeps runs at the same time out of each other's folder.
  auto root = std::filesystem::temp_directory_path() / ("context-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "mnt/config/ui");
  ::setenv("KVR_ROOT", root.c_str(), 1);
  // With capacity 0 nothing is ever queued: a command passes only straight into a waiting receive.
  // The wake channel holds one entry, which is what lets a second wake be dropped below.
  auto [tx, rx] = channels::bounded<Command>(0);
  auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
  auto state = UIState::make(std::move(tx), std::move(wtx));

  // No thread is receiving yet, so the command is refused at once instead of blocking the caller.
  auto busy = hand_over(state->command_sender, cmd::Level{});
  ASSERT_FALSE(busy);
  EXPECT_EQ(send_error_text(busy.error()), "sending on a full channel");

  std::thread executor([&rx] { EXPECT_TRUE(rx.recv_timeout(std::chrono::seconds(10))); });
  bool taken = false;
  // The new thread may not have reached its receive yet, so the offer is repeated, up to 500 times
  // 5 ms, or about 2.5 s of sleep. That stays well inside the executor's 10 s wait.
  for (int i = 0; i < 500 && !taken; ++i) {
    taken = hand_over(state->command_sender, cmd::Null{}).has_value();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  executor.join();
  EXPECT_TRUE(taken);

  wake_param_poll(state->param_wake_sender);
  wake_param_poll(state->param_wake_sender);  // a pending wake is enough; the second is dropped
  EXPECT_TRUE(wrx.try_recv());
  EXPECT_FALSE(wrx.try_recv());

  { auto drop = std::move(rx); }
  // With the receiver destroyed the same call fails with the other error, so a caller can tell a
  // busy executor from one that is gone.
  auto closed = hand_over(state->command_sender, cmd::Level{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(send_error_text(closed.error()), "sending on a closed channel");
  std::filesystem::remove_all(root);
}

TEST(RouteFrame, CrossSiteRequestsAreRefused) {
  using webserver::Method;
  auto route = declare(Method::Post, "/close_project", "close_project", webserver::BodyKind::None,
                       [](webserver::Request&) -> webserver::Outcome { return answer_empty(); });
  // declare added this guard by itself because the method is Post; the handler was given without
  // one.
  ASSERT_EQ(route.guards.size(), 1u);
  struct Case {
    Method method;
    // No value means that the header is not sent at all, which passes. The text "null" is a header
    // that was sent, and it matches no host.
    std::optional<const char*> origin;
    const char* host;
    bool passes;
    bool upgrade = false;  // a WebSocket upgrade (the live state)
  } cases[] = {
      {Method::Post, std::nullopt, "10.0.0.5", true},  // scripts send no Origin
      {Method::Post, "http://10.0.0.5", "10.0.0.5", true},
      {Method::Post, "http://10.0.0.5", "10.0.0.5:80", true},
      {Method::Post, "http://Panel.local:8000", "panel.local:8000", true},
      {Method::Post, "http://[::1]:8000", "[::1]:8000", true},
      {Method::Post, "http://evil.example", "10.0.0.5", false},
      {Method::Post, "http://10.0.0.5:8080", "10.0.0.5:8000", false},
      {Method::Post, "https://10.0.0.5", "10.0.0.5", false},
      {Method::Post, "null", "10.0.0.5", false},
      {Method::Put, "http://evil.example", "10.0.0.5", false},
      {Method::Delete, "http://evil.example", "10.0.0.5", false},
      {Method::Get, "http://evil.example", "10.0.0.5", true},  // reading changes nothing
      // The scheme counts: the server speaks plain HTTP only.
      {Method::Post, "https://127.0.0.1:8000", "127.0.0.1:8000", false},
      {Method::Post, "https://10.0.0.5:80", "10.0.0.5", false},
      {Method::Post, "ws://10.0.0.5", "10.0.0.5", false},
      // The live state holds secrets: its upgrade is guarded like a change.
      {Method::Get, "http://evil.example", "10.0.0.5", false, true},
      {Method::Get, "https://127.0.0.1:8000", "127.0.0.1:8000", false, true},
      {Method::Get, "http://127.0.0.1:8000", "127.0.0.1:8000", true, true},
      {Method::Get, std::nullopt, "127.0.0.1:8000", true, true},
  };
  const auto guard = same_origin_guard();
  for (const auto& c : cases) {
    std::vector<webserver::Header> headers{{"Host", c.host}};
    if (c.origin) headers.push_back({"Origin", *c.origin});
    // This header alone changes the verdict on a Get: the same foreign Origin passes without it
    // and gets 403 with it.
    if (c.upgrade) headers.push_back({"Upgrade", "websocket"});
    auto req = webserver::Request::make(c.method, "/api/close_project", headers);
    auto out = guard(req);
    if (c.passes) {
      EXPECT_TRUE(std::holds_alternative<webserver::Pass>(out)) << c.origin.value_or("-") << " " << c.host;
    } else {
      // Has to be an ASSERT, since std::get on the next line would throw if the guard had let the
      // request pass.
      ASSERT_TRUE(std::holds_alternative<webserver::Failure>(out)) << c.origin.value_or("-") << " " << c.host;
      EXPECT_EQ(std::get<webserver::Failure>(out).status, 403u);
    }
  }
  // Reading routes are declared without it.
  EXPECT_TRUE(declare(Method::Get, "/get_trash", "get_trash", webserver::BodyKind::None,
                      [](webserver::Request&) -> webserver::Outcome { return answer_empty(); })
                  .guards.empty());
}
