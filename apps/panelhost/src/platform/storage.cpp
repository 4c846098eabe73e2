#include "panelhost/platform/storage.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "kvr_interface/os_error.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/util/debug_text.hpp"
#include "spawn.hpp"

namespace panelhost::platform {

namespace os_error = kvr_interface::os_error;
using detail::ChildIo;
using detail::ChildStream;
using detail::UniqueFd;

namespace {

constexpr std::string_view kDeviceDir = "/dev/disk/by-path/";
constexpr std::string_view kUsbPrefix = "platform-musb-hdrc.0-usb-0";
constexpr std::string_view kUsbSuffix = "-part1";
constexpr std::string_view kMountPoint = "/mnt/data_usb_drive";
constexpr std::string_view kCardDir = "/mnt/sdcard/";
constexpr std::string_view kMountOptions = "nosuid,nodev,noexec";
constexpr auto kProgressPeriod = std::chrono::milliseconds(500);

std::string detailed(std::error_code ec) { return os_error::detailed(ec); }

// Runs a mount tool to its end and reports it in the copy's words.
std::expected<ExitStatus, std::string> mount_tool(std::string_view program, const Arguments& args,
                                                  std::string_view start_failure, std::string_view failure) {
  auto r = run_program(program, args);
  if (!r) return std::unexpected(fmt::format("{}: {}", start_failure, detailed(r.error())));
  if (!failure.empty() && !r->status.success())
    return std::unexpected(fmt::format("{}: {}\n{}", failure, lossy_text(r->out), lossy_text(r->err)));
  return r->status;
}

std::expected<std::uint64_t, std::error_code> own_size(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(os_error::last());
  return static_cast<std::uint64_t>(st.st_size);
}

// The copy program, with its outputs kept in memory files: it never waits on us, however
// much it writes, while we only look at its progress.
class CopyProgram {
 public:
  static std::expected<CopyProgram, std::error_code> start(const Arguments& args) {
    CopyProgram p;
    p.out_ = UniqueFd(::memfd_create("copy-stdout", MFD_CLOEXEC));
    if (!p.out_) return std::unexpected(os_error::last());
    p.err_ = UniqueFd(::memfd_create("copy-stderr", MFD_CLOEXEC));
    if (!p.err_) return std::unexpected(os_error::last());
    auto pid =
        detail::spawn(detail::executable_path(program::cp, true), args,
                      ChildIo{ChildStream::null(), ChildStream::to(p.out_.get()), ChildStream::to(p.err_.get())}, {});
    if (!pid) return std::unexpected(pid.error());
    p.pid_ = *pid;
    return p;
  }
  CopyProgram(CopyProgram&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)), err_(std::move(o.err_)) {}
  CopyProgram& operator=(CopyProgram&&) = delete;
  // A copy left running by an early return is stopped and reaped.
  ~CopyProgram() {
    if (pid_ > 0) {
      (void)detail::kill_group(pid_);
      (void)detail::wait_exit(pid_);
    }
  }

  // How it ended, or nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait() {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r < 0) return std::unexpected(os_error::last());
    if (r == 0) return std::optional<ExitStatus>{};
    pid_ = -1;
    return std::optional<ExitStatus>{detail::exit_status_of(status)};
  }
  std::error_code kill() { return detail::kill_group(pid_); }
  std::error_code wait() {
    auto r = detail::wait_exit(pid_);
    if (!r) return r.error();
    pid_ = -1;
    return {};
  }
  static std::expected<std::string, std::error_code> read_all(const UniqueFd& fd) {
    std::string bytes;
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return std::unexpected(os_error::last());
    if (auto ec = detail::read_to_end(fd.get(), bytes)) return std::unexpected(ec);
    return bytes;
  }
  const UniqueFd& out() const { return out_; }
  const UniqueFd& err() const { return err_; }

 private:
  CopyProgram() = default;
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
};

// One path component: what the copy reads and writes stays in its two directories.
bool one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string exit_code_text(const ExitStatus& s) {
  return s.code ? fmt::format("Some({})", *s.code) : std::string("None");
}

}  // namespace

float copy_duration_estimate(float elapsed_ms, float copied_bytes, float source_bytes) {
  const float fraction = copied_bytes / source_bytes;
  // Nothing copied yet gives no estimate, never an infinite one.
  if (!(fraction > 0) || !std::isfinite(fraction)) return std::numeric_limits<float>::quiet_NaN();
  return (elapsed_ms / fraction) / 1000.0f + 5.0f;
}

std::vector<Storage> poll_storage() {
  std::vector<Storage> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(detail::on_board(kDeviceDir), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!debug_text::valid_utf8(name)) continue;
    if (name.size() >= kUsbPrefix.size() && name.starts_with(kUsbPrefix) && name.ends_with(kUsbSuffix))
      found.push_back(Storage{std::string(kDeviceDir) + name, "USB"});
  }
  return found;
}

std::expected<void, std::string> copy_project_to(std::string_view file_name, const Storage& storage,
                                                 CopyProgress& progress) {
  if (!one_component(file_name)) return std::unexpected(fmt::format("{} is not a single file name", file_name));
  progress.stage("Copying");

  const auto mount_point = detail::on_board(kMountPoint).string();
  auto mounted = mount_tool(program::mountpoint, {"-q", mount_point}, "Failed to run mountpoint", "");
  if (!mounted) return std::unexpected(mounted.error());
  if (mounted->success()) {
    // Left mounted by an earlier copy that failed.
    if (auto r = mount_tool(program::umount, {mount_point}, "Failed to run pre-umount",
                            "Unmounting already-mounted USB drive failed");
        !r)
      return std::unexpected(r.error());
  }
  if (auto r = mount_tool(program::mount,
                          {"-o", std::string(kMountOptions), detail::on_board(storage.path).string(), mount_point},
                          "Failed to run mount", "Mounting USB drive failed");
      !r)
    return std::unexpected(r.error());

  const auto source = detail::on_board(std::string(kCardDir) + std::string(file_name));
  const auto destination = detail::on_board(std::string(kMountPoint) + "/" + std::string(file_name));
  auto source_size = own_size(source);
  if (!source_size) return std::unexpected(fmt::format("Failed to get DB size: {}", detailed(source_size.error())));

  const auto started = std::chrono::steady_clock::now();
  auto copy = CopyProgram::start({source.string(), destination.string()});
  if (!copy) return std::unexpected(fmt::format("Failed to run copy: {}", detailed(copy.error())));

  bool cancelled = false;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(kProgressPeriod);
    auto ended = copy->try_wait();
    if (!ended) return std::unexpected(fmt::format("Failed to poll copy completion: {}", detailed(ended.error())));
    if (*ended) {
      auto err = CopyProgram::read_all(copy->err());
      if (!err) return std::unexpected(fmt::format("Error reading cp stderr: {}", detailed(err.error())));
      auto out = CopyProgram::read_all(copy->out());
      if (!out) return std::unexpected(fmt::format("Error reading cp stdout: {}", detailed(out.error())));
      if ((*ended)->success()) break;
      return std::unexpected(fmt::format("Error running copy, exit code: {}\nOutput: {}\n{}", exit_code_text(**ended),
                                         lossy_text(*err), lossy_text(*out)));
    }
    auto copied = own_size(destination);
    if (!copied) continue;  // not created yet

    const float ms = static_cast<float>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (progress.copied(ms, static_cast<float>(*copied), static_cast<float>(*source_size))) {
      if (auto ec = copy->kill()) return std::unexpected(fmt::format("Failed to kill copy process: {}", detailed(ec)));
      if (auto ec = copy->wait())
        return std::unexpected(fmt::format("Failed to wait for killed copy process: {}", detailed(ec)));
      cancelled = true;
      break;
    }
  }

  progress.stage("Copy finishing");
  if (auto r = mount_tool(program::umount, {mount_point}, "Failed to run umount", "Unmounting USB drive failed"); !r)
    return std::unexpected(r.error());
  progress.stage("Copy");
  if (cancelled) return std::unexpected(std::string("Copy cancelled"));
  return {};
}

}  // namespace panelhost::platform
