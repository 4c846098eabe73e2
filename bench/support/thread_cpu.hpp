// CPU time of a process's threads, read from /proc, for the load runs.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace bench {

// CPU time, in seconds, of the threads of process `pid` ("self" for this one) whose name `take`
// accepts: the scheduler's nanoseconds on a CPU ("schedstat"), or utime + stime in clock ticks
// (10 ms steps) where the kernel keeps no such count.
inline double threads_cpu_seconds(const std::string& pid, const std::function<bool(std::string_view)>& take) {
  double seconds = 0;
  const std::string dir = "/proc/" + pid + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    std::ifstream in(task + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    const auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (!take(std::string_view(s).substr(open + 1, close - open - 1))) continue;
    if (unsigned long long ns = 0; std::ifstream(task + "/schedstat") >> ns) {
      seconds += static_cast<double>(ns) / 1e9;
      continue;
    }
    // Fields after the name: state is field 3; utime 14, stime 15.
    std::istringstream rest(s.substr(close + 2));
    std::string f;
    double ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14) ut = std::stod(f);
      if (i == 15) st = std::stod(f);
    }
    seconds += (ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  ::closedir(d);
  return seconds;
}

}  // namespace bench
