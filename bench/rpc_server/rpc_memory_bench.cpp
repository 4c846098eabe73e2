// Resident memory of the RPC server around large messages (16 MiB, the largest allowed).
// The clients run in a child process, so that the figures are the server's alone:
//   one after another: 12 connections each send one and stay open; what stays resident;
//   all at once:       48 connections send one each at the same moment; the peak, and how
//                      many were answered or closed.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvr_interface/frame.hpp"
#include "kvr_interface/http_server.hpp"
#include "kvr_interface/rpc.hpp"
#include "kvr_interface/websocket.hpp"
#include "resident.hpp"

namespace hs = kvr_interface::http_server;
namespace rpc = kvr_interface::rpc;
namespace ws = kvr_interface::websocket;
using bench::resident_mb;
using namespace std::chrono_literals;

namespace {

// A request for "size" whose argument bytes make the frame 16 MiB long.
serdesbuf::Bytes large_request() {
  auto request = kvr_interface::frame::encode_request("size", 1, {});
  request.resize(16u << 20, 0x55);
  return request;
}

std::optional<ws::Connection> connect(std::uint16_t port) {
  auto c = ws::connect_with_config("ws://127.0.0.1:" + std::to_string(port) + "/device/rpc", std::nullopt, 0,
                                   ws::Clock::now() + 10s);
  if (!c) return std::nullopt;
  return std::move(c->connection);
}

// Sends the request and waits for its reply; false when the connection ended instead.
bool call(ws::Connection& conn, const serdesbuf::Bytes& request) {
  if (!conn.send_binary(request, ws::Clock::now() + 60s)) return false;
  for (;;) {
    auto m = conn.read(ws::Clock::now() + 60s);
    if (!m) return false;
    if (m->kind == ws::MessageKind::Binary) return true;
  }
}

// One byte each way marks the steps between the two processes.
void signal(int fd) {
  char c = 1;
  (void)::write(fd, &c, 1);
}
void await(int fd) {
  char c;
  (void)::read(fd, &c, 1);
}

// The client process: both runs, with a pause for the server's figures after each.
void clients(std::uint16_t port, int to_server, int from_server) {
  constexpr int kAtOnce = 48;
  const auto request = large_request();
  std::vector<ws::Connection> kept;
  int answered = 0;
  for (int i = 0; i < 12; ++i) {
    auto conn = connect(port);
    if (!conn) continue;
    answered += call(*conn, request) ? 1 : 0;
    kept.push_back(std::move(*conn));
  }
  std::printf("  one after another: %d of 12 answered\n", answered);
  std::fflush(stdout);
  signal(to_server);
  await(from_server);
  kept.clear();
  std::this_thread::sleep_for(1s);
  signal(to_server);
  await(from_server);
  std::atomic<int> ok{0}, closed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&] {
      auto conn = connect(port);
      if (conn && call(*conn, request))
        ++ok;
      else
        ++closed;
    });
  }
  for (auto& t : threads) t.join();
  std::printf("  all at once: %d connections, %d answered, %d closed\n", kAtOnce, ok.load(), closed.load());
  std::fflush(stdout);
  signal(to_server);
}

}  // namespace

int main() {
  hs::return_large_blocks_at_once();  // as fixrelay does at start
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  hs::ServerOptions options;
  options.max_connections = 512;
  hs::HttpServer http(0, false, options);
  // Bound before the fork so that the child knows the port; served only in the parent.
  rpc::RpcServer server;
  server.add_command("size", [](serdesbuf::DesBuf& args) -> rpc::CommandResult {
    serdesbuf::SerBuf out;
    out.push_value_typed(serdesbuf::SerdesValue::uint64(args.remaining()));
    return std::move(out).take();
  });
  std::printf("rpc memory: 16 MiB messages (server figures; clients in a second process)\n");
  std::fflush(stdout);
  if (!http.start(rpc::service_route(server))) return 1;
  const std::uint16_t port = http.port();
  const pid_t child = ::fork();
  if (child == 0) {
    clients(port, up[1], down[0]);
    std::_Exit(0);
  }
  std::this_thread::sleep_for(200ms);
  const double base = resident_mb();
  await(up[0]);
  std::this_thread::sleep_for(1s);
  std::printf("  resident %.1f MB before, %.1f MB with the 12 connections still open\n", base, resident_mb());
  std::fflush(stdout);
  signal(down[1]);
  await(up[0]);
  std::printf("  resident %.1f MB once they have closed\n", resident_mb());
  std::fflush(stdout);
  std::atomic<bool> sampling{true};
  double peak = resident_mb();
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, resident_mb());
      std::this_thread::sleep_for(20ms);
    }
  });
  signal(down[1]);
  await(up[0]);
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(1s);
  std::printf("  all at once: resident peak %.1f MB, %.1f MB after\n", peak, resident_mb());
  std::fflush(stdout);
  int st = 0;
  ::waitpid(child, &st, 0);
  std::_Exit(0);
}
