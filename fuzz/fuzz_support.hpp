// Shared pieces of the fuzz targets: input split into reads, and findings that are not crashes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

using Bytes = std::span<const std::uint8_t>;

inline std::string_view as_text(Bytes data) { return {reinterpret_cast<const char*>(data.data()), data.size()}; }

// The input cut into reads of 1 to `max_read` bytes. The sizes come from a hash of the input,
// so a corpus file stays the plain bytes a peer would send, and every mutation cuts anew.
inline std::vector<Bytes> reads(Bytes data, std::size_t max_read) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : data) h = (h ^ b) * 1099511628211ull;
  std::vector<Bytes> out;
  std::size_t i = 0;
  while (i < data.size()) {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    // Mostly small reads, now and then a large one.
    const std::size_t limit = (h & 7) == 0 ? max_read : std::min<std::size_t>(max_read, 16);
    const std::size_t n = std::min<std::size_t>(data.size() - i, 1 + (h >> 8) % limit);
    out.push_back(data.subspan(i, n));
    i += n;
  }
  return out;
}

// A fresh folder below the temporary directory for the files a target's parser writes;
// removed with its contents when the process ends.
class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fault that does not crash by itself (a round trip that changes the value, an outcome that
// depends on how the bytes were cut): report it and abort, so that the fuzzer keeps the input
// and the corpus replay fails on it.
[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond, what)          \
  do {                                  \
    if (!(cond)) ::fuzz::finding(what); \
  } while (0)

// Equal numbers, or both NaN.
template <typename F>
bool same_number(F a, F b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

}  // namespace fuzz
