#include "webserver/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

namespace webserver {

std::string content_type_for_extension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
  };
  // The table's extensions are in lower case; the file's in any.
  for (auto& [k, v] : table)
    if (equals_ignoring_ascii_case(k, ext)) return std::string(v);
  return {};
}

std::string content_type_for_path(const std::filesystem::path& p) {
  // The extension as std::filesystem::path::extension() takes it (the last dot of the file name
  // onwards, none for a name that begins with its only dot), without making paths for it.
  std::string_view name = p.native();
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return content_type_for_extension(name.substr(dot));
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The answer for an open descriptor (taken over), or the reason it is not a regular file.
std::expected<Response, std::error_code> file_response(int fd, const std::filesystem::path& p) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(
        std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument));
  }
  Response r;
  r.headers.reserve(Response::kUsualHeaders);
  r.file = std::make_shared<OpenFile>(fd, static_cast<std::uint64_t>(st.st_size));
  if (auto ct = content_type_for_path(p); !ct.empty()) r.headers.emplace_back("Content-Type", std::move(ct));
  return r;
}

// rel opened below the directory dir in one call, the kernel refusing any step (a symbolic
// link included) that leads out of it; -1 with errno set otherwise. Absolute symbolic links
// are refused this way even where they point back inside.
int open_beneath(int dir, const std::filesystem::path& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not hold the thread
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = rel.empty() ? "." : rel.c_str();
  return static_cast<int>(::syscall(SYS_openat2, dir, name, &how, sizeof how));
}

int open_directory(const std::filesystem::path& root) { return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// contained_file below root, whose directory is open as dir.
std::expected<Response, std::error_code> contained_file_at(int dir, const std::filesystem::path& root,
                                                           const std::filesystem::path& rel) {
  const auto joined = rel.empty() ? root : root / rel;
  int fd = open_beneath(dir, rel);
  if (fd >= 0) return file_response(fd, joined);
  if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return std::unexpected(last_error());
  // Refused or not to be had (an absolute link, an old kernel): the slow check decides.
  if (!contained_path(root, rel)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return named_file(joined);
}

}  // namespace

std::expected<Response, std::error_code> named_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return file_response(fd, p);
}

std::expected<Response, std::error_code> contained_file(const std::filesystem::path& root,
                                                        const std::filesystem::path& rel) {
  const int dir = open_directory(root);
  if (dir < 0) return std::unexpected(last_error());
  auto res = contained_file_at(dir, root, rel);
  ::close(dir);
  return res;
}

OpenRoot::OpenRoot(std::filesystem::path root, std::chrono::nanoseconds settled)
    : root_(std::move(root)), settled_(settled) {}

OpenRoot::~OpenRoot() {
  if (int fd = dir_.load(); fd >= 0) ::close(fd);
  for (int fd : retired_) ::close(fd);
}

// The directory held open, opened at the first call; -1 with errno set when it cannot be.
int OpenRoot::dir() const {
  const int fd = dir_.load(std::memory_order_acquire);
  return fd >= 0 ? fd : reopen(-1);
}

// Opens the directory in place of stale (-1: none yet), unless another lookup did so first.
int OpenRoot::reopen(int stale) const {
  std::lock_guard lock(reopen_mutex_);
  const int current = dir_.load(std::memory_order_acquire);
  if (current != stale) return current;
  const int fresh = open_directory(root_);
  if (fresh < 0) return -1;
  if (current >= 0) retired_.push_back(current);
  dir_.store(fresh, std::memory_order_release);
  return fresh;
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::uint64_t OpenRoot::in_memory(const Held& held) { return held.bytes ? held.bytes->size() : 0; }

OpenRoot::Version OpenRoot::version_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<Response> OpenRoot::held(int d, const std::filesystem::path& rel) const {
  Held kept;
  {
    std::lock_guard lock(held_mutex_);
    auto it = held_.find(rel.native());
    if (it == held_.end()) return std::nullopt;
    kept = it->second;
  }
  // The name may now lead elsewhere (a link changed, the file replaced or written): then it
  // is not the file that was read, and the caller opens it again, beneath the root. What was
  // kept goes, so that a removed file's descriptor does not hold its space.
  struct stat st {};
  if (::fstatat(d, rel.empty() ? "." : rel.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
      version_of(st) != kept.version) {
    std::lock_guard lock(held_mutex_);
    if (auto it = held_.find(rel.native()); it != held_.end() && it->second.version == kept.version) {
      held_bytes_ -= in_memory(it->second);
      held_.erase(it);
    }
    return std::nullopt;
  }
  Response r;
  r.headers.reserve(Response::kUsualHeaders);
  r.shared_body = std::move(kept.bytes);
  r.file = std::move(kept.file);
  if (!kept.content_type.empty()) r.headers.emplace_back("Content-Type", std::move(kept.content_type));
  return r;
}

// Keeps a file just opened, unless it changed while it was read or too recently; a small one is
// answered from memory from now on.
void OpenRoot::hold(const std::filesystem::path& rel, Response& opened) const {
  if (!opened.file) return;
  const int fd = opened.file->fd;
  struct stat before {};
  if (::fstat(fd, &before) != 0) return;
  const auto size = static_cast<std::uint64_t>(before.st_size);
  bool fits = size <= kKeptBytesMax;
  if (fits) {
    std::lock_guard lock(held_mutex_);
    fits = held_bytes_ + size <= kKeptMemoryMax;  // looked at again when it is kept
  }
  std::shared_ptr<const std::string> bytes;
  if (fits) {
    std::string read(static_cast<std::size_t>(before.st_size), '\0');
    std::size_t got = 0;
    while (got < read.size()) {
      const ssize_t n = ::pread(fd, read.data() + got, read.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // shorter than it was, or unreadable: sent from the descriptor
      got += static_cast<std::size_t>(n);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0 || version_of(after) != version_of(before)) return;
    bytes = std::make_shared<const std::string>(std::move(read));
  }
  const Version version = version_of(before);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (nanoseconds(now) - version.ctime_ns < settled_.count()) return;
  std::string content_type;
  if (auto ct = opened.header("Content-Type")) content_type = std::string(*ct);
  std::lock_guard lock(held_mutex_);
  // A name kept before takes its new version; a new one a free place. Content read while others
  // were kept past the budget is kept as the descriptor.
  auto it = held_.find(rel.native());
  if (it == held_.end() && held_.size() >= kKeptFilesMax) return;
  const std::uint64_t replaced = it == held_.end() ? 0 : in_memory(it->second);
  if (bytes && held_bytes_ - replaced + bytes->size() > kKeptMemoryMax) bytes.reset();
  Held entry{version, bytes, bytes ? nullptr : opened.file, std::move(content_type)};
  held_bytes_ = held_bytes_ - replaced + in_memory(entry);
  held_.insert_or_assign(rel.native(), std::move(entry));
  if (bytes) {
    opened.shared_body = std::move(bytes);
    opened.file.reset();
  }
}

std::expected<Response, std::error_code> OpenRoot::file(const std::filesystem::path& rel) const {
  const int d = dir();
  if (d < 0) return std::unexpected(last_error());
  if (auto r = held(d, rel)) return std::move(*r);
  auto res = contained_file_at(d, root_, rel);
  if (res) hold(rel, *res);
  if (res || res.error() != std::errc::no_such_file_or_directory) return res;
  // Nothing there: look again only where the directory held has been removed meanwhile.
  struct stat st {};
  if (::fstat(d, &st) != 0 || st.st_nlink != 0) return res;
  const int fresh = reopen(d);
  if (fresh < 0) return std::unexpected(last_error());
  return contained_file_at(fresh, root_, rel);
}

bool OpenRoot::is_directory(const std::filesystem::path& rel) const {
  const int d = dir();
  if (d < 0) return false;
  struct stat st {};
  return ::fstatat(d, rel.empty() ? "." : rel.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::filesystem::path> segments_to_path(const std::vector<std::string>& segments, bool allow_dotfiles) {
  std::vector<std::string_view> parts;
  for (const auto& s : segments) {
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (s.empty()) continue;
    if (!allow_dotfiles && s.front() == '.') return std::nullopt;
    if (s == ".") continue;
    if (s.front() == '*') return std::nullopt;
    char last = s.back();
    if (last == ':' || last == '>' || last == '<') return std::nullopt;
    if (s.find('/') != std::string::npos || s.find('\0') != std::string::npos) return std::nullopt;
    parts.push_back(s);
  }
  std::filesystem::path out;
  for (auto p : parts) out /= std::filesystem::path(std::string(p));
  return out;
}

std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root,
                                                    const std::filesystem::path& rel) {
  std::error_code ec;
  auto croot = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  auto joined = rel.empty() ? root : root / rel;
  auto cfull = std::filesystem::canonical(joined, ec);
  if (ec) return std::nullopt;
  auto [r_end, f_it] = std::mismatch(croot.begin(), croot.end(), cfull.begin(), cfull.end());
  if (r_end != croot.end()) return std::nullopt;
  return joined;
}

Route file_server(std::filesystem::path root, FileServerOptions options) {
  auto name = "FileServer: " + root.string();
  Route r = Route::get("/<path..>", [root = std::move(root), options](Request& req) -> Outcome {
    auto rel = segments_to_path(req.tail(), options.dotfiles);
    if (!rel) return Forward{404};
    auto res = contained_file(root, *rel);
    if (!res && res.error() == std::errc::is_a_directory) {
      if (!options.index) return Forward{404};
      res = contained_file(root, *rel / "index.html");
    }
    if (!res) return Forward{404};
    return std::move(*res);
  });
  r.with_rank(options.rank).named(std::move(name));
  return r;
}

}  // namespace webserver
