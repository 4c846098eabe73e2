// Named-file answers, content types and the plain static file server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "webserver/http.hpp"
#include "webserver/route.hpp"

namespace webserver {

// Content type for a file extension ("js" or ".js"), empty when unknown.
std::string content_type_for_extension(std::string_view ext);
std::string content_type_for_path(const std::filesystem::path& p);

// A 200 answer streaming the file, with the content type from its extension.
std::expected<Response, std::error_code> named_file(const std::filesystem::path& p);

// Turns request segments into a relative path: ".." drops the last segment taken (never
// above the root); a segment that begins with "*", or ends with ":", ">" or "<", or holds
// "/" or a NUL makes the path invalid, and so does one beginning with "." unless
// dot files are allowed.
std::optional<std::filesystem::path> segments_to_path(const std::vector<std::string>& segments,
                                                      bool allow_dotfiles = false);

// root/rel if it exists and, with every symbolic link resolved, still lies inside root.
std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root,
                                                    const std::filesystem::path& rel);

// named_file(root/rel) when root/rel, with every symbolic link resolved, lies inside root
// (as contained_path decides, mostly in a single system call); is_a_directory for a
// directory, no_such_file_or_directory for a path outside root.
std::expected<Response, std::error_code> contained_file(const std::filesystem::path& root,
                                                        const std::filesystem::path& rel);

// A served directory held open, so that looking up a file below it takes one system call
// and no path walk to the directory itself; the same rules as contained_file. Opened at the
// first lookup; when a lookup finds nothing and the directory held has been removed, it is
// opened anew and looked in once more, so that a directory removed and made anew while the
// program runs is followed. Not for directories that may be unmounted (the open directory
// would keep the mount busy).
//
// A file, once opened, is kept (up to kKeptFilesMax of them): one of up to kKeptBytesMax bytes
// as its content in memory (kKeptMemoryMax at most in all), which its answer sends with its
// header in one send; a larger one, or one past that budget, as its open descriptor, which the
// kernel sends from. (Copying a file of this size into the socket costs less than having the
// kernel splice it from the page cache.) A later lookup of the
// same name costs one stat instead of an open, a stat and a close. A kept file is answered only
// while the name still leads to the same file, unchanged (device, inode, size, modification and
// change times); otherwise it is opened again as above. A file changed less than `settled` ago
// is not kept: a file system stamps times in steps of a clock tick, so a change within the same
// tick as the read would leave the times as they were.
class OpenRoot {
 public:
  explicit OpenRoot(std::filesystem::path root, std::chrono::nanoseconds settled = std::chrono::seconds(1));
  ~OpenRoot();
  OpenRoot(const OpenRoot&) = delete;
  OpenRoot& operator=(const OpenRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // contained_file(path(), rel).
  std::expected<Response, std::error_code> file(const std::filesystem::path& rel) const;
  // Whether rel, with every symbolic link followed, names a directory.
  bool is_directory(const std::filesystem::path& rel) const;

  static constexpr std::uint64_t kKeptBytesMax = 128 * 1024;
  static constexpr std::uint64_t kKeptMemoryMax = 1024 * 1024;
  static constexpr std::size_t kKeptFilesMax = 64;

 private:
  // What identifies one version of a file.
  struct Version {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Version&) const = default;
  };
  struct Held {
    Version version;
    std::shared_ptr<const std::string> bytes;  // or
    std::shared_ptr<OpenFile> file;
    std::string content_type;
  };

  static Version version_of(const struct stat& st);
  static std::uint64_t in_memory(const Held& held);
  int dir() const;
  int reopen(int stale) const;
  std::optional<Response> held(int dir, const std::filesystem::path& rel) const;
  void hold(const std::filesystem::path& rel, Response& opened) const;

  std::filesystem::path root_;
  mutable std::atomic<int> dir_{-1};  // read without a lock by every lookup
  mutable std::mutex reopen_mutex_;
  // Removed directories replaced while lookups may still be using them, closed at the end
  // (one per removal of the directory, not per lookup).
  mutable std::vector<int> retired_;

  mutable std::mutex held_mutex_;
  mutable std::unordered_map<std::string, Held> held_;  // by relative path
  mutable std::uint64_t held_bytes_ = 0;                  // content kept in memory, in all
  std::chrono::nanoseconds settled_;
};

struct FileServerOptions {
  bool index = true;      // a directory answers its index.html
  bool dotfiles = false;  // hidden names are never served
  int rank = 10;
};

// GET "/<path..>" below a mount: the files under root as they are, never outside it.
Route file_server(std::filesystem::path root, FileServerOptions options = {});

}  // namespace webserver
