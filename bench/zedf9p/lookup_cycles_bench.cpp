// Correction sources stopped and started again while the caster's name is being looked up, the
// way a worker does it on stop_ntrip/start_ntrip and new settings: one set of timings for every
// source, the system's lookup. Prints the threads "name-lookup" and the resident size every
// `every` cycles. Meant to run against name servers that never answer
// (bench/zedf9p/lookup_cycles_bench.sh sets those up).
// Usage: lookup_cycles_bench [cycles [every [host...]]]   (300, 50, caster.example.com)
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "resident.hpp"
#include "testkit.hpp"
#include "zedf9p/corrections.hpp"

using zedf9p::testkit::threads_named;

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::stoi(argv[1]) : 300;
  const int every = argc > 2 ? std::stoi(argv[2]) : 50;
  std::vector<std::string> hosts;
  for (int i = 3; i < argc; ++i) hosts.emplace_back(argv[i]);
  if (hosts.empty()) hosts.emplace_back("caster.example.com");

  zedf9p::corrections::Timings timings;  // the worker's: one for all its sources
  const auto started = std::chrono::steady_clock::now();
  std::printf("cycles  name-lookup threads  resident MB  seconds\n");
  std::printf("%6d  %19d  %11.1f  %7.1f\n", 0, threads_named("name-lookup"), bench::resident_mb(), 0.0);
  for (int i = 1; i <= cycles; ++i) {
    zedf9p::NtripConfig c;
    c.host = hosts[static_cast<std::size_t>(i) % hosts.size()];
    c.mountpoint = "MOUNT";
    {
      auto rx = zedf9p::corrections::spawn(zedf9p::Source{zedf9p::Source::Ntrip{c}}, nullptr, timings);
      if (!rx) {
        std::fprintf(stderr, "cycle %d: %s\n", i, rx.error().text().c_str());
        return 1;
      }
      // Long enough for the source to reach its lookup; then it is stopped (dropped).
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (i % every == 0 || i == cycles) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::printf("%6d  %19d  %11.1f  %7.1f\n", i, threads_named("name-lookup"), bench::resident_mb(), seconds);
      std::fflush(stdout);
    }
  }
  return 0;
}
