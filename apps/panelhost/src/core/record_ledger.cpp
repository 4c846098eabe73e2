#include "panelhost/core/record_ledger.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kvr_interface/read_file.hpp"
#include "panelhost/util/durable_file.hpp"

namespace panelhost {

namespace {

using nlohmann::json;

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

RecordLedger::RecordLedger(std::filesystem::path file, std::size_t bound) : file_(std::move(file)), bound_(bound) {}

std::string RecordLedger::record_line(const LedgerRecord& r) const {
  return compact_json(json{{"n", r.number}, {"p", r.project}, {"e", r.entry}, {"r", r.payload}}) + "\n";
}

std::expected<void, std::string> RecordLedger::load() {
  std::lock_guard lk(m_);
  if (file_.empty()) return {};
  auto text = kvr_interface::read_file(file_);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    writable_ = false;
    return std::unexpected(text.error().message());
  }
  auto read = read_ledger(*text);
  records_ = std::move(read.records);
  last_ = read.last;
  lines_ = read.lines;
  // Appending after a torn line would tear the next record as well.
  must_rewrite_ = read.torn;
  if (must_rewrite_ || lines_ > records_.size() + kCompactAfter) return rewrite();
  return {};
}

std::expected<void, std::string> RecordLedger::rewrite() {
  std::string all;
  for (const auto& [n, r] : records_) all += record_line(r);
  if (auto replaced = durable_file::replace(file_, rewrite_sibling(file_), all); !replaced) return replaced;
  lines_ = records_.size();
  must_rewrite_ = false;
  return {};
}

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
  if (file_.empty() || !writable_ || lines_ <= kCompactAfter || lines_ <= records_.size() * 2) return;
  (void)rewrite();
}

void RecordLedger::let_go_stored(std::size_t wanted, std::vector<std::uint64_t>& gone) {
  const auto until = gone.size() + wanted;
  for (auto it = records_.begin(); it != records_.end() && gone.size() < until;) {
    if (!it->second.proven) {
      ++it;
      continue;
    }
    gone.push_back(it->first);
    it = records_.erase(it);
  }
}

RecordLedger::Appended RecordLedger::append(const std::vector<NewRecord>& records,
                                            const std::function<std::string(std::uint64_t opening)>& project_of) {
  Appended out;
  std::string lines;
  std::vector<std::uint64_t> let_go;
  {
    std::unique_lock lk(m_);
    for (const auto& nr : records) {
      if (records_.size() >= bound_) {
        // Room for a part of a batch at once (one done line, not one per record), and left
        // below the bound, so that the loss is told.
        const auto before = let_go.size();
        let_go_stored(std::max<std::size_t>(bound_ / 100, 2), let_go);
        out.let_go += let_go.size() - before;
        if (records_.size() >= bound_) {
          ++out.turned_away;
          continue;
        }
      }
      LedgerRecord r;
      r.number = ++last_;
      r.project = nr.project ? *nr.project : (project_of ? project_of(nr.opening) : std::string());
      r.opening = nr.opening;
      r.payload = nr.payload;
      r.entry = nr.entry;
      out.numbers.push_back(r.number);
      lines += record_line(r);
      records_.emplace(r.number, std::move(r));
    }
    if (!let_go.empty()) lines = compact_json(json{{"done", let_go}}) + "\n" + lines;
    out.on_card = write_lines(lines);
    ++news_;
  }
  cv_.notify_all();
  return out;
}

void RecordLedger::done(const std::vector<std::uint64_t>& numbers) {
  std::lock_guard lk(m_);
  std::vector<std::uint64_t> gone;
  for (const auto n : numbers) {
    if (records_.erase(n) != 0) gone.push_back(n);
  }
  if (gone.empty()) return;
  (void)write_lines(compact_json(json{{"done", gone}}) + "\n");
  compact_if_due();
}

void RecordLedger::moved(const std::string& from, const std::string& to) {
  std::lock_guard lk(m_);
  bool any = false;
  for (auto& [n, r] : records_) {
    if (r.project != from) continue;
    r.project = to;
    any = true;
  }
  if (any) (void)write_lines(compact_json(json{{"moved", from}, {"to", to}}) + "\n");
}

void RecordLedger::removed(const std::string& db_file) {
  std::lock_guard lk(m_);
  if (std::erase_if(records_, [&](const auto& e) { return e.second.project == db_file; }) == 0) return;
  (void)write_lines(compact_json(json{{"removed", db_file}}) + "\n");
  compact_if_due();
}

void RecordLedger::mark_sent(const std::vector<std::uint64_t>& numbers) {
  std::lock_guard lk(m_);
  for (const auto n : numbers) {
    if (auto it = records_.find(n); it != records_.end()) it->second.sent = true;
  }
}

void RecordLedger::mark_proven(const std::vector<std::uint64_t>& numbers) {
  std::lock_guard lk(m_);
  for (const auto n : numbers) {
    if (auto it = records_.find(n); it != records_.end()) it->second.proven = true;
  }
}

std::vector<LedgerRecord> RecordLedger::after(std::uint64_t number) const {
  std::lock_guard lk(m_);
  std::vector<LedgerRecord> out;
  for (auto it = records_.upper_bound(number); it != records_.end(); ++it) out.push_back(it->second);
  return out;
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

std::size_t RecordLedger::size() const {
  std::lock_guard lk(m_);
  return records_.size();
}

bool RecordLedger::full() const {
  std::lock_guard lk(m_);
  return records_.size() >= bound_;
}

void RecordLedger::notify() {
  {
    std::lock_guard lk(m_);
    ++news_;
  }
  cv_.notify_all();
}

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
      out.torn = true;
      break;
    }
    const json j = json::parse(text.substr(begin, end - begin), nullptr, false);
    begin = end + 1;
    ++out.lines;
    if (!j.is_object()) {
      out.torn = true;
      continue;
    }
    if (j.contains("n") && j["n"].is_number_unsigned() && j.contains("r") && j["r"].is_string()) {
      LedgerRecord r;
      r.number = j["n"].get<std::uint64_t>();
      r.project = j.contains("p") && j["p"].is_string() ? j["p"].get<std::string>() : std::string();
      r.entry = !j.contains("e") || j["e"] != false;
      r.payload = j["r"].get<std::string>();
      r.sent = true;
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
      out.torn = true;
    }
  }
  return out;
}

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
