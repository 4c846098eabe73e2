// Round-trip time of one RPC command on loopback against a plain Beast synchronous WebSocket
// echo answered by a plain Beast client, in one run on pinned cores: every server thread
// (the RPC server, the echoes and the log reader) on the server cores, the clients on others.
// The RPC server logs as the programs do (its two records per command go onto a log bus that
// a reader drains). Beside them, labelled as such, the project's own echo (its HTTP server
// and WebSocket with its client) and the command client's call (a Ping, its Pong, the request
// and the reply). Blocks of the sides alternate, so that the machine's load falls on all alike.
//
//   rpc_latency_bench [round trips per side=20000] [server cores=2,3] [client cores=4]
//
// Prints p50, p99 and p99.9 of each, the ratios to the Beast echo, and the CPU time per
// round trip of each server's connection thread (a figure the machine's load blurs less).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/frame.hpp"
#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/rpc.hpp"
#include "kvr_interface/websocket.hpp"
#include "pin.hpp"
#include "thread_cpu.hpp"

namespace hs = kvr_interface::http_server;
namespace rpc = kvr_interface::rpc;
namespace klog = kvr_interface::log;
namespace ws = kvr_interface::websocket;
namespace asio = boost::asio;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using serdesbuf::SerdesValue;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

ws::Connection connect(std::uint16_t port, const char* path) {
  auto c =
      ws::connect_with_config("ws://127.0.0.1:" + std::to_string(port) + path, std::nullopt, 0, ws::Clock::now() + 5s);
  if (!c) {
    std::fprintf(stderr, "connect to %s failed\n", path);
    std::exit(1);
  }
  return std::move(c->connection);
}

// The peer: Beast's synchronous WebSocket echo, one thread for its one connection.
class BeastEcho {
 public:
  BeastEcho() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      hs::set_thread_name("beast-echo");
      tcp::socket sock(ioc_);
      acceptor_.accept(sock);
      sock.set_option(tcp::no_delay(true));
      bws::stream<tcp::socket> s(std::move(sock));
      boost::beast::error_code ec;
      s.accept(ec);
      boost::beast::flat_buffer buf;
      while (!ec) {
        s.read(buf, ec);
        if (ec) break;
        s.binary(s.got_binary());
        s.write(buf.data(), ec);
        buf.consume(buf.size());
      }
    });
  }
  ~BeastEcho() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class BeastClient {
 public:
  explicit BeastClient(std::uint16_t port) : s_(ioc_) {
    s_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s_.next_layer().set_option(tcp::no_delay(true));
    s_.handshake("127.0.0.1", "/");
    s_.binary(true);
  }
  double round_trip(const std::vector<std::uint8_t>& request) {
    const auto t0 = steady_clock::now();
    s_.write(asio::buffer(request));
    s_.read(buf_);
    if (buf_.size() == 0) std::exit(1);
    buf_.consume(buf_.size());
    return duration<double, std::micro>(steady_clock::now() - t0).count();
  }
  void close() { s_.close(bws::close_code::normal); }

 private:
  asio::io_context ioc_;
  bws::stream<tcp::socket> s_;
  boost::beast::flat_buffer buf_;
};

// One request sent and its answer read; the time it took in microseconds.
double round_trip(ws::Connection& conn, const std::vector<std::uint8_t>& request) {
  const auto t0 = steady_clock::now();
  if (!conn.send_binary(request, ws::Clock::now() + 5s)) std::exit(1);
  auto reply = conn.read(ws::Clock::now() + 5s);
  if (!reply || reply->payload.empty()) std::exit(1);
  return duration<double, std::micro>(steady_clock::now() - t0).count();
}

double command_call(kvr_interface::CommandInterface& client, const std::vector<SerdesValue>& args) {
  const auto t0 = steady_clock::now();
  if (!client.run("get_value", args, 5s)) std::exit(1);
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
  const auto server_cores = bench::parse_cores(argc > 2 ? argv[2] : "2,3");
  const auto client_cores = bench::parse_cores(argc > 3 ? argv[3] : "4");
  // Everything started from here on (servers, their connection threads, the log reader)
  // runs on the server cores; the clients run on this thread, moved below.
  bench::pin_this_thread(server_cores);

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
  BeastEcho beast_echo;

  bench::pin_this_thread(client_cores);
  auto rpc_conn = connect(rpc_http.port(), "/device/rpc");
  auto echo_conn = connect(echo_http.port(), "/echo");
  BeastClient beast_conn(beast_echo.port());
  kvr_interface::CommandInterface command_client("127.0.0.1:" + std::to_string(rpc_http.port()), "rpc");
  const std::vector<SerdesValue> args{SerdesValue::uint16(1), SerdesValue::str("arg")};
  const auto request = kvr_interface::frame::encode_request("get_value", 1, args);

  for (int i = 0; i < 2000; ++i) {  // warm-up: threads started, caches filled
    round_trip(rpc_conn, request);
    round_trip(echo_conn, request);
    beast_conn.round_trip(request);
    command_call(command_client, args);
  }
  std::vector<double> rpc_us, echo_us, beast_us, command_us;
  for (auto* v : {&rpc_us, &echo_us, &beast_us, &command_us}) v->reserve(per_side);
  constexpr int kBlock = 500;
  const double echo_cpu0 = thread_cpu_us("echo"), beast_cpu0 = thread_cpu_us("beast-echo");
  double rpc_cpu = 0;
  for (int done = 0; done < per_side; done += kBlock) {
    const double before = thread_cpu_us("rpc");
    for (int i = 0; i < kBlock; ++i) rpc_us.push_back(round_trip(rpc_conn, request));
    rpc_cpu += thread_cpu_us("rpc") - before;  // the command client's calls land on "rpc" too
    for (int i = 0; i < kBlock; ++i) echo_us.push_back(round_trip(echo_conn, request));
    for (int i = 0; i < kBlock; ++i) beast_us.push_back(beast_conn.round_trip(request));
    for (int i = 0; i < kBlock; ++i) command_us.push_back(command_call(command_client, args));
  }
  const auto per = [](double us, const std::vector<double>& v) { return us / static_cast<double>(v.size()); };
  const double echo_cpu = per(thread_cpu_us("echo") - echo_cpu0, echo_us);
  const double beast_cpu = per(thread_cpu_us("beast-echo") - beast_cpu0, beast_us);
  rpc_cpu = per(rpc_cpu, rpc_us);

  std::printf("round trip on loopback, one connection each, %d each, server logging on (us);\n", per_side);
  std::printf("servers on cores %s, clients on core(s) %s\n", bench::cores_text(server_cores).c_str(),
              bench::cores_text(client_cores).c_str());
  std::printf("                                     p50      p99    p99.9   p50 ratio  p99 ratio\n");
  const double b50 = percentile(beast_us, 0.5), b99 = percentile(beast_us, 0.99);
  for (auto [name, v] :
       {std::pair{"beast echo, beast client (peer)", &beast_us}, std::pair{"rpc, project client             ", &rpc_us},
        std::pair{"project echo, project client    ", &echo_us},
        std::pair{"command client call (2 trips)   ", &command_us}})
    std::printf("  %s %7.1f  %7.1f  %7.1f   %6.2fx    %6.2fx\n", name, percentile(*v, 0.5), percentile(*v, 0.99),
                percentile(*v, 0.999), percentile(*v, 0.5) / b50, percentile(*v, 0.99) / b99);
  std::printf("  ratio rpc/beast echo: p50 %.2fx, p99 %.2fx\n", percentile(rpc_us, 0.5) / b50,
              percentile(rpc_us, 0.99) / b99);
  std::printf("  server thread CPU per round trip: rpc %.1f us, project echo %.1f us, beast echo %.1f us\n", rpc_cpu,
              echo_cpu, beast_cpu);

  rpc_conn.close();
  echo_conn.close();
  beast_conn.close();
  command_client.disconnect();
  rpc_http.stop();
  echo_http.stop();
  draining = false;
  drain.join();
  klog::set_logger(nullptr);
  return 0;
}
