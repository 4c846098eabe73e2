/*
 * Reads a multipart body piece by piece as it arrives. feed() appends to a buffer and run() moves
 * a state machine over it: find a delimiter, see whether it closes the body, read the part's
 * headers, then pass its content on. start_part() opens a part, emit() takes its bytes and
 * end_part() files it in the form, with fields kept in memory and files written to disk. After the
 * last feed(), finish() tells whether the closing delimiter came, and only then is the form
 * complete. Once a call returns a non-zero status, nothing more should be fed.
 */
#include "multipart.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>

#include "webserver/http.hpp"

namespace webserver::detail {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "type; a=b; c=\"d;e\"" into the type and its parameters.
ContentType parse_params(std::string_view value, bool first_is_type) {
  // Walks the text once, building each item in `cur`. In form-data; name="a;b" the quoted
  // semicolon does not end the item, so the name is a;b.
  ContentType ct;
  bool first = true;
  std::size_t i = 0;
  // The bound includes the size itself so that an empty value still gets one pass; each pass ends
  // by stepping over its semicolon.
  while (i <= value.size()) {
    // Read one item up to an unquoted ';'.
    std::string name, val;
    bool in_quotes = false, seen_eq = false;
    std::string cur;
    for (; i < value.size(); ++i) {
      char c = value[i];
      if (in_quotes) {
        // A backslash inside quotes takes the next character as it is, so an escaped quote does
        // not close the value.
        if (c == '\\' && i + 1 < value.size()) {
          cur += value[++i];
        } else if (c == '"') {
          in_quotes = false;
        } else {
          cur += c;
        }
      } else if (c == '"') {
        in_quotes = true;
      } else if (c == ';') {
        // Leaves `i` on the semicolon, and the step after the loop goes past it.
        break;
      } else if (c == '=' && !seen_eq && !(first && first_is_type)) {
        // Only the first "=" splits name from value: a=b=c gives the value b=c. The leading type
        // is never split.
        seen_eq = true;
        name = std::string(trim_blanks(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    ++i;
    if (first && first_is_type) {
      ct.type = lower(trim_blanks(cur));
    } else if (seen_eq) {
      // Quoted values keep their blanks; bare ones are trimmed.
      ct.params[lower(name)] = std::string(trim_blanks(cur));
    } else if (auto t = trim_blanks(cur); !t.empty() && first) {
      ct.type = lower(t);
    }
    first = false;
  }
  return ct;
}

}  // namespace

ContentType parse_content_type(std::string_view value) { return parse_params(value, true); }

// The searcher keeps iterators into delimiter_, so that string has to be initialised first and
// never change afterwards. A copied reader would search through another object's string, which is
// why copying is deleted.
MultipartReader::MultipartReader(std::string boundary, const Limits& limits, std::uint64_t fields_limit,
                                 std::filesystem::path temp_dir)
    : delimiter_("\r\n--" + boundary),
      searcher_(delimiter_.begin(), delimiter_.end()),
      limits_(limits),
      fields_limit_(fields_limit),
      temp_dir_(std::move(temp_dir)) {}

namespace {
// 413 and the limit passed, when `size` is over `limit`.
unsigned over(std::uint64_t size, std::uint64_t limit, std::uint64_t& passed) {
  // A size equal to the limit still passes.
  if (size <= limit) return 0;
  passed = limit;
  return 413;
}
}  // namespace

// Closes a spool file left open when the body stopped inside a file part. The file itself goes
// with temp_.
MultipartReader::~MultipartReader() {
  if (fd_ >= 0) ::close(fd_);
}

unsigned MultipartReader::feed(std::string_view data) {
  total_ += data.size();
  // Checked before the data is appended, so the piece that goes over the limit is never buffered.
  if (auto st = over(total_, limits_.data_form, limit_passed_)) return st;
  buf_.append(data);
  return run();
}

unsigned MultipartReader::finish() {
  if (state_ != State::Epilogue) return 400;
  return 0;
}

// Loops until a state needs more data or the body is refused. What it cannot use yet stays in buf_
// for the next feed().
unsigned MultipartReader::run() {
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        // Every limit below is judged on where the delimiter, blank run or header
        // block ends up in the body, never on how much of it one read brought, so
        // the outcome does not depend on how the request was split.
        auto it = std::search(buf_.cbegin(), buf_.cend(), searcher_);
        if (it == buf_.cend()) {
          // A delimiter still to come ends after what is buffered now.
          if (preamble_dropped_ + buf_.size() + 1 > kMaxPreamble + delimiter_.size()) return 400;
          // Keep only what could still begin a delimiter.
          if (buf_.size() > delimiter_.size()) {
            preamble_dropped_ += buf_.size() - delimiter_.size();
            buf_.erase(0, buf_.size() - delimiter_.size());
          }
          return 0;
        }
        auto at = static_cast<std::size_t>(it - buf_.cbegin());
        if (preamble_dropped_ + at > kMaxPreamble) return 400;  // no boundary in sight
        buf_.erase(0, at + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        // Optional transport padding, then "--" (the end) or CRLF (another part).
        auto pos = buf_.find_first_not_of(" \t");
        auto blanks = pos == std::string::npos ? buf_.size() : pos;
        if (blanks > kMaxPadding) return 400;
        // Two characters after the blanks decide what follows, so a lone "-" or CR has to wait.
        if (pos == std::string::npos || buf_.size() < pos + 2) return 0;
        if (buf_.compare(pos, 2, "--") == 0) {
          state_ = State::Epilogue;
          // Whatever follows the closing delimiter is ignored, though feed() still counts it
          // towards the total.
          buf_.clear();
          return 0;
        }
        if (buf_.compare(pos, 2, "\r\n") != 0) return 400;
        buf_.erase(0, pos + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        auto end = buf_.find("\r\n\r\n");
        // The whole block counts, up to its empty line: arrived in one read or in many.
        auto block = end == std::string::npos ? buf_.size() + 1 : end + 4;
        // Without the empty line the block is at least one byte longer than the buffer: at a limit
        // of 100, 100 bytes without it are refused already.
        if (block > limits_.header) return 400;
        if (end == std::string::npos) return 0;
        // The two extra bytes keep the last header line's own CRLF.
        if (auto st = start_part(std::string_view(buf_).substr(0, end + 2))) return st;
        buf_.erase(0, end + 4);
        state_ = State::Body;
        break;
      }
      case State::Body: {
        auto it = std::search(buf_.cbegin(), buf_.cend(), searcher_);
        if (it == buf_.cend()) {
          if (buf_.size() >= delimiter_.size()) {
            // The last delimiter size - 1 bytes may begin a delimiter that the next read
            // completes, so they are held back. With a delimiter of 10 and 25 bytes buffered, 16
            // go out and 9 stay.
            std::size_t n = buf_.size() - (delimiter_.size() - 1);
            if (auto st = emit(std::string_view(buf_).substr(0, n))) return st;
            buf_.erase(0, n);
          }
          return 0;
        }
        auto n = static_cast<std::size_t>(it - buf_.cbegin());
        if (auto st = emit(std::string_view(buf_).substr(0, n))) return st;
        if (auto st = end_part()) return st;
        buf_.erase(0, n + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::Epilogue: buf_.clear(); return 0;
    }
  }
}

// Clears what the previous part left, reads the header lines and, for a file, opens its spool
// file. A part without a form-data disposition and a name is refused.
unsigned MultipartReader::start_part(std::string_view headers) {
  name_.clear();
  file_name_.clear();
  content_type_.clear();
  value_.clear();
  is_file_ = false;
  size_ = 0;
  bool disposition = false;
  while (!headers.empty()) {
    auto eol = headers.find("\r\n");
    auto line = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (trim_blanks(line).empty()) continue;
      return 400;
    }
    auto name = lower(trim_blanks(line.substr(0, colon)));
    auto value = trim_blanks(line.substr(colon + 1));
    if (name == "content-disposition") {
      auto cd = parse_params(value, true);
      if (cd.type != "form-data" || !cd.params.contains("name")) return 400;
      disposition = true;
      name_ = cd.params["name"];
      // The presence of the parameter makes the part a file, even when the file name is empty.
      if (auto f = cd.params.find("filename"); f != cd.params.end()) {
        is_file_ = true;
        file_name_ = f->second;
      }
    } else if (name == "content-type") {
      content_type_ = std::string(value);
    }
  }
  if (!disposition) return 400;
  if (is_file_) {
    std::string tmpl = (temp_dir_ / "upload-XXXXXX").string();
    // Replaces the X's in `tmpl` with a unique name and creates the file, so the path is known
    // only after the call. O_CLOEXEC keeps the descriptor out of programs this process may start.
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) {
      spool_error_ = errno;
      return 500;
    }
    // From here the TempFile removes the spool file if the upload is given up.
    temp_.emplace(std::filesystem::path(tmpl));
  }
  return 0;
}

unsigned MultipartReader::emit(std::string_view data) {
  if (data.empty()) return 0;
  size_ += data.size();
  if (!is_file_) {
    fields_size_ += data.size();
    // Both limits are checked before the append, so value_ never grows past them.
    if (auto st = over(size_, limits_.string, limit_passed_)) return st;
    if (auto st = over(fields_size_, fields_limit_, limit_passed_)) return st;
    value_.append(data);
    return 0;
  }
  if (auto st = over(size_, limits_.file, limit_passed_)) return st;
  // write() may take only part of the data or be interrupted by a signal, so it goes on until
  // nothing is left.
  while (!data.empty()) {
    auto n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      spool_error_ = errno;
      return 500;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

unsigned MultipartReader::end_part() {
  if (!is_file_) {
    // Values were counted in emit(), but names only here, so many empty fields still use up the
    // limit.
    fields_size_ += name_.size();
    if (auto st = over(fields_size_, fields_limit_, limit_passed_)) return st;
    form_.add_field(std::move(name_), std::move(value_));
    return 0;
  }
  // A delayed write error may show up only at close, so it counts as a failed upload. fd_ is reset
  // either way, or the destructor would close the number again.
  if (::close(fd_) != 0) {
    spool_error_ = errno;
    fd_ = -1;
    return 500;
  }
  fd_ = -1;
  FilePart part;
  part.field = std::move(name_);
  part.file_name = std::move(file_name_);
  part.content_type = std::move(content_type_);
  part.size = size_;
  // Hands the spool file to the form, which from now on decides how long it lives.
  part.file = std::move(*temp_);
  temp_.reset();
  form_.add_file(std::move(part));
  return 0;
}

}  // namespace webserver::detail
