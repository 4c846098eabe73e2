// Helpers for tests that run the board programs and the system's processes:
// unique temporary directories, free loopback ports, and child processes.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace instrument_sim::testkit {

// What a program of the test kit leaves is cleared also when it is stopped early: the first
// TempDir or Child sets handlers for SIGINT and SIGTERM (unless the program has its own or
// ignores the signal) that stop every running Child's process group and remove every TempDir,
// then end the program by the signal.

// A fresh directory below the system's temporary directory, removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kvr-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
unsigned short free_port();

// Environment for a child: the current one with these changes (an empty value unsets).
using EnvChanges = std::map<std::string, std::string>;

struct RunResult {
  int exit_code = -1;  // -1 when it was killed after the time-out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs a program to its end (or kills its process group after the time-out).
RunResult run(const std::vector<std::string>& argv, const EnvChanges& env = {}, const std::filesystem::path& cwd = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A long-running child in its own process group, with standard output and error
// going to files; the group is killed when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& log_dir,
        const std::string& name, const std::filesystem::path& cwd = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const;
  bool running();
  // SIGTERM, then SIGKILL after the grace period; returns the exit code if it exited.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  std::string out() const;  // what it wrote so far
  std::string err() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(unsigned short port, std::chrono::milliseconds timeout);

void sleep_ms(int ms);

// Polls cond until it holds or the time-out passes: first after 1 ms, the pause doubling
// to every 50 ms, so that a quick event is seen at once and a slow one costs little.
template <typename Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int pause_ms = 1;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    sleep_ms(pause_ms);
    pause_ms = std::min(pause_ms * 2, 50);
  }
}

std::string read_file(const std::filesystem::path& p);

}  // namespace instrument_sim::testkit
