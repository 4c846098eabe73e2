#include "panelhost/platform/programs.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kvr_interface/clock.hpp"
#include "kvr_interface/os_error.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/core/threads.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/unicode_text.hpp"
#include "spawn.hpp"

namespace panelhost::platform {

namespace os_error = kvr_interface::os_error;
using detail::ChildIo;
using detail::ChildStream;
using kvr_interface::Clock;

namespace {

std::string joined_args(const Arguments& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// How the reading of a program's outputs ended.
struct Drained {
  std::optional<ExitStatus> exited;  // the program ended (and was reaped) before its outputs did
  bool timed_out = false;            // the deadline passed first
};

// Reads both pipes at once, so that a program filling one of them never waits on us while
// we wait on the other (a descriptor of -1 is a stream not captured). Stops when both have
// ended, when the program itself has ended (a child it left behind may hold them open for
// ever) or when the deadline has passed on `clock` (the waits for output are real: the program
// runs in real time).
std::expected<Drained, std::error_code> drain(pid_t pid, int out_fd, int err_fd, std::string& out, std::string& err,
                                              std::optional<Clock::time_point> deadline, Clock& clock) {
  using namespace std::chrono_literals;
  // How often the program's own end is looked for while its outputs stay open.
  constexpr auto kExitCheck = 50ms;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  int open = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  char buf[65536];
  auto read_ready = [&] {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        into[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  };
  // What the pipes hold already, without waiting for more. The rounds are bounded: a
  // program (or a child it left) may write for ever.
  auto read_pending = [&] {
    for (int round = 0; round < 64 && open > 0; ++round) {
      const int n = ::poll(fds, 2, 0);
      if (n == 0) break;
      if (n < 0) continue;
      read_ready();
    }
  };
  while (open > 0) {
    auto wait = std::chrono::milliseconds(kExitCheck);
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock.now());
      if (left.count() <= 0) {
        // What it wrote before the deadline is part of its result.
        read_pending();
        return Drained{.exited = std::nullopt, .timed_out = true};
      }
      wait = std::min(wait, left);
    }
    int n = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error::last());
    }
    read_ready();
    if (open == 0) break;
    auto ended = detail::try_wait_exit(pid);
    if (!ended) return std::unexpected(ended.error());
    if (*ended) {
      // What it wrote before its end is in the pipes already; what its leftovers write
      // later is not its output.
      read_pending();
      return Drained{.exited = *ended, .timed_out = false};
    }
  }
  return Drained{};
}

// Reads the captured outputs (a descriptor of -1 when none), waits for the program's end and,
// once the deadline has passed, kills its whole group. The child is reaped on every path.
std::expected<ProgramResult, std::error_code> collect(pid_t pid, int out_fd, int err_fd,
                                                      std::optional<Clock::time_point> deadline, Clock& clock) {
  ProgramResult result;
  std::optional<ExitStatus> status;
  if (out_fd >= 0 || err_fd >= 0) {
    auto drained = drain(pid, out_fd, err_fd, result.out, result.err, deadline, clock);
    if (!drained) {
      // Nobody reads its outputs any more: it does not run on unwatched.
      (void)detail::kill_group(pid);
      (void)detail::wait_exit(pid);
      return std::unexpected(drained.error());
    }
    status = drained->exited;
    result.timed_out = drained->timed_out;
  }
  if (!status && !result.timed_out) {
    // Its outputs have ended (or go nowhere), but it may run on: the limit holds for that too.
    if (deadline) {
      auto waited = detail::wait_exit_until(pid, *deadline, clock);
      if (!waited) return std::unexpected(waited.error());
      status = *waited;
      result.timed_out = !status;
    } else {
      auto waited = detail::wait_exit(pid);
      if (!waited) return std::unexpected(waited.error());
      status = *waited;
    }
  }
  if (result.timed_out) {
    // The whole group goes, so that nothing the program started keeps running unwatched.
    (void)detail::kill_group(pid);
    auto reaped = detail::wait_exit(pid);
    if (!reaped) return std::unexpected(reaped.error());
    status = *reaped;
  }
  result.status = *status;
  return result;
}

}  // namespace

std::string lossy_text(std::string_view bytes) { return debug_text::lossy_utf8(bytes); }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = unicode_text::detail::decode_at(text, i);
    if (unicode_text::is_white_space(c)) {
      i += n;
      continue;
    }
    std::size_t end = i;
    while (end < text.size()) {
      auto [d, m] = unicode_text::detail::decode_at(text, end);
      if (unicode_text::is_white_space(d)) break;
      end += m;
    }
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string joined_words(std::string_view text) {
  std::string out;
  for (auto w : words(text)) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

std::string utc_text(std::chrono::system_clock::time_point t) {
  // fmt formats a time point in the local zone; the journal and the error log want UTC.
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

std::expected<ProgramResult, std::error_code> run_program(std::string_view program, const Arguments& args,
                                                          const RunOptions& options) {
  const auto path = detail::executable_path(program, options.resolve_program);
  const auto dir =
      options.start_dir.empty() ? options.start_dir : kvr_interface::paths::resolve(options.start_dir.string());
  const auto clock = options.clock ? options.clock : Clock::steady();
  std::optional<Clock::time_point> deadline;
  if (options.limit) deadline = clock->now() + *options.limit;
  std::optional<detail::UniqueFd> out_read, err_read;
  pid_t pid = -1;
  if (options.discard_output) {
    auto started = detail::spawn(path, args, ChildIo{}, dir);
    if (!started) return std::unexpected(started.error());
    pid = *started;
  } else {
    auto out = detail::make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = detail::make_pipe();
    if (!err) return std::unexpected(err.error());
    auto started = detail::spawn(
        path, args, ChildIo{ChildStream::null(), ChildStream::to(out->write.get()), ChildStream::to(err->write.get())},
        dir);
    if (!started) return std::unexpected(started.error());
    pid = *started;
    // Only the child holds the write ends now, so the reads end when it does.
    out_read = std::move(out->read);
    err_read = std::move(err->read);
  }

  return collect(pid, out_read ? out_read->get() : -1, err_read ? err_read->get() : -1, deadline, *clock);
}

std::expected<std::string, std::string> run_command(std::string_view program, const Arguments& args,
                                                    const RunOptions& options) {
  auto r = run_program(program, args, options);
  if (!r) return std::unexpected(fmt::format("Failed to run {}: {}", program, os_error::message(r.error())));
  if (r->status.success()) return lossy_text(r->out);
  return std::unexpected(fmt::format("{} {} failed: {}\n{}", program, joined_args(args),
                                     unicode_text::trim(lossy_text(r->out)), unicode_text::trim(lossy_text(r->err))));
}

std::expected<std::string, std::string> run_command_with_timeout(std::string_view program, const Arguments& args,
                                                                 std::chrono::milliseconds limit,
                                                                 std::shared_ptr<Clock> clock) {
  if (!clock) clock = Clock::steady();
  // The limit runs from before the start: a deadline read after the spawn would move on by
  // however long the program had already run (and by any time a test has moved on meanwhile).
  const auto deadline = clock->now() + limit;
  auto pipe = detail::make_pipe();
  if (!pipe) return std::unexpected(fmt::format("Failed to run {}: {}", program, os_error::message(pipe.error())));
  auto pid =
      detail::spawn(detail::executable_path(program, true), args,
                    ChildIo{ChildStream::inherit(), ChildStream::to(pipe->write.get()), ChildStream::null()}, {});
  if (!pid) return std::unexpected(fmt::format("Failed to run {}: {}", program, os_error::message(pid.error())));
  pipe->write.reset();

  // The reader owns the read end, the child and the sending side: it reads, waits for the
  // program's end and kills it at the deadline with the same code as any other program run,
  // so the caller never touches a child that the reader may already have reaped.
  using Collected = std::expected<ProgramResult, std::error_code>;
  auto block = std::make_shared<std::promise<Collected>>();
  auto arrived = block->get_future();
  auto reader = std::make_shared<detail::UniqueFd>(std::move(pipe->read));
  const pid_t child = *pid;
  bool started = threads::start_named("journal_read", [block, reader, child, deadline, clock] {
    auto collected = collect(child, reader->get(), -1, deadline, *clock);
    reader->reset();
    block->set_value(std::move(collected));
  });
  if (!started) {
    auto e = std::make_error_code(std::errc::resource_unavailable_try_again);
    // Not left to itself: nobody would read its output or reap it.
    (void)detail::kill_group(child);
    (void)detail::wait_exit(child);
    return std::unexpected(fmt::format("Could not read the output of {}: {}", program, os_error::message(e)));
  }
  block.reset();

  auto not_finished = [&] {
    return std::unexpected(fmt::format("{} did not finish within {} seconds", program,
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  };
  // The reader gives up at the deadline by itself; the grace covers its kill and reaping.
  // Looked at in real steps, like the reader's own waits, against the clock's deadline.
  constexpr auto kReaperGrace = std::chrono::seconds(5);
  constexpr auto kLook = std::chrono::milliseconds(50);
  while (arrived.wait_for(kLook) != std::future_status::ready) {
    if (clock->now() >= deadline + kReaperGrace) return not_finished();
  }
  Collected collected;
  try {
    collected = arrived.get();
  } catch (const std::future_error&) {
    return not_finished();  // the reader went without sending
  }
  if (!collected) {
    return std::unexpected(
        fmt::format("Could not read the output of {}: {}", program, os_error::message(collected.error())));
  }
  if (collected->timed_out) return not_finished();
  return lossy_text(collected->out);
}

std::expected<std::string, std::string> capture_journal(const std::optional<std::string>& unit,
                                                        std::chrono::system_clock::time_point since,
                                                        std::uint64_t lines, std::shared_ptr<Clock> clock) {
  Arguments args{"--no-pager",    "--output", "short-precise",      "--since",
                 utc_text(since), "--lines",  std::to_string(lines)};
  if (unit) {
    args.push_back("--unit");
    args.push_back(*unit);
  }
  return run_command_with_timeout(program::journalctl, args, std::chrono::seconds(10), std::move(clock));
}

}  // namespace panelhost::platform
