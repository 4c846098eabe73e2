#include "panelhost/platform/storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "kvr_interface/os_error.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/platform/programs.hpp"
#include "panelhost/platform/storage_space.hpp"
#include "panelhost/util/debug_text.hpp"
#include "spawn.hpp"

namespace panelhost::platform {

namespace os_error = kvr_interface::os_error;
using detail::UniqueFd;

namespace {

constexpr std::string_view kDeviceDir = "/dev/disk/by-path/";
constexpr std::string_view kUsbPrefix = "platform-musb-hdrc.0-usb-0";
constexpr std::string_view kUsbSuffix = "-part1";
constexpr std::string_view kMountPoint = "/mnt/data_usb_drive";
constexpr std::string_view kCardDir = "/mnt/sdcard/";
constexpr std::string_view kMountOptions = "nosuid,nodev,noexec";
constexpr auto kProgressPeriod = std::chrono::milliseconds(500);
constexpr std::string_view kPartialSuffix = ".part";

std::string detailed(std::error_code ec) { return os_error::detailed(ec); }

// Runs a mount tool to its end and reports it in the copy's words.
std::expected<ExitStatus, std::string> mount_tool(std::string_view program, const Arguments& args,
                                                  std::string_view start_failure, std::string_view failure) {
  auto r = run_program(program, args);
  if (!r) return std::unexpected(fmt::format("{}: {}", start_failure, detailed(r.error())));
  if (!failure.empty() && !r->status.success())
    return std::unexpected(fmt::format("{}: {}\n{}", failure, lossy_text(r->out), lossy_text(r->err)));
  return r->status;
}

std::expected<std::uint64_t, std::error_code> own_size(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(os_error::last());
  return static_cast<std::uint64_t>(st.st_size);
}

// A database connection that is closed when it goes.
struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close_v2(db); }
  std::string error() const { return db ? sqlite3_errmsg(db) : std::string("out of memory"); }
};

std::expected<void, std::string> open_database(Connection& c, const std::filesystem::path& path, int flags) {
  if (sqlite3_open_v2(path.c_str(), &c.db, flags, nullptr) != SQLITE_OK) return std::unexpected(c.error());
  return {};
}

std::expected<void, std::string> execute(Connection& c, const std::string& sql) {
  if (sqlite3_exec(c.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(c.error());
  return {};
}

// The database's page size in bytes; 0 when it cannot be read (not a database).
int page_size_of(Connection& c) {
  int size = 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    size = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return size;
}

// The logger commits at least once a second and the copy to a stick takes longer, so
// the copy is not read from the live file: a backup between steps would start again at
// every commit, and a file copy tears. The whole database is read at once into a
// database of our own, the (empty) file `into`, which blocks the logger's commits only for
// that read. Its name is removed as soon as SQLite has it open: a snapshot cut short by a
// crash leaves nothing behind.
std::expected<void, SnapshotFailure> take_snapshot(const std::filesystem::path& source, Connection& snapshot,
                                                   const std::filesystem::path& into) {
  const auto failed = [](std::string text, int code = SQLITE_OK) {
    return std::unexpected(SnapshotFailure{std::move(text), (code & 0xff) == SQLITE_FULL});
  };
  // First, so that the name goes whatever fails next.
  const auto opened = open_database(snapshot, into, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ::unlink(into.c_str());
  if (!opened) return failed(opened.error(), sqlite3_errcode(snapshot.db));
  // Opened for writing, never created: a logger cut short in a commit (a power cut) leaves
  // its journal beside the file, and only a connection that may write rolls it back, as the
  // logger's next start would; a reader alone cannot read the file at all. Nothing else is
  // written: the connection takes no statement that writes, and a journal is rolled back
  // only when no logger holds the file, so the logger's commits wait for the read alone.
  Connection live;
  if (auto r = open_database(live, source, SQLITE_OPEN_READWRITE); !r) return failed(r.error());
  if (auto r = execute(live, "PRAGMA query_only = ON"); !r) return failed(r.error());
  // A commit of the logger holds the file for a moment.
  sqlite3_busy_timeout(live.db, 10'000);
  const int page_size = page_size_of(live);
  if (page_size <= 0) return failed(live.error());
  // A snapshot that fails is thrown away whole: no journal beside it (a journal would also
  // need the name), and nothing synced.
  for (const auto& pragma : {fmt::format("PRAGMA page_size = {}", page_size), std::string("PRAGMA journal_mode = OFF"),
                             std::string("PRAGMA synchronous = OFF")}) {
    if (auto r = execute(snapshot, pragma); !r) return failed(r.error(), sqlite3_errcode(snapshot.db));
  }
  sqlite3_backup* backup = sqlite3_backup_init(snapshot.db, "main", live.db, "main");
  if (!backup) return failed(snapshot.error(), sqlite3_errcode(snapshot.db));
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) return failed(sqlite3_errstr(stepped), stepped);
  if (finished != SQLITE_OK) return failed(snapshot.error(), finished);
  return {};
}

// The snapshot of `database` taken into `snapshot`, a file beside the database in its own
// folder that is already removed (a board's temporary folder is a small RAM disk); the
// file's own descriptor, the only way to it once `snapshot` is closed. A folder whose free
// space is measured below the database's size, or that fills while the snapshot is
// written, fails with `no_room`.
std::expected<UniqueFd, SnapshotFailure> snapshot_beside(const std::filesystem::path& database, Connection& snapshot) {
  const auto folder = database.parent_path();
  // A copy as large as the database: a folder that cannot hold it is told before anything
  // is written (one measured that fills meanwhile fails in the write below).
  if (auto size = own_size(database)) {
    if (auto space = space_probe()(folder); space && space->free_bytes < *size) {
      return std::unexpected(
          SnapshotFailure{fmt::format("{} bytes free of the {} needed", space->free_bytes, *size), true});
    }
  }
  // Hidden: the card's file server never offers it, nor does any listing of projects.
  std::string name = (folder / ".snapshot-XXXXXX").string();
  UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
  if (!file) {
    const auto ec = os_error::last();
    return std::unexpected(SnapshotFailure{detailed(ec), ec == std::errc::no_space_on_device});
  }
  if (auto taken = take_snapshot(database, snapshot, name); !taken) return std::unexpected(taken.error());
  return file;
}

// Makes a rename in the folder durable.
std::error_code sync_folder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error::last();
  if (::fsync(fd.get()) != 0) return os_error::last();
  return {};
}

constexpr int kPagesPerStep = 256;

// The stand-in board's stick can be made to hold each written step for a while ("delay/
// usb_write", in seconds, among its switches), so that a copy can be seen, and cut short,
// in the middle of its write. A real board has no such file.
std::chrono::milliseconds stick_write_pause() {
  if (kvr_interface::paths::board_root().empty()) return {};
  std::ifstream in(detail::on_board("/var/lib/board-sim/delay/usb_write"));
  double seconds = 0;
  if (!(in >> seconds) || !(seconds > 0) || seconds > 3600) return {};
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// Writes the snapshot to `partial` in steps, each synced to the stick, so that the
// progress shows what is on the stick and a stop takes effect within a step.
// True when `progress` stopped it.
std::expected<bool, std::string> write_copy(Connection& snapshot, const std::filesystem::path& partial,
                                            CopyProgress& progress) {
  // Made here, so that what is synced is the file the database is written into.
  UniqueFd file(::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return std::unexpected(detailed(os_error::last()));
  Connection copy;
  if (auto r = open_database(copy, partial, SQLITE_OPEN_READWRITE); !r) return std::unexpected(r.error());
  // No journal beside it on the stick: a failed copy is removed whole.
  for (const char* pragma : {"PRAGMA journal_mode = OFF", "PRAGMA synchronous = OFF", "PRAGMA cache_size = 64"}) {
    if (auto r = execute(copy, pragma); !r) return std::unexpected(r.error());
  }
  const auto page_bytes = static_cast<float>(page_size_of(snapshot));
  sqlite3_backup* backup = sqlite3_backup_init(copy.db, "main", snapshot.db, "main");
  if (!backup) return std::unexpected(copy.error());
  const auto pause = stick_write_pause();
  const auto started = std::chrono::steady_clock::now();
  auto last_report = started;
  bool stopped = false;
  int rc = SQLITE_OK;
  for (bool first = true; rc == SQLITE_OK; first = false) {
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) break;
    if (::fdatasync(file.get()) != 0) {
      (void)sqlite3_backup_finish(backup);
      return std::unexpected(detailed(os_error::last()));
    }
    const auto now = std::chrono::steady_clock::now();
    if (rc == SQLITE_DONE) {
      // The file's size and place in its folder, too.
      if (::fsync(file.get()) != 0) {
        (void)sqlite3_backup_finish(backup);
        return std::unexpected(detailed(os_error::last()));
      }
      continue;
    }
    if (first || now - last_report >= kProgressPeriod) {
      last_report = now;
      const auto pages = static_cast<float>(sqlite3_backup_pagecount(backup));
      const auto remaining = static_cast<float>(sqlite3_backup_remaining(backup));
      const float ms = static_cast<float>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
      if (progress.copied(ms, (pages - remaining) * page_bytes, pages * page_bytes)) {
        stopped = true;
        break;
      }
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  const int finished = sqlite3_backup_finish(backup);
  if (stopped) return true;
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errstr(rc)));
  if (finished != SQLITE_OK) return std::unexpected(copy.error());
  return false;
}

// One path component: what the copy reads and writes stays in its two directories.
bool one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The name a copy of a project file has on the stick until it is whole: nothing else on
// the stick is ours.
bool partial_copy_name(std::string_view name) {
  if (!name.ends_with(kPartialSuffix)) return false;
  const auto file_name = name.substr(0, name.size() - kPartialSuffix.size());
  return one_component(file_name) && file_name.size() > 4 && file_name.ends_with(".wdb");
}

// Removes the partial copies that copies cut short (the program killed while one wrote)
// left on the stick mounted at `mount_point`: regular files of our own partial names only.
void remove_partial_copies(const std::filesystem::path& mount_point) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(mount_point, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (!partial_copy_name(p.filename().native())) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) {
      debug_text::print_line(fmt::format("Removed {}, left on the USB drive by a copy that did not finish",
                                         lossy_text(p.filename().native())));
    }
  }
}

}  // namespace

std::expected<std::vector<std::string>, StoredFormatsFailure> stored_formats(const std::filesystem::path& database) {
  const auto size = own_size(database);
  if (!size) return std::unexpected(StoredFormatsFailure{detailed(size.error())});
  if (*size == 0) return std::vector<std::string>{};
  Connection c;
  if (auto r = open_database(c, database, SQLITE_OPEN_READONLY); !r)
    return std::unexpected(StoredFormatsFailure{r.error()});
  // The logger's commits hold the file only briefly.
  sqlite3_busy_timeout(c.db, 2'000);
  sqlite3_stmt* st = nullptr;
  // The logger keeps one row of "streams" for each stored format text, and its records in
  // "rows": a stream counts only with a record of it, since a listing alone (a creation cut
  // short between the two, a file made by hand) holds nothing that a load could read.
  const int prepared = sqlite3_prepare_v2(
      c.db, "SELECT format FROM streams WHERE EXISTS (SELECT 1 FROM rows WHERE rows.stream = streams.id)", -1, &st,
      nullptr);
  int rc = prepared;
  std::vector<std::string> formats;
  if (prepared == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      if (text != nullptr) formats.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    }
  }
  const std::string why = c.error();
  sqlite3_finalize(st);
  if (rc == SQLITE_DONE) return formats;
  // SQLite finds out another kind of file at its first read; a database without the
  // logger's tables fails the statement itself.
  const int primary = rc & 0xff;
  const bool foreign =
      primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || (prepared != SQLITE_OK && primary == SQLITE_ERROR);
  return std::unexpected(StoredFormatsFailure{why, foreign});
}

std::expected<int, SnapshotFailure> database_snapshot(const std::filesystem::path& database) {
  Connection snapshot;
  auto file = snapshot_beside(database, snapshot);
  if (!file) return std::unexpected(file.error());
  return file->release();
}

std::string card_has_no_room(std::string_view name, std::string_view made_for, std::uint64_t bytes) {
  return fmt::format(
      "The SD card has no room for the copy of {} {} ({} MB are needed): free some space on the card, "
      "then try again",
      name, made_for, (bytes + 999'999) / 1'000'000);
}

float copy_duration_estimate(float elapsed_ms, float copied_bytes, float source_bytes) {
  const float fraction = copied_bytes / source_bytes;
  // Nothing copied yet gives no estimate, never an infinite one.
  if (!(fraction > 0) || !std::isfinite(fraction)) return std::numeric_limits<float>::quiet_NaN();
  return (elapsed_ms / fraction) / 1000.0f + 5.0f;
}

std::vector<Storage> poll_storage() {
  std::vector<Storage> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(detail::on_board(kDeviceDir), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!debug_text::valid_utf8(name)) continue;
    if (name.size() >= kUsbPrefix.size() && name.starts_with(kUsbPrefix) && name.ends_with(kUsbSuffix))
      found.push_back(Storage{std::string(kDeviceDir) + name, "USB"});
  }
  return found;
}

std::expected<void, std::string> copy_project_to(std::string_view file_name, const Storage& storage,
                                                 CopyProgress& progress) {
  if (!one_component(file_name)) return std::unexpected(fmt::format("{} is not a single file name", file_name));
  progress.stage("Copying");

  const auto mount_point = detail::on_board(kMountPoint).string();
  auto mounted = mount_tool(program::mountpoint, {"-q", mount_point}, "Failed to run mountpoint", "");
  if (!mounted) return std::unexpected(mounted.error());
  if (mounted->success()) {
    // Left mounted by an earlier copy that failed.
    if (auto r = mount_tool(program::umount, {mount_point}, "Failed to run pre-umount",
                            "Unmounting already-mounted USB drive failed");
        !r)
      return std::unexpected(r.error());
  }
  if (auto r = mount_tool(program::mount,
                          {"-o", std::string(kMountOptions), detail::on_board(storage.path).string(), mount_point},
                          "Failed to run mount", "Mounting USB drive failed");
      !r)
    return std::unexpected(r.error());

  const auto source = detail::on_board(std::string(kCardDir) + std::string(file_name));
  const auto destination = detail::on_board(std::string(kMountPoint) + "/" + std::string(file_name));
  auto source_size = own_size(source);
  if (!source_size) return std::unexpected(fmt::format("Failed to get DB size: {}", detailed(source_size.error())));

  // Taken on the card, as a download's is: the temporary folder may be far smaller than
  // the project. The file goes with `snapshot` and `kept`, whichever way the copy ends.
  Connection snapshot;
  const auto kept = snapshot_beside(source, snapshot);
  if (!kept && kept.error().no_room) {
    return std::unexpected(card_has_no_room(file_name, "that is written to the USB drive", *source_size));
  }
  if (!kept) return std::unexpected(fmt::format("Could not read the project database: {}", kept.error().text));

  // Under a name of its own until it is whole; those left by interrupted copies go first.
  const auto partial =
      detail::on_board(std::string(kMountPoint) + "/" + std::string(file_name) + std::string(kPartialSuffix));
  remove_partial_copies(mount_point);
  std::error_code ignored;
  std::filesystem::remove(partial, ignored);
  auto written = write_copy(snapshot, partial, progress);
  std::string failure;
  if (!written) {
    failure = written.error();
  } else if (!*written) {
    if (::rename(partial.c_str(), destination.c_str()) != 0) {
      failure = detailed(os_error::last());
    } else if (auto ec = sync_folder(destination.parent_path())) {
      failure = detailed(ec);
    }
  }
  const bool cancelled = written && *written;
  if (!failure.empty() || cancelled) std::filesystem::remove(partial, ignored);
  if (!failure.empty()) return std::unexpected(fmt::format("Could not write the copy to the USB drive: {}", failure));

  progress.stage("Copy finishing");
  if (auto r = mount_tool(program::umount, {mount_point}, "Failed to run umount", "Unmounting USB drive failed"); !r)
    return std::unexpected(r.error());
  progress.stage("Copy");
  if (cancelled) return std::unexpected(std::string("Copy cancelled"));
  return {};
}

void clear_interrupted_copy() {
  const auto mount_point = detail::on_board(kMountPoint).string();
  auto mounted = mount_tool(program::mountpoint, {"-q", mount_point}, "Failed to run mountpoint", "");
  // Only a copy mounts the stick, and it unmounts it when it ends: one still mounted was
  // cut short.
  if (!mounted || !mounted->success()) return;
  remove_partial_copies(mount_point);
  if (auto r = mount_tool(program::umount, {mount_point}, "Failed to run umount", "Unmounting USB drive failed"); !r)
    debug_text::print_line(r.error());
}

}  // namespace panelhost::platform
