// Round-trip time of one RPC command on loopback against a plain WebSocket echo of the same
// frames, in one run: the same endpoint code, one connection each, one request in flight.
// The RPC server logs as the programs do (its two records per command go onto a log bus that
// a reader drains); the echo sends every message straight back. Blocks of the two alternate,
// so that the machine's load falls on both alike.
//
//   rpc_latency_bench [round trips per side=20000]
//
// Prints p50, p99 and p99.9 of each and the ratio RPC / echo, and the CPU time per round trip
// of each server's connection thread (a figure that the machine's load does not blur).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvr_interface/frame.hpp"
#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/rpc.hpp"
#include "kvr_interface/websocket.hpp"
#include "thread_cpu.hpp"

namespace hs = kvr_interface::http_server;
namespace rpc = kvr_interface::rpc;
namespace klog = kvr_interface::log;
namespace ws = kvr_interface::websocket;
using serdesbuf::SerdesValue;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

ws::Connection connect(std::uint16_t port, const char* path) {
  auto c = ws::connect_with_config("ws://127.0.0.1:" + std::to_string(port) + path, std::nullopt, 0,
                                   ws::Clock::now() + 5s);
  if (!c) {
    std::fprintf(stderr, "connect to %s failed\n", path);
    std::exit(1);
  }
  return std::move(c->connection);
}

// One request sent and its answer read; the time it took in microseconds.
double round_trip(ws::Connection& conn, const std::vector<std::uint8_t>& request) {
  const auto t0 = steady_clock::now();
  if (!conn.send_binary(request, ws::Clock::now() + 5s)) std::exit(1);
  auto reply = conn.read(ws::Clock::now() + 5s);
  if (!reply || reply->payload.empty()) std::exit(1);
  return duration<double, std::micro>(steady_clock::now() - t0).count();
}

double thread_cpu_us(std::string_view name) {
  return 1e6 * bench::threads_cpu_seconds("self", [name](std::string_view n) { return n == name; });
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int per_side = argc > 1 ? std::atoi(argv[1]) : 20000;

  klog::AsyncLogger logger;
  std::atomic<bool> draining{true};
  std::thread drain([rx = logger.listener(), &draining]() mutable {
    while (draining.load()) rx.recv_for(100ms);
  });
  klog::set_logger(logger.clone_box());

  rpc::RpcServer server;
  server.add_command("get_value", [](serdesbuf::DesBuf& args) -> rpc::CommandResult {
    serdesbuf::SerBuf out;
    out.push_value_typed(SerdesValue::uint32(static_cast<std::uint32_t>(args.remaining())));
    out.push_str_typed("ok");
    return std::move(out).take();
  });
  hs::HttpServer rpc_http{0, false};
  if (!rpc_http.start(rpc::service_route(server))) return 1;

  hs::HttpServer echo_http{0, false};
  auto echo = [](hs::Connection connection, hs::Request request) {
    hs::set_thread_name("echo");
    auto sock = hs::do_websocket(std::move(connection), request);
    if (!sock) return;
    for (;;) {
      auto m = sock->read();
      if (!m || !sock->send_binary(m->data)) break;
    }
  };
  if (!echo_http.start(echo)) return 1;

  auto rpc_conn = connect(rpc_http.port(), "/device/rpc");
  auto echo_conn = connect(echo_http.port(), "/echo");
  const std::vector<SerdesValue> args{SerdesValue::uint16(1), SerdesValue::str("arg")};
  const auto request = kvr_interface::frame::encode_request("get_value", 1, args);

  for (int i = 0; i < 2000; ++i) {  // warm-up: threads started, caches filled
    round_trip(rpc_conn, request);
    round_trip(echo_conn, request);
  }
  std::vector<double> rpc_us, echo_us;
  rpc_us.reserve(per_side);
  echo_us.reserve(per_side);
  constexpr int kBlock = 500;
  const double rpc_cpu0 = thread_cpu_us("rpc"), echo_cpu0 = thread_cpu_us("echo");
  for (int done = 0; done < per_side; done += kBlock) {
    for (int i = 0; i < kBlock; ++i) rpc_us.push_back(round_trip(rpc_conn, request));
    for (int i = 0; i < kBlock; ++i) echo_us.push_back(round_trip(echo_conn, request));
  }
  const double rpc_cpu = (thread_cpu_us("rpc") - rpc_cpu0) / static_cast<double>(rpc_us.size());
  const double echo_cpu = (thread_cpu_us("echo") - echo_cpu0) / static_cast<double>(echo_us.size());

  std::printf("round trip on loopback, one connection, %d each, server logging on (us)\n", per_side);
  std::printf("              p50      p99    p99.9\n");
  for (auto [name, v] : {std::pair{"rpc ", &rpc_us}, std::pair{"echo", &echo_us}})
    std::printf("  %s  %7.1f  %7.1f  %7.1f\n", name, percentile(*v, 0.5), percentile(*v, 0.99), percentile(*v, 0.999));
  std::printf("  ratio rpc/echo: p50 %.2fx, p99 %.2fx\n", percentile(rpc_us, 0.5) / percentile(echo_us, 0.5),
              percentile(rpc_us, 0.99) / percentile(echo_us, 0.99));
  std::printf("  server thread CPU per round trip: rpc %.1f us, echo %.1f us, ratio %.2fx\n", rpc_cpu, echo_cpu,
              rpc_cpu / echo_cpu);

  rpc_conn.close();
  echo_conn.close();
  rpc_http.stop();
  echo_http.stop();
  draining = false;
  drain.join();
  klog::set_logger(nullptr);
  return 0;
}
