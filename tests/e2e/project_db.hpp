// Reading a project database that the stand-in logger wrote, in the end-to-end tests.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

// One stored row: its stream's format text, its time (µs since 1970) and its items as
// compact JSON.
struct StoredRow {
  std::string format;
  std::uint64_t ts = 0;
  std::string items;
};

// The rows of a project database whose format text is LIKE `pattern`, in the order they
// were stored; none when it cannot be read. Opened for writing (never created): a logger
// killed with a transaction that had reached the file leaves its journal, which only a
// writer rolls back, as the logger's next start would; a reader alone cannot read the file.
inline std::vector<StoredRow> stored_rows(const std::filesystem::path& file, const std::string& pattern) {
  std::vector<StoredRow> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    const char* sql =
        "SELECT s.format, r.ts, r.items FROM rows r JOIN streams s ON s.id = r.stream "
        "WHERE s.format LIKE ?1 ORDER BY r.ts, r.rowid";
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(s) == SQLITE_ROW) {
        out.push_back(StoredRow{reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                static_cast<std::uint64_t>(sqlite3_column_int64(s, 1)),
                                reinterpret_cast<const char*>(sqlite3_column_text(s, 2))});
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// The station event rows of a project database in the order they were stored.
inline std::vector<StoredRow> station_rows(const std::filesystem::path& file) {
  return stored_rows(file, "I:ui:%station%");
}

// The rows of one format text among them.
inline std::vector<StoredRow> rows_of(const std::vector<StoredRow>& rows, const std::string& format) {
  std::vector<StoredRow> out;
  for (const auto& r : rows) {
    if (r.format == format) out.push_back(r);
  }
  return out;
}

// The project settings records of a project database, oldest first, each as its JSON object;
// a record that is not one is left out.
inline std::vector<nlohmann::json> stored_settings(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  for (const auto& r : stored_rows(file, "I:ui:Project Settings: {}")) {
    const auto items = nlohmann::json::parse(r.items, nullptr, false);
    if (!items.is_array() || items.empty() || !items[0].is_string()) continue;
    auto settings = nlohmann::json::parse(items[0].get<std::string>(), nullptr, false);
    if (settings.is_object()) out.push_back(std::move(settings));
  }
  return out;
}

// The name in the newest settings record of the database at `file`; empty when none.
inline std::string stored_name(const std::filesystem::path& file) {
  const auto settings = stored_settings(file);
  return settings.empty() ? std::string() : settings.back().value("name", "");
}

}  // namespace e2e
