// The card's ledger of the log records panelhost has made and the logger has not yet written
// out: each record goes onto the card (tagged with the project database it is for) before
// anything waits on it, is sent from here into its project, and leaves only once a write of
// the logger has made it durable there. Records for a project that is not open wait until it
// is. An append-only file of JSON lines: a record, or a short line that marks records done,
// moves them with their project's rename or removes them with their project; rewritten whole
// when the done lines outweigh the rest. A power cut may leave part of the last line, which is
// ignored when the file is read back.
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
// logger (most likely written out by its own commits) are let go, and when there are none,
// new records are turned away.
inline constexpr std::size_t kLedgerBound = 20000;

struct LedgerRecord {
  std::uint64_t number = 0;
  std::string project;        // the project database it is for; empty: whichever is open
  std::uint64_t opening = 0;  // the logger opening it was made for; 0: not known, or an earlier process's
  std::string payload;        // what the push sends
  bool entry = true;          // a JSON object, which a resend marks
  bool sent = false;          // sent before (or kept by an earlier process): it goes again marked
  bool proven = false;        // stored by the logger once, not yet known written out
};

// A record to keep: made for logger opening `opening`, or for `project` when it is given.
struct NewRecord {
  std::uint64_t opening = 0;
  std::optional<std::string> project;
  std::string payload;
  bool entry = true;
};

class RecordLedger {
 public:
  // `file` empty: the ledger is kept in memory only.
  explicit RecordLedger(std::filesystem::path file = {}, std::size_t bound = kLedgerBound);

  // Reads the file back (at start-up, before anything else uses the ledger): its records are
  // taken as sent before. A torn last line is ignored. The error says why the file could not be
  // read; the ledger then starts empty and does not write over the file.
  std::expected<void, std::string> load();

  struct Appended {
    std::vector<std::uint64_t> numbers;  // of the records kept, in order
    std::uint64_t turned_away = 0;       // records not kept: the bound was reached
    std::uint64_t let_go = 0;            // stored records let go to make room
    std::expected<void, std::string> on_card;  // the append's write and sync
  };
  // Keeps the records, each for its project or the one `project_of` gives for its opening, in one write
  // and one sync. The projects are looked up under the ledger's lock, so that a rename cannot
  // come between the look-up and the append.
  Appended append(const std::vector<NewRecord>& records,
                  const std::function<std::string(std::uint64_t opening)>& project_of);

  // The records were written out by the logger: they leave the ledger (numbers no longer held
  // are skipped).
  void done(const std::vector<std::uint64_t>& numbers);
  // The project `from` was renamed (or moved into the trash or out of it) `to`.
  void moved(const std::string& from, const std::string& to);
  // The project `db_file` was deleted for good.
  void removed(const std::string& db_file);

  // In memory only: the records were sent; they were stored by the logger.
  void mark_sent(const std::vector<std::uint64_t>& numbers);
  void mark_proven(const std::vector<std::uint64_t>& numbers);

  // The records numbered after `number`, in order.
  std::vector<LedgerRecord> after(std::uint64_t number) const;
  // The payloads kept for the project `db_file` (that path exactly), in order.
  std::vector<std::string> kept_for(const std::string& db_file) const;
  // Whether it keeps a record for the project `db_file` (that path exactly).
  bool holds(const std::string& db_file) const;
  std::size_t size() const;
  // At its bound: a record appended now lets go of a stored one, or is turned away.
  bool full() const;

  // Wakes wait_news(): records were appended, or the caller has news of its own.
  void notify();
  // Waits up to `limit` for news after `seen` (updated); whether there were any.
  bool wait_news(std::uint64_t& seen, std::chrono::milliseconds limit);

 private:
  // The caller holds m_, and has made the lines' changes in records_.
  std::expected<void, std::string> write_lines(const std::string& lines);
  std::expected<void, std::string> rewrite();
  void compact_if_due();
  std::string record_line(const LedgerRecord& r) const;
  // Lets go of up to `wanted` of the oldest records stored by the logger, their numbers into `gone`.
  void let_go_stored(std::size_t wanted, std::vector<std::uint64_t>& gone);

  std::filesystem::path file_;
  std::size_t bound_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint64_t, LedgerRecord> records_;
  std::uint64_t last_ = 0;
  std::uint64_t news_ = 0;
  std::size_t lines_ = 0;  // lines in the file
  bool writable_ = true;   // false: the file could not be read back, and is not written over
  bool must_rewrite_ = false;  // the file may end in a torn line: the next write rewrites it whole
};

// What a ledger's file holds: its open records, how many lines it has, and whether it must be
// rewritten before anything is appended (a torn or unreadable line).
struct LedgerText {
  std::map<std::uint64_t, LedgerRecord> records;
  std::uint64_t last = 0;
  std::size_t lines = 0;
  bool torn = false;
};
LedgerText read_ledger(std::string_view text);

// The log records an earlier version kept beside the station stops (the "records" list of
// that file), as (project database, payload); none when there is no such list.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> old_kept_records(std::string_view text);

}  // namespace panelhost
