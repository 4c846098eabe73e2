// The parameter file: members that differ from their defaults, as indented JSON,
// replaced atomically (fresh sibling directory, fsync, one rename, fsync of the
// directory) so that power loss never leaves a half-written or empty file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kvr_interface/json_parse.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/params.hpp"
#include "kvr_interface/read_file.hpp"

namespace kvr_interface::params {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Owns one descriptor, with -1 meaning none. It must not be copied, as both copies would close the
// same number. The destructor drops close errors, so a writer that needs them takes the descriptor
// out first.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string random_suffix() {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Seeded once per thread, so concurrent calls share no generator state.
  thread_local std::mt19937 rng{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the terminating zero: 62 characters give sizeof 63,
  // hence a last index of 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlnum) - 2);
  std::string s;
  for (int i = 0; i < 6; ++i) s += kAlnum[pick(rng)];
  return s;
}

// Flushes a directory's entries, which fsync on a file inside it does not guarantee. The error
// text is built before `d` closes, so close cannot overwrite errno.
std::expected<void, std::string> sync_dir(const fs::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return std::unexpected(errno_text(errno));
  if (::fsync(d.fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Shared by atomic_write and the cleanup. Both names have to stay in step, or leftovers are no
// longer recognised.
constexpr std::string_view kTempDirPrefix = ".atomicwrite";
constexpr std::string_view kTempFileName = "tmpfile.tmp";

// A name that atomic_write below could have given its temporary directory.
bool temp_dir_name(std::string_view name) {
  // The prefix has 12 characters and random_suffix adds 6, so just names of 18 characters pass.
  // The length test also keeps the iterator offset below within the name.
  if (name.size() != kTempDirPrefix.size() + 6 || !name.starts_with(kTempDirPrefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTempDirPrefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary directories that saves killed half-way left beside `target`:
// only real directories of the writer's own name that hold nothing but its file.
void remove_leftover_temp_dirs(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // is_directory follows symbolic links, so the separate is_symlink test is what keeps a link to
    // a directory elsewhere from being entered.
    if (!temp_dir_name(p.filename().string()) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    bool own = true;
    for (fs::directory_iterator inner(p, ec), inner_end; !ec && inner != inner_end; inner.increment(ec)) {
      if (inner->path().filename() != kTempFileName || !inner->is_regular_file(ec) || inner->is_symlink(ec))
        own = false;
    }
    // A directory that could not be listed to its end counts as foreign and stays. The removal
    // after this uses rmdir, which refuses a directory that is not empty, so a file that appears
    // in between survives.
    if (ec || !own) {
      ec.clear();
      continue;
    }
    ::unlink((p / kTempFileName).c_str());
    ::rmdir(p.c_str());
  }
}

// Writes `text` to a new file beside `target` and renames it over the target.
std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view text) {
  fs::path dir = target.parent_path();
  // A bare file name has an empty parent path, which open and mkdir would reject.
  if (dir.empty()) dir = ".";
  fs::path tmpdir;
  // mkdir both tests and claims the name in one step. A name already taken leads to another random
  // one; any other error ends the save.
  for (;;) {
    tmpdir = dir / (std::string(kTempDirPrefix) + random_suffix());
    if (::mkdir(tmpdir.c_str(), 0777) == 0) break;
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  // The steps run in a lambda so that each early return still reaches the removal of the temporary
  // directory below.
  auto result = [&]() -> std::expected<void, std::string> {
    fs::path tmpfile = tmpdir / kTempFileName;
    {
      Fd f{::open(tmpfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
      if (f.fd < 0) return std::unexpected(errno_text(errno));
      std::size_t done = 0;
      // write may accept fewer bytes than asked: with 10 bytes of text and a first result of 4,
      // the next call starts at offset 4 with 6 left. An interrupted call is repeated without
      // moving on.
      while (done < text.size()) {
        ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
      }
      // The contents must be on disk before the rename; otherwise a power loss could leave the new
      // name pointing at a file without its data.
      if (::fsync(f.fd) != 0) return std::unexpected(errno_text(errno));
      // Close is done by hand to see its error. Clearing `f.fd` first keeps the destructor from
      // closing the same number again.
      int fd = f.fd;
      f.fd = -1;
      if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    }
    // The temporary file lies below the target's own directory, so the rename normally stays
    // within one file system, as rename requires. Up to here a failure leaves the old target
    // untouched.
    if (::rename(tmpfile.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
    // Makes the new directory entry durable, then the removal of the old one from `tmpdir`. An
    // error from here on is reported although the target already has the new contents.
    if (auto r = sync_dir(dir); !r) return r;
    return sync_dir(tmpdir);
  }();
  std::error_code ignored;
  // After a successful rename this removes an empty directory, after a failure also the partial
  // file. Its own errors do not change the result.
  fs::remove_all(tmpdir, ignored);
  return result;
}

// The diagnostic form of a JSON value: Null, Bool(true), Number(1.5), String("abc"),
// Array([...]), Object({"k": ...}).
std::string json_debug(const json& v) {
  // Arrays and objects recurse into their elements. Strings and keys go through debug_quoted,
  // while numbers use the JSON library's own output.
  switch (v.type()) {
    case json::value_t::null: return "Null";
    case json::value_t::boolean: return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "Number(" + v.dump() + ")";
    case json::value_t::string: return "String(" + debug_quoted(v.get_ref<const std::string&>()) + ")";
    case json::value_t::array: {
      std::string out = "Array([";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += json_debug(e);
      }
      return out + "])";
    }
    case json::value_t::object: {
      std::string out = "Object({";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quoted(k) + ": " + json_debug(e);
      }
      return out + "})";
    }
    default: return "Null";
  }
}

// A JSON integer as signed or unsigned 64-bit; nothing for fractions, exponents and
// numbers beyond both ranges (the reader stores those as floating point).
std::optional<std::int64_t> as_i64(const json& v) {
  // is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below: 9223372036854775807 fits, 9223372036854775808 yields nothing.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Counterpart of as_i64 for unsigned members. The second branch serves non-negative numbers held
// as signed, as in a json made from a plain int; negative ones yield nothing.
std::optional<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// `make` is the SerdesValue factory of the wanted width, and T sets the limit. For uint8, 255
// passes and 300 is refused, where a bare cast would have stored 44.
template <typename T>
std::optional<SerdesValue> in_unsigned_range(const json& v, SerdesValue (*make)(T)) {
  auto u = as_u64(v);
  // Out of range is a wrong type: narrowing would silently store another setting.
  if (!u || *u > std::numeric_limits<T>::max()) return std::nullopt;
  return make(static_cast<T>(*u));
}

// Checks both ends of T before the cast: for int16, -32768 passes and -32769 is refused.
template <typename T>
std::optional<SerdesValue> in_signed_range(const json& v, SerdesValue (*make)(T)) {
  auto i = as_i64(v);
  if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) return std::nullopt;
  return make(static_cast<T>(*i));
}

// The file's value for a member of the given current variant; nothing on a mismatch.
std::optional<SerdesValue> value_from_json(const SerdesValue& current, const json& v) {
  using serdesbuf::Tag;
  // The member's present type decides, not the type found in the file, so loading never changes
  // the variant of a member. An integer member refuses 3.0, while a float member accepts 3.
  switch (current.tag()) {
    case Tag::Uint8: return in_unsigned_range<std::uint8_t>(v, &SerdesValue::uint8);
    case Tag::Uint16: return in_unsigned_range<std::uint16_t>(v, &SerdesValue::uint16);
    case Tag::Uint32: return in_unsigned_range<std::uint32_t>(v, &SerdesValue::uint32);
    case Tag::Uint64: return in_unsigned_range<std::uint64_t>(v, &SerdesValue::uint64);
    case Tag::Int16: return in_signed_range<std::int16_t>(v, &SerdesValue::int16);
    case Tag::Int32: return in_signed_range<std::int32_t>(v, &SerdesValue::int32);
    case Tag::Int64: return in_signed_range<std::int64_t>(v, &SerdesValue::int64);
    // A number a float cannot hold is refused like an out-of-range integer: stored, it
    // would be infinity, saved as null and lost at the next load.
    case Tag::Float: {
      if (!v.is_number()) return std::nullopt;
      const double d = v.get<double>();
      // The limit is tested on the double, before narrowing: 1e39 is finite as a double but beyond
      // a float, so it is refused.
      if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) return std::nullopt;
      return SerdesValue::float32(static_cast<float>(d));
    }
    case Tag::Double:
      if (!v.is_number() || !std::isfinite(v.get<double>())) return std::nullopt;
      return SerdesValue::float64(v.get<double>());
    case Tag::Bool:
      if (!v.is_boolean()) return std::nullopt;
      return SerdesValue::boolean(v.get<bool>());
    case Tag::Bytes:
      if (!v.is_string()) return std::nullopt;
      return SerdesValue::str(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

}  // namespace

// Builds the whole document, writes it, then updates the markers, all under one guard. A change
// landing between the dump and the marker update would otherwise be marked as saved without being
// in the file.
Result ParameterStore::save_parameters() {
  auto guard = try_lock();
  if (!guard) return std::unexpected(rpc::CommandError::failed("Couldn't lock parameter store?"));
  GroupMap& groups = guard->groups();
  json top = json::object();  // keys sorted by their bytes
  for (const auto& [gid, group] : groups) {
    json members = json::object();
    for (const auto& [mid, member] : group.members) {
      // Members still at their default are left out, and a group that has nothing else is dropped
      // below instead of being written as an empty object.
      if (member.save_marker != kMarkerDefault) members[mid] = member.value.to_json();
    }
    if (!members.empty()) top[gid] = std::move(members);
  }
  // The replace handler turns invalid UTF-8 in a string into U+FFFD; the default handler would
  // throw and abort the save.
  const std::string text = top.dump(2, ' ', false, json::error_handler_t::replace);
  // A store made without a path lives in memory only.
  if (!path_.empty()) {
    if (auto written = atomic_write(path_, text); !written) {
      return std::unexpected(rpc::CommandError::failed("Failed to write parameter file: " + written.error()));
    }
  }
  // Reached only when the write succeeded or there is no path. After a failed write the members
  // keep their changed marker.
  for (auto& [gid, group] : groups) {
    for (auto& [mid, member] : group.members) {
      if (member.save_marker == kMarkerChanged) member.save_marker = kMarkerSaved;
    }
  }
  return {};
}

// Overlays the file's values on members that already exist in the store. A missing file counts as
// success, since nothing has been saved yet. Unknown members and wrong types are only logged, but
// a document or group that is not an object ends the load with an error, leaving groups already
// handled as loaded.
Result ParameterStore::load_parameters() {
  if (path_.empty()) return {};
  if (auto guard = try_lock()) remove_leftover_temp_dirs(path_);  // no save of ours runs meanwhile
  std::string text;
  {
    Fd f{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(rpc::CommandError::failed("Failed to read param file: " + errno_text(errno)));
    }
    auto read = read_rest(f.fd);
    if (!read) {
      return std::unexpected(
          rpc::CommandError::failed("Failed to read parameters file: " + errno_text(read.error().value())));
    }
    text = std::move(*read);
  }
  auto parsed = parse_json(text);
  if (!parsed) {
    return std::unexpected(rpc::CommandError::failed("Failed to read parameters file: " + parsed.error().message));
  }
  json doc = std::move(*parsed);

  // Taken after reading and parsing, so the file access does not hold up other users of the store.
  auto guard = lock();
  if (!doc.is_object()) return std::unexpected(rpc::CommandError::failed("Expected object in parameters file"));
  GroupMap& groups = guard->groups();
  for (const auto& [gid, gval] : doc.items()) {
    if (!gval.is_object()) {
      return std::unexpected(rpc::CommandError::failed("Expected object in struct values " + gid));
    }
    for (const auto& [mid, mval] : gval.items()) {
      auto member = params::get_parameter(groups, gid, mid);
      if (!member) {
        log::warn("W:Could not load struct: {}", {member.error().text()});
        continue;
      }
      ParamMember& m = **member;
      // Such a member keeps both its value and its marker, whatever the file says.
      if (m.struct_flag == kFlagNoLoad) continue;
      // Set before the conversion, so a member whose value is refused keeps its current value yet
      // counts as saved, and the next save writes it out.
      m.save_marker = kMarkerSaved;
      if (auto value = value_from_json(m.value, mval)) {
        m.value = std::move(*value);
      } else {
        log::warn("W:Failed to load option {}/{}: Wrong type (is {}, expected {})",
                  {gid, mid, m.value.debug_string(), json_debug(mval)});
      }
    }
  }
  return {};
}

std::string json_debug_text(const json& v) { return json_debug(v); }

std::optional<SerdesValue> json_to_member_value(const SerdesValue& current, const json& v) {
  return value_from_json(current, v);
}

}  // namespace kvr_interface::params
