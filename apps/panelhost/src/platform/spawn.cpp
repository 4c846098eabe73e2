#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "kvr_interface/os_error.hpp"
#include "kvr_interface/paths.hpp"

extern char** environ;

namespace panelhost::platform::detail {

namespace os_error = kvr_interface::os_error;

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<Pipe, std::error_code> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error::last());
  return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

std::string executable_path(std::string_view program, bool resolve) {
  if (!resolve) return std::string(program);
  return kvr_interface::paths::resolve_str(program);
}

std::filesystem::path on_board(std::string_view path) {
  const auto root = kvr_interface::paths::board_root();
  if (!root.empty()) {
    const auto prefix = root.string() + "/";
    if (path.starts_with(prefix)) return std::filesystem::path(path);
  }
  return kvr_interface::paths::resolve(path);
}

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

int add_stream(posix_spawn_file_actions_t* actions, const ChildStream& s, int target) {
  switch (s.kind) {
    case ChildStream::Kind::Inherit: return 0;
    case ChildStream::Kind::Null:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildStream::Kind::Fd: return posix_spawn_file_actions_adddup2(actions, s.fd, target);
  }
  return EINVAL;
}

}  // namespace

std::expected<pid_t, std::error_code> spawn(const std::string& path, const Arguments& args, const ChildIo& io,
                                            const std::filesystem::path& start_dir) {
  SpawnSetup s;
  auto fail = [](int rc) { return std::unexpected(std::error_code(rc, std::generic_category())); };
  if (int rc = posix_spawn_file_actions_init(&s.actions)) return fail(rc);
  s.actions_ok = true;
  if (int rc = posix_spawnattr_init(&s.attr)) return fail(rc);
  s.attr_ok = true;

  if (int rc = add_stream(&s.actions, io.in, 0)) return fail(rc);
  if (int rc = add_stream(&s.actions, io.out, 1)) return fail(rc);
  if (int rc = add_stream(&s.actions, io.err, 2)) return fail(rc);
  if (!start_dir.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, start_dir.c_str())) return fail(rc);
  }
  // Descriptors of this process that were opened without close-on-exec (sockets of the
  // web server, for one) stay out of the child.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) return fail(rc);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  if (int rc =
          posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
    return fail(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), environ)) return fail(rc);
  return pid;
}

ExitStatus exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return ExitStatus{WEXITSTATUS(wait_status)};
  return ExitStatus{std::nullopt};
}

std::expected<ExitStatus, std::error_code> wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error::last());
  }
  return exit_status_of(status);
}

std::expected<std::optional<ExitStatus>, std::error_code> try_wait_exit(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_status_of(status);
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(os_error::last());
  }
}

std::expected<std::optional<ExitStatus>, std::error_code> wait_exit_until(pid_t pid,
                                                                          kvr_interface::Clock::time_point deadline,
                                                                          kvr_interface::Clock& clock) {
  using namespace std::chrono_literals;
  // No descriptor tells of a child's end here, so it is asked for now and then: soon at
  // first (most programs end right after their outputs), then every 50 ms. The program runs
  // in real time, so the pauses are real; the deadline is the clock's.
  std::chrono::milliseconds pause = 1ms;
  for (;;) {
    auto ended = try_wait_exit(pid);
    if (!ended || *ended) return ended;
    const auto now = clock.now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<kvr_interface::Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::error_code kill_group(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) return os_error::last();
  return {};
}

std::error_code read_to_end(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return os_error::last();
    }
  }
}

}  // namespace panelhost::platform::detail
