// The signals that stop a program: SIGTERM always, SIGINT unless the program started with it
// ignored. A shell starts the background jobs of a script so, which leaves the terminal's
// Ctrl-C to the script: it stops its programs itself. A program that caught SIGINT or waited
// for it anyway would end on the same Ctrl-C, before the script could tell that end from a
// failure.
#pragma once

#include <signal.h>

#include <vector>

namespace kvr_interface {

// Whether the process ignores `signal` now (before anything of its own has set it).
inline bool ignores_signal(int signal) {
  struct sigaction now {};
  return ::sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

// The signals to catch or wait for as "stop", taken before the program sets any of them.
inline std::vector<int> stop_signals() {
  std::vector<int> out{SIGTERM};
  if (!ignores_signal(SIGINT)) out.push_back(SIGINT);
  return out;
}

}  // namespace kvr_interface
