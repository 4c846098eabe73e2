/*
 * Keeps numbered log records in memory and in a file of JSON lines until they are known to be
 * stored elsewhere. New records, finished ones, project moves and removals are each appended as a
 * line; load replays them, and a rewrite leaves only the live records. A record goes from Waiting
 * to Sent to Proven and is then dropped, or goes back to Waiting to be sent again. One mutex
 * guards all of it, and changed wakes the waiting threads. load replaces the records and the last
 * number, so it has to run before the first append.
 */
#include "panelhost/core/record_ledger.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kvr_interface/read_file.hpp"
#include "panelhost/util/durable_file.hpp"

namespace panelhost {

namespace {

using nlohmann::json;

// The dump has no line breaks and escapes those inside texts, so an entry stays on one line.
// Invalid UTF-8 is replaced, where the default would throw.
std::string compact_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The sibling a rewrite goes to first.
std::filesystem::path rewrite_sibling(const std::filesystem::path& file) {
  auto sibling = file;
  sibling += ".writing";
  return sibling;
}

// Enough done lines to be worth a rewrite of the whole file.
constexpr std::size_t kCompactAfter = 1024;

}  // namespace

// An empty path keeps the ledger in memory only: load finds nothing and writes report success.
RecordLedger::RecordLedger(std::filesystem::path file, std::size_t bound) : file_(std::move(file)), bound_(bound) {}

// The keys are those read_ledger looks for. State and opening are not saved, so a restart does not
// know what was sent.
std::string RecordLedger::record_line(const LedgerRecord& r) const {
  return compact_json(json{{"n", r.number}, {"p", r.project}, {"e", r.entry}, {"r", r.payload}}) + "\n";
}

LedgerLoad RecordLedger::load() {
  std::lock_guard lk(m_);
  LedgerLoad out;
  if (file_.empty()) return out;
  auto text = kvr_interface::read_file(file_);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return out;
    out.not_readable = text.error().message();
    // Kept aside as it is, so that what it holds can still be looked at; the ledger starts
    // anew beside it.
    for (int i = 0; i < 100 && out.set_aside.empty(); ++i) {
      auto aside = file_;
      aside += i == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(i);
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link also counts as a name in use. The
      // names tried are ".unreadable", then ".unreadable.1" up to ".unreadable.99".
      if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
      std::filesystem::rename(file_, aside, ec);
      if (!ec) out.set_aside = aside.string();
      else break;
    }
    // If the file could not be moved aside, writing stays off, so that its unread content is not
    // overwritten.
    writable_ = !out.set_aside.empty();
    return out;
  }
  auto read = read_ledger(*text);
  records_ = std::move(read.records);
  last_ = read.last;
  lines_ = read.lines;
  out.skipped = read.skipped;
  out.torn_end = read.torn_end;
  // Appending after a torn or damaged line would tear the next record as well.
  must_rewrite_ = read.skipped > 0 || read.torn_end;
  // With 5 live records the file is rewritten from 1030 lines on, since 1029 is not above 5 +
  // 1024. A failed rewrite is only reported, and the records read are kept.
  if (must_rewrite_ || lines_ > records_.size() + kCompactAfter) {
    if (auto rewritten = rewrite(); !rewritten) out.not_rewritten = rewritten.error();
  }
  return out;
}

// Called with m_ held. Writes the live records alone, so done, moved and removed lines vanish
// along with the records they ended. Success also clears earlier append failures, because each
// record is then in the file.
std::expected<void, std::string> RecordLedger::rewrite() {
  std::string all;
  for (const auto& [n, r] : records_) all += record_line(r);
  if (auto replaced = durable_file::replace(file_, rewrite_sibling(file_), all); !replaced) return replaced;
  lines_ = records_.size();
  must_rewrite_ = false;
  for (auto& [n, r] : records_) r.on_card = true;
  return {};
}

// Called with m_ held and after records_ has been changed. That order matters: when a rewrite is
// due, the lines themselves are ignored and records_ is written out.
std::expected<void, std::string> RecordLedger::write_lines(const std::string& lines) {
  if (file_.empty() || lines.empty()) return {};
  if (!writable_) return std::unexpected("the ledger on the card could not be read back, and is not written over");
  // The lines' changes are in records_ already.
  if (must_rewrite_) return rewrite();
  if (auto appended = durable_file::append(file_, lines); !appended) {
    // Part of it may be on the card: the next write rewrites the file whole.
    must_rewrite_ = true;
    return appended;
  }
  lines_ += static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  return {};
}

void RecordLedger::compact_if_due() {
  // Both limits must be passed. 1500 lines for 600 records are rewritten, as 1500 is above 1200;
  // for 800 records they are left, which keeps a large ledger from being rewritten at each call.
  if (file_.empty() || !writable_ || lines_ <= kCompactAfter || lines_ <= records_.size() * 2) return;
  (void)rewrite();
}

void RecordLedger::changed() {
  ++news_;
  cv_.notify_all();
}

// Drops the oldest records that are Proven and not promised, at most `wanted` of them. Their
// numbers are added to `gone`, which may already hold some, hence the target counted from its
// present size.
void RecordLedger::let_go_stored(std::size_t wanted, std::vector<std::uint64_t>& gone) {
  const auto until = gone.size() + wanted;
  for (auto it = records_.begin(); it != records_.end() && gone.size() < until;) {
    if (it->second.state != RecordState::Proven || it->second.promised) {
      ++it;
      continue;
    }
    gone.push_back(it->first);
    it = records_.erase(it);
  }
}

void RecordLedger::turn_away(std::uint64_t number) {
  // Refused numbers are kept as runs from first to last. 7, 8 and 9 become the one run 7 to 9, and
  // a later 12 starts its own. This relies on the numbers arriving in rising order.
  if (!turned_away_.empty() && std::prev(turned_away_.end())->second + 1 == number) {
    std::prev(turned_away_.end())->second = number;
  } else {
    turned_away_.emplace(number, number);
  }
  // A wait asks about the records of the last few seconds only.
  constexpr std::size_t kRunsKept = 4096;
  while (turned_away_.size() > kRunsKept) turned_away_.erase(turned_away_.begin());
}

// Tells whether a number above `after` and up to `last` was refused. With runs 7 to 9 and 12 to
// 12, after 8 and last 11, the run found is 7 to 9, and 9 is above 8, so the answer is yes.
bool RecordLedger::any_turned_away(std::uint64_t after, std::uint64_t last) const {
  // The last run that begins at or before `last` is the only one that can reach past `after`.
  auto it = turned_away_.upper_bound(last);
  if (it == turned_away_.begin()) return false;
  --it;
  return it->second > after;
}

RecordLedger::Appended RecordLedger::append(const std::vector<NewRecord>& records,
                                            const std::function<std::string(std::uint64_t opening)>& project_of) {
  Appended out;
  std::string lines;
  std::vector<std::uint64_t> let_go;
  std::lock_guard lk(m_);
  for (const auto& nr : records) {
    if (records_.size() >= bound_) {
      // Room for a part of a batch at once (one done line, not one per record), and left
      // below the bound, so that the loss is told.
      const auto before = let_go.size();
      // A bound of 5000 frees up to 50 records at once. For small bounds the hundredth part would
      // be 1 or 0, so at least 2 are asked for.
      let_go_stored(std::max<std::size_t>(bound_ / 100, 2), let_go);
      out.let_go += let_go.size() - before;
      if (records_.size() >= bound_) {
        ++out.turned_away;
        // A refused record uses up a number as well, so that a waiter can see the gap.
        turn_away(++last_);
        continue;
      }
    }
    LedgerRecord r;
    r.number = ++last_;
    // project_of runs with m_ held, so it must not call the ledger. A record left without a
    // project is treated as belonging to whichever project is asked about.
    r.project = nr.project ? *nr.project : (project_of ? project_of(nr.opening) : std::string());
    r.payload = nr.payload;
    r.entry = nr.entry;
    r.resend = nr.resend;
    out.numbers.push_back(r.number);
    lines += record_line(r);
    records_.emplace(r.number, std::move(r));
  }
  // The done line and the new records go out in one write.
  if (!let_go.empty()) lines = compact_json(json{{"done", let_go}}) + "\n" + lines;
  out.on_card = write_lines(lines);
  if (!out.on_card) {
    // The records stay in memory and are still sent although the write failed. The next rewrite
    // that succeeds sets the mark again.
    for (const auto n : out.numbers) records_.at(n).on_card = false;
  }
  changed();
  return out;
}

void RecordLedger::done(const std::vector<std::uint64_t>& numbers) {
  std::lock_guard lk(m_);
  std::vector<std::uint64_t> gone;
  for (const auto n : numbers) {
    // Numbers that are no longer held are passed over, so repeated calls do no harm and add no
    // line.
    if (records_.erase(n) != 0) gone.push_back(n);
  }
  if (gone.empty()) return;
  (void)write_lines(compact_json(json{{"done", gone}}) + "\n");
  compact_if_due();
  changed();
}

std::expected<void, std::string> RecordLedger::moved(const std::string& from, const std::string& to) {
  std::lock_guard lk(m_);
  bool any = false;
  for (auto& [n, r] : records_) {
    if (r.project != from) continue;
    r.project = to;
    any = true;
  }
  if (!any) return {};
  // On replay a moved line affects only records above it, so its place in the file matters.
  auto written = write_lines(compact_json(json{{"moved", from}, {"to", to}}) + "\n");
  changed();
  return written;
}

std::expected<void, std::string> RecordLedger::removed(const std::string& db_file) {
  std::lock_guard lk(m_);
  if (std::erase_if(records_, [&](const auto& e) { return e.second.project == db_file; }) == 0) return {};
  auto written = write_lines(compact_json(json{{"removed", db_file}}) + "\n");
  compact_if_due();
  changed();
  return written;
}

// Returns copies in number order, at most `most`, starting after `after`, so the last number
// received can be passed in for the next batch. Records without a project are included for any
// project.
std::vector<LedgerRecord> RecordLedger::waiting(const std::optional<std::string>& project, std::uint64_t after,
                                                std::size_t most) const {
  std::lock_guard lk(m_);
  std::vector<LedgerRecord> out;
  for (auto it = records_.upper_bound(after); it != records_.end() && out.size() < most; ++it) {
    const auto& r = it->second;
    if (r.state != RecordState::Waiting) continue;
    if (project && !r.project.empty() && r.project != *project) continue;
    out.push_back(r);
  }
  return out;
}

void RecordLedger::sent(std::uint64_t number, std::uint64_t opening) {
  std::lock_guard lk(m_);
  if (auto it = records_.find(number); it != records_.end()) {
    it->second.state = RecordState::Sent;
    // Kept so that proven can tell records sent in the proven opening from those sent in another.
    it->second.opening = opening;
  }
}

// Unlike send_unproven_again, this also takes back Proven records. They are marked as resends,
// since the receiver may already have them.
void RecordLedger::send_all_again() {
  std::lock_guard lk(m_);
  for (auto& [n, r] : records_) {
    if (r.state == RecordState::Waiting) continue;
    r.state = RecordState::Waiting;
    r.resend = true;
  }
}

void RecordLedger::send_unproven_again() {
  std::lock_guard lk(m_);
  for (auto& [n, r] : records_) {
    if (r.state != RecordState::Sent) continue;
    r.state = RecordState::Waiting;
    r.resend = true;
  }
}

// A durable proof drops the Sent records at once. Otherwise those sent in this opening become
// Proven and carry the number of the proof, and those from another opening go back to Waiting as
// resends. Waiting and Proven records are not touched.
void RecordLedger::proven(std::uint64_t opening, bool durable) {
  std::lock_guard lk(m_);
  ++proofs_;
  std::vector<std::uint64_t> gone;
  for (auto it = records_.begin(); it != records_.end();) {
    auto& r = it->second;
    if (r.state != RecordState::Sent) {
      ++it;
      continue;
    }
    if (durable) {
      gone.push_back(r.number);
      it = records_.erase(it);
      continue;
    }
    if (r.opening == opening) {
      r.state = RecordState::Proven;
      r.proof = proofs_;
    } else {
      r.state = RecordState::Waiting;
      r.resend = true;
    }
    ++it;
  }
  if (!gone.empty()) {
    (void)write_lines(compact_json(json{{"done", gone}}) + "\n");
    compact_if_due();
  }
  changed();
}

bool RecordLedger::holds_proven(std::uint64_t opening) const {
  std::lock_guard lk(m_);
  return std::ranges::any_of(
      records_, [&](const auto& e) { return e.second.state == RecordState::Proven && e.second.opening == opening; });
}

std::uint64_t RecordLedger::proofs() const {
  std::lock_guard lk(m_);
  return proofs_;
}

// `proofs` is a count read earlier through proofs(). If it was 4, a record proven by proof 5 is
// kept, because it was proven after the count was read.
void RecordLedger::written(std::uint64_t opening, std::uint64_t proofs) {
  std::vector<std::uint64_t> gone;
  {
    std::lock_guard lk(m_);
    for (const auto& [n, r] : records_) {
      if (r.state == RecordState::Proven && r.opening == opening && r.proof <= proofs) gone.push_back(n);
    }
  }
  // Called after the lock is released, because done takes m_ itself. A record that disappears in
  // between is passed over there.
  done(gone);
}

std::uint64_t RecordLedger::last_taken() const {
  std::lock_guard lk(m_);
  return last_;
}

// Hands out a ticket. The thread that takes records in reads the newest ticket with asked(), takes
// in what is there and reports it through taken_up_to, which frees the waits holding that ticket
// or an older one.
std::uint64_t RecordLedger::ask() {
  std::lock_guard lk(m_);
  return ++asks_;
}

std::uint64_t RecordLedger::asked() const {
  std::lock_guard lk(m_);
  return asks_;
}

void RecordLedger::taken_up_to(std::uint64_t asked) {
  std::lock_guard lk(m_);
  // An older ticket reported late must not move the answer back. answered_last_ fixes the newest
  // record number at the time of the answer.
  if (asked > answered_ask_) {
    answered_ask_ = asked;
    answered_last_ = last_;
  }
  changed();
}

void RecordLedger::serve() {
  std::lock_guard lk(m_);
  // Before this is set nobody answers tickets, so waits go by the newest number at once and do not
  // wait for storage.
  served_ = true;
}

// Called with m_ held. The result is fixed the first time it succeeds, so records that arrive
// later do not push s.last further and prolong the wait.
bool RecordLedger::taken(Settled& s, std::uint64_t ask, std::uint64_t after) const {
  if (s.taken) return true;
  if (served_ && answered_ask_ < ask) return false;
  s.taken = true;
  s.last = served_ ? answered_last_ : last_;
  s.turned_away = any_turned_away(after, s.last);
  for (auto it = records_.upper_bound(after); it != records_.end() && it->first <= s.last; ++it) {
    // Looks only at records still held. One that has already left the ledger does not count
    // against the result.
    s.on_card = s.on_card && it->second.on_card;
  }
  return true;
}

// Needs s.last from taken. It looks at records from the oldest on, not just the asker's own, and a
// record that is Proven or already gone counts as stored.
bool RecordLedger::stored(Settled& s, const std::string& project) const {
  s.stored = true;
  if (!served_) return true;
  for (auto it = records_.begin(); it != records_.end() && it->first <= s.last; ++it) {
    const auto& r = it->second;
    if ((r.project.empty() || r.project == project) && r.state != RecordState::Proven) {
      s.stored = false;
      break;
    }
  }
  return s.stored;
}

RecordLedger::Settled RecordLedger::wait_settled(std::uint64_t ask, std::uint64_t after,
                                                 const std::function<std::string()>& open_project,
                                                 std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  Settled s;
  // Looked at again now and then: a project change wakes nothing here.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A refused record will never be stored, so the wait ends there. open_project is called with
    // m_ held and must not call the ledger.
    if (taken(s, ask, after) && (s.turned_away || stored(s, open_project()))) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // With a limit of 500 ms and no wake-up, the state is checked at about 0, 200, 400 and 500 ms.
    cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(200)));
  }
  return s;
}

RecordLedger::Settled RecordLedger::wait_taken(std::uint64_t ask, std::uint64_t after, std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  Settled s;
  // The result of the wait is not needed, since s.taken stays false when the time runs out.
  cv_.wait_for(lk, limit, [&] { return taken(s, ask, after); });
  return s;
}

void RecordLedger::promise(std::uint64_t after, std::uint64_t last) {
  std::lock_guard lk(m_);
  // Covers numbers above `after` up to and including `last`. append then no longer drops them to
  // make room, even once they are Proven.
  for (auto it = records_.upper_bound(after); it != records_.end() && it->first <= last; ++it) it->second.promised = true;
}

std::vector<std::string> RecordLedger::kept_for(const std::string& db_file) const {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  for (const auto& [n, r] : records_) {
    if (r.project == db_file) out.push_back(r.payload);
  }
  return out;
}

bool RecordLedger::holds(const std::string& db_file) const {
  std::lock_guard lk(m_);
  return std::ranges::any_of(records_, [&](const auto& e) { return e.second.project == db_file; });
}

std::vector<LedgerRecord> RecordLedger::records() const {
  std::lock_guard lk(m_);
  std::vector<LedgerRecord> out;
  out.reserve(records_.size());
  for (const auto& [n, r] : records_) out.push_back(r);
  return out;
}

std::size_t RecordLedger::size() const {
  std::lock_guard lk(m_);
  return records_.size();
}

bool RecordLedger::full() const {
  std::lock_guard lk(m_);
  return records_.size() >= bound_;
}

// `seen` holds the caller's last count. A change made between two calls ends the next wait at
// once, and several changes end it only once.
bool RecordLedger::wait_news(std::uint64_t& seen, std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  const bool news = cv_.wait_for(lk, limit, [&] { return news_ != seen; });
  seen = news_;
  return news;
}

LedgerText read_ledger(std::string_view text) {
  LedgerText out;
  auto& records = out.records;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto end = text.find('\n', begin);
    // A line without its newline was cut by a power cut during its append.
    if (end == std::string_view::npos) {
      out.torn_end = true;
      break;
    }
    // With exceptions off, broken text gives a discarded value. That is not an object, so the line
    // is counted as skipped and reading goes on.
    const json j = json::parse(text.substr(begin, end - begin), nullptr, false);
    begin = end + 1;
    ++out.lines;
    if (!j.is_object()) {
      ++out.skipped;
      continue;
    }
    if (j.contains("n") && j["n"].is_number_unsigned() && j.contains("r") && j["r"].is_string()) {
      LedgerRecord r;
      r.number = j["n"].get<std::uint64_t>();
      r.project = j.contains("p") && j["p"].is_string() ? j["p"].get<std::string>() : std::string();
      // Only an explicit false clears it; a line without the key counts as an entry.
      r.entry = !j.contains("e") || j["e"] != false;
      r.payload = j["r"].get<std::string>();
      // The file does not tell whether the record was sent before, so it goes out marked as a
      // possible repeat.
      r.resend = true;
      // Counted even if a later line ends the record. Records 1 and 2 followed by a done line for
      // 2 leave record 1 and a last number of 2, so 2 is not given out again.
      out.last = std::max(out.last, r.number);
      records.insert_or_assign(r.number, std::move(r));
    } else if (j.contains("done") && j["done"].is_array()) {
      for (const auto& n : j["done"]) {
        if (n.is_number_unsigned()) records.erase(n.get<std::uint64_t>());
      }
    } else if (j.contains("moved") && j["moved"].is_string() && j.contains("to") && j["to"].is_string()) {
      const auto from = j["moved"].get<std::string>();
      const auto to = j["to"].get<std::string>();
      for (auto& [n, r] : records) {
        if (r.project == from) r.project = to;
      }
    } else if (j.contains("removed") && j["removed"].is_string()) {
      const auto gone = j["removed"].get<std::string>();
      std::erase_if(records, [&](const auto& e) { return e.second.project == gone; });
    } else {
      ++out.skipped;
    }
  }
  return out;
}

// Reads the older format, one JSON object with a list of records, into pairs of project file and
// payload. No list means no records, but a single malformed entry fails the whole text, so a
// caller never gets part of it.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> old_kept_records(std::string_view text) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::unexpected("not a list of stops");
  std::vector<std::pair<std::string, std::string>> out;
  if (!j.contains("records")) return out;
  if (!j["records"].is_array()) return std::unexpected("not a list of log records");
  for (const auto& e : j["records"]) {
    if (!e.is_object() || !e.contains("db_file") || !e["db_file"].is_string() || !e.contains("payload") ||
        !e["payload"].is_string()) {
      return std::unexpected("a log record without its project or text");
    }
    out.emplace_back(e["db_file"].get<std::string>(), e["payload"].get<std::string>());
  }
  return out;
}

}  // namespace panelhost
