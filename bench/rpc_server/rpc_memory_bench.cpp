// Resident memory of the RPC server around large messages (16 MiB, the largest allowed):
//   one after another: 12 connections each send one and stay open; what stays resident;
//   all at once:       48 connections send one each at the same moment; the peak, and how
//                      many were answered or closed.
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
using namespace std::chrono_literals;

namespace {

using bench::resident_mb;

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

}  // namespace

int main() {
  rpc::RpcServer server;
  server.add_command("size", [](serdesbuf::DesBuf& args) -> rpc::CommandResult {
    serdesbuf::SerBuf out;
    out.push_value_typed(serdesbuf::SerdesValue::uint64(args.remaining()));
    return std::move(out).take();
  });
  hs::ServerOptions options;
  options.max_connections = 512;
  hs::HttpServer http(0, false, options);
  if (!http.start(rpc::service_route(server))) return 1;
  const auto request = large_request();
  std::this_thread::sleep_for(200ms);
  const double base = resident_mb();

  std::vector<ws::Connection> kept;
  int answered = 0;
  for (int i = 0; i < 12; ++i) {
    auto conn = connect(http.port());
    if (!conn) continue;
    answered += call(*conn, request) ? 1 : 0;
    kept.push_back(std::move(*conn));
  }
  std::this_thread::sleep_for(1s);
  const double after_sequential = resident_mb();
  std::printf("rpc memory: 16 MiB messages\n");
  std::printf("  one after another: %d of 12 answered; resident %.1f MB before, %.1f MB with the 12 still open\n",
              answered, base, after_sequential);
  kept.clear();
  std::this_thread::sleep_for(1s);

  constexpr int kAtOnce = 48;
  std::atomic<int> ok{0}, closed{0};
  std::atomic<bool> sampling{true};
  double peak = resident_mb();
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, resident_mb());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kAtOnce; ++i) {
    clients.emplace_back([&] {
      auto conn = connect(http.port());
      if (conn && call(*conn, request))
        ++ok;
      else
        ++closed;
    });
  }
  for (auto& t : clients) t.join();
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(1s);
  std::printf("  all at once: %d connections, %d answered, %d closed; resident peak %.1f MB, %.1f MB after\n", kAtOnce,
              ok.load(), closed.load(), peak, resident_mb());
  std::fflush(stdout);
  std::_Exit(0);
}
