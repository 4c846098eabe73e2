// Starting and reaping child programs, shared by the program runner and the USB copy.
// Children start with posix_spawn in a process group of their own (so that a kill reaches
// what they start), with default signal dispositions and an empty signal mask, and with
// every descriptor above standard error closed: a pipe of one run never leaks into a
// program that another thread starts at the same moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kvr_interface/clock.hpp"
#include "panelhost/platform/programs.hpp"

namespace panelhost::platform::detail {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership of the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A pipe whose both ends are closed on exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
std::expected<Pipe, std::error_code> make_pipe();

// Where one standard stream of the child goes.
struct ChildStream {
  enum class Kind { Inherit, Null, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;
  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {Kind::Null, -1}; }
  static ChildStream to(int fd) { return {Kind::Fd, fd}; }
};

struct ChildIo {
  ChildStream in = ChildStream::null();
  ChildStream out = ChildStream::null();
  ChildStream err = ChildStream::null();
};

// The program path to execute: absolute paths resolved below KVR_ROOT when asked.
std::string executable_path(std::string_view program, bool resolve);

// Starts the program; the error is the one of the start (a missing program gives ENOENT).
std::expected<pid_t, std::error_code> spawn(const std::string& path, const Arguments& args, const ChildIo& io,
                                            const std::filesystem::path& start_dir);

ExitStatus exit_status_of(int wait_status);
// Waits for the child's end (interruptions retried).
std::expected<ExitStatus, std::error_code> wait_exit(pid_t pid);
// Reaps the child if it has ended, without waiting: its status, or nothing while it runs.
std::expected<std::optional<ExitStatus>, std::error_code> try_wait_exit(pid_t pid);
// Waits for the child's end until the deadline on `clock`: nothing when the deadline passed
// first (the child still runs and is still to be reaped).
std::expected<std::optional<ExitStatus>, std::error_code> wait_exit_until(pid_t pid,
                                                                          kvr_interface::Clock::time_point deadline,
                                                                          kvr_interface::Clock& clock);
// SIGKILL to the child's process group.
std::error_code kill_group(pid_t pid);

// Reads a descriptor to its end; what was read before an error is kept in `into`.
std::error_code read_to_end(int fd, std::string& into);

}  // namespace panelhost::platform::detail

namespace panelhost::platform::detail {

// A path below the board root: fixed absolute paths are resolved, a path that already
// lies below the root is kept.
std::filesystem::path on_board(std::string_view path);

}  // namespace panelhost::platform::detail
