// Bounded abuse run against `fixrelay` (RPC port) and `panelhost` (HTTP port) on loopback.
//
//   abuse_bench [fixrelay|panelhost|both]
//
// For each server, one after another: 300 idle connections that send half a request head,
// a WebSocket peer that sends garbage, one that sends a 16 MB message, one that never reads,
// and 5,000 connect-and-close in a row. During and after each it measures whether a normal
// request is answered (and how fast), and the server's resident memory and thread count:
// before, at the peak, and once settled. Every loop is bounded in count and time; traffic goes
// to 127.0.0.1 only. Figures only: nothing here fails on a number.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "instrument_sim/testkit.hpp"
#include "kvr_interface/cmd_interface.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A field of /proc/<pid>/status (VmRSS in kB, Threads).
long status_field(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

long open_descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

struct Sample {
  long rss_kb = 0;
  long threads = 0;
  long fds = 0;
};

Sample sample(pid_t pid) { return {status_field(pid, "VmRSS:"), status_field(pid, "Threads:"), open_descriptors(pid)}; }

// Samples the server every 20 ms while alive and keeps the highest figures.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~PeakSampler() { stop(); }
  Sample stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return {rss_.load(), threads_.load(), fds_.load()};
  }

 private:
  void run() {
    while (!stop_) {
      const Sample s = sample(pid_);
      rss_ = std::max(rss_.load(), s.rss_kb);
      threads_ = std::max(threads_.load(), s.threads);
      fds_ = std::max(fds_.load(), s.fds);
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> rss_{0}, threads_{0}, fds_{0};
  std::thread thread_;
};

// ---- plain sockets ----------------------------------------------------------------------

int connect_to(std::uint16_t port, std::chrono::milliseconds timeout = 2000ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes everything unless the peer stops taking bytes for `timeout`; the bytes written.
std::size_t send_all(int fd, const void* data, std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd pf{fd, POLLOUT, 0};
    if (::poll(&pf, 1, static_cast<int>(timeout.count())) != 1) break;
  }
  return done;
}
std::size_t send_all(int fd, std::string_view s, std::chrono::milliseconds timeout = 5000ms) {
  return send_all(fd, s.data(), s.size(), timeout);
}

// Reads until `until` appears, the peer closes or the deadline passes.
std::string read_until(int fd, std::string_view until, Clock::time_point deadline) {
  std::string got;
  char buf[4096];
  while (got.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left)) != 1) break;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// Whether the peer closed the connection within the time (reading and dropping what comes).
bool closed_by_peer(int fd, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd pf{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&pf, 1, static_cast<int>(std::max<long>(left, 1))) != 1) continue;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// ---- WebSocket, client side ------------------------------------------------------------

std::string handshake(std::string_view path, std::uint16_t port) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

// An upgraded connection, or -1.
int open_websocket(std::uint16_t port, std::string_view path) {
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  send_all(fd, handshake(path, port));
  const auto reply = read_until(fd, "\r\n\r\n", Clock::now() + 5s);
  if (reply.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One masked client frame (opcode 1 text, 2 binary).
std::string ws_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  const std::size_t at = f.size();
  f.append(payload);
  for (std::size_t i = 0; i < n; ++i) f[at + i] = static_cast<char>(f[at + i] ^ mask[i % 4]);
  return f;
}

// ---- the servers ------------------------------------------------------------------------

struct Server {
  std::string name;
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string ws_path;  // the WebSocket endpoint to abuse
  // A normal request from a fresh client; its time in ms, or nothing when it failed.
  std::function<std::optional<double>(std::chrono::milliseconds)> normal;
  // Bytes that make the server answer, for the peer that never reads.
  std::string chatter;
};

std::optional<double> rpc_request(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto t0 = Clock::now();
  kvr_interface::CommandInterface rpc("127.0.0.1:" + std::to_string(port), "rpc");
  if (!rpc.run("sim_get_state", {}, timeout)) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::optional<double> http_request(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto t0 = Clock::now();
  const int fd = connect_to(port, timeout);
  if (fd < 0) return std::nullopt;
  send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const auto reply = read_until(fd, "\r\n\r\n", t0 + timeout);
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Waits until the thread count is back at the baseline (or 15 s pass); the settled figures and
// the time it took.
std::pair<Sample, double> settle(const Server& s, const Sample& before) {
  const auto t0 = Clock::now();
  Sample now = sample(s.pid);
  auto calm_since = Clock::now();
  // Back at the baseline for half a second in a row.
  while (Clock::now() - t0 < 15s) {
    if (now.threads > before.threads)
      calm_since = Clock::now();
    else if (Clock::now() - calm_since >= 500ms)
      break;
    std::this_thread::sleep_for(50ms);
    now = sample(s.pid);
  }
  return {now, std::chrono::duration<double>(Clock::now() - t0).count()};
}

std::string answered(const std::optional<double>& ms) {
  if (!ms) return "not answered within 1 s";
  char buf[64];
  std::snprintf(buf, sizeof buf, "answered in %.1f ms", *ms);
  return buf;
}

// Runs one scenario: `during` opens and uses its connections and may probe the server while
// they are held; `release` (run after the probe) lets them go.
void scenario(const Server& s, const char* title, const std::function<std::string()>& during) {
  const Sample before = sample(s.pid);
  PeakSampler peak(s.pid);
  const std::string note = during();
  const Sample high = peak.stop();
  const auto [after, secs] = settle(s, before);
  const auto normal = s.normal(1000ms);
  // When the server is late, how late: normal requests again until one is answered (30 s at most).
  std::optional<double> late;
  if (!normal) {
    const auto t0 = Clock::now();
    while (!late && Clock::now() - t0 < 30s) {
      if (s.normal(2000ms)) late = std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  std::printf("%s | %s\n", s.name.c_str(), title);
  if (!note.empty()) std::printf("    %s\n", note.c_str());
  std::printf("    normal request afterwards: %s", answered(normal).c_str());
  if (!normal) {
    if (late)
      std::printf(" (the next one answered %.1f s later)", *late);
    else
      std::printf(" (none answered within 30 s)");
  }
  std::printf("\n");
  std::printf("    resident set  before %6ld kB, peak %6ld kB, after %6ld kB\n", before.rss_kb, high.rss_kb,
              after.rss_kb);
  std::printf("    threads       before %6ld,    peak %6ld,    after %6ld (settled in %.1f s)\n", before.threads,
              high.threads, after.threads, secs);
  std::printf("    descriptors   before %6ld,    peak %6ld,    after %6ld\n", before.fds, high.fds, after.fds);
  std::fflush(stdout);
}

void abuse(const Server& s) {
  // 300 idle connections, each with half a request head.
  scenario(s, "300 idle connections with half a request head", [&] {
    std::vector<int> fds;
    const std::string half = "GET " + s.ws_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
      const int fd = connect_to(s.port);
      if (fd < 0) {
        ++refused;
        continue;
      }
      send_all(fd, half);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    const auto probe = s.normal(1000ms);
    // How many the server has already closed (answered 503, or timed out).
    int closed = 0;
    for (int fd : fds) {
      char c;
      const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r >= 0) ++closed;
    }
    for (int fd : fds) ::close(fd);
    return std::to_string(fds.size()) + " connected (" + std::to_string(refused) + " refused), " +
           std::to_string(closed) +
           " answered or closed by the server at once; normal request while held: " + answered(probe);
  });

  // A WebSocket peer that sends garbage.
  scenario(s, "WebSocket peer sending 1 MB of garbage", [&] {
    const int fd = open_websocket(s.port, s.ws_path);
    if (fd < 0) return std::string("upgrade refused");
    std::mt19937 rng(7);
    std::string junk(1 << 20, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    const auto sent = send_all(fd, junk, 3000ms);
    const bool closed = closed_by_peer(fd, 5000ms);
    ::close(fd);
    return std::to_string(sent) + " bytes taken before the server stopped reading; connection " +
           (closed ? "closed by the server" : "still open after 5 s");
  });

  // A WebSocket peer that sends one 16 MB message.
  scenario(s, "WebSocket peer sending one 16 MB message", [&] {
    const int fd = open_websocket(s.port, s.ws_path);
    if (fd < 0) return std::string("upgrade refused");
    const std::string frame = ws_frame(2, std::string(16'000'000, 'A'));
    const auto t0 = Clock::now();
    const auto sent = send_all(fd, frame, 5000ms);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto probe = s.normal(1000ms);
    const bool closed = closed_by_peer(fd, 3000ms);
    ::close(fd);
    char buf[200];
    std::snprintf(buf, sizeof buf, "%zu of %zu bytes taken in %.2f s; connection %s; normal request meanwhile: %s",
                  sent, frame.size(), secs, closed ? "closed by the server" : "still open after 3 s",
                  answered(probe).c_str());
    return std::string(buf);
  });

  // A WebSocket peer that keeps asking and never reads the answers.
  scenario(s, "WebSocket peer that never reads (10 s)", [&] {
    const long fds_before = open_descriptors(s.pid);
    const int fd = open_websocket(s.port, s.ws_path);
    if (fd < 0) return std::string("upgrade refused");
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string msg = ws_frame(s.chatter.front() == '{' ? 1 : 2, s.chatter);
    std::size_t sent = 0;
    const auto t0 = Clock::now();
    bool stalled = false;
    while (Clock::now() - t0 < 10s && sent < 200'000) {
      if (send_all(fd, msg, 200ms) < msg.size()) {
        stalled = true;
        break;
      }
      ++sent;
    }
    const auto probe = s.normal(1000ms);
    // Whether the server lets go of the peer, seen without reading: its descriptor closes.
    const auto t1 = Clock::now();
    bool dropped = false;
    while (!dropped && Clock::now() - t1 < 15s) {
      std::this_thread::sleep_for(100ms);
      dropped = open_descriptors(s.pid) <= fds_before;
    }
    const double held = std::chrono::duration<double>(Clock::now() - t1).count();
    ::close(fd);
    char buf[100];
    std::snprintf(buf, sizeof buf, "%.1f s after the last request", held);
    return std::to_string(sent) + " requests sent, none read; " +
           (stalled ? "the server stopped taking them" : std::string("all taken")) +
           "; normal request meanwhile: " + answered(probe) + "; connection " +
           (dropped ? "dropped by the server " + std::string(buf) : std::string("still held 15 s later"));
  });

  // 5,000 connect-and-close in a row.
  scenario(s, "5,000 connect-and-close in a row", [&] {
    int failed = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 5000; ++i) {
      const int fd = connect_to(s.port);
      if (fd < 0) {
        ++failed;
        continue;
      }
      ::close(fd);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    char buf[120];
    std::snprintf(buf, sizeof buf, "%d connections failed; %.2f s for all", failed, secs);
    return std::string(buf);
  });
}

bool wait_ready(const Server& s) {
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    if (s.normal(1000ms)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  namespace tk = instrument_sim::testkit;
  const std::string which = argc > 1 ? argv[1] : "both";
  ::signal(SIGPIPE, SIG_IGN);
  tk::TempDir dir("abuse-bench");

  if (which == "both" || which == "fixrelay") {
    Server s;
    s.name = "fixrelay";
    s.port = tk::free_port();
    s.ws_path = "/device/rpc";
    s.normal = [port = s.port](std::chrono::milliseconds t) { return rpc_request(port, t); };
    // A "sim_get_state" request: header 2, the name as Bytes, id 1.
    s.chatter = std::string("\x02\x09\x0d\x00sim_get_state\x01\x01\x00", 20);
    const fs::path param_file = dir.path() / "gps" / "parameters.json";
    tk::Child server(
        {FIXRELAY_BINARY, "--backend", "simulate", "-l", std::to_string(s.port), "-c", param_file.string()}, {},
        dir.path(), "fixrelay");
    s.pid = server.pid();
    if (!wait_ready(s)) {
      std::fprintf(stderr, "fixrelay did not start:\n%s\n", server.err().c_str());
      return 1;
    }
    abuse(s);
    server.stop();
  }

  if (which == "both" || which == "panelhost") {
    Server s;
    s.name = "panelhost";
    s.port = tk::free_port();
    s.ws_path = "/api/state_ws";
    s.normal = [port = s.port](std::chrono::milliseconds t) { return http_request(port, t); };
    s.chatter = R"({"station_list":true,"command_state":true,"gps_state":true,"network_state":true})";
    const fs::path board = dir.path() / "board";
    fs::create_directories(board / "mnt" / "sdcard");
    fs::create_directories(board / "mnt" / "config" / "ui");
    // From the source folder, where it finds ./static.
    tk::Child server({PANELHOST_BINARY},
                     {{"KVR_ROOT", board.string()},
                      {"PANELHOST_PORT", std::to_string(s.port)},
                      {"PANELHOST_WORKERS", "2"},
                      {"SERIAL_LINK_ADDR", "127.0.0.1:1"}},
                     dir.path(), "panelhost", SOURCE_DIR);
    s.pid = server.pid();
    if (!wait_ready(s)) {
      std::fprintf(stderr, "panelhost did not start:\n%s\n", server.err().c_str());
      return 1;
    }
    abuse(s);
    server.stop();
  }
  return 0;
}
