// Pinning of benchmark threads to named cores, so that a server and its peer run on the
// same cores and the load generator on others.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// "2,3" or "4-6" into core numbers; empty when the text is empty.
inline std::vector<int> parse_cores(const std::string& text) {
  std::vector<int> cores;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    const std::size_t dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int c = first; c <= last; ++c) cores.push_back(c);
    at = end + 1;
  }
  return cores;
}

// Pins the calling thread (and the threads it starts from now on) to `cores`.
inline void pin_this_thread(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  if (int e = pthread_setaffinity_np(pthread_self(), sizeof set, &set); e != 0) {
    std::fprintf(stderr, "cannot pin to the cores asked for (error %d)\n", e);
    std::exit(1);
  }
}

inline std::string cores_text(const std::vector<int>& cores) {
  std::string s;
  for (int c : cores) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

}  // namespace bench
