/*
 * Moves project files between a card folder and its trash subdirectory, lists the trash and
 * deletes what is listed. A move has two steps: a plan checks the name and picks a free target,
 * then carry_out renames the file. move_to_trash and restore repeat both steps when the target was
 * taken in between. Nothing is kept in memory: the directory is the record, and a trashed file's
 * modification time serves as its deletion time.
 */
#include "panelhost/trash/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/durable_file.hpp"
#include "panelhost/util/unicode_text.hpp"

namespace panelhost::trash {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".wdb";

fs::path trash_dir(const fs::path& folder) { return folder / "trash"; }

// Present when its metadata can be read without following a link: a dangling link counts.
bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A link is not followed: one in the card folder is the old name of a renamed project, which
// leads only the logger to the file, and is no project of its own.
bool regular_file(const fs::path& p) {
  // With the error code passed in, a missing file gives false instead of an exception.
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Times before 1970 become 0: cast to unsigned, -1 would turn into a huge number and sort as the
// newest deletion.
std::uint64_t seconds_since_1970(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace

std::expected<void, std::string> check_project_name(std::string_view name) {
  bool control = false;
  unicode_text::for_each_char(name, [&](char32_t c) {
    if (unicode_text::is_control(c)) control = true;
  });
  // The name is joined to a folder path, so separators and ".." are refused anywhere in it; even
  // "a..b.wdb" fails.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || control || !name.ends_with(kSuffix)) {
    return std::unexpected(fmt::format("{} is not a project file name", name));
  }
  return {};
}

// The answer holds only for the moment of the check, so carry_out still has to refuse an entry
// made since.
std::string free_name(const fs::path& folder, std::string_view name, bool in_trash) {
  const fs::path dir = in_trash ? trash_dir(folder) : folder;
  std::string stem(name.ends_with(kSuffix) ? name.substr(0, name.size() - kSuffix.size()) : name);
  std::string candidate(name);
  while (taken(dir / candidate)) {
    // The stem grows each round and the suffix stays last, so list still finds the file: with
    // a.wdb and a_dup.wdb taken, the result is a_dup_dup.wdb.
    stem += "_dup";
    candidate = stem + std::string(kSuffix);
  }
  return candidate;
}

std::expected<PlannedMove, std::string> plan_move_to_trash(const fs::path& folder, std::string_view name) {
  if (auto ok = check_project_name(name); !ok) return std::unexpected(ok.error());
  const fs::path from = folder / std::string(name);
  if (!regular_file(from)) return std::unexpected(fmt::format("{} is not on the card", name));
  std::error_code ec;
  // A directory that already exists is no error, so planning again is harmless.
  fs::create_directories(trash_dir(folder), ec);
  if (ec) return std::unexpected(fmt::format("Could not make the trash directory: {}", ec.message()));
  std::string target = free_name(folder, name, true);
  // Braced initialisers run left to right, so target is read for the path before it is moved from.
  return PlannedMove{std::string(name), "trash/" + target, std::move(target), true};
}

std::expected<PlannedMove, std::string> plan_restore(const fs::path& folder, std::string_view name) {
  if (auto ok = check_project_name(name); !ok) return std::unexpected(ok.error());
  if (!regular_file(trash_dir(folder) / std::string(name)))
    return std::unexpected(fmt::format("{} is not in the trash", name));
  // The name is kept as it stands in the trash: a_dup.wdb does not go back to a.wdb.
  std::string target = free_name(folder, name, false);
  return PlannedMove{"trash/" + std::string(name), target, target, false};
}

std::expected<void, int> carry_out(const fs::path& folder, const PlannedMove& move) {
  const fs::path from = folder / move.from;
  const fs::path to = folder / move.to;
  // Never over an entry that appeared since the name was chosen.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    // EEXIST leaves here unchanged, since plan_and_move takes it as the sign to choose another
    // name.
    if (err != EINVAL && err != ENOSYS) return std::unexpected(err);
    // A file system without the no-replace rename: the free-name check has to do.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  }
  // A restore skips this, and the file keeps its deletion time as modification time.
  if (move.into_trash) {
    // The deletion time is the modification time; a failure leaves the old time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return {};
}

std::string move_failure(const PlannedMove& move, int err) {
  // On a restore, from begins with "trash/"; the message shows only the file name.
  const std::string name = fs::path(move.from).filename().string();
  return move.into_trash ? fmt::format("Could not move {} to the trash: {}", name, durable_file::errno_text(err))
                         : fmt::format("Could not restore {}: {}", name, durable_file::errno_text(err));
}

namespace {

// Plans and carries out a move, choosing again when the chosen name was taken meanwhile.
template <typename Plan>
std::expected<std::string, std::string> plan_and_move(const fs::path& folder, Plan plan) {
  // Only EEXIST leads to another round, where the new plan sees the taken name and passes it; a
  // source gone by then ends the loop with the plan's error.
  for (;;) {
    auto planned = plan();
    if (!planned) return std::unexpected(planned.error());
    auto moved = carry_out(folder, *planned);
    if (moved) return planned->target;
    if (moved.error() != EEXIST) return std::unexpected(move_failure(*planned, moved.error()));
  }
}

}  // namespace

std::expected<std::string, std::string> move_to_trash(const fs::path& folder, std::string_view name) {
  return plan_and_move(folder, [&] { return plan_move_to_trash(folder, name); });
}

std::expected<std::string, std::string> restore(const fs::path& folder, std::string_view name) {
  return plan_and_move(folder, [&] { return plan_restore(folder, name); });
}

std::vector<TrashedProject> list(const fs::path& folder) {
  std::vector<TrashedProject> out;
  std::error_code ec;
  fs::directory_iterator it(trash_dir(folder), ec);
  // A trash directory that was never made reads as an empty trash.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Entries skipped here also survive empty, which deletes only what list returns.
    if (!debug_text::valid_utf8(name) || !name.ends_with(kSuffix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(TrashedProject{name, static_cast<std::uint64_t>(st.st_size), seconds_since_1970(st)});
  }
  // Newest first; times are whole seconds, so files deleted within the same second are ordered by
  // name.
  std::stable_sort(out.begin(), out.end(), [](const TrashedProject& a, const TrashedProject& b) {
    if (a.deleted_at != b.deleted_at) return a.deleted_at > b.deleted_at;
    return a.name < b.name;
  });
  return out;
}

// One failure does not stop the rest: if one of three files cannot be removed, the other two are
// gone and the answer is an error naming the third.
std::expected<std::vector<TrashedProject>, std::string> empty(const fs::path& folder) {
  std::vector<TrashedProject> removed;
  std::vector<std::string> failures;
  for (auto& entry : list(folder)) {
    if (::unlink((trash_dir(folder) / entry.name).c_str()) == 0) {
      removed.push_back(std::move(entry));
    } else {
      failures.push_back(fmt::format("{}: {}", entry.name, durable_file::errno_text(errno)));
    }
  }
  if (!failures.empty())
    return std::unexpected(fmt::format("Could not empty the trash: {}", fmt::join(failures, ", ")));
  return removed;
}

}  // namespace panelhost::trash
