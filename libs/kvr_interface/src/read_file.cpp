/*
 * Reads from a descriptor or a path until end of file, returning either all bytes or the system
 * error, never a partial result.
 */
#include "kvr_interface/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kvr_interface/os_error.hpp"

namespace kvr_interface {

// Starts at the descriptor's current position, retries interrupted reads and leaves closing to the
// caller.
std::expected<std::string, std::error_code> read_rest(int fd) {
  std::string bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return std::unexpected(os_error::last());
    }
  }
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error::last());
  auto bytes = read_rest(fd);
  ::close(fd);
  return bytes;
}

}  // namespace kvr_interface
