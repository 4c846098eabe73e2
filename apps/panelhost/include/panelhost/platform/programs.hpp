// The one way panelhost runs an operating-system program: by absolute path below the
// board root (KVR_ROOT), never through a shell or PATH, with an empty standard input and
// its outputs captured, and its failure turned into one text an operator can read.
// Every call blocks its thread until the program has ended (or its limit has passed).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kvr_interface {
class Clock;
}

namespace panelhost::platform {

// The board's programs that the operating system would otherwise find by name, and the
// ones run here, at their one fixed absolute path (resolved below KVR_ROOT when run).
namespace program {
inline constexpr std::string_view systemctl = "/usr/bin/systemctl";
inline constexpr std::string_view journalctl = "/usr/bin/journalctl";
inline constexpr std::string_view hwclock = "/usr/sbin/hwclock";
inline constexpr std::string_view mount = "/usr/bin/mount";
inline constexpr std::string_view umount = "/usr/bin/umount";
inline constexpr std::string_view mountpoint = "/usr/bin/mountpoint";
inline constexpr std::string_view barebox_state = "/usr/bin/barebox-state";
inline constexpr std::string_view python3 = "/usr/bin/python3";
inline constexpr std::string_view reboot = "/usr/sbin/reboot";
}  // namespace program

using Arguments = std::vector<std::string>;

struct RunOptions {
  // Working directory of the program; empty keeps panelhost's own. Resolved below KVR_ROOT
  // when absolute.
  std::filesystem::path start_dir{};
  // False runs the program path exactly as given (a path taken from the environment,
  // such as SYSTEMCTL_PATH, is not moved below the board root).
  bool resolve_program = true;
  // True sends both outputs to /dev/null instead of capturing them.
  bool discard_output = false;
  // A program still running after this long (whether or not its outputs are still open)
  // has its process group killed and is reaped; the result then says `timed_out` and holds
  // what it wrote so far.
  std::optional<std::chrono::milliseconds> limit{};
  // The clock the limit is read on; none is the steady clock. The program runs in real time
  // whatever the clock, so a test gives a virtual clock and moves it past the limit once it
  // knows the program hangs.
  std::shared_ptr<kvr_interface::Clock> clock{};
};

// How a program ended: its exit code, or none when a signal ended it.
struct ExitStatus {
  std::optional<int> code;
  bool success() const { return code == 0; }
};

// A program that ran to its end, with its outputs as raw bytes.
struct ProgramResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed when its limit had passed
};

// Runs the program to its end, with no time limit unless the options give one: standard
// input empty, both outputs read while it runs, up to their end or to the program's own end
// (a child left behind holding them is not waited for). The error is the one that kept it
// from starting.
std::expected<ProgramResult, std::error_code> run_program(std::string_view program, const Arguments& args,
                                                          const RunOptions& options = {});

// run_program, reported in the operator's words: the whole standard output (lossy UTF-8,
// untrimmed) when it ends with status 0; otherwise "Failed to run {}: {}" (start failure,
// error in message form) or "{} {} failed: {}\n{}" (program, arguments joined by spaces,
// trimmed output, trimmed error output).
std::expected<std::string, std::string> run_command(std::string_view program, const Arguments& args,
                                                    const RunOptions& options = {});

// Runs a program whose standard output a thread "journal_read" reads to its end (standard
// error discarded, standard input inherited); the program's process group is killed and
// reaped when the output or the program has not ended within `limit`: "{} did not finish
// within {} seconds". The exit status is not looked at. The limit is read on `clock` (none
// is the steady clock), as in RunOptions.
std::expected<std::string, std::string> run_command_with_timeout(std::string_view program, const Arguments& args,
                                                                 std::chrono::milliseconds limit,
                                                                 std::shared_ptr<kvr_interface::Clock> clock = {});

// An excerpt of the system journal since `since` (UTC, whole seconds), at most `lines`
// lines, of one unit or of all; "/usr/bin/journalctl" with a limit of 10 s on `clock`.
std::expected<std::string, std::string> capture_journal(const std::optional<std::string>& unit,
                                                        std::chrono::system_clock::time_point since,
                                                        std::uint64_t lines,
                                                        std::shared_ptr<kvr_interface::Clock> clock = {});

// A time as people read it: "2024-05-01 12:00:00 UTC" (any fraction of a second dropped).
std::string utc_text(std::chrono::system_clock::time_point t);

// Program output as text: invalid UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
// The words of a text: the runs between Unicode white space.
std::vector<std::string_view> words(std::string_view text);
// The words of a text joined by single spaces.
std::string joined_words(std::string_view text);

}  // namespace panelhost::platform
