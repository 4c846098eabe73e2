/*
 * Wraps what the panel asks of the board's operating system: names, small files, the clock and a
 * few helper programs. Files are opened through paths::resolve, and operations that can fail hand
 * back an error code or a text for the caller to show. The longest path is apply_time_sync: it
 * checks the offset, stops the time service, splits the offset into a ClockStep, passes that to
 * the chosen ClockStepper and then writes the RTC. That stepper is the state shared between
 * threads here, guarded by stepper_mutex.
 */
#include "panelhost/platform/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kvr_interface/log.hpp"
#include "kvr_interface/os_error.hpp"
#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/unicode_text.hpp"

namespace panelhost::platform {

namespace os_error = kvr_interface::os_error;
namespace paths = kvr_interface::paths;

// An empty result means the name could not be read; is_board_name skips it.
std::string read_hostname() {
  // Zeroed, and gethostname is told of one byte less, so the text ends in a zero byte whatever the
  // call writes.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    kvr_interface::log::warn("W:Could not read the host name: {}", {std::string(std::strerror(errno))});
    return {};
  }
  bool changed = false;
  std::string name = debug_text::lossy_utf8(buf, &changed);
  if (changed) kvr_interface::log::warn("W:The host name is not valid UTF-8; using {}", {name});
  return name;
}

bool is_board_name(std::string_view name) {
  // Read on every call: the device name can change while the program runs.
  std::string names[2] = {std::string(unicode_text::trim(read_board_file(board_file::device_name).value_or(""))),
                          read_hostname()};
  for (auto& own : names) {
    // An empty own name would otherwise match an empty `name` or a bare ".local".
    if (own.empty()) continue;
    // Only the board's own names are lowered; `name` is compared as given, so callers pass it in
    // lower case. With the device name "Panel-7", "panel-7" and "panel-7.local" match and
    // "Panel-7" does not. The cast is needed because tolower is undefined for negative char
    // values.
    for (auto& c : own) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == own || name == own + ".local") return true;
  }
  return false;
}

namespace {

constexpr std::string_view kTimeService = "systemd-timesyncd";

// Guards chosen_stepper, which stays empty until clock_stepper is first asked or a stepper is set.
std::mutex stepper_mutex;
std::optional<ClockStepper> chosen_stepper;

// Standard streams have no output for __int128, hence this. Digits come from the low end, and the
// sign is dropped per digit instead of negating v, since the smallest value has no positive
// counterpart. For -120 the remainders 0, -2, -1 build "120", then the minus goes in front.
std::string decimal(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  std::string digits;
  while (v != 0) {
    int d = static_cast<int>(v % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
    v /= 10;
  }
  if (negative) digits.insert(digits.begin(), '-');
  return digits;
}

}  // namespace

std::expected<std::string, std::error_code> read_board_file(std::string_view fixed_path) {
  return kvr_interface::read_file(paths::resolve(fixed_path));
}

// The kernel wants a fraction from 0 to 999999 even for a step backwards, but C++ division rounds
// towards zero. So -2500000 gives -2 and -500000 first, then becomes -3 seconds and 500000
// microseconds. The seconds must fit in 64 bits; apply_time_sync limits the offset before calling.
ClockStep split_clock_offset(__int128 offset_us) {
  __int128 seconds = offset_us / 1'000'000;
  __int128 micros = offset_us % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    seconds -= 1;
  }
  return ClockStep{static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(micros)};
}

ClockStepper system_clock_stepper() {
  return [](const ClockStep& step) -> std::error_code {
    timex tx{};
    tx.modes = ADJ_SETOFFSET;  // without ADJ_NANO the fraction is in microseconds
    tx.time.tv_sec = step.seconds;
    tx.time.tv_usec = step.micros;
    // On success the call returns the clock's state, which may be above zero, so only a negative
    // result is an error.
    if (::clock_adjtime(CLOCK_REALTIME, &tx) < 0) return os_error::last();
    return {};
  };
}

// Moves no clock: each step is appended as a line to a file under the board root. If the fail file
// can be opened, the step fails with the error number in it.
ClockStepper board_clock_stepper() {
  return [](const ClockStep& step) -> std::error_code {
    std::ifstream fail(paths::resolve("/var/lib/board-sim/fail/clock_step"));
    if (fail) {
      int code = 0;
      // Text that is no number, or a number not above zero, becomes EPERM, because code 0 would
      // count as success.
      if (!(fail >> code) || code <= 0) code = EPERM;
      return {code, std::generic_category()};
    }
    std::ofstream log(paths::resolve("/var/lib/board-sim/clock_steps"), std::ios::app);
    if (!log) return os_error::last();
    // Joins the two parts again, so -3 and 500000 are logged as -2500000.
    log << decimal(static_cast<__int128>(step.seconds) * 1'000'000 + step.micros) << '\n';
    // The stream buffers its output; without the flush a failed write would not show in the check
    // below.
    log.flush();
    if (!log) return os_error::last();
    return {};
  };
}

// The choice is made on first use and kept, so a later change of the board root has no effect
// until the stepper is reset. The caller gets a copy and runs it without holding the lock.
ClockStepper clock_stepper() {
  std::lock_guard lock(stepper_mutex);
  if (!chosen_stepper) chosen_stepper = paths::board_root().empty() ? system_clock_stepper() : board_clock_stepper();
  return *chosen_stepper;
}

// An empty stepper clears the choice, and the next clock_stepper call picks by the board root
// again.
void set_clock_stepper(ClockStepper stepper) {
  std::lock_guard lock(stepper_mutex);
  if (stepper) {
    chosen_stepper = std::move(stepper);
  } else {
    chosen_stepper.reset();
  }
}

std::expected<void, std::string> apply_time_sync(__int128 offset_us) {
  std::fputs(fmt::format("time set: {}us\n", decimal(offset_us)).c_str(), stdout);
  std::fflush(stdout);
  // Checked before the time service is stopped, so that a refused step leaves it running.
  if (offset_us > kLargestClockStepUs || offset_us < -kLargestClockStepUs)
    return std::unexpected(
        fmt::format("Refusing to move the system clock by {}us, which is too far to be real", decimal(offset_us)));
  // Stopped before the step, since a running time service adjusts the same clock. This function
  // does not start it again.
  if (auto stopped = run_command(program::systemctl, {"stop", std::string(kTimeService)}); !stopped)
    return std::unexpected(stopped.error());
  if (auto ec = clock_stepper()(split_clock_offset(offset_us)))
    return std::unexpected(fmt::format("Failed to step the system clock: {}", os_error::message(ec)));
  // The system clock has already moved by now, so a failed RTC write is printed and the sync still
  // counts as done.
  if (auto rtc = run_command(program::hwclock, {"--systohc"}); !rtc) {
    std::fputs(fmt::format("time set: could not write the RTC: {}\n", rtc.error()).c_str(), stdout);
    std::fflush(stdout);
  }
  return {};
}

// Accepts one host name label: 1 to 63 characters of a-z, 0-9 and '-', with no '-' at either end.
// "panel-7" passes; "Panel-7", "panel_7" and "-panel" do not.
bool valid_device_name(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The name is checked before anything is remounted. A write error is what the caller hears of,
// even if the remount back fails too; that second error is then only printed.
std::expected<void, std::string> rename_olvex(std::string_view name) {
  if (!valid_device_name(name)) return std::unexpected(fmt::format("Invalid hostname: {}", name));
  const auto mount_point = paths::resolve_str(board_file::calib_mount);
  if (auto rw = run_command(program::mount, {"-o", "remount,rw", mount_point}); !rw) return std::unexpected(rw.error());

  std::optional<std::string> write_error;
  const auto file = paths::resolve(board_file::device_name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    write_error = os_error::detailed(os_error::last());
  } else {
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from `done`; a call interrupted
    // by a signal is simply repeated.
    while (done < name.size()) {
      ssize_t n = ::write(fd, name.data() + done, name.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = os_error::detailed(os_error::last());
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // close can report a write error that came late; an earlier error is kept, as it is nearer the
    // cause.
    if (::close(fd) != 0 && !write_error) write_error = os_error::detailed(os_error::last());
  }

  // The partition goes back to read-only whether or not the write succeeded.
  auto ro = run_command(program::mount, {"-o", "remount,ro", mount_point});
  if (write_error) {
    if (!ro) debug_text::print_line(ro.error());
    return std::unexpected(fmt::format("Failed to write to {}: {}", board_file::device_name, *write_error));
  }
  if (!ro) return std::unexpected(ro.error());
  return {};
}

std::string os_build_info() {
  auto text = read_board_file(board_file::os_build);
  if (!text) return fmt::format("unknown ({})", os_error::message(text.error()));
  return joined_words(*text);
}

// Makes the flag file if it is absent. Without O_TRUNC an existing one keeps its contents; readers
// such as update_written only ask whether it exists.
std::expected<void, std::error_code> touch() {
  const auto flag = paths::resolve(board_file::update_written);
  int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error::last());
  ::close(fd);
  return {};
}

// Tells a mounted card from its bare mount folder: without a card the folder lies on the root file
// system and both device numbers are equal.
bool error_log_available() {
  struct stat card {
  }, root{};
  if (::stat(paths::resolve(board_file::sdcard).c_str(), &card) != 0) return false;
  if (::stat(paths::resolve("/").c_str(), &root) != 0) return false;
  return card.st_dev != root.st_dev;
}

std::expected<void, std::string> configure_gimbal_motor_ids(bool reverse) {
  Arguments args{"-m", "bin.configure_xeryon_can_ids"};
  if (reverse) args.push_back("--reverse");
  auto r = run_program(program::python3, args, RunOptions{.start_dir = std::string(board_file::interface_dir)});
  if (!r)
    return std::unexpected(fmt::format("Failed to run the motor id configuration: {}", os_error::detailed(r.error())));
  // The program ran but reported failure, so both its outputs go into the text; the case above is
  // a program that never ran.
  if (!r->status.success())
    return std::unexpected(
        fmt::format("Configuring the motor ids failed: {}\n{}", lossy_text(r->out), lossy_text(r->err)));
  return {};
}

std::expected<std::string, std::string> ssh_tunnel_state() {
  auto r = run_program(program::systemctl, {"is-active", std::string(kTunnelUnit)});
  if (!r) return std::unexpected(fmt::format("Failed to run systemctl: {}", os_error::message(r.error())));
  auto out = lossy_text(r->out);
  // systemctl is-active exits with a failure for states such as "inactive", so the exit status is
  // not consulted: any word printed is the answer, and only empty output is an error.
  if (auto word = unicode_text::trim(out); !word.empty()) return std::string(word);
  return std::unexpected(
      fmt::format("systemctl did not say what {} is doing: {}", kTunnelUnit, unicode_text::trim(lossy_text(r->err))));
}

}  // namespace panelhost::platform
