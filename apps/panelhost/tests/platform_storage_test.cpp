// USB storage discovery and the project copy with progress, cancellation and every
// failure text, against the stand-in board.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "instrument_sim/cut_commit.hpp"
#include "panelhost/commands/project.hpp"
#include "panelhost/platform/storage.hpp"
#include "panelhost/platform/storage_space.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::copy_project_to;
using testing::put_file;
using testing::slurp;

const std::string kStick = "platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1";

TEST(CopyEstimate, FromTheShareCopiedSoFar) {
  EXPECT_NEAR(copy_duration_estimate(2000, 12'400'000, 50'000'000), 13.06, 0.01);
  EXPECT_FLOAT_EQ(copy_duration_estimate(1000, 50'000'000, 50'000'000), 6.0f);
  // Nothing copied yet (or an empty source): no estimate, which the live value shows as null.
  for (auto [copied, source] : {std::pair{0.0f, 50'000'000.0f}, std::pair{0.0f, 0.0f}, std::pair{5.0f, 0.0f}})
    EXPECT_TRUE(std::isnan(copy_duration_estimate(2000, copied, source)));
  CommandState s;
  s.expected_duration = copy_duration_estimate(2000, 0, 50'000'000);
  EXPECT_NE(to_json_text(s).find("\"expected_duration\":null"), std::string::npos);
}

class UsbCopy : public testing::BoardStateFixture {
 protected:
  void SetUp() override {
    BoardStateFixture::SetUp();
    mount_point = (root / "mnt/data_usb_drive").string();
    device = (root / "dev/disk/by-path" / kStick).string();
    // The executor gives every command a fresh id; none is cancelled.
    {
      auto live = state->live_data.lock_p();
      live->command_state.get_mut().command_id = 5;
      live->running_command = 5;
    }
  }
  void plug_in() { put_file(at("dev/disk/by-path/" + kStick), ""); }
  Storage stick() const { return Storage{"/dev/disk/by-path/" + kStick, "USB"}; }
  // A project database of about `megabytes` MB.
  void project(const std::string& name, int megabytes) {
    fs::create_directories(at("mnt/sdcard"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(at("mnt/sdcard/" + name).c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TABLE rows(items); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < " + std::to_string(megabytes * 1000) +
                            ") INSERT INTO rows SELECT randomblob(1000) FROM n;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // What `sql` answers on the database at `file` (the first value), or its error.
  static std::string query(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    } else {
      out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // The stick holds exactly `names`.
  std::vector<std::string> on_stick() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at("mnt/data_usb_drive"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Leaves the project at `file` as a logger killed in the middle of a commit (a power cut)
  // does: its rows rewritten and doubled in a transaction that spilled into the file.
  static void cut_short_in_a_transaction(const fs::path& file) {
    const auto size = fs::file_size(file);
    ASSERT_EQ(instrument_sim::testkit::cut_short_in_a_commit(
                  file, "UPDATE rows SET items = randomblob(1000); INSERT INTO rows SELECT items FROM rows;"),
              "");
    ASSERT_GT(fs::file_size(file), size) << "the transaction did not reach the file";
  }
  CommandState command() { return state->live_data.lock_p()->command_state.get(); }
  bool stick_mounted() { return fs::exists(at("var/lib/board-sim/mounted_usb")); }
  std::future<std::expected<void, std::string>> copy_async(std::string name) {
    return std::async(std::launch::async,
                      [this, name] { return copy_project_to(commands::ProcedureContext::of(*state), name, stick()); });
  }

  std::string mount_point;
  std::string device;
};

TEST_F(UsbCopy, OnlyFirstPartitionsOnTheUsbPortAreStorage) {
  EXPECT_TRUE(poll_storage().empty());
  for (const char* name : {"platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part2", "platform-2190000.usdhc-part1",
                           "platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1"})
    put_file(at("dev/disk/by-path") / name, "");
  EXPECT_EQ(poll_storage(), (std::vector<Storage>{stick()}));
  fs::remove_all(at("dev/disk/by-path"));
  EXPECT_TRUE(poll_storage().empty());
}

// What the copy reported, taking its time over each report so that the next one is due
// at the next step; stops the copy at the report `stop_at` (counted from 1) when given.
struct Recorder final : CopyProgress {
  std::vector<std::string> stages;
  std::vector<std::pair<float, float>> reports;  // copied and source bytes
  std::size_t stop_at = 0;
  void stage(std::string text) override { stages.push_back(std::move(text)); }
  bool copied(float, float copied_bytes, float source_bytes) override {
    reports.emplace_back(copied_bytes, source_bytes);
    if (reports.size() == stop_at) return true;
    std::this_thread::sleep_for(550ms);
    return false;
  }
};

TEST_F(UsbCopy, CopiesAWholeDatabaseWithProgressAndUnmounts) {
  plug_in();
  project("p.wdb", 4);
  Recorder progress;
  auto r = platform::copy_project_to("p.wdb", stick(), progress);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(progress.stages, (std::vector<std::string>{"Copying", "Copy finishing", "Copy"}));
  // Reported step by step, up to the whole size of the database.
  ASSERT_GE(progress.reports.size(), 3u);
  const float source = static_cast<float>(fs::file_size(at("mnt/sdcard/p.wdb")));
  for (std::size_t i = 0; i < progress.reports.size(); ++i) {
    EXPECT_EQ(progress.reports[i].second, source);
    EXPECT_GT(progress.reports[i].first, i == 0 ? 0.0f : progress.reports[i - 1].first);
    EXPECT_LT(progress.reports[i].first, source);
  }
  EXPECT_EQ(query(at("mnt/data_usb_drive/p.wdb"), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(at("mnt/data_usb_drive/p.wdb"), "SELECT count(*) FROM rows"), "4000");
  EXPECT_EQ(on_stick(), (std::vector<std::string>{"p.wdb"}));
  EXPECT_FALSE(stick_mounted());

  EXPECT_EQ(calls("mountpoint"), (std::vector<Arguments>{{"-q", mount_point}}));
  // Untrusted media: mounted without set-user-id programs, device files or execution.
  EXPECT_EQ(calls("mount"), (std::vector<Arguments>{{"-o", "nosuid,nodev,noexec", device, mount_point}}));
  EXPECT_EQ(calls("umount"), (std::vector<Arguments>{{mount_point}}));
}

TEST_F(UsbCopy, TheLiveStateShowsTheCopy) {
  plug_in();
  project("p.wdb", 1);
  auto r = copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick());
  ASSERT_TRUE(r) << r.error();
  const auto c = command();
  EXPECT_EQ(c.command, "Copy");
  EXPECT_GE(c.elapsed, 0.0f);
  EXPECT_TRUE(std::isfinite(c.expected_duration));
  EXPECT_EQ(query(at("mnt/data_usb_drive/p.wdb"), "SELECT count(*) FROM rows"), "1000");
}

TEST_F(UsbCopy, CancelStopsOnlyTheRunningCommandAndLeavesNothingOnTheStick) {
  plug_in();
  project("p.wdb", 4);
  // An earlier copy that did not end left its part behind; a file of the operator's stays.
  put_file(at("mnt/data_usb_drive/p.wdb.part"), "half");
  put_file(at("mnt/data_usb_drive/notes.txt"), "mine");
  Recorder progress;
  progress.stop_at = 2;
  auto r = platform::copy_project_to("p.wdb", stick(), progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Copy cancelled");
  EXPECT_EQ(progress.reports.size(), 2u);
  EXPECT_EQ(progress.stages.back(), "Copy");
  EXPECT_FALSE(stick_mounted());
  EXPECT_EQ(on_stick(), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(calls("umount").size(), 1u);

  // Through the live state: another command's id is ignored, the running one's stops it.
  {
    auto live = state->live_data.lock_p();
    live->command_state.get_mut().command_id = 77;
    live->running_command = 77;
  }
  *state->cancelled_command.lock_p() = 76;
  EXPECT_TRUE(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()));
  *state->cancelled_command.lock_p() = 77;
  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error(), "Copy cancelled");
  EXPECT_EQ(on_stick(), (std::vector<std::string>{"notes.txt", "p.wdb"}));
}

TEST_F(UsbCopy, FailuresInTheOperatorsWords) {
  project("p.wdb", 1);
  const std::string os_not_found = "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }";

  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error(),
            "Mounting USB drive failed: \nmount: " + mount_point + ": special device " + device + " does not exist.\n");
  plug_in();

  // A failed copy leaves the stick mounted; the next copy unmounts it first.
  put_file(at("mnt/sdcard/text.wdb"), std::string(5000, 'x'));
  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "text.wdb", stick()).error(),
            "Could not read the project database: file is not a database");
  EXPECT_TRUE(stick_mounted());
  // The stick's folder cannot take the copy's part.
  put_file(at("mnt/data_usb_drive/p.wdb.part/inside"), "");
  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error(),
            "Could not write the copy to the USB drive: Os { code: 21, kind: IsADirectory, message: \"Is a "
            "directory\" }");
  EXPECT_FALSE(fs::exists(at("mnt/data_usb_drive/p.wdb")));
  fs::remove_all(at("mnt/data_usb_drive/p.wdb.part"));
  put_file(at("var/log/board-sim/calls.log"), "");
  EXPECT_TRUE(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()));
  EXPECT_EQ(calls("umount"), (std::vector<Arguments>{{mount_point}, {mount_point}}));

  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "missing.wdb", stick()).error(),
            "Failed to get DB size: " + os_not_found);
  EXPECT_TRUE(stick_mounted());
  fail("umount.once", 32, "umount: target is busy.\n");
  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error(),
            "Unmounting already-mounted USB drive failed: \numount: target is busy.\n");
  fail("umount.once", 16, "umount: target is busy.\n");
  // (this time the stick was unmounted first, so the final unmount takes the failure)
  EXPECT_TRUE(
      copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error().starts_with("Unmounting"));

  fs::remove(at("usr/bin/mountpoint"));
  EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick()).error(),
            "Failed to run mountpoint: " + os_not_found);
}

// A project whose logger was killed in the middle of a commit is copied, and downloaded, as
// the logger's next start finds it: the cut transaction rolled back from the journal beside
// the file, which is all that changes on the card.
TEST_F(UsbCopy, AProjectCutShortInACommitIsReadAsItsLastCommit) {
  plug_in();
  project("p.wdb", 1);
  const auto file = at("mnt/sdcard/p.wdb");
  const auto card_holds = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(at("mnt/sdcard"))) names.push_back(e.path().filename());
    return names;
  };

  cut_short_in_a_transaction(file);
  auto r = copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(query(at("mnt/data_usb_drive/p.wdb"), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(at("mnt/data_usb_drive/p.wdb"), "SELECT count(*) FROM rows"), "1000");
  EXPECT_EQ(card_holds(), std::vector<std::string>{"p.wdb"});
  EXPECT_EQ(query(file, "SELECT count(*) FROM rows"), "1000");

  cut_short_in_a_transaction(file);
  auto fd = database_snapshot(file);
  ASSERT_TRUE(fd) << fd.error().text;
  struct stat st {};
  ASSERT_EQ(::fstat(*fd, &st), 0);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  ASSERT_EQ(::pread(*fd, bytes.data(), bytes.size(), 0), st.st_size);
  ::close(*fd);
  put_file(root / "read.wdb", bytes);
  EXPECT_EQ(query(root / "read.wdb", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(root / "read.wdb", "SELECT count(*) FROM rows"), "1000");
  EXPECT_EQ(card_holds(), std::vector<std::string>{"p.wdb"});

  // A logger that runs, in the middle of its transaction: its journal is its own, and the
  // copy reads the last commit past it and leaves it be.
  sqlite3* logger = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &logger, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(logger, "PRAGMA journal_mode = DELETE; BEGIN; INSERT INTO rows VALUES (x'00');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(fs::exists(file.string() + "-journal"));
  r = copy_project_to(commands::ProcedureContext::of(*state), "p.wdb", stick());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(query(at("mnt/data_usb_drive/p.wdb"), "SELECT count(*) FROM rows"), "1000");
  EXPECT_EQ(sqlite3_exec(logger, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(logger);
  sqlite3_close(logger);
  EXPECT_EQ(query(file, "SELECT count(*) FROM rows"), "1001");
}

// A download's snapshot is a file beside the project that no name leads to, so that
// neither the answer's memory, nor the board's small temporary folder, nor a leftover
// grows with the project: the descriptor is its only way in.
TEST_F(UsbCopy, ADownloadsSnapshotIsARemovedFileBesideTheProject) {
  project("p.wdb", 4);
  // No temporary folder is used: here there is none.
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string kept = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", (root / "no-such-folder").c_str(), 1);
  auto fd = database_snapshot(at("mnt/sdcard/p.wdb"));
  if (old_tmp) ::setenv("TMPDIR", kept.c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(fd) << fd.error().text;
  struct stat st {}, card {};
  ASSERT_EQ(::fstat(*fd, &st), 0);
  ASSERT_EQ(::stat(at("mnt/sdcard").c_str(), &card), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_dev, card.st_dev);  // on the card
  std::vector<std::string> on_card;
  for (const auto& e : fs::directory_iterator(at("mnt/sdcard"))) on_card.push_back(e.path().filename());
  EXPECT_EQ(on_card, std::vector<std::string>{"p.wdb"});
  // Read back through the descriptor: the whole database.
  const auto read_back = root / "read.wdb";
  {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    ASSERT_EQ(::pread(*fd, bytes.data(), bytes.size(), 0), st.st_size);
    put_file(read_back, bytes);
  }
  ::close(*fd);
  EXPECT_EQ(query(read_back, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(read_back, "SELECT count(*) FROM rows"), "4000");
  const auto none = database_snapshot(at("mnt/sdcard/none.wdb"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "unable to open database file");
  EXPECT_FALSE(none.error().no_room);
  // One that fails leaves nothing behind either.
  on_card.clear();
  for (const auto& e : fs::directory_iterator(at("mnt/sdcard"))) on_card.push_back(e.path().filename());
  EXPECT_EQ(on_card, std::vector<std::string>{"p.wdb"});
}

// A card with less room than the project takes no snapshot and says that it had no room.
TEST_F(UsbCopy, ACardWithoutRoomForTheSnapshotSaysSo) {
  project("p.wdb", 1);
  const auto size = fs::file_size(at("mnt/sdcard/p.wdb"));
  auto room = [&](std::uint64_t free) {
    set_space_probe([free](const fs::path&) -> std::expected<SpaceFigures, std::error_code> {
      return SpaceFigures{free, 32'000'000'000};
    });
    auto fd = database_snapshot(at("mnt/sdcard/p.wdb"));
    set_space_probe({});
    if (fd) ::close(*fd);
    return fd;
  };
  const auto refused = room(size - 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().no_room) << refused.error().text;
  EXPECT_EQ(std::distance(fs::directory_iterator(at("mnt/sdcard")), fs::directory_iterator()), 1);
  EXPECT_TRUE(room(size)) << "exactly the room it needs";
}

TEST_F(UsbCopy, ProjectNameIsOneFileName) {
  plug_in();
  for (const char* name : {"../p.wdb", "a/p.wdb", "..", ".", ""}) {
    EXPECT_EQ(copy_project_to(commands::ProcedureContext::of(*state), name, stick()).error(),
              std::string(name) + " is not a single file name");
  }
  EXPECT_TRUE(calls("mountpoint").empty());
}

}  // namespace
}  // namespace panelhost::platform
