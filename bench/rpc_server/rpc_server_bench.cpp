// Commands per second through the RPC server on loopback, one connection per client
// thread (1 and 8 threads). Two clients:
//   Raw:              request and reply frames only, what the server itself costs;
//   CommandInterface: Ping/Pong before every request, as the programs call a service.
// With logging (the programs' case) the server puts its two records per command onto a log
// bus that a reader drains; the unlogged figures show the server alone.
#include <atomic>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/frame.hpp"
#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/rpc.hpp"
#include "kvr_interface/websocket.hpp"

namespace hs = kvr_interface::http_server;
namespace rpc = kvr_interface::rpc;
namespace klog = kvr_interface::log;
namespace ws = kvr_interface::websocket;
using serdesbuf::SerdesValue;
using namespace std::chrono_literals;

namespace {

// One endpoint for the whole run, with a command that answers a small typed value.
struct Service {
  rpc::RpcServer rpc;
  hs::HttpServer http{0, false};
  klog::AsyncLogger logger;
  std::atomic<bool> draining{true};
  std::thread drain;

  Service() {
    drain = std::thread([rx = logger.listener(), this]() mutable {
      while (draining.load()) rx.recv_for(100ms);
    });
    rpc.add_command("get_value", [](serdesbuf::DesBuf& args) -> rpc::CommandResult {
      serdesbuf::SerBuf out;
      out.push_value_typed(SerdesValue::uint32(static_cast<std::uint32_t>(args.remaining())));
      out.push_str_typed("ok");
      return std::move(out).take();
    });
    if (!http.start(rpc::service_route(rpc))) std::abort();
  }
  ~Service() {
    http.stop();
    draining = false;
    drain.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(http.port()); }
  // Connection threads copy the logger installed when they first log.
  void logging(bool on) { klog::set_logger(on ? logger.clone_box() : nullptr); }
};

Service& service() {
  static Service s;
  return s;
}

void BM_RawRequests(benchmark::State& state) {
  service().logging(state.range(0) != 0);
  auto connected =
      ws::connect_with_config("ws://" + service().address() + "/device/rpc", std::nullopt, 0, ws::Clock::now() + 5s);
  if (!connected) {
    state.SkipWithError("connect failed");
    return;
  }
  ws::Connection conn = std::move(connected->connection);
  const std::vector<SerdesValue> args{SerdesValue::uint16(1), SerdesValue::str("arg")};
  std::uint16_t id = 0;
  for (auto _ : state) {
    ++id;
    auto request = kvr_interface::frame::encode_request("get_value", id, args);
    if (!conn.send_binary(request, ws::Clock::now() + 5s)) {
      state.SkipWithError("send failed");
      break;
    }
    auto reply = conn.read(ws::Clock::now() + 5s);
    if (!reply || reply->payload.size() < 5) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(reply->payload.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRequests)->ArgName("logged")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_CommandInterfaceRun(benchmark::State& state) {
  service().logging(state.range(0) != 0);
  kvr_interface::CommandInterface client(service().address(), "rpc");
  const std::vector<SerdesValue> args{SerdesValue::uint16(1), SerdesValue::str("arg")};
  for (auto _ : state) {
    auto result = client.run("get_value", args, 2s);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandInterfaceRun)
    ->ArgName("logged")
    ->Arg(1)
    ->Arg(0)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
