// The RPC server: reply bytes for each request form, its log records, command locking,
// connection behaviour on a live endpoint, the round trip with CommandInterface, and an
// independent client (python3-websockets) speaking to it.
#include "kvr_interface/rpc.hpp"

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/params_commands.hpp"
#include "kvr_interface/websocket.hpp"

namespace hs = kvr_interface::http_server;
namespace rpc = kvr_interface::rpc;
namespace klog = kvr_interface::log;
namespace ws = kvr_interface::websocket;
using kvr_interface::CommandInterface;
using kvr_interface::rpc::CommandError;
using serdesbuf::Bytes;
using serdesbuf::SerdesValue;
using namespace std::chrono_literals;

namespace {

// Gives the bare characters without tag or length, for messages where the test writes those
// itself.
Bytes rpc_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in order, so a message can mix braced bytes such as {2} with the output of the
// other helpers.
Bytes rpc_cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A typed Bytes item: 9, u16 length, the text.
Bytes rpc_typed_text(std::string_view s) {
  // The length goes low byte first: "seven" becomes 9, 5, 0 and its five characters. Texts must
  // stay below 65536 bytes, since only the low 16 bits of the size are written.
  Bytes out;
  out.reserve(s.size() + 3);
  out.push_back(9);
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.push_back(static_cast<std::uint8_t>(s.size() >> 8));
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// A request is the header byte 2, the typed name, the id as tag 1 with a u16 low byte first, then
// the arguments untouched. Id 0xBEEF is therefore written as 1, 0xEF, 0xBE.
Bytes request(std::string_view name, std::uint16_t id, const Bytes& args = {}) {
  return rpc_cat(
      {{2}, rpc_typed_text(name), {1, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)}, args});
}

// Installs a fresh log bus and collects what is logged on threads that log for the first
// time (every test thread below is fresh).
class LogCapture {
 public:
  // The listener exists before the logger is installed, so the first record logged through it
  // cannot be missed.
  LogCapture() : receiver_(logger_.listener()) { klog::set_logger(logger_.clone_box()); }
  ~LogCapture() { klog::set_logger(nullptr); }

  // Takes what is waiting and does not block, so the thread that logs must have finished first;
  // on_fresh_thread sees to that by joining. Records of other kinds are dropped.
  std::vector<klog::LogEntry> entries() {
    std::vector<klog::LogEntry> out;
    while (auto record = receiver_.try_recv())
      if (auto* e = std::get_if<klog::LogEntry>(&*record)) out.push_back(*e);
    return out;
  }

 private:
  // Must stay declared before receiver_: members are initialised in this order, and the receiver
  // is obtained from the logger.
  klog::AsyncLogger logger_;
  klog::LogReceiver receiver_;
};

// Runs f on a new thread and returns its result once that thread has been joined, so reading the
// result is no data race. The result type must be default constructible, and an exception that
// leaves f would end the whole process.
template <typename F>
auto on_fresh_thread(F f) {
  decltype(f()) result;
  std::thread([&] { result = f(); }).join();
  return result;
}

rpc::RpcServer make_server() {
  rpc::RpcServer server;
  // Returns the rest of the argument bytes unread, so a reply shows exactly what reached the
  // handler.
  server.add_command("echo",
                     [](serdesbuf::DesBuf& args) -> rpc::CommandResult { return args.pop_bytes(args.remaining()); });
  server.add_command("empty", [](serdesbuf::DesBuf&) -> rpc::CommandResult { return Bytes{}; });
  server.add_command("values", [](serdesbuf::DesBuf&) -> rpc::CommandResult {
    serdesbuf::SerBuf out;
    out.push_value_typed(SerdesValue::uint32(7));
    out.push_str_typed("seven");
    return std::move(out).take();
  });
  server.add_command("wrong", [](serdesbuf::DesBuf&) -> rpc::CommandResult {
    return std::unexpected(CommandError::wrong_arguments("Expected a number"));
  });
  server.add_command("missing", [](serdesbuf::DesBuf&) -> rpc::CommandResult {
    return std::unexpected(CommandError::not_found("No such thing"));
  });
  server.add_command(
      "fail", [](serdesbuf::DesBuf&) -> rpc::CommandResult { return std::unexpected(CommandError::failed("Error")); });
  // The byte 0xff cannot occur in UTF-8. The round trip test below shows how the client renders
  // such an error text: "Bytes([255])".
  server.add_command("bad_text", [](serdesbuf::DesBuf&) -> rpc::CommandResult {
    return std::unexpected(CommandError::failed("\xff"));
  });
  server.add_command("throws",
                     [](serdesbuf::DesBuf&) -> rpc::CommandResult { throw std::runtime_error("handler gave up"); });
  return server;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reply bytes and records, message by message

TEST(RpcFrames, RepliesByteForByte) {
  kvr_interface::params::ParameterStore store("");
  store.add_param_struct(
      "G", kvr_interface::params::ParamStruct(
               "group", {{"m", kvr_interface::params::ParamMember("member", SerdesValue::boolean(true))}}, 2));
  rpc::RpcServer server = make_server();
  kvr_interface::params::add_commands(store, server);
  // The expected listing is encoded from the same store, so the get_parameters row checks the
  // framing around it rather than the listing's own layout. The temporary guard is gone at the end
  // of this statement, before any command needs the store.
  const Bytes listing = kvr_interface::params::encode_listing(store.lock()->groups());

  struct Case {
    const char* what;
    Bytes message;
    // Empty means that no reply is sent at all, which differs from a reply with an empty payload.
    std::optional<Bytes> reply;
  };
  // A reply is 1, the payload, the id low byte first, a status byte and 0. The status is 0 for
  // success, 1 for wrong arguments, 2 for not found and 3 for failed, and an error's payload is
  // its typed text. For id 0x1234 an unknown command thus ends in 0x34, 0x12, 2, 0. When name or
  // id cannot be read, the reply is 1, 0, 0, 1, 0: no payload, id 0 and status 1, even if the name
  // itself was readable.
  const std::vector<Case> cases = {
      {"unknown command", request("nope", 0x1234),
       rpc_cat({{1}, rpc_typed_text("Unknown command: nope"), {0x34, 0x12, 2, 0}})},
      {"name runs past the end", Bytes{2, 9, 10, 0, 'a', 'b'}, Bytes{1, 0, 0, 1, 0}},
      {"id with tag 3", rpc_cat({{2}, rpc_typed_text("echo"), {3, 0x34, 0x12}}), Bytes{1, 0, 0, 1, 0}},
      {"header byte only", Bytes{2}, Bytes{1, 0, 0, 1, 0}},
      {"name tag only", Bytes{2, 9}, Bytes{1, 0, 0, 1, 0}},
      {"half a name length", Bytes{2, 9, 1}, Bytes{1, 0, 0, 1, 0}},
      {"name tag not Bytes", Bytes{2, 1, 4, 0, 'e', 'c', 'h', 'o', 1, 0, 0}, Bytes{1, 0, 0, 1, 0}},
      {"id cut short", rpc_cat({{2}, rpc_typed_text("echo"), {1, 0x34}}), Bytes{1, 0, 0, 1, 0}},
      {"no id", rpc_cat({{2}, rpc_typed_text("echo")}), Bytes{1, 0, 0, 1, 0}},
      {"empty success", request("empty", 0xBEEF), Bytes{1, 0xEF, 0xBE, 0, 0}},
      {"payload as is", request("echo", 0x0102, Bytes{10, 5, 8, 1}), Bytes{1, 10, 5, 8, 1, 0x02, 0x01, 0, 0}},
      {"typed values", request("values", 1), rpc_cat({{1, 3, 7, 0, 0, 0}, rpc_typed_text("seven"), {1, 0, 0, 0}})},
      {"wrong arguments", request("wrong", 5), rpc_cat({{1}, rpc_typed_text("Expected a number"), {5, 0, 1, 0}})},
      {"not found", request("missing", 5), rpc_cat({{1}, rpc_typed_text("No such thing"), {5, 0, 2, 0}})},
      {"failed", request("fail", 0xFFFF), rpc_cat({{1}, rpc_typed_text("Error"), {0xFF, 0xFF, 3, 0}})},
      {"get_parameters", rpc_cat({{2, 9, 14, 0}, rpc_bytes("get_parameters"), {1, 0x34, 0x12}}),
       rpc_cat({{1}, listing, {0x34, 0x12, 0, 0}})},
      {"unsupported header", Bytes{3}, std::nullopt},
      {"unsupported header with more", Bytes{1, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto outcome = on_fresh_thread([&] { return server.handle_message(c.message); });
    EXPECT_FALSE(outcome.end_connection) << c.what;
    EXPECT_EQ(outcome.reply, c.reply) << c.what;
  }
  // The long form of a command name: tag 14, a u32 length.
  auto long_form = on_fresh_thread([&] {
    return server.handle_message(rpc_cat({{2, 14, 5, 0, 0, 0}, rpc_bytes("empty"), {1, 9, 0}}));
  });
  EXPECT_EQ(long_form.reply, (Bytes{1, 9, 0, 0, 0}));

  // An empty message is treated differently from an unsupported header: neither gets a reply, but
  // only the empty one ends the connection.
  auto empty = on_fresh_thread([&] { return server.handle_message({}); });
  EXPECT_TRUE(empty.end_connection);
  EXPECT_FALSE(empty.reply);
}

TEST(RpcFrames, LogRecordsOfEachRequestForm) {
  rpc::RpcServer server = make_server();
  struct Case {
    const char* what;
    Bytes message;
    std::vector<std::pair<std::string, nlohmann::json>> records;  // template, arguments
  };
  // An unknown command is logged like a valid one. A broken header puts a warning in place of the
  // "Got" record, yet the "Finished" record still follows, with the name as far as it was read:
  // "echo" if only the id is bad, empty if the name is. An unsupported header leaves the warning
  // alone.
  const std::vector<Case> cases = {
      {"valid", request("empty", 1), {{"I:Got command {}", {"empty"}}, {"I:Finished command {}", {"empty"}}}},
      {"unknown", request("nope", 1), {{"I:Got command {}", {"nope"}}, {"I:Finished command {}", {"nope"}}}},
      {"unsupported header", Bytes{3}, {{"W:Got message header {} which is unsupported", {3}}}},
      {"bad id keeps the name",
       rpc_cat({{2}, rpc_typed_text("echo"), {3, 0x34, 0x12}}),
       {{"W:Invalid command header in message", nlohmann::json::array()}, {"I:Finished command {}", {"echo"}}}},
      {"bad name",
       Bytes{2, 9, 10, 0, 'a'},
       {{"W:Invalid command header in message", nlohmann::json::array()}, {"I:Finished command {}", {""}}}},
  };
  for (const auto& c : cases) {
    // A new capture for each row starts with an empty queue, so the count below covers this
    // message only.
    LogCapture capture;
    on_fresh_thread([&] { return server.handle_message(c.message); });
    auto entries = capture.entries();
    // Fatal on purpose: the loop below indexes both lists with the same counter.
    ASSERT_EQ(entries.size(), c.records.size()) << c.what;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].tmpl(), c.records[i].first) << c.what;
      EXPECT_EQ(nlohmann::json(entries[i].args()), c.records[i].second) << c.what;
    }
  }
  // The rows above compare template and arguments separately; this part checks the finished text
  // and the level.
  LogCapture capture;
  on_fresh_thread([&] { return server.handle_message(Bytes{3}); });
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "W:Got message header 3 which is unsupported");
  EXPECT_EQ(entries[0].level, klog::kWarn);
}

// ---------------------------------------------------------------------------------------
// The registry

TEST(RpcRegistry, LaterRegistrationWins) {
  rpc::RpcServer server;
  server.add_command("c", [](serdesbuf::DesBuf&) -> rpc::CommandResult { return Bytes{1}; });
  rpc::RpcServer copy = server;  // copies share the registry
  copy.add_command("c", [](serdesbuf::DesBuf&) -> rpc::CommandResult { return Bytes{2}; });
  // Asking the original gives 2, which shows both that the later registration replaced the earlier
  // one and that the copy writes to the same registry.
  EXPECT_EQ(server.call_callback("c", {}), Bytes{2});
  EXPECT_TRUE(server.has_command("c"));
  EXPECT_FALSE(server.has_command("C"));
  auto missing = server.call_callback("C", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CommandError::not_found("Unknown command: C"));
}

TEST(RpcRegistry, HandlerGetsTheArgumentsFromTheStart) {
  rpc::RpcServer server;
  server.add_command("sum", [](serdesbuf::DesBuf& args) -> rpc::CommandResult {
    // The reader holds the arguments alone, so a handler starts at position 0 without skipping a
    // name or an id.
    EXPECT_EQ(args.position(), 0u);
    auto values = args.pop_all_values_typed().into_list();
    std::uint32_t sum = 0;
    for (const auto& v : *values) sum += v.into_u32().value_or(0);
    serdesbuf::SerBuf out;
    out.push_value_typed(SerdesValue::uint32(sum));
    return std::move(out).take();
  });
  // Two typed numbers: tag 1 with the u16 2, and tag 3 with the u32 5. Their sum 7 comes back as
  // tag 3 and four bytes, low byte first.
  Bytes args{1, 2, 0, 3, 5, 0, 0, 0};
  EXPECT_EQ(server.call_callback("sum", args), (Bytes{3, 7, 0, 0, 0}));
}

TEST(RpcRegistry, OneCommandNeverOverlapsItselfWhileOthersRunAlongside) {
  rpc::RpcServer server;
  // inside counts the handlers running at this moment, and most keeps the highest count seen.
  std::atomic<int> inside{0}, most{0};
  server.add_command("slow", [&](serdesbuf::DesBuf&) -> rpc::CommandResult {
    int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads seen, so the loop ends once this thread has stored its count or
    // another has stored one at least as high. The weak form may also fail for no reason, which
    // the loop absorbs.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Staying inside for a while makes an overlap of the four calls likely to show; without it
    // they could pass one after another by chance.
    std::this_thread::sleep_for(20ms);
    --inside;
    return Bytes{};
  });
  // "a" waits until "b" runs: only possible when different commands run in parallel.
  std::mutex mu;
  std::condition_variable cv;
  bool b_ran = false;
  server.add_command("a", [&](serdesbuf::DesBuf&) -> rpc::CommandResult {
    std::unique_lock lock(mu);
    // Waiting releases mu, so "b" can take it. If commands were run one at a time, the limit of 5
    // s would make this return 0 instead of hanging the test. The predicate also covers "b" having
    // finished first.
    bool ok = cv.wait_for(lock, 5s, [&] { return b_ran; });
    return Bytes{static_cast<std::uint8_t>(ok)};
  });
  server.add_command("b", [&](serdesbuf::DesBuf&) -> rpc::CommandResult {
    std::lock_guard lock(mu);
    b_ran = true;
    cv.notify_all();
    return Bytes{};
  });

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)server.call_callback("slow", {}); });
  rpc::CommandResult a_result;
  std::thread a([&] { a_result = server.call_callback("a", {}); });
  // Gives "a" time to start waiting, so that the two calls really overlap. The result does not
  // depend on it, because b_ran stays true.
  std::this_thread::sleep_for(20ms);
  (void)server.call_callback("b", {});
  // The threads use this function's locals by reference, so all are joined before the results are
  // read and before those locals go away.
  a.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(a_result, Bytes{1});
}

TEST(RpcRegistry, CallWrapperSeesEveryCallAndMayAnswerInstead) {
  rpc::RpcServer server = make_server();
  std::vector<std::string> calls;
  server.set_call_wrapper([&](std::string_view name, std::span<const std::uint8_t> args,
                              const std::function<rpc::CommandResult()>& call) -> rpc::CommandResult {
    calls.push_back(std::string(name) + "/" + std::to_string(args.size()));
    // Answers without running call(), so the real "empty" handler, which would have succeeded, is
    // not reached.
    if (name == "empty") return std::unexpected(CommandError::failed("Simulated failure"));
    return call();
  });
  EXPECT_EQ(server.call_callback("empty", {}), std::unexpected(CommandError::failed("Simulated failure")));
  EXPECT_EQ(server.call_callback("echo", Bytes{8, 1}), (Bytes{8, 1}));
  EXPECT_EQ(server.call_callback("nope", {}), std::unexpected(CommandError::not_found("Unknown command: nope")));
  // The wrapper also sees the unknown command, because the lookup error arises inside call(). The
  // number is the size of the argument bytes.
  EXPECT_EQ(calls, (std::vector<std::string>{"empty/0", "echo/2", "nope/0"}));
}

// ---------------------------------------------------------------------------------------
// Live connections

namespace {

class RpcEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc_ = make_server();
    // The route is built after rpc_ has been filled by assignment. Commands that a test adds to
    // rpc_ later still reach the running endpoint, since copies share the registry.
    ASSERT_TRUE(http_.start(rpc::service_route(rpc_)));
  }
  void TearDown() override { http_.stop(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(http_.port()); }
  std::string url(std::string_view path = "/device/rpc") const { return "ws://" + address() + std::string(path); }

  ws::Connection connect(std::string_view path = "/device/rpc") {
    auto connected = ws::connect_with_config(url(path), std::nullopt, 0, ws::Clock::now() + 3s);
    // ASSERT_ macros need a function returning void, so a failure is thrown here; GoogleTest
    // reports the exception as a failure of the test.
    if (!connected) throw std::runtime_error("connect failed: " + connected.error().text());
    return std::move(connected->connection);
  }

  // The next data message within the wait.
  static std::optional<Bytes> next(ws::Connection& c, std::chrono::milliseconds wait = 3000ms) {
    // One deadline covers the whole loop, so control messages that are skipped do not extend the
    // wait.
    const auto until = ws::Clock::now() + wait;
    for (;;) {
      auto m = c.read(until);
      // A failed read of whatever kind gives an empty result. Tests that expect a connection to
      // end check for exactly this.
      if (!m) return std::nullopt;
      if (m->kind == ws::MessageKind::Binary || m->kind == ws::MessageKind::Text) return m->payload;
    }
  }

  static bool send(ws::Connection& c, const Bytes& b) { return bool(c.send_binary(b, ws::Clock::now() + 3s)); }

  rpc::RpcServer rpc_;
  // Port 0 lets the system choose a free port, so the real number is known only after start().
  // Declared after rpc_, this member is destroyed before it.
  hs::HttpServer http_{0, false};
};

}  // namespace

TEST_F(RpcEndpoint, MalformedMessagesKeepTheConnection) {
  ws::Connection c = connect();
  ASSERT_TRUE(send(c, Bytes{3}));                            // no reply
  ASSERT_TRUE(c.send_text("hello", ws::Clock::now() + 3s));  // ignored
  ASSERT_TRUE(send(c, Bytes{2, 9, 10, 0, 'a'}));
  // The first reply to arrive belongs to the third message, which shows that the two before it
  // were not answered.
  EXPECT_EQ(next(c), (Bytes{1, 0, 0, 1, 0}));
  ASSERT_TRUE(send(c, request("nope", 0x1234)));
  EXPECT_EQ(next(c), rpc_cat({{1}, rpc_typed_text("Unknown command: nope"), {0x34, 0x12, 2, 0}}));
  ASSERT_TRUE(send(c, request("echo", 0x0042, Bytes{8, 1})));
  EXPECT_EQ(next(c), (Bytes{1, 8, 1, 0x42, 0, 0, 0}));
  // And a second connection is served all along.
  ws::Connection d = connect("/device/default");
  // This connection came in by another path, /device/default, and reaches the same commands.
  ASSERT_TRUE(send(d, request("empty", 9)));
  EXPECT_EQ(next(d), (Bytes{1, 9, 0, 0, 0}));
}

TEST_F(RpcEndpoint, PingIsAnsweredWithPong) {
  ws::Connection c = connect();
  const Bytes asdf = rpc_bytes("ASDF");
  ASSERT_TRUE(c.send_ping(asdf, ws::Clock::now() + 3s));
  // Reads directly instead of through next(), which would skip the pong as it is not a data
  // message.
  auto m = c.read(ws::Clock::now() + 3s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, ws::MessageKind::Pong);
  EXPECT_EQ(m->payload, asdf);
}

TEST_F(RpcEndpoint, EmptyMessageEndsOnlyThatConnection) {
  ws::Connection c = connect();
  ws::Connection other = connect();
  ASSERT_TRUE(send(c, Bytes{}));
  EXPECT_FALSE(next(c));
  // This connection was already open when the other one sent its empty message, and it is still
  // served.
  ASSERT_TRUE(send(other, request("empty", 1)));
  EXPECT_EQ(next(other), (Bytes{1, 1, 0, 0, 0}));
}

TEST_F(RpcEndpoint, ThrowingHandlerEndsItsConnectionAndTheCommandStaysUsable) {
  std::atomic<int> calls{0};
  // Registered while the endpoint is already running. The first call throws and later ones
  // succeed, so the second request shows that the exception left no lock held on the command.
  rpc_.add_command("flaky", [&](serdesbuf::DesBuf&) -> rpc::CommandResult {
    if (++calls == 1) throw std::runtime_error("first call gives up");
    return Bytes{};
  });
  ws::Connection c = connect();
  ASSERT_TRUE(send(c, request("flaky", 1)));
  EXPECT_FALSE(next(c));
  ws::Connection d = connect();
  ASSERT_TRUE(send(d, request("flaky", 2)));
  EXPECT_EQ(next(d), (Bytes{1, 2, 0, 0, 0}));
}

TEST_F(RpcEndpoint, CloseConnectionsEndsTheOpenOnes) {
  ws::Connection c = connect();
  ASSERT_TRUE(send(c, request("empty", 1)));
  // The answered request proves that the server side is serving this connection. A finished
  // handshake on the client's side alone would not guarantee that it is counted yet.
  ASSERT_TRUE(next(c));
  EXPECT_EQ(rpc_.connection_count(), 1u);
  rpc_.close_connections();
  EXPECT_FALSE(next(c));
  // Only the connections open at the time of the call are ended; the endpoint goes on accepting
  // new ones.
  ws::Connection d = connect();
  ASSERT_TRUE(send(d, request("empty", 2)));
  EXPECT_EQ(next(d), (Bytes{1, 2, 0, 0, 0}));
}

TEST_F(RpcEndpoint, CommandInterfaceRoundTrip) {
  // "rpc" as the service name gives the path /device/rpc/channel/.
  CommandInterface client(address(), "rpc");
  struct Case {
    const char* command;
    std::vector<SerdesValue> args;
    std::optional<SerdesValue> result;  // success
    std::string error;                  // CommandFailed text otherwise
  };
  // A list given as an argument is spread into its elements: 1.5, [true], "x" comes back as 1.5,
  // true, "x". Only the outer level is opened, so the argument [1, [-2]] returns as 1 and the list
  // [-2]. Results arrive as one list, which is empty for a reply without payload.
  const std::vector<Case> cases = {
      {"values", {}, SerdesValue::list({SerdesValue::uint32(7), SerdesValue::str("seven")}), ""},
      {"empty", {}, SerdesValue::list({}), ""},
      {"echo",
       {SerdesValue::float64(1.5), SerdesValue::list({SerdesValue::boolean(true)}), SerdesValue::str("x")},
       SerdesValue::list({SerdesValue::float64(1.5), SerdesValue::boolean(true), SerdesValue::str("x")}),
       ""},
      {"echo",
       {SerdesValue::list({SerdesValue::uint8(1), SerdesValue::list({SerdesValue::int16(-2)})})},
       SerdesValue::list({SerdesValue::uint8(1), SerdesValue::list({SerdesValue::int16(-2)})}),
       ""},
      {"wrong", {}, std::nullopt, "Expected a number"},
      {"missing", {}, std::nullopt, "No such thing"},
      {"fail", {}, std::nullopt, "Error"},
      {"bad_text", {}, std::nullopt, "Bytes([255])"},
      {"nope", {}, std::nullopt, "Unknown command: nope"},
  };
  for (const auto& c : cases) {
    auto result = client.run(c.command, c.args, 2s);
    if (c.result) {
      ASSERT_TRUE(result) << c.command << ": " << result.error().display();
      EXPECT_EQ(*result, *c.result) << c.command << ": " << result->debug_string();
    } else {
      ASSERT_FALSE(result) << c.command;
      // The client reports the server's wrong-arguments, not-found and failed replies as the same
      // kind; just the text tells them apart.
      EXPECT_EQ(result.error().kind(), kvr_interface::CommandError::Kind::CommandFailed) << c.command;
      EXPECT_EQ(result.error().text(), c.error) << c.command;
    }
  }
  // One connection served all of them.
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(rpc_.connection_count(), 1u);
}

TEST(RpcEmbedding, SeveralServicesInOneProcess) {
  // The stand-in's layout: /device/<service>/channel/ picks one of several registries.
  std::map<std::string, rpc::RpcServer, std::less<>> services;
  for (const char* name : {"tilt", "pwr"}) {
    rpc::RpcServer s;
    // The name is copied into the handler, which is called long after this loop has ended.
    s.add_command("whoami", [n = std::string(name)](serdesbuf::DesBuf&) -> rpc::CommandResult {
      serdesbuf::SerBuf out;
      out.push_str_typed(n);
      return std::move(out).take();
    });
    // Storing a copy is enough, because it refers to the same registry as s.
    services.emplace(name, s);
  }
  hs::HttpServer http(0, false);
  ASSERT_TRUE(http.start([&](hs::Connection c, hs::Request r) {
    auto seg = hs::path_segments(r.path);
    // The client asks for /device/tilt/channel/, which must give exactly three segments, so the
    // closing slash does not count as one.
    if (seg.size() == 3 && seg[0] == "device" && seg[2] == "channel")
      if (auto it = services.find(seg[1]); it != services.end()) return it->second.serve_connection(std::move(c), r);
    // Reached for a path of another shape and for an unknown service. After a match the connection
    // has been moved away, which is why that branch returns.
    hs::error(std::move(c), "404", "Not found");
  }));
  const std::string addr = "127.0.0.1:" + std::to_string(http.port());
  for (const char* name : {"tilt", "pwr"}) {
    CommandInterface client(addr, name);
    auto result = client.run("whoami", {}, 2s);
    ASSERT_TRUE(result) << name;
    EXPECT_EQ(*result, SerdesValue::list({SerdesValue::str(name)}));
  }
  // No service has this name, so the request gets the 404 above and the client's run fails.
  CommandInterface nobody(addr, "drtu");
  EXPECT_FALSE(nobody.run("whoami", {}, 1s));
  http.stop();
}

// ---------------------------------------------------------------------------------------
// An independent client: python3-websockets checks the handshake and the framing.

TEST_F(RpcEndpoint, IndependentPythonClient) {
  // The client needs both the interpreter and its websockets module. If either is absent the test
  // is skipped rather than failed.
  if (!std::filesystem::exists("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with python3-websockets is not installed";
  kvr_interface::params::ParameterStore store("");
  store.add_param_struct(
      "NTRIP_PARAMS",
      kvr_interface::params::ParamStruct(
          "NTRIP caster",
          {{"enabled", kvr_interface::params::ParamMember("Corrections on", SerdesValue::boolean(false))},
           {"port", kvr_interface::params::ParamMember("Caster port", SerdesValue::uint16(2101), "tcp")}},
          2));
  // Adds the store's commands to the endpoint that is already listening; the script is started
  // only afterwards.
  kvr_interface::params::add_commands(store, rpc_);

  // The tests run in the library's source folder; __FILE__ may be relative to the build folder.
  const auto script = std::filesystem::absolute("tests/python/rpc_client.py");
  // The limit of 60 seconds ends a script that hangs, which also ends the read loop below.
  // Standard error is merged into the output so that it appears in the failure message.
  const std::string command =
      "timeout 60 /usr/bin/python3 " + script.string() + " " + std::to_string(http_.port()) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // pclose gives a wait status and not the exit code, so it has to be taken apart with the macros.
  // An expired limit shows up here as a nonzero exit.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("all checks passed"), std::string::npos) << output;
}

TEST(RpcRoute, LogPullSubscribesBeforeTheUpgradeAndStreamsText) {
  std::atomic<int> subscribed{0};
  klog::AsyncLogger logger;
  rpc::LogPull pull;
  pull.subscribe = [&] {
    // Runs on the server's side, and the test reads the count later from its own thread, hence the
    // atomic.
    ++subscribed;
    return logger.listener();
  };
  pull.serve = [](hs::ServerWebSocket socket, klog::LogReceiver receiver) {
    // Records logged before the upgrade finished wait in the receiver.
    while (auto record = receiver.recv_for(3s)) {
      // Other kinds of record are passed over. After the first log entry the handler returns
      // whether or not the send worked, so the client gets one message at most.
      if (auto* e = std::get_if<klog::LogEntry>(&*record)) {
        if (!socket.send_text(e->message)) return;
        return;
      }
    }
  };
  hs::HttpServer http(0, false);
  // The registry is empty because this test uses only the log route.
  ASSERT_TRUE(http.start(rpc::service_route(rpc::RpcServer(), pull)));
  const std::string base = "ws://127.0.0.1:" + std::to_string(http.port());

  auto pulled = ws::connect_with_config(base + "/debug/pull", std::nullopt, 0, ws::Clock::now() + 3s);
  ASSERT_TRUE(pulled);
  // The record is logged once, right after the connection is up. It can reach the client only if
  // the listener was created by then, which is what subscribing before the upgrade ensures. The
  // new thread makes sure the logger just installed is the one used.
  std::thread([&] {
    klog::set_logger(logger.clone_box());
    klog::info("I:Hello {}", {"pull"});
  }).join();
  auto m = pulled->connection.read(ws::Clock::now() + 3s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, ws::MessageKind::Text);
  EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), "I:Hello pull");
  EXPECT_EQ(subscribed.load(), 1);
  // The logger is global, so it is removed here to keep later tests from logging into this one's.
  klog::set_logger(nullptr);
  http.stop();
}
