// The card's ledger of the log records panelhost has made and the logger has not yet written
// out, and the one holder of each record's state: each record goes onto the card (tagged with
// the project database it is for) before anything waits on it; the push sends it from here
// into its project (waiting, then sent on a logger opening, then proven stored on it) and it
// leaves once a write of the logger on that opening has made it durable (written out). Records
// for a project that is not open wait until it is. A record the ledger has no room for is
// turned away: it is neither kept nor sent, and whoever waits on it is told so.
//
// On the card: an append-only file of JSON lines: a record, or a short line that marks records
// done, moves them with their project's rename or removes them with their project; rewritten
// whole when the done lines outweigh the rest. A power cut may leave part of the last line,
// which is ignored when the file is read back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost {

// Where the ledger is kept.
inline constexpr std::string_view kRecordLedgerFile = "/mnt/sdcard/.record_ledger";
// The records the ledger holds at most; past it the oldest records already stored by the
// logger (most likely written out by its own commits) are let go, unless an operator was told
// that the card keeps them; when none may go, new records are turned away.
inline constexpr std::size_t kLedgerBound = 20000;

// Where a record is on its way into its project. Written out, it has left the ledger.
enum class RecordState {
  Waiting,  // not sent on the push's connection and logger opening of now
  Sent,     // sent on the connection of now, to the logger opening `LedgerRecord::opening`
  Proven,   // stored by the logger of opening `opening`; not yet known written out
};

struct LedgerRecord {
  std::uint64_t number = 0;
  std::string project;  // the project database it is for; empty: whichever is open
  std::string payload;  // what the push sends
  bool entry = true;    // a JSON object, which a resend marks
  RecordState state = RecordState::Waiting;
  bool resend = false;        // sent before (or kept by an earlier process): it goes again marked
  std::uint64_t opening = 0;  // Sent, Proven: the logger opening
  std::uint64_t proof = 0;    // Proven: the ledger's count of proofs when it was
  bool on_card = true;        // its line is in the file on the card
  bool promised = false;      // an operator was told the card keeps it: never let go
};

// A record to keep: made for logger opening `opening`, or for `project` when it is given.
struct NewRecord {
  std::uint64_t opening = 0;
  std::optional<std::string> project;
  std::string payload;
  bool entry = true;
  bool resend = false;  // maybe sent before (kept by an earlier version): it goes marked
};

// What reading the file back found.
struct LedgerLoad {
  std::size_t skipped = 0;   // lines that are no ledger line (garbage, cut, binary): left out
  bool torn_end = false;     // the last line has no newline: cut by a power cut
  std::string set_aside;     // an unreadable file, moved here (never written over)
  std::string not_readable;  // why the file (or what stands in its place) could not be read
  std::string not_rewritten; // the rewrite after a damaged line failed: why
};

class RecordLedger {
 public:
  // `file` empty: the ledger is kept in memory only.
  explicit RecordLedger(std::filesystem::path file = {}, std::size_t bound = kLedgerBound);

  // Reads the file back (at start-up, before anything else uses the ledger): its records go
  // again marked. Damaged lines are left out and counted; an unreadable file is moved aside so
  // that the ledger starts anew beside it (when it cannot be moved, the ledger is kept in
  // memory only and does not write over it).
  LedgerLoad load();

  struct Appended {
    std::vector<std::uint64_t> numbers;  // of the records kept, in order
    std::uint64_t turned_away = 0;       // records not kept: the bound was reached
    std::uint64_t let_go = 0;            // stored records let go to make room
    std::expected<void, std::string> on_card;  // the append's write and sync
  };
  // Keeps the records, each for its project or the one `project_of` gives for its opening, in
  // one write and one sync. The projects are looked up under the ledger's lock, so that a
  // rename cannot come between the look-up and the append. A turned-away record uses up its
  // number too, so that a wait on it learns that it was turned away.
  Appended append(const std::vector<NewRecord>& records,
                  const std::function<std::string(std::uint64_t opening)>& project_of);

  // The records were written out by the logger, or are not kept for another reason: they leave
  // the ledger (numbers no longer held are skipped).
  void done(const std::vector<std::uint64_t>& numbers);
  // The project `from` was renamed (or moved into the trash or out of it) `to`: its records
  // are its under the new name, and the line that says so is on the card when this returns
  // without an error.
  std::expected<void, std::string> moved(const std::string& from, const std::string& to);
  // The project `db_file` was deleted for good: its records go.
  std::expected<void, std::string> removed(const std::string& db_file);

  // The push's side. Up to `most` records waiting to go into `project` (those for whichever is
  // open too; every one when none is given), numbered after `after`, in order.
  std::vector<LedgerRecord> waiting(const std::optional<std::string>& project, std::uint64_t after,
                                    std::size_t most) const;
  // Sent to the logger of `opening`.
  void sent(std::uint64_t number, std::uint64_t opening);
  // Another connection was made, or the logger opening changed: what was sent and what was
  // proven stored but not written out goes again, marked.
  void send_all_again();
  // The push's connection was lost: what was sent on it without proof goes again, marked.
  void send_unproven_again();
  // Whatever was sent is stored: by the logger of `opening` when that is the one it was sent
  // to (Proven); a record sent to another opening proves nothing and goes again. `durable`: the
  // logger stores into a database that is not kept, so stored is enough (they leave).
  void proven(std::uint64_t opening, bool durable);
  // Whether records proven on `opening` wait for a write.
  bool holds_proven(std::uint64_t opening) const;

  // A write of the logger ("start_write", "write_db") makes durable what was proven stored on
  // the opening it reached before it was sent: the writer takes proofs() before it sends, and
  // passes it to written() once the write has succeeded on that same opening.
  std::uint64_t proofs() const;
  void written(std::uint64_t opening, std::uint64_t proofs);

  // The push takes records into the ledger and sends them from it. Until then (tests of a
  // route alone) nothing is ever on its way: a wait is answered at once.
  void serve();

  // What a caller that logged records learns of them. It takes ask() after logging, and
  // waits for the records logged before it, numbered after `after` (the last number taken
  // before it logged: last_taken()).
  std::uint64_t last_taken() const;
  std::uint64_t ask();
  // The intake's side: every record logged before `asked` (asked() before it emptied the bus)
  // has been taken.
  std::uint64_t asked() const;
  void taken_up_to(std::uint64_t asked);
  struct Settled {
    bool taken = false;        // the intake had taken them (else nothing below is known)
    bool turned_away = false;  // one of them was turned away: neither kept nor sent
    bool on_card = true;       // each one held is on the card
    bool stored = false;       // each one for `project` is stored by the logger, or written out
    std::uint64_t last = 0;    // the last number of them
  };
  // Waits up to `limit` until the records are taken, and until each one for the project
  // `open_project` gives (the one open at each look: a record whose project closed meanwhile
  // is not waited for), or for whichever is open, is stored or written out.
  Settled wait_settled(std::uint64_t ask, std::uint64_t after, const std::function<std::string()>& open_project,
                       std::chrono::milliseconds limit);
  // Waits up to `limit` until they are taken only (`stored` is not looked at).
  Settled wait_taken(std::uint64_t ask, std::uint64_t after, std::chrono::milliseconds limit);
  // The operator was told that the card keeps the records numbered (after, last]: they are
  // never let go to make room.
  void promise(std::uint64_t after, std::uint64_t last);

  // The payloads kept for the project `db_file` (that path exactly), in order.
  std::vector<std::string> kept_for(const std::string& db_file) const;
  // Whether it keeps a record for the project `db_file` (that path exactly).
  bool holds(const std::string& db_file) const;
  // The records it holds, in order.
  std::vector<LedgerRecord> records() const;
  std::size_t size() const;
  std::size_t bound() const { return bound_; }
  // At its bound: a record appended now lets go of a stored one, or is turned away.
  bool full() const;

  // Waits up to `limit` for news after `seen` (updated): records appended, taken, sent,
  // stored or gone. Whether there were any.
  bool wait_news(std::uint64_t& seen, std::chrono::milliseconds limit);

 private:
  // The caller holds m_, and has made the lines' changes in records_.
  std::expected<void, std::string> write_lines(const std::string& lines);
  std::expected<void, std::string> rewrite();
  void compact_if_due();
  std::string record_line(const LedgerRecord& r) const;
  // Lets go of up to `wanted` of the oldest records stored by the logger, their numbers into `gone`.
  void let_go_stored(std::size_t wanted, std::vector<std::uint64_t>& gone);
  void turn_away(std::uint64_t number);
  bool any_turned_away(std::uint64_t after, std::uint64_t last) const;
  // The caller holds m_; wakes the waits.
  void changed();
  // The caller holds m_. Whether the records logged before `ask` are taken (filling `s` in
  // once they are), and then whether each one for `project` is stored.
  bool taken(Settled& s, std::uint64_t ask, std::uint64_t after) const;
  bool stored(Settled& s, const std::string& project) const;

  std::filesystem::path file_;
  std::size_t bound_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint64_t, LedgerRecord> records_;
  std::map<std::uint64_t, std::uint64_t> turned_away_;  // first -> last number of each run turned away
  std::uint64_t last_ = 0;
  std::uint64_t news_ = 0;
  std::uint64_t proofs_ = 0;
  std::uint64_t asks_ = 0;
  std::uint64_t answered_ask_ = 0;
  std::uint64_t answered_last_ = 0;  // the last number taken when answered_ask_ was answered
  bool served_ = false;
  std::size_t lines_ = 0;            // lines in the file
  bool writable_ = true;             // false: the file could not be read back, and is not written over
  bool must_rewrite_ = false;        // the file may end in a torn line: the next write rewrites it whole
};

// What a ledger's file holds: its open records, how many lines it has, and how many lines are
// no ledger line (a torn or unreadable one: the file must be rewritten before anything is appended).
struct LedgerText {
  std::map<std::uint64_t, LedgerRecord> records;
  std::uint64_t last = 0;
  std::size_t lines = 0;
  std::size_t skipped = 0;
  bool torn_end = false;
};
LedgerText read_ledger(std::string_view text);

// The log records an earlier version kept beside the station stops (the "records" list of
// that file), as (project database, payload); none when there is no such list.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> old_kept_records(std::string_view text);

}  // namespace panelhost
