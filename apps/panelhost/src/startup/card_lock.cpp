#include "panelhost/startup/card_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "kvr_interface/paths.hpp"
#include "panelhost/startup/startup.hpp"
#include "panelhost/util/durable_file.hpp"

namespace panelhost::startup {

namespace {

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

std::expected<void, CardTaken> lock_card(const std::filesystem::path& lock_file) {
  // Kept open for the life of the process: closing any descriptor of the file would let go of
  // the lock.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(CardTaken{
        false, 0, fmt::format("Could not open the card's lock file {}: {}", lock_file.string(),
                       durable_file::errno_text(errno))});
  }
  // The holder may end between the refusal and the question: then the lock is asked for again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &lock) == 0) return {};
    const int err = errno;
    if (err != EACCES && err != EAGAIN) {
      ::close(fd);
      return std::unexpected(CardTaken{false, 0, fmt::format("Could not lock the card's lock file {}: {}",
                                                      lock_file.string(), durable_file::errno_text(err))});
    }
    struct flock held = whole_file(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &held) != 0) continue;
    if (held.l_type == F_UNLCK) continue;
    ::close(fd);
    return std::unexpected(CardTaken{
        true, held.l_pid, fmt::format("Another panelhost (process {}) uses the card: it holds {}. This one ends without "
                                "writing to the card.",
                                held.l_pid, lock_file.string())});
  }
  ::close(fd);
  return std::unexpected(CardTaken{
      true, 0,
      fmt::format("The card's lock file {} was held and let go by turns: this one ends without writing to the card.",
                     lock_file.string())});
}

void take_card_or_end() {
  auto taken = lock_card(kvr_interface::paths::resolve(kCardLockFile));
  if (taken) return;
  // Only a lock that another process holds ends this one.
  if (taken.error().held) fail_startup(taken.error().text);
  std::fprintf(stderr, "%s: panelhost goes on without it\n", taken.error().text.c_str());
}

}  // namespace panelhost::startup
