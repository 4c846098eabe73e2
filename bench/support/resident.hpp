// The resident size of this process, for the programs that report memory figures.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// VmRSS in MB (2^20 bytes); 0 when it cannot be read.
inline double resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace bench
