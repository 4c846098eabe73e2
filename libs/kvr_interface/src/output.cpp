#include "kvr_interface/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kvr_interface::output {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_lines(int fd, std::string_view text) {
  while (!text.empty()) {
    std::size_t n = text.size();
    if (n > PIPE_BUF) {
      auto end = text.rfind('\n', PIPE_BUF - 1);
      if (end == std::string_view::npos) end = text.find('\n');
      n = end == std::string_view::npos ? text.size() : end + 1;
    }
    if (!write_all(fd, text.substr(0, n))) return;
    text.remove_prefix(n);
  }
}

}  // namespace kvr_interface::output
