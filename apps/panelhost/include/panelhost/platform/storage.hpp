// USB storage on the board's USB port, and the copy of a project database to it, which
// reports its progress to the caller and stops when the caller asks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace panelhost::platform {

// One attached storage partition.
struct Storage {
  std::string path;  // "/dev/disk/by-path/" and the entry name
  std::string kind;  // always "USB"
  bool operator==(const Storage&) const = default;
};

// The first partitions of devices on the board's USB port ("platform-musb-hdrc.0-usb-0…
// -part1" in "/dev/disk/by-path/"), in the directory's order; none when it cannot be read.
std::vector<Storage> poll_storage();

// Why a snapshot could not be taken: the database's or the file system's error text, and
// whether its folder had no room for it.
struct SnapshotFailure {
  std::string text;
  bool no_room = false;
};

// The whole SQLite database at `database` as it stood at one moment, every row committed
// by then and none torn by a commit of the logger meanwhile (the copy below is taken the
// same way), in a file beside it in its own folder that is already removed: the caller
// owns the open descriptor returned, the only way to it. The snapshot needs room for a
// copy of the database in that folder, and none elsewhere (a board's temporary folder is
// a small RAM disk): a folder whose free space is measured below the database's size, or
// that fills while the snapshot is written, fails with `no_room`.
std::expected<int, SnapshotFailure> database_snapshot(const std::filesystem::path& database);

// Why the stored formats of a project database could not be read: `not_a_database` when
// the file is no such database (another kind of file, a damaged one, or a database without
// the logger's tables of streams and records), else a passing failure (the logger's commits
// past the wait, a read error).
struct StoredFormatsFailure {
  std::string text;
  bool not_a_database = false;
};
// The stored format texts of a project database file, one for each stream of its log that
// holds at least one record, read only; a stream listed without a record is left out, and an
// empty file (which the logger makes a database of) holds none.
std::expected<std::vector<std::string>, StoredFormatsFailure> stored_formats(const std::filesystem::path& database);

// The operator's sentence for a snapshot of `name` (`bytes` large) that the card had no room
// for; `made_for` says what the copy is for ("that a download is made from").
std::string card_has_no_room(std::string_view name, std::string_view made_for, std::uint64_t bytes);

// The copy's estimate of its whole duration in seconds from the time taken so far and the
// bytes copied: NaN (shown as null) while nothing has been copied.
float copy_duration_estimate(float elapsed_ms, float copied_bytes, float source_bytes);

// What a copy tells its caller while it runs.
class CopyProgress {
 public:
  virtual ~CopyProgress() = default;
  // The copy's stage in words: "Copying", then "Copy finishing", then "Copy".
  virtual void stage(std::string text) = 0;
  // Once the first part is written to the stick, then every 500 ms while the copy runs:
  // the time taken so far and the bytes copied of the source's. True stops the copy.
  virtual bool copied(float elapsed_ms, float copied_bytes, float source_bytes) = 0;
};

// Copies the project database "/mnt/sdcard/<file name>" to the storage, mounted at
// "/mnt/data_usb_drive" (as untrusted media: no set-user-id programs, device files or
// execution) and unmounted afterwards, telling `progress` how far it is; a copy that
// `progress` stops ends with "Copy cancelled". The copy is a whole database holding every
// row committed before it began, whatever the logger writes meanwhile: it is taken from a
// snapshot of the database (taken on the card as a download's is, so that a card without
// room for it ends the copy with a sentence that names the card), written under a
// temporary name on the stick, synced and then renamed to the file name; a copy that
// fails or is stopped leaves no file of its own on the stick, and partial files of copies
// cut short earlier are removed once the stick is mounted. The file name must be one
// path component.
std::expected<void, std::string> copy_project_to(std::string_view file_name, const Storage& storage,
                                                 CopyProgress& progress);

// At start-up: a stick left mounted by a copy that the end of the program cut short loses
// that copy's partial file (nothing else on it), and is unmounted, so that it can be pulled.
void clear_interrupted_copy();

}  // namespace panelhost::platform
