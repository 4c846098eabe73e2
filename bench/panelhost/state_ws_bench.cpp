// The live-state WebSocket:
//   state_ws_bench [seconds [subscribers [distinct]]]
//                                   CPU: 40 subscribers with the operator page's own
//                                   subscription (the 31 keys of static/assets/app.js) while
//                                   two values change twice a second; the CPU time of the whole
//                                   server process (I/O threads, blocking pool, the writer that
//                                   stands in for the database poll, the log thread), apart
//                                   from the one client thread and the main thread, per message
//                                   delivered. Times are the scheduler's nanosecond counts: the
//                                   clock ticks of /proc/<pid>/stat are 10 ms, as coarse as the
//                                   whole run. "distinct": each subscriber also takes a key of
//                                   its own that never has a value, so that no two connections
//                                   have the same subscriptions (nothing is built once for
//                                   several). One client thread reads every subscriber's
//                                   connection, as a load generator does. On loopback the
//                                   sender's system call also runs the receiving side of the
//                                   connection, the reader's wake-up included, which on another
//                                   machine costs the server nothing: so the run also measures a
//                                   bare send() of frames of the same size to the same kind of
//                                   reader, the least any server pays here per message. The
//                                   real panelhost with all its threads is measured the same way
//                                   by panelhost_big_project.
//   state_ws_bench flood [seconds]  memory: one client floods the server with subscriptions of
//                                   the largest size it takes
//                                   while it reads nothing of what it is sent (its own updates
//                                   stall the server's writes); the process's resident size
//                                   before, at its peak and after the client has gone, and how
//                                   long the server kept the client.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "instrument_sim/testkit.hpp"
#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "page_subscription.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/live_state/state_ws.hpp"
#include "resident.hpp"
#include "test_http.hpp"
#include "webserver/webserver.hpp"

using namespace panelhost;
using namespace std::chrono;

namespace {

// The client's threads: the main thread and the one that reads every subscriber.
std::atomic<pid_t> reader_tid{0};

// CPU nanoseconds of each live client thread of this process, by id.
std::map<std::string, std::uint64_t> other_threads_cpu_ns() {
  std::map<std::string, std::uint64_t> out;
  for (pid_t tid : {::getpid(), reader_tid.load()}) {
    if (tid == 0) continue;
    std::uint64_t ns = 0;
    if (std::ifstream("/proc/self/task/" + std::to_string(tid) + "/schedstat") >> ns) out[std::to_string(tid)] = ns;
  }
  return out;
}

std::uint64_t process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// CPU time of the server process between two snapshots: the process's time less that of
// the client's threads, which live through the run; so a blocking thread that ends
// half-way still counts.
struct CpuSnapshot {
  std::uint64_t process = process_cpu_ns();
  std::map<std::string, std::uint64_t> others = other_threads_cpu_ns();
};

double server_cpu_seconds_between(const CpuSnapshot& a, const CpuSnapshot& b) {
  std::uint64_t others = 0;
  for (const auto& [tid, ns] : b.others) {
    auto it = a.others.find(tid);
    others += ns - (it == a.others.end() ? 0 : it->second);
  }
  return static_cast<double>(b.process - a.process - others) * 1e-9;
}

void flood(const std::shared_ptr<UIState>& state, std::uint16_t port, int seconds_to_flood);

// Reads every connection from one thread and counts the whole WebSocket frames that arrive
// (server frames carry no mask).
class FrameReader {
 public:
  explicit FrameReader(const std::vector<int>& fds) : epoll_(::epoll_create1(EPOLL_CLOEXEC)), buffers_(fds.size()) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fds[i], &ev);
    }
    fds_ = fds;
    thread_ = std::thread([this] { run(); });
  }
  ~FrameReader() {
    stop_ = true;
    thread_.join();
    ::close(epoll_);
  }
  std::uint64_t messages() const { return messages_; }
  std::uint64_t bytes() const { return bytes_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    reader_tid = ::gettid();
    epoll_event events[64];
    char chunk[65536];
    while (!stop_) {
      int n = ::epoll_wait(epoll_, events, 64, 50);
      for (int e = 0; e < n; ++e) {
        const auto i = events[e].data.u64;
        std::string& buf = buffers_[i];
        for (;;) {
          auto got = ::recv(fds_[i], chunk, sizeof chunk, 0);
          if (got <= 0) break;
          buf.append(chunk, static_cast<std::size_t>(got));
        }
        take_frames(buf);
      }
    }
  }
  void take_frames(std::string& buf) {
    std::size_t at = 0;
    for (;;) {
      if (buf.size() - at < 2) break;
      std::uint64_t len = static_cast<std::uint8_t>(buf[at + 1]) & 0x7F;
      std::size_t head = 2;
      if (len >= 126) {
        head = len == 126 ? 4 : 10;
        if (buf.size() - at < head) break;
        len = 0;
        for (std::size_t k = 2; k < head; ++k) len = (len << 8) | static_cast<std::uint8_t>(buf[at + k]);
      }
      if (buf.size() - at < head + len) break;
      ++messages_;
      bytes_ += len;
      at += head + len;
    }
    buf.erase(0, at);
  }

  int epoll_;
  std::vector<int> fds_;
  std::vector<std::string> buffers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> messages_{0}, bytes_{0};
  std::thread thread_;
};

// CPU microseconds per send() of `frame_size` bytes to each of `connections` loopback
// connections read by a FrameReader, `rounds` times with pauses in between (so that the
// reader sleeps between rounds, as it does between updates).
double bare_send_us(int connections, std::size_t frame_size, int rounds) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, connections);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> clients, servers;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(clients.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    servers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  std::string frame(frame_size, 'x');
  frame[0] = static_cast<char>(0x82);
  frame[1] = static_cast<char>(frame_size - 2 < 126 ? frame_size - 2 : 126);
  if (frame_size - 2 >= 126)
    frame =
        frame.substr(0, 2) + std::string{char((frame_size - 4) >> 8), char((frame_size - 4) & 0xFF)} + frame.substr(4);
  double cpu_s = 0;
  {
    FrameReader reader(clients);
    std::this_thread::sleep_for(milliseconds(50));
    timespec t0{}, t1{};
    for (int r = 0; r < rounds; ++r) {
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
      for (int fd : servers) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
      cpu_s += static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  for (int fd : clients) ::close(fd);
  for (int fd : servers) ::close(fd);
  ::close(listener);
  return cpu_s * 1e6 / (static_cast<double>(rounds) * connections);
}

}  // namespace

int main(int argc, char** argv) {
  const bool flooding = argc > 1 && std::string_view(argv[1]) == "flood";
  kvr_interface::http_server::return_large_blocks_at_once();  // as panelhost does at start
  const int seconds_to_run = argc > 1 + flooding ? std::atoi(argv[1 + flooding]) : (flooding ? 15 : 20);
  const int subscribers = !flooding && argc > 2 ? std::atoi(argv[2]) : 40;
  const bool distinct = !flooding && argc > 3 && std::string_view(argv[3]) == "distinct";
  kvr_interface::log::AsyncLogger logger;
  kvr_interface::log::set_logger(std::make_unique<kvr_interface::log::AsyncLogger>(logger));
  // Removed also when the run is stopped with Ctrl-C or SIGTERM.
  std::optional<instrument_sim::testkit::TempDir> dir(std::in_place, "state-ws-bench");
  const auto root = dir->path();
  std::filesystem::create_directories(root / "mnt/config/ui");
  ::setenv("KVR_ROOT", root.c_str(), 1);
  ::setenv("SERIAL_LINK_ADDR", "127.0.0.1:1", 1);
  auto [tx, rx] = channels::bounded<Command>(0);
  auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
  auto state = UIState::make(std::move(tx), std::move(wtx));

  webserver::Config c;
  c.port = 0;
  c.workers = 2;
  webserver::Server server(c);
  server.manage(state);
  server.mount("/api/", {state_ws()});
  auto port = *server.start();
  if (flooding) {
    flood(state, port, seconds_to_run);
    server.shutdown();
    dir.reset();
    std::fflush(stdout);
    std::_Exit(0);
  }

  const std::string subscription = bench::kPageSubscription;
  std::vector<std::unique_ptr<test_http::WsClient>> clients;
  std::vector<int> fds;
  clients.reserve(static_cast<std::size_t>(subscribers));
  for (int i = 0; i < subscribers; ++i) {
    auto& ws = *clients.emplace_back(std::make_unique<test_http::WsClient>(port, "/api/state_ws"));
    ws.send(subscription);
    if (distinct) ws.send(R"({"bench_client_)" + std::to_string(i) + R"(":true})");
    fds.push_back(ws.socket().fd());
  }
  std::optional<FrameReader> reader(std::in_place, fds);
  auto messages = [&] { return reader->messages(); };
  std::this_thread::sleep_for(seconds(1));
  // The first full-state messages are left out of every figure below.
  auto first_messages = messages();
  const auto first_bytes = reader->bytes();

  const CpuSnapshot cpu0;
  auto t0 = steady_clock::now();
  float elapsed = 0;
  std::uint64_t changes = 0;
  while (steady_clock::now() - t0 < seconds(seconds_to_run)) {
    std::this_thread::sleep_for(milliseconds(500));
    elapsed += 0.5f;
    {
      auto live = state->live_data.lock_p();
      auto cs = live->command_state.get();
      cs.state = "running";
      cs.command = "Station";
      cs.elapsed = elapsed;
      cs.expected_duration = 600;
      live->command_state.set(cs);
      auto bs = live->battery_state.get();
      live->battery_state.set(bs);
    }
    state->notify_state_changed();
    ++changes;
  }
  auto wall = duration<double>(steady_clock::now() - t0).count();
  // The last change's messages go out and are counted with their CPU time.
  std::this_thread::sleep_for(milliseconds(300));
  const double cpu = server_cpu_seconds_between(cpu0, CpuSnapshot{});
  auto sent = messages() - first_messages;
  std::printf("state_ws: %d subscribers%s, %llu changes in %.1f s\n", subscribers,
              distinct ? " with distinct subscriptions" : "", static_cast<unsigned long long>(changes), wall);
  std::printf("  messages delivered: %llu (%.1f per second), mean size %.0f bytes\n",
              static_cast<unsigned long long>(sent), static_cast<double>(sent) / wall,
              sent ? static_cast<double>(reader->bytes() - first_bytes) / static_cast<double>(sent) : 0.0);
  const double mean_frame =
      sent ? static_cast<double>(reader->bytes() - first_bytes) / static_cast<double>(sent) + 2 : 250;
  reader.reset();
  const double per_message = sent ? cpu * 1e6 / static_cast<double>(sent) : 0.0;
  const double floor = bare_send_us(subscribers, static_cast<std::size_t>(mean_frame), 40);
  std::printf("  server process CPU: %.4f s per second (%.2f %% of one core)\n", cpu / wall, 100 * cpu / wall);
  std::printf("  server process CPU per subscriber-message: %.1f us\n", per_message);
  std::printf(
      "  a bare send() of a frame of that size to the same kind of reader: %.1f us "
      "(the server's own work above it: %.1f us)\n",
      floor, per_message - floor);
  server.shutdown();
  dir.reset();
  std::fflush(stdout);
  std::_Exit(0);
}

namespace {

void flood(const std::shared_ptr<UIState>& state, std::uint16_t port, int seconds_to_flood) {
  std::this_thread::sleep_for(milliseconds(300));
  const double before = bench::resident_mb();

  test_http::WsClient ws(port, "/api/state_ws");
  ws.send(R"({"command_state": true})");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(5);
    while (!stop) {
      std::string name(64 * 1024, ' ');
      for (auto& ch : name) ch = static_cast<char>('a' + rng() % 26);
      {
        auto live = state->live_data.lock_p();
        auto cs = live->command_state.get();
        cs.command = std::move(name);
        live->command_state.set(cs);
      }
      state->notify_state_changed();
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  std::atomic<int> sent{0};
  std::atomic<bool> dropped{false};
  std::atomic<double> kept_s{0};
  const auto t0 = steady_clock::now();
  std::thread flooder([&] {
    // Subscriptions as large as the server takes, padded with keys it ignores.
    std::string message = R"({"command_state":true)";
    for (int i = 0; message.size() + 24 < kSubscriptionLimit; ++i) message += ",\"padding" + std::to_string(i) + "\":true";
    message += '}';
    try {
      while (!stop) {
        ws.send(message, 2);
        ++sent;
      }
    } catch (const std::exception&) {
      if (stop) return;  // the run's own end
      dropped = true;
      kept_s = duration<double>(steady_clock::now() - t0).count();
    }
  });
  double peak = before;
  while (steady_clock::now() - t0 < seconds(seconds_to_flood) && !dropped) {
    std::this_thread::sleep_for(milliseconds(100));
    peak = std::max(peak, bench::resident_mb());
  }
  stop = true;
  writer.join();
  ::shutdown(ws.socket().fd(), SHUT_RDWR);
  flooder.join();
  std::this_thread::sleep_for(seconds(2));
  const double after = bench::resident_mb();

  std::printf("state_ws flood: %zu-byte subscriptions from a client that reads nothing, up to %d s\n",
              kSubscriptionLimit, seconds_to_flood);
  if (dropped)
    std::printf("  messages sent: %d; client dropped by the server after %.1f s\n", sent.load(), kept_s.load());
  else
    std::printf("  messages sent: %d; client still connected when the run ended\n", sent.load());
  std::printf("  resident: %.1f MB before, %.1f MB peak, %.1f MB 2 s after the client left\n", before, peak, after);
}

}  // namespace
