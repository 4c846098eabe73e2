// A program whose threads write into its TempDir until it is stopped: prints the folder's path
// on a line once it writes, so that a test can stop it with SIGINT or SIGTERM and find out
// whether the folder is gone.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "instrument_sim/testkit.hpp"

int main() {
  instrument_sim::testkit::TempDir dir("busy-temp-dir");
  std::atomic<bool> started{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (unsigned long n = 0;; ++n) {
        const auto sub = dir.path() / ("writer-" + std::to_string(w));
        std::filesystem::create_directories(sub);
        std::ofstream(sub / ("file-" + std::to_string(n % 64))) << n;
        started = true;
      }
    });
  }
  while (!started) std::this_thread::yield();
  std::printf("%s\n", dir.str().c_str());
  std::fflush(stdout);
  for (auto& w : writers) w.join();
}
