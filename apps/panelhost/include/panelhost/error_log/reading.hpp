// The error log as the browser reads it: the listing, the text form of one entry and the
// archive of the whole log as one gzip download of many members. Everything is read from
// the files at the time of the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panelhost/error_log/store.hpp"

namespace panelhost::error_log {

// The header of an entry's text form: rule, headline, rule, the labelled rows, a blank line.
std::string header_text(const ErrorLogEntry& e);

// The header followed by the decompressed excerpt (or a note saying why it cannot be
// shown); nothing when no readable summary has the id.
std::optional<std::string> entry_text(std::uint64_t id);

// The listing answer: the newest `limit` entries (all without one) and the log's size.
std::string listing_json(const std::vector<ErrorLogEntry>& ascending, std::optional<std::uint64_t> limit,
                         std::chrono::system_clock::time_point now);

// "olvex_error_log_<device>_<time>.txt.gz".
std::string archive_file_name(std::string_view device_name, std::chrono::system_clock::time_point now);

// The archive, one piece at a time: a member with the summary line, then per entry (oldest
// first) a member of its header followed by its excerpt file as stored. Holds one entry's
// files at a time.
class ArchiveWriter {
 public:
  ArchiveWriter(std::vector<ErrorLogEntry> ascending, std::string_view device_name);
  // The next piece, or nothing after the last.
  std::optional<std::string> next_piece();

 private:
  std::vector<ErrorLogEntry> entries_;
  std::string first_;
  std::size_t next_ = 0;
  bool started_ = false;
};

}  // namespace panelhost::error_log
