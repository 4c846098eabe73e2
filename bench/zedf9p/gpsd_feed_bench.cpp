// The receiver driver's decoding against gpsd on the same pseudo-terminal feed, in one run:
// a writer thread on its own core writes the same stream at a steady rate into two
// pseudo-terminals; the driver (its read, framing and decoding loop, as fixrelay runs it)
// reads one, gpsd (read-only, no client) the other, both on the same cores. Prints the bytes
// each decoded per CPU-second and the ratio driver / gpsd. Run by gpsd_bench.sh, which
// installs gpsd.
//
//   gpsd_feed_bench GPSD mixed|ubx [seconds=20] [bytes per second=1000000]
//                   [reader cores=2,3] [writer core=4]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "feed.hpp"
#include "pin.hpp"
#include "zedf9p/device.hpp"

extern char** environ;

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct Pty {
  int master = -1;
  int slave = -1;  // held open so the line stays up and its unread bytes can be counted
  std::string name;
};

Pty open_pty() {
  Pty p;
  p.master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) {
    std::perror("posix_openpt");
    std::exit(1);
  }
  p.name = ::ptsname(p.master);
  p.slave = ::open(p.name.c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  ::tcgetattr(p.slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(p.slave, TCSANOW, &t);
  ::fcntl(p.master, F_SETFL, O_NONBLOCK);
  return p;
}

// CPU time of all threads of process `pid`, from the scheduler's own nanosecond counts.
double process_cpu_seconds(pid_t pid) {
  double ns = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(e.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e9;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int unread(const Pty& p) {
  int n = 0;
  ::ioctl(p.slave, FIONREAD, &n);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s GPSD mixed|ubx [seconds] [bytes/s] [reader cores] [writer core]\n", argv[0]);
    return 2;
  }
  const std::string gpsd = argv[1];
  const bool ubx_only = std::string(argv[2]) == "ubx";
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const double rate = argc > 4 ? std::atof(argv[4]) : 1e6;
  const auto reader_cores = bench::parse_cores(argc > 5 ? argv[5] : "2,3");
  const auto writer_cores = bench::parse_cores(argc > 6 ? argv[6] : "4");

  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 16; ++i) bench::feed::append(stream, bench::feed::epoch(ubx_only));

  Pty for_driver = open_pty(), for_gpsd = open_pty();
  // gpsd and the driver's thread inherit the reader cores.
  bench::pin_this_thread(reader_cores);
  const auto dir = std::filesystem::temp_directory_path() / ("gpsd-feed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string sock = (dir / "gpsd.sock").string(), pidfile = (dir / "gpsd.pid").string();
  // -N foreground, -n read without waiting for a client, -b never write to the device.
  std::vector<std::string> gpsd_args{gpsd, "-N", "-n", "-b", "-F", sock, "-P", pidfile, for_gpsd.name};
  std::vector<char*> gargv;
  for (auto& a : gpsd_args) gargv.push_back(a.data());
  gargv.push_back(nullptr);
  pid_t gpsd_pid = 0;
  if (::posix_spawn(&gpsd_pid, gpsd.c_str(), nullptr, nullptr, gargv.data(), environ) != 0) {
    std::perror("gpsd");
    return 1;
  }

  std::atomic<bool> running{true}, measuring{false};
  std::atomic<double> driver_cpu{0};
  std::atomic<std::uint64_t> driver_bytes{0}, events{0};
  std::thread driver([&] {
    auto dev = zedf9p::Device::open(for_driver.name, 921600, 100ms);
    if (!dev) {
      std::fprintf(stderr, "driver: %s\n", dev.error().text().c_str());
      std::exit(1);
    }
    double cpu0 = 0;
    std::uint64_t bytes0 = 0;
    bool was_measuring = false;
    while (running.load(std::memory_order_relaxed)) {
      auto e = dev->next_event(100ms);
      if (!e) {
        std::fprintf(stderr, "driver: %s\n", e.error().text().c_str());
        std::exit(1);
      }
      if (*e) events.fetch_add(1, std::memory_order_relaxed);
      const bool now = measuring.load(std::memory_order_relaxed);
      if (now && !was_measuring) {
        cpu0 = thread_cpu_seconds();
        bytes0 = dev->link_stats().bytes_in;
      } else if (!now && was_measuring) {
        driver_cpu = thread_cpu_seconds() - cpu0;
        driver_bytes = dev->link_stats().bytes_in - bytes0;
      }
      was_measuring = now;
    }
  });

  bench::pin_this_thread(writer_cores);
  // Writes in 1 ms steps; a reader that falls behind leaves bytes unread in its line.
  std::uint64_t written = 0;
  std::size_t at = 0;
  const auto write_for = [&](steady_clock::duration d) {
    const auto start = steady_clock::now();
    auto next = start;
    std::uint64_t sent = 0;
    while (steady_clock::now() - start < d) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      const double due = rate * duration<double>(steady_clock::now() - start).count();
      while (static_cast<double>(sent) < due) {
        const std::size_t n = std::min<std::size_t>(stream.size() - at, static_cast<std::size_t>(due - sent) + 1);
        for (const Pty* p : {&for_driver, &for_gpsd}) {
          std::size_t off = 0;
          while (off < n) {  // the line's buffer is small: wait for the reader
            const ssize_t w = ::write(p->master, stream.data() + at + off, n - off);
            if (w > 0)
              off += static_cast<std::size_t>(w);
            else
              std::this_thread::sleep_for(100us);
          }
        }
        sent += n;
        at = (at + n) % stream.size();
      }
    }
    return sent;
  };
  write_for(3s);  // warm-up: gpsd has found the packet types, the driver its buffers
  while (unread(for_driver) > 0 || unread(for_gpsd) > 0) std::this_thread::sleep_for(1ms);
  const double gpsd_cpu0 = process_cpu_seconds(gpsd_pid);
  measuring = true;
  std::this_thread::sleep_for(50ms);
  written = write_for(seconds * 1s);
  const auto settle = steady_clock::now();
  while ((unread(for_driver) > 0 || unread(for_gpsd) > 0) && steady_clock::now() - settle < 5s)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  const double gpsd_cpu = process_cpu_seconds(gpsd_pid) - gpsd_cpu0;
  measuring = false;
  std::this_thread::sleep_for(300ms);
  running = false;
  driver.join();
  const int gpsd_left = unread(for_gpsd);
  ::kill(gpsd_pid, SIGTERM);
  ::waitpid(gpsd_pid, nullptr, 0);
  std::filesystem::remove_all(dir);

  const double gpsd_bytes = static_cast<double>(written) - gpsd_left;
  const double d_rate = static_cast<double>(driver_bytes.load()) / driver_cpu.load();
  const double g_rate = gpsd_bytes / gpsd_cpu;
  std::printf("%s feed, %.0f bytes/s for %d s into two pseudo-terminals; readers on cores %s, writer on %s\n",
              ubx_only ? "UBX-only" : "mixed UBX/NMEA/RTCM3", rate, seconds, bench::cores_text(reader_cores).c_str(),
              bench::cores_text(writer_cores).c_str());
  std::printf("  driver  %10.0f bytes in %.3f CPU-s: %7.2f MB per CPU-second\n",
              static_cast<double>(driver_bytes.load()), driver_cpu.load(), d_rate / 1e6);
  std::printf("  gpsd    %10.0f bytes in %.3f CPU-s: %7.2f MB per CPU-second\n", gpsd_bytes, gpsd_cpu, g_rate / 1e6);
  std::printf("  ratio driver/gpsd %.2fx\n", d_rate / g_rate);
  return 0;
}
