/*
 * Writes file content so that it survives a crash. A replacement goes to a temporary file that is
 * synced, renamed over the target and made lasting by a sync of the target's directory, so a
 * reader of the target finds the old or the new content, not a half-written one. Appending writes
 * to the file itself and syncs the directory only when it had to create the file. The helpers pass
 * error codes, which the public functions turn into text or into the step that failed.
 */
#include "panelhost/util/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace panelhost::durable_file {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Writes all of `bytes` to `fd`, syncs and closes it (closed also on a failure).
std::expected<void, std::error_code> write_all_synced(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close(), which may overwrite errno.
      const auto err = last_error();
      ::close(fd);
      return std::unexpected(err);
    }
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at
    // offset 4 with 6 left.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const auto err = last_error();
    ::close(fd);
    return std::unexpected(err);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_synced(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return write_all_synced(fd, bytes);
}

// Opens the path read-only with the extra flags and syncs it to the device.
std::expected<void, std::error_code> sync_path(const char* path, int flags) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(last_error());
  const int rc = ::fsync(fd);
  const auto err = last_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(err);
  return {};
}

std::expected<void, std::error_code> sync_directory(const fs::path& dir) {
  // The parent path of a bare file name is empty, which open() would refuse; "." names the same
  // directory.
  return sync_path(dir.empty() ? "." : dir.c_str(), O_DIRECTORY);
}

// The last steps for a synced `temp` (or a failure before them, in `ready`). A complete `temp`
// whose rename failed is removed unless the caller keeps it.
std::expected<void, StepError> rename_over(const fs::path& target, const fs::path& temp,
                                           std::expected<void, std::error_code> ready, bool keep_unrenamed = false) {
  if (!ready) {
    ::unlink(temp.c_str());
    return std::unexpected(StepError{Step::Write, ready.error()});
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto err = last_error();
    if (!keep_unrenamed) ::unlink(temp.c_str());
    return std::unexpected(StepError{Step::Rename, err});
  }
  // The rename has already happened here, so on this error the target shows the new content, but
  // its directory entry may not outlast a power loss.
  if (auto synced = sync_directory(target.parent_path()); !synced)
    return std::unexpected(StepError{Step::SyncDirectory, synced.error()});
  return {};
}

std::expected<void, std::string> as_text(const std::expected<void, StepError>& done) {
  if (!done) return std::unexpected(done.error().error.message());
  return {};
}

}  // namespace

std::expected<void, std::string> move_into_place(const fs::path& target, const fs::path& temp) {
  return as_text(rename_over(target, temp, sync_path(temp.c_str(), 0)));
}

std::expected<void, std::string> replace(const fs::path& target, const fs::path& temp, std::string_view bytes,
                                         mode_t mode) {
  return as_text(rename_over(target, temp, write_synced(temp, bytes, mode)));
}

std::expected<void, std::string> append(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // Only a missing file leads to creation; other open errors are reported below with errno still
  // untouched.
  const bool created = fd < 0 && errno == ENOENT;
  if (created) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (auto written = write_all_synced(fd, bytes); !written) return std::unexpected(written.error().message());
  if (created) {
    if (auto synced = sync_directory(path.parent_path()); !synced) return std::unexpected(synced.error().message());
  }
  return {};
}

// Removes a leftover `temp` first, because open() applies `mode` only to a file it creates. After
// a Step::Rename error the complete `temp` is still there, and move_into_place can be given it
// again.
std::expected<void, StepError> replace_steps(const fs::path& target, const fs::path& temp, std::string_view bytes,
                                             mode_t mode) {
  ::unlink(temp.c_str());
  return rename_over(target, temp, write_synced(temp, bytes, mode), true);
}

}  // namespace panelhost::durable_file
