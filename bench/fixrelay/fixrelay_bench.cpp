// Resident memory and CPU time of `fixrelay --backend simulate` while it publishes its status
// records once a second to one log-stream client, and answers one RPC command a second.
//
//   fixrelay_bench [seconds=60] [path to fixrelay]
//
// Prints the resident set after the run, its peak, and the CPU time (user + system) the process
// spent, scaled to one minute of publishing.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/websocket.hpp"

// Starts fixrelay as a child process on a free loopback port, waits until it answers an RPC, and
// compares its /proc figures before and after a timed run. Meanwhile the main thread sends the
// commands and a reader thread counts text messages from the log stream, with an atomic flag to
// end it. The baseline is taken once the child answers but before the reader connects, so startup
// CPU is left out and the cost of serving the stream is included. The closing figures are read
// while the child still runs, because its /proc entries go away with it.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The zeroed sin_port asks the kernel to choose an unused port, which getsockname then reads back.
// The socket is closed so that the child can bind the number itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// VmRSS or VmHWM in kB.
long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key carries its colon, as in "VmRSS:". The + 1 steps over the separator after it, and
    // strtol stops at the unit.
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
  }
  // Reached when the status file cannot be read or has no such line.
  return -1;
}

// utime + stime in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name may itself contain spaces or parentheses, so splitting starts after the last
  // one. With the name and pid gone, field n of the file is fields[n - 3]: 14 becomes index 11.
  const auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  // After the name: state is field 3, utime field 14, stime field 15.
  const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  // At 100 ticks a second, 250 ticks give 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string binary = argc > 2 ? argv[2] : FIXRELAY_BINARY;

  char tmpl[] = "/tmp/fixrelay-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::uint16_t port = free_port();
  const std::string param_file = (dir / "gps" / "parameters.json").string();
  std::vector<std::string> args{binary, "--backend", "simulate", "-l", std::to_string(port), "-c", param_file};
  // These pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn; the list has to end in a null pointer.
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Discards the child's standard output, so it does not mix with the report; its standard error
  // still shows.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv_c.data(), environ) != 0) {
    std::fprintf(stderr, "could not start %s\n", binary.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);

  const std::string addr = "127.0.0.1:" + std::to_string(port);
  kvr_interface::CommandInterface rpc(addr, "rpc");
  const auto ready_by = std::chrono::steady_clock::now() + 10s;
  while (!rpc.run("sim_get_state", {}, 1s)) {
    // Checked only after a failed call, so the wait can pass 10 s by about one attempt.
    if (std::chrono::steady_clock::now() > ready_by) {
      std::fprintf(stderr, "fixrelay did not answer\n");
      ::kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  const long rss_start = status_kb(pid, "VmRSS:");
  const double cpu_start = cpu_seconds(pid);

  std::atomic<bool> stop{false};
  std::atomic<long> records{0};
  std::thread reader([&] {
    auto c = kvr_interface::websocket::connect_with_config("ws://" + addr + "/debug/pull", std::nullopt, 0,
                                                           std::chrono::steady_clock::now() + 10s);
    if (!c) return;
    while (!stop) {
      // The short deadline lets the loop look at stop again even when the stream is silent, so
      // join does not hang.
      auto m = c->connection.read(std::chrono::steady_clock::now() + 200ms);
      if (m && m->kind == kvr_interface::websocket::MessageKind::Text) ++records;
    }
  });

  const auto t0 = std::chrono::steady_clock::now();
  long calls = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
    if (rpc.run("get_gnss_time", {}, 2s)) ++calls;
    // The pause comes on top of the call's own time, so a run makes slightly fewer calls than it
    // has seconds.
    std::this_thread::sleep_for(1s);
  }
  // The last round can overrun the requested time, so the CPU figure is scaled by the measured
  // one: 0.05 s over 61 s is about 49.2 ms per minute.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds(pid) - cpu_start;
  const long rss = status_kb(pid, "VmRSS:");
  const long hwm = status_kb(pid, "VmHWM:");
  stop = true;
  reader.join();
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Done after waitpid, when the child can no longer write into the directory.
  std::filesystem::remove_all(dir);

  std::printf("fixrelay --backend simulate, %.1f s of publishing\n", elapsed);
  std::printf("  resident set at start        %ld kB\n", rss_start);
  std::printf("  resident set after the run   %ld kB (peak %ld kB)\n", rss, hwm);
  std::printf("  CPU time (user + system)     %.3f s, %.2f ms per minute of publishing\n", cpu,
              cpu / elapsed * 60.0 * 1000.0);
  std::printf("  log-stream records received  %ld, RPC calls answered %ld\n", records.load(), calls);
  return 0;
}
