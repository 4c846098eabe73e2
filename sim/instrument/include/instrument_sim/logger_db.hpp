// The logger's project database: one SQLite database per project file, one stream
// per stored format text, one row per record with its time in microseconds and its
// items as a JSON array (item k is column k).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace instrument_sim {

inline constexpr const char* kDbFormat = "kvr-sim-wdb";
inline constexpr int kDbVersion = 1;

struct StoredRow {
  std::uint64_t ts = 0;
  nlohmann::json items;  // an array
};

class LoggerDb {
 public:
  // A fresh in-memory database ("<temp>").
  static std::expected<LoggerDb, std::string> open_memory();
  // The file at `path`: created when missing; served read-only from memory when it
  // cannot be written, is not a database of this format, or `force_read_only` is set.
  static std::expected<LoggerDb, std::string> open_file(const std::filesystem::path& path, bool force_read_only);

  LoggerDb(LoggerDb&&) noexcept;
  LoggerDb& operator=(LoggerDb&&) noexcept;
  ~LoggerDb();  // rolls back what was not committed

  bool read_only() const { return read_only_; }
  bool in_memory() const { return path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

  // Stores one record; its stream is made on the first record of that format text. With
  // `once`, a row equal to it (time and items) already in its stream keeps it out: false.
  bool insert(const std::string& format, const nlohmann::json& items, std::uint64_t ts_us, bool once = false);

  // Every stream in id order.
  std::vector<std::pair<std::uint32_t, std::string>> streams();
  // Rows of one stream with first <= ts <= last, by (ts, arrival).
  std::vector<StoredRow> rows(std::uint32_t stream, std::uint64_t first, std::uint64_t last);
  // The newest row time of the database (0 when empty).
  std::uint64_t newest_ts();
  std::uint64_t row_count();
  // Deletes rows older than the given time (the temporary database keeps an hour).
  void prune_before(std::uint64_t ts_us);

  // Makes every row so far durable. Nothing for a read-only or in-memory database.
  std::expected<void, std::string> commit();
  // Drops every row since the last commit.
  void rollback();
  bool dirty() const { return dirty_; }

  // Commits, closes, moves the file and reopens it at the new path.
  std::expected<void, std::string> rename_to(const std::filesystem::path& target);

 private:
  LoggerDb() = default;
  void exec(const char* sql);
  void begin();
  std::uint32_t stream_id(const std::string& format);

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  bool read_only_ = false;
  bool dirty_ = false;
  bool in_txn_ = false;
  std::vector<std::pair<std::string, std::uint32_t>> stream_cache_;
  // The newest row time, kept beside the rows: every query reply needs it, and the
  // table has no index by time alone.
  std::optional<std::uint64_t> newest_;
  sqlite3_stmt* insert_ = nullptr;
};

// Board-root rule for paths handed to the stand-ins: an absolute path that does not
// already lie below the root is taken below it.
std::filesystem::path board_path(const std::filesystem::path& root, const std::string& p);

}  // namespace instrument_sim
