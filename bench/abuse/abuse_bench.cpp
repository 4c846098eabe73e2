// Bounded abuse run against `fixrelay` (RPC port) and `panelhost` (HTTP port) on loopback.
//
//   abuse_bench [fixrelay|panelhost|both]
//   abuse_bench memory [EARLIER_PANELHOST]
//
// For each server, one after another: 300 idle connections that send half a request head,
// a WebSocket peer that sends garbage, one that sends a 16 MB message, one that never reads,
// and 5,000 connect-and-close in a row. During and after each it measures whether a normal
// request is answered (and how fast), and the server's resident memory and thread count:
// before, at the peak, and once settled. Every loop is bounded in count and time; traffic goes
// to 127.0.0.1 only. Figures only: nothing here fails on a number.
//
// "memory" instead sends panelhost 50 MB bodies (nested brackets, an array of zeros, form
// fields; one at a time, chunked, six at once) and eight live-state subscriptions of 100,000
// unknown keys, each scenario to a fresh server, and prints its resident size before, at
// its peak and 10 s after; with an earlier panelhost binary given, that one's figures first.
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

// ---- memory: oversized bodies and subscriptions ----------------------------------------

namespace tk = instrument_sim::testkit;
bool wait_ready(const Server& s);

// Resident figures of one scenario, in kB: VmRSS before, VmHWM (the process's peak, the
// server being fresh for each scenario) and VmRSS 10 s after the last answer.
struct Memory {
  long before = 0, peak = 0, after = 0;
  std::string answer;  // the status lines the server gave, or what happened
  bool normal_after = false;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One POST with a body of `size` bytes made by `piece` (called with the offset, returns
// the next bytes); Content-Length, or chunked when `chunked`. The status line, or what
// became of the request.
std::string post_body(std::uint16_t port, const std::string& path, const std::string& type, std::size_t size,
                      const std::function<std::string_view(std::size_t)>& piece, bool chunked) {
  const int fd = connect_to(port);
  if (fd < 0) return "no connection";
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type + "\r\n";
  head += chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(size) + "\r\n";
  head += "Connection: close\r\n\r\n";
  std::size_t done = 0;
  if (send_all(fd, head) == head.size()) {
    while (done < size) {
      std::string_view p = piece(done);
      p = p.substr(0, size - done);
      std::string frame;
      if (chunked) {
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", p.size());
        frame = len;
      }
      if (!frame.empty() && send_all(fd, frame) < frame.size()) break;
      if (send_all(fd, p, 5000ms) < p.size()) break;  // the server stopped reading
      if (chunked && send_all(fd, "\r\n") < 2) break;
      done += p.size();
    }
    if (done == size && chunked) send_all(fd, "0\r\n\r\n");
  }
  const auto reply = read_until(fd, "\r\n", Clock::now() + 120s);
  ::close(fd);
  const auto eol = reply.find("\r\n");
  std::string status = eol == std::string::npos ? "no answer" : reply.substr(9, 3);
  if (done < size) status += " (" + std::to_string(done >> 20) + " MiB sent)";
  return status;
}

// A body of `size` bytes that repeats `unit` between `open` and `close`.
struct RepeatedBody {
  std::string open, unit, close;
  std::size_t size;
  std::string block;  // 1 MiB of units
  RepeatedBody(std::string o, std::string u, std::string c, std::size_t n)
      : open(std::move(o)), unit(std::move(u)), close(std::move(c)), size(n) {
    size -= (size - open.size() - close.size()) % unit.size();  // whole units only
    while (block.size() < (1u << 20)) block += unit;
  }
  std::string_view operator()(std::size_t at) const {
    if (at < open.size()) return std::string_view(open).substr(at);
    if (at + close.size() >= size) return std::string_view(close).substr(at + close.size() - size);
    const std::size_t body_at = (at - open.size()) % unit.size();
    std::string_view b(block);
    b = b.substr(body_at);
    return b.substr(0, std::min(b.size(), size - close.size() - at));
  }
};

struct BodyCase {
  const char* title;
  std::vector<std::string> paths;  // one request to each, all at once
  std::string type;
  std::function<std::string_view(std::size_t)> piece;
  std::size_t size;
  bool chunked = false;
};

constexpr std::size_t k50MB = 50'000'000;

// 50 MB of "[" then 50 MB of "]" in one body (25 M of each).
std::string_view nested_piece(std::size_t at) {
  static const std::string opens(1u << 20, '['), closes(1u << 20, ']');
  const std::size_t half = k50MB / 2;
  if (at < half) return std::string_view(opens).substr(0, std::min<std::size_t>(opens.size(), half - at));
  return std::string_view(closes).substr(0, std::min<std::size_t>(closes.size(), k50MB - at));
}

std::vector<BodyCase> body_cases() {
  static const RepeatedBody zeros("[", "0,", "0]", k50MB);
  static const std::string boundary = "b0undary";
  static const RepeatedBody fields("",
                                   "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" +
                                       std::string(900'000, 'x') + "\r\n",
                                   "--" + boundary + "--\r\n", k50MB);
  // Just under the import's 1 MiB limit: one entry whose snapshot is an array of empty
  // objects, the costliest JSON value per byte that the import's reader builds.
  static const RepeatedBody objects(
      R"({"format":"kvr-calibration-log","version":1,"entries":[{"id":1,"timestamp":1.0,"operator":"",)"
      R"("source":"","description":"","changes":[],"calibrations":[],"snapshot":[)",
      "{},", "{}]}]}", 1'040'000);
  auto z = [](std::size_t at) { return zeros(at); };
  auto o = [](std::size_t at) { return objects(at); };
  const std::string json = "application/json";
  return {
      {"50 MB of [ then ] to import_calibration_log", {"/api/import_calibration_log"}, json, nested_piece, k50MB},
      {"50 MB array of zeros to import_calibration_log", {"/api/import_calibration_log"}, json, z, zeros.size},
      {"50 MB array of zeros to gps_ntrip", {"/api/gps_ntrip"}, json, z, zeros.size},
      {"50 MB array of zeros to export_configs", {"/api/export_configs"}, json, z, zeros.size},
      {"50 MB array of zeros, chunked, to import_calibration_log", {"/api/import_calibration_log"}, json, z,
       zeros.size, true},
      {"50 MB of 900 kB form fields to new_project", {"/api/new_project"},
       "multipart/form-data; boundary=" + boundary, [](std::size_t at) { return fields(at); }, fields.size},
      {"1 MB import, its snapshot an array of empty objects", {"/api/import_calibration_log"}, json, o,
       objects.size},
      {"six such 1 MB imports at once",
       {"/api/import_calibration_log", "/api/import_calibration_log", "/api/import_calibration_log",
        "/api/import_calibration_log", "/api/import_calibration_log", "/api/import_calibration_log"},
       json, o, objects.size},
      {"six 50 MB arrays of zeros at once",
       {"/api/import_calibration_log", "/api/import_calibration_log", "/api/gps_ntrip", "/api/gps_ntrip",
        "/api/export_configs", "/api/export_configs"},
       json, z, zeros.size},
  };
}

// A fresh panelhost of `binary` on a board root of its own.
struct Panelhost {
  tk::Child child;
  Server s;
  static Server describe(std::uint16_t port) {
    Server s;
    s.name = "panelhost";
    s.port = port;
    s.ws_path = "/api/state_ws";
    s.normal = [port](std::chrono::milliseconds t) { return http_request(port, t); };
    s.chatter = R"({"station_list":true,"command_state":true,"gps_state":true,"network_state":true})";
    return s;
  }
  static tk::Child start(const std::string& binary, const fs::path& dir, std::uint16_t port) {
    const fs::path board = dir / "board";
    fs::create_directories(board / "mnt" / "sdcard");
    fs::create_directories(board / "mnt" / "config" / "ui");
    // From the source folder, where it finds ./static.
    return tk::Child({binary},
                     {{"KVR_ROOT", board.string()},
                      {"PANELHOST_PORT", std::to_string(port)},
                      {"PANELHOST_WORKERS", "2"},
                      {"SERIAL_LINK_ADDR", "127.0.0.1:1"}},
                     dir, "panelhost", SOURCE_DIR);
  }
  Panelhost(const std::string& binary, const fs::path& dir, std::uint16_t port)
      : child(start(binary, dir, port)), s(describe(port)) {
    s.pid = child.pid();
  }
};

// Runs `use` against a fresh server: the figures around it, 10 s after it returns. The
// connections `use` leaves in `held` stay open until then.
using Use = std::function<std::string(const Server&, std::vector<int>& held)>;
Memory measure(const std::string& binary, const Use& use) {
  tk::TempDir dir("abuse-memory");
  Panelhost p(binary, dir.path(), tk::free_port());
  Memory m;
  if (!wait_ready(p.s)) {
    m.answer = "did not start";
    return m;
  }
  std::this_thread::sleep_for(1s);  // start-up settles
  m.before = status_field(p.s.pid, "VmRSS:");
  std::vector<int> held;
  m.answer = use(p.s, held);
  std::this_thread::sleep_for(10s);
  m.after = status_field(p.s.pid, "VmRSS:");
  m.peak = status_field(p.s.pid, "VmHWM:");
  for (int fd : held) ::close(fd);
  m.normal_after = p.s.normal(2000ms).has_value();
  p.child.stop();
  return m;
}

std::string send_bodies(const Server& s, const BodyCase& c) {
  std::vector<std::string> answers(c.paths.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < c.paths.size(); ++i)
    senders.emplace_back([&, i] { answers[i] = post_body(s.port, c.paths[i], c.type, c.size, c.piece, c.chunked); });
  for (auto& t : senders) t.join();
  std::string out;
  for (const auto& a : answers) out += (out.empty() ? "" : ", ") + a;
  return out;
}

// Eight subscription messages, each of 100,000 keys the live state does not have, on one
// connection (opened again should the server close it).
std::string subscribe_unknown(const Server& s, std::vector<int>& held) {
  int fd = -1;
  int opened = 0;
  std::size_t bytes = 0;
  for (int round = 0; round < 8; ++round) {
    if (fd < 0 || closed_by_peer(fd, 10ms)) {
      if (fd >= 0) ::close(fd);
      fd = open_websocket(s.port, s.ws_path);
      ++opened;
      if (fd < 0) return "upgrade refused";
    }
    std::string msg = "{";
    char key[40];
    for (int i = 0; i < 100'000; ++i) {
      std::snprintf(key, sizeof key, "%s\"u%d_%06d\":true", i ? "," : "", round, i);
      msg += key;
    }
    msg += "}";
    bytes = msg.size();
    send_all(fd, ws_frame(1, msg), 5000ms);
    std::this_thread::sleep_for(500ms);
  }
  held.push_back(fd);  // open for the measurement: what it holds counts
  return std::to_string(bytes) + " bytes each, " + std::to_string(opened) + " connection(s)";
}

void print_memory(const char* title, const std::vector<Memory>& runs) {
  std::printf("%s\n", title);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Memory& m = runs[i];
    std::printf("    %-7s RSS before %7.1f MiB, peak %7.1f MiB, 10 s after %7.1f MiB (%+7.1f MiB); %s; normal request %s\n",
                runs.size() == 2 && i == 0 ? "before" : (runs.size() == 2 ? "after" : "this"), m.before / 1024.0,
                m.peak / 1024.0, m.after / 1024.0, (m.after - m.before) / 1024.0, m.answer.c_str(),
                m.normal_after ? "answered" : "NOT answered");
  }
  std::fflush(stdout);
}

// The memory scenarios against each binary, side by side: `before` (optional, an earlier
// build) and this build's panelhost.
void memory(const std::vector<std::string>& binaries) {
  std::printf("memory: load %s\n", load_average().c_str());
  for (const auto& c : body_cases()) {
    std::vector<Memory> runs;
    for (const auto& b : binaries)
      runs.push_back(measure(b, [&](const Server& s, std::vector<int>&) { return send_bodies(s, c); }));
    print_memory(c.title, runs);
  }
  std::vector<Memory> runs;
  for (const auto& b : binaries) runs.push_back(measure(b, subscribe_unknown));
  print_memory("8 live-state subscriptions of 100,000 unknown keys", runs);
  std::printf("memory: load %s\n", load_average().c_str());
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
  const std::string which = argc > 1 ? argv[1] : "both";
  ::signal(SIGPIPE, SIG_IGN);
  if (which == "memory") {
    // abuse_bench memory [EARLIER_PANELHOST]: the earlier build's figures beside this one's.
    std::vector<std::string> binaries;
    if (argc > 2) binaries.emplace_back(argv[2]);
    binaries.emplace_back(PANELHOST_BINARY);
    memory(binaries);
    return 0;
  }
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
    Panelhost p(PANELHOST_BINARY, dir.path(), tk::free_port());
    if (!wait_ready(p.s)) {
      std::fprintf(stderr, "panelhost did not start:\n%s\n", p.child.err().c_str());
      return 1;
    }
    abuse(p.s);
    p.child.stop();
  }
  return 0;
}
