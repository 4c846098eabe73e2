// Streaming reader of multipart/form-data bodies: fields in memory, file parts spooled to
// the temporary directory as they arrive, every limit checked on the way.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "webserver/config.hpp"
#include "webserver/form.hpp"

namespace webserver::detail {

struct ContentType {
  std::string type;                           // lower case, e.g. "multipart/form-data"
  std::map<std::string, std::string> params;  // names lower case, values unquoted
};
ContentType parse_content_type(std::string_view value);

class MultipartReader {
 public:
  // `fields_limit` bounds what the fields (names and values) hold in memory together.
  MultipartReader(std::string boundary, const Limits& limits, std::uint64_t fields_limit,
                  std::filesystem::path temp_dir);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // 0 while all is well, else the status to refuse with (400, 413 or 500).
  unsigned feed(std::string_view data);
  // At the end of the body: 0 when the closing delimiter was seen.
  unsigned finish();
  Form take() { return std::move(form_); }
  // After a 413: the limit that the body went over.
  std::uint64_t limit_passed() const { return limit_passed_; }
  // After a 500: the system's error that kept an uploaded file from its spool file.
  int spool_error() const { return spool_error_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Epilogue };
  unsigned run();
  unsigned start_part(std::string_view headers);
  unsigned emit(std::string_view data);
  unsigned end_part();

  static constexpr std::size_t kMaxPreamble = 64 * 1024;  // body bytes before the first delimiter
  static constexpr std::size_t kMaxPadding = 1024;        // blanks after a delimiter

  std::string delimiter_;  // "\r\n--" + boundary
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  Limits limits_;
  std::uint64_t fields_limit_;
  std::uint64_t fields_size_ = 0;  // names and values of the fields so far
  std::uint64_t limit_passed_ = 0;
  int spool_error_ = 0;
  std::filesystem::path temp_dir_;
  State state_ = State::Preamble;
  std::string buf_ = "\r\n";            // lets the first delimiter match without a leading CRLF
  std::uint64_t preamble_dropped_ = 0;  // preamble bytes already let go of buf_
  std::uint64_t total_ = 0;
  Form form_;
  // Current part.
  std::string name_, file_name_, content_type_, value_;
  bool is_file_ = false;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::optional<TempFile> temp_;
};

}  // namespace webserver::detail
