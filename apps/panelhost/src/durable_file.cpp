#include "panelhost/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace panelhost::durable_file {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

namespace {

std::expected<void, std::string> write_synced(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Opens the path read-only with the extra flags and syncs it to the device.
std::expected<void, std::string> sync_path(const char* path, int flags) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(errno_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(errno_text(err));
  return {};
}

std::expected<void, std::string> sync_directory(const fs::path& dir) {
  return sync_path(dir.empty() ? "." : dir.c_str(), O_DIRECTORY);
}

// The last steps for a synced `temp` (or a failure before them, in `ready`).
std::expected<void, std::string> rename_over(const fs::path& target, const fs::path& temp,
                                             std::expected<void, std::string> ready) {
  if (ready && ::rename(temp.c_str(), target.c_str()) != 0) ready = std::unexpected(errno_text(errno));
  if (!ready) {
    ::unlink(temp.c_str());
    return ready;
  }
  return sync_directory(target.parent_path());
}

}  // namespace

std::expected<void, std::string> move_into_place(const fs::path& target, const fs::path& temp) {
  return rename_over(target, temp, sync_path(temp.c_str(), 0));
}

std::expected<void, std::string> replace(const fs::path& target, const fs::path& temp, std::string_view bytes,
                                         mode_t mode) {
  return rename_over(target, temp, write_synced(temp, bytes, mode));
}

}  // namespace panelhost::durable_file
