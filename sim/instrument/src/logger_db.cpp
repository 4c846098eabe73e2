/*
 * Keeps timed rows of JSON items, grouped by a format string that maps to a numeric stream id, in
 * an SQLite database on disk or in memory. A transaction is open from the moment a database is
 * opened: insert() writes into it, commit() ends it and starts the next, and rollback() or
 * destruction drops what was not committed. A file that cannot be opened for writing is replaced
 * by a memory copy marked read-only. The stream ids, the newest time and the prepared insert are
 * cached between calls.
 */
#include "instrument_sim/logger_db.hpp"
#include "instrument_sim/clock.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace instrument_sim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every statement tolerates existing objects, so the schema can be run again over a copied
// database. The index serves the time range query in rows() and the duplicate lookup in insert().
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS streams (id INTEGER PRIMARY KEY, format TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS rows (stream INTEGER NOT NULL, ts INTEGER NOT NULL, items TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS rows_by_stream_ts ON rows(stream, ts);";

// Owns a statement for one scope, so it is finalised on early returns and exceptions too. Copying
// is barred because two owners would finalise the same handle.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
    }
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
};

// Row times are u64 on the wire; SQLite keeps i64. Times are far below 2^63.
sqlite3_int64 to_db(std::uint64_t v) {
  // A larger value is clamped, not wrapped: UINT64_MAX as an upper bound becomes INT64_MAX and
  // still covers all rows, where a plain cast would give -1 and match none.
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<sqlite3_int64>(v);
}

// Whether the open database carries our format marker.
bool has_our_format(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  // SQLite reads the file at the first statement, not at open, so a file that is no database, or
  // one without a meta table, fails here and counts as not ours.
  if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='format'", -1, &s, nullptr) != SQLITE_OK) {
    return false;
  }
  bool ok = false;
  if (sqlite3_step(s) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(s, 0);
    ok = t && std::string(reinterpret_cast<const char*>(t)) == kDbFormat;
  }
  sqlite3_finalize(s);
  return ok;
}

bool is_empty_db(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  // A zero-length file has no schema entries and counts as empty. An unreadable file returns
  // false, which keeps open_file() from writing a schema into it.
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr) != SQLITE_OK) {
    return false;
  }
  bool empty = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) == 0;
  sqlite3_finalize(s);
  return empty;
}

}  // namespace

// Places an absolute path under the root: with root "/srv/b/", "/data/x" becomes "/srv/b/data/x".
// Relative paths, and a root that is empty or "/", leave the path unchanged.
fs::path board_path(const fs::path& root, const std::string& p) {
  std::string r = root.string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (p.empty() || p.front() != '/' || r.empty() || r == "/") return p;
  // The slash in the comparison keeps a sibling apart: with root "/srv/b", "/srv/b/x" is already
  // inside, but "/srv/b2/x" is not and gets the prefix.
  if (p == r || p.starts_with(r + "/")) return p;
  return r + p;
}

// The source gives up both handles, so its destructor closes nothing; its leftover in_txn_ is
// harmless because it is read there behind the db_ check.
LoggerDb::LoggerDb(LoggerDb&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      path_(std::move(o.path_)),
      read_only_(o.read_only_),
      dirty_(o.dirty_),
      in_txn_(o.in_txn_),
      stream_cache_(std::move(o.stream_cache_)),
      newest_(o.newest_),
      insert_(std::exchange(o.insert_, nullptr)) {}

LoggerDb& LoggerDb::operator=(LoggerDb&& o) noexcept {
  if (this != &o) {
    // The statement belongs to the old connection and goes first. Closing that connection discards
    // whatever its transaction had not committed.
    sqlite3_finalize(insert_);
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    read_only_ = o.read_only_;
    dirty_ = o.dirty_;
    in_txn_ = o.in_txn_;
    stream_cache_ = std::move(o.stream_cache_);
    newest_ = o.newest_;
    insert_ = std::exchange(o.insert_, nullptr);
  }
  return *this;
}

// Uncommitted rows are lost here by design of the open transaction: call commit() before letting
// go of the object.
LoggerDb::~LoggerDb() {
  sqlite3_finalize(insert_);
  if (db_) {
    if (in_txn_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
}

void LoggerDb::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + msg);
  }
}

// SQLite refuses a nested BEGIN, so the flag makes repeated calls harmless. It is set after
// exec(), which throws on failure.
void LoggerDb::begin() {
  if (!in_txn_) {
    exec("BEGIN");
    in_txn_ = true;
  }
}

// Leaves path_ empty, which is how commit() and rename_to() recognise a database without a file.
std::expected<LoggerDb, std::string> LoggerDb::open_memory() {
  LoggerDb d;
  if (sqlite3_open(":memory:", &d.db_) != SQLITE_OK) return std::unexpected("cannot open memory database");
  try {
    d.exec(kSchema);
    Stmt s(d.db_, "INSERT OR REPLACE INTO meta(key, value) VALUES ('format', ?), ('version', ?), ('created_us', ?)");
    sqlite3_bind_text(s.s, 1, kDbFormat, -1, SQLITE_STATIC);
    // SQLITE_TRANSIENT makes SQLite copy the text, since the temporary string is gone before the
    // statement is stepped.
    sqlite3_bind_text(s.s, 2, std::to_string(kDbVersion).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.s, 3, std::to_string(now_us()).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s.s);
    d.begin();
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  return d;
}

// Tries the file for writing first; a failure there, or a database without our marker, falls
// through to the memory copy. Callers therefore get a usable object with read_only_ set instead of
// an error, and an empty one when the file is missing or not ours.
std::expected<LoggerDb, std::string> LoggerDb::open_file(const fs::path& given, bool force_read_only) {
  std::error_code ec;
  const bool exists = fs::exists(given, ec);
  // A name reached through a link (a renamed project's old name, under which its logger was
  // started) stands for the file the link leads to: that file is the one a rename moves.
  fs::path path = given;
  if (exists && fs::is_symlink(fs::symlink_status(given, ec))) {
    if (auto real = fs::canonical(given, ec); !ec) path = std::move(real);
  }
  if (!force_read_only) {
    // Writable when the file (or, for a new file, its directory) can be written: the
    // rollback journal lives beside the file.
    const bool writable =
        ::access(path.parent_path().c_str(), W_OK) == 0 && (!exists || ::access(path.c_str(), W_OK) == 0);
    if (writable) {
      LoggerDb d;
      d.path_ = path;
      if (sqlite3_open_v2(path.c_str(), &d.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
        // Wait up to three seconds for another connection's lock before a statement fails as busy.
        sqlite3_busy_timeout(d.db_, 3000);
        bool ours = false;
        try {
          if (!exists || is_empty_db(d.db_)) {
            // The journal mode cannot change inside a transaction, so this precedes BEGIN.
            d.exec("PRAGMA journal_mode=DELETE");
            // Run directly, not through begin(), so in_txn_ stays false and the later begin()
            // really starts a transaction. Tables and marker arrive together: if a step throws,
            // closing the connection undoes them.
            d.exec("BEGIN");
            d.exec(kSchema);
            Stmt s(d.db_,
                   "INSERT OR REPLACE INTO meta(key, value) VALUES ('format', ?), ('version', ?), ('created_us', ?)");
            sqlite3_bind_text(s.s, 1, kDbFormat, -1, SQLITE_STATIC);
            sqlite3_bind_text(s.s, 2, std::to_string(kDbVersion).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s.s, 3, std::to_string(now_us()).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(s.s);
            d.exec("COMMIT");
            ours = true;
          } else {
            ours = has_our_format(d.db_);
            if (ours) d.exec("PRAGMA journal_mode=DELETE");
          }
          if (ours) {
            d.begin();
            return d;
          }
        } catch (const std::exception&) {
          // Not a database or not writable after all: served read-only below.
        }
      }
    }
  }
  // Read-only: a copy in memory, never written back.
  auto mem = open_memory();
  if (!mem) return mem;
  mem->path_ = path;
  mem->read_only_ = true;
  if (exists) {
    sqlite3* src = nullptr;
    if (sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK && has_our_format(src)) {
      // open_memory() left a transaction open, and the backup needs a destination without one. The
      // backup then replaces the whole content, schema included.
      mem->exec("ROLLBACK");
      mem->in_txn_ = false;
      if (sqlite3_backup* b = sqlite3_backup_init(mem->db_, "main", src, "main")) {
        // -1 copies all pages in a single step.
        sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
      }
      try {
        // Adds any table or index the copied file lacks; if that fails, the copy is served as it
        // is.
        mem->exec(kSchema);
      } catch (const std::exception&) {
      }
      mem->begin();
    }
    // SQLite may hand out a handle even when opening failed, so it is closed in either case.
    if (src) sqlite3_close_v2(src);
  }
  return mem;
}

// Looks in the cache, then in the table, and finally creates the stream. Zero stands for "not
// found", as new ids start at 1; with ids 1, 2 and 5 stored, the next is 6.
std::uint32_t LoggerDb::stream_id(const std::string& format) {
  for (const auto& [f, id] : stream_cache_) {
    if (f == format) return id;
  }
  std::uint32_t id = 0;
  {
    Stmt s(db_, "SELECT id FROM streams WHERE format = ?");
    sqlite3_bind_text(s.s, 1, format.data(), static_cast<int>(format.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.s) == SQLITE_ROW) id = static_cast<std::uint32_t>(sqlite3_column_int64(s.s, 0));
  }
  if (id == 0) {
    // Ids are never reused within a database: take one past the largest ever given.
    Stmt n(db_, "SELECT coalesce(max(id), 0) + 1 FROM streams");
    sqlite3_step(n.s);
    id = static_cast<std::uint32_t>(sqlite3_column_int64(n.s, 0));
    Stmt s(db_, "INSERT INTO streams(id, format) VALUES (?, ?)");
    sqlite3_bind_int64(s.s, 1, id);
    sqlite3_bind_text(s.s, 2, format.data(), static_cast<int>(format.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  stream_cache_.emplace_back(format, id);
  return id;
}

// Returns false when once is set and an identical row exists. Items that are not an array are
// stored as "[]", and invalid UTF-8 is replaced instead of throwing.
bool LoggerDb::insert(const std::string& format, const json& items, std::uint64_t ts_us, bool once) {
  begin();
  const std::uint32_t id = stream_id(format);
  const std::string text =
      items.is_array() ? items.dump(-1, ' ', false, json::error_handler_t::replace) : json::array().dump();
  if (once) {
    // Compares the serialised text and the clamped time, so both sides must go through the same
    // dump() and to_db() as stored rows.
    Stmt s(db_, "SELECT 1 FROM rows WHERE stream = ? AND ts = ? AND items = ? LIMIT 1");
    sqlite3_bind_int64(s.s, 1, id);
    sqlite3_bind_int64(s.s, 2, to_db(ts_us));
    sqlite3_bind_text(s.s, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(s.s) == SQLITE_ROW) return false;
  }
  // Prepared once: every record of every service comes through here.
  if (insert_ == nullptr && sqlite3_prepare_v3(db_, "INSERT INTO rows(stream, ts, items) VALUES (?, ?, ?)", -1,
                                               SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
  }
  sqlite3_reset(insert_);
  sqlite3_bind_int64(insert_, 1, id);
  sqlite3_bind_int64(insert_, 2, to_db(ts_us));
  // The statement outlives text and keeps a stale pointer after return; that holds up because each
  // call binds all three values again before stepping.
  sqlite3_bind_text(insert_, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  dirty_ = true;
  // An unset cache stays unset, since this row need not be the newest in the table. With 500
  // cached, inserting 300 keeps 500 and inserting 700 makes it 700.
  if (newest_) newest_ = std::max(*newest_, static_cast<std::uint64_t>(to_db(ts_us)));
  return true;
}

std::vector<std::pair<std::uint32_t, std::string>> LoggerDb::streams() {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  Stmt s(db_, "SELECT id, format FROM streams ORDER BY id");
  while (sqlite3_step(s.s) == SQLITE_ROW) {
    // Read by length, so embedded zero bytes survive; the pointer can be null for empty text.
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_blob(s.s, 1));
    out.emplace_back(static_cast<std::uint32_t>(sqlite3_column_int64(s.s, 0)),
                     std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(s.s, 1))));
  }
  return out;
}

// Both bounds are inclusive. Rows with equal times come back in rowid order, normally the order of
// insertion.
std::vector<StoredRow> LoggerDb::rows(std::uint32_t stream, std::uint64_t first, std::uint64_t last) {
  std::vector<StoredRow> out;
  if (first > last) return out;
  Stmt s(db_, "SELECT ts, items FROM rows WHERE stream = ? AND ts >= ? AND ts <= ? ORDER BY ts, rowid");
  sqlite3_bind_int64(s.s, 1, stream);
  sqlite3_bind_int64(s.s, 2, to_db(first));
  sqlite3_bind_int64(s.s, 3, to_db(last));
  while (sqlite3_step(s.s) == SQLITE_ROW) {
    StoredRow r;
    r.ts = static_cast<std::uint64_t>(sqlite3_column_int64(s.s, 0));
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_blob(s.s, 1));
    // Parsing without exceptions yields a discarded value for damaged text, which becomes an empty
    // array below, so one bad row does not fail the whole read.
    r.items = json::parse(
        t ? std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(s.s, 1))) : std::string_view("[]"),
        nullptr, false);
    if (!r.items.is_array()) r.items = json::array();
    out.push_back(std::move(r));
  }
  return out;
}

// Gives 0 for an empty table. The cached value is kept current by insert() and dropped when rows
// may vanish.
std::uint64_t LoggerDb::newest_ts() {
  if (!newest_) {
    Stmt s(db_, "SELECT coalesce(max(ts), 0) FROM rows");
    sqlite3_step(s.s);
    newest_ = static_cast<std::uint64_t>(sqlite3_column_int64(s.s, 0));
  }
  return *newest_;
}

std::uint64_t LoggerDb::row_count() {
  Stmt s(db_, "SELECT count(*) FROM rows");
  sqlite3_step(s.s);
  return static_cast<std::uint64_t>(sqlite3_column_int64(s.s, 0));
}

// A row exactly at ts_us stays. The newest row may be among those deleted, so the cache is
// dropped.
void LoggerDb::prune_before(std::uint64_t ts_us) {
  Stmt s(db_, "DELETE FROM rows WHERE ts < ?");
  sqlite3_bind_int64(s.s, 1, to_db(ts_us));
  sqlite3_step(s.s);
  newest_.reset();
}

std::expected<void, std::string> LoggerDb::commit() {
  // Without a file to write to, rows simply stay readable in the open transaction.
  if (read_only_ || path_.empty() || !dirty_) {
    dirty_ = false;
    return {};
  }
  char* err = nullptr;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    return std::unexpected("Failed to commit the database: " + msg);
  }
  // Reached on success alone: after a failed COMMIT both flags keep their values, so a later call
  // tries again.
  in_txn_ = false;
  dirty_ = false;
  begin();
  return {};
}

void LoggerDb::rollback() {
  if (in_txn_) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    in_txn_ = false;
  }
  // Cached ids and the newest time may come from rows just undone; a kept id could point to a
  // stream that no longer exists.
  stream_cache_.clear();
  newest_.reset();
  dirty_ = false;
  begin();
}

// Commits, closes, renames and reopens, in that order, so no connection holds the file while its
// name changes.
std::expected<void, std::string> LoggerDb::rename_to(const fs::path& target) {
  if (read_only_) return std::unexpected("The database is read only");
  if (path_.empty()) return std::unexpected("The temporary database cannot be renamed");
  if (auto c = commit(); !c) return c;
  // commit() leaves a transaction open, and closing with it would roll it back.
  if (in_txn_) exec("COMMIT");
  in_txn_ = false;
  // An unfinalised statement would keep the connection alive after sqlite3_close_v2().
  sqlite3_finalize(std::exchange(insert_, nullptr));
  sqlite3_close_v2(db_);
  db_ = nullptr;
  std::error_code ec;
  fs::rename(path_, target, ec);
  // If the rename fails, the old file is reopened, so the object remains usable and the error is
  // reported afterwards.
  const fs::path now_at = ec ? path_ : target;
  auto reopened = open_file(now_at, false);
  // Thrown, not returned, because db_ is null by now and the object has no database to go on with.
  if (!reopened) throw std::runtime_error("cannot reopen the database: " + reopened.error());
  *this = std::move(*reopened);
  if (ec) return std::unexpected("Failed to rename the database: " + ec.message());
  return {};
}

}  // namespace instrument_sim
