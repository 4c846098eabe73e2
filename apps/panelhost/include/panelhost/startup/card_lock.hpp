// One panelhost per card. The ledger of log records numbers its lines and is rewritten whole:
// two processes on one card would number lines twice and write over each other's records. So
// the card's ledger is taken under a lock before anything on the card is read or written. The
// lock is on a file of its own beside the ledger (the ledger itself is replaced by a rename
// when it is rewritten, which would leave a lock on the old file), held for the life of the
// process on a descriptor no child inherits.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace panelhost::startup {

// The lock file beside the ledger on the card.
inline constexpr std::string_view kCardLockFile = "/mnt/sdcard/.record_ledger.lock";

// Why the card was not taken.
struct CardTaken {
  bool held = false;  // another process holds it; otherwise the lock could not be had at all
  pid_t holder = 0;   // that process, when the system named it
  std::string text;   // the sentence for the console
};

// Takes the lock on `lock_file` for the life of the process. Refused with the holder's process
// id when another process holds it. When the lock file cannot be opened or locked at all (a
// card mounted read-only, say), there is nothing two processes could write over each other:
// that is answered as not held, with its reason, and the caller goes on.
std::expected<void, CardTaken> lock_card(const std::filesystem::path& lock_file);

// lock_card on the card's lock file: a second panelhost on the same card says which process
// holds it on standard error and ends with the start-up failure's status, having written
// nothing to the card; a lock that cannot be had at all is said on standard error.
void take_card_or_end();

}  // namespace panelhost::startup
