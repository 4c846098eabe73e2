// Start-up removes what durable writes killed half-way left behind: only the writers' own
// temporary names, only regular files, never what a link points to.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "panelhost/startup/startup_leftovers.hpp"

using namespace panelhost;
using panelhost::testing::put_file;
using panelhost::testing::slurp;
namespace fs = std::filesystem;

namespace {

class StartupLeftovers : public panelhost::testing::BoardFixture {};

// Each case is planted on its own, cleaned once and judged by what is left at its path, by the
// returned list and by the printed line, so a wrong match shows up under its own path.
TEST_F(StartupLeftovers, RemovesOnlyTheWritersOwnTemporaryFiles) {
  enum class Kind { File, Link, Folder };
  struct Case {
    std::string path;  // below the board root
    Kind kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"mnt/config/ui/export_configs.json.tmp", Kind::File, true},
      {"mnt/config/ui/calibration_log/00000007.json.tmp", Kind::File, true},
      {"mnt/config/ui/calibration_log/123456789.json.tmp", Kind::File, true},
      {"mnt/config/admin/network_config.json.new", Kind::File, true},
      {"mnt/sdcard/updates/.update.tar.gz.3.writing", Kind::File, true},
      {"mnt/sdcard/updates/.upload-aZ09xY.writing", Kind::File, true},
      {"mnt/sdcard/uploads/upload-Q1w2E3", Kind::File, true},
      {"mnt/sdcard/.rename_project.writing", Kind::File, true},
      // What is not ours, or not a file.
      {"mnt/config/ui/export_configs.json", Kind::File, false},
      {"mnt/config/ui/other.json.tmp", Kind::File, false},
      {"mnt/config/ui/calibration_log/0000007.json.tmp", Kind::File, false},
      {"mnt/config/ui/calibration_log/0000000a.json.tmp", Kind::File, false},
      {"mnt/config/ui/calibration_log/00000008.json", Kind::File, false},
      {"mnt/config/admin/network_config.json", Kind::File, false},
      {"mnt/sdcard/uploads/upload-short", Kind::File, false},
      {"mnt/sdcard/updates/update.tar.gz", Kind::File, false},
      {"mnt/sdcard/2024_05_01_g_North.wdb", Kind::File, false},
      {"mnt/sdcard/.rename_project", Kind::File, false},
      {"mnt/sdcard/error_logs/00000001.json", Kind::File, false},
      {"mnt/config/ui/calibration_log/00000009.json.tmp", Kind::Link, false},
      {"mnt/config/ui/export_configs.json.tmp", Kind::Folder, false},
  };
  // Lies outside every folder the cases use and serves only as the far end of the link case.
  put_file(at("mnt/target.json"), "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code ec;
    // One path serves both as a file and later as a folder, so whatever stands there must go
    // before the next kind can be created.
    fs::remove_all(at(c.path), ec);
    switch (c.kind) {
      case Kind::File: put_file(at(c.path), "x"); break;
      case Kind::Link:
        fs::create_directories(at(c.path).parent_path());
        fs::create_symlink(at("mnt/target.json"), at(c.path));
        break;
      case Kind::Folder: fs::create_directories(at(c.path)); break;
    }
    ::testing::internal::CaptureStdout();
    // The files are only moments old here and still have to go: for these names age plays no part,
    // unlike the error-log names in the next test.
    const auto removed = startup::remove_write_leftovers();
    const auto out = ::testing::internal::GetCapturedStdout();
    // symlink_status looks at the entry itself. A plain exists() would follow the link and report
    // on its target instead.
    EXPECT_EQ(!fs::exists(fs::symlink_status(at(c.path))), c.removed);
    // The count covers the whole board root, so removing anything besides the planted file fails
    // the case too.
    EXPECT_EQ(removed.size(), c.removed ? 1u : 0u);
    if (c.removed) {
      EXPECT_EQ(out, "Removed " + at(c.path).string() + ", left by a write that did not finish\n");
    }
    fs::remove_all(at(c.path), ec);
  }
  // Checked after the link case has run: neither the link's target nor its content may have been
  // touched.
  EXPECT_EQ(slurp(at("mnt/target.json")), "kept");
}

// The error-log recorder runs as a process of its own: a file it may be writing right now
// stays; one untouched for a while is a leftover.
TEST_F(StartupLeftovers, ErrorLogTemporaryFilesOnlyOnceStale) {
  const std::vector<std::string> names = {"00000004.json.writing", "00000004.log.gz.writing", "active_project.writing"};
  for (const auto& n : names) put_file(at("mnt/sdcard/error_logs/" + n), "x");
  put_file(at("mnt/sdcard/error_logs/00000004.json"), "{}");
  // Taken after the files were written, so that their age is about zero in the first call.
  const auto now = std::chrono::system_clock::now();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(startup::remove_write_leftovers(now).empty());
  // Passing a later time stands in for waiting; the two extra seconds put the files clearly past
  // the limit. All three are still there to be counted because the first call removed none.
  EXPECT_EQ(startup::remove_write_leftovers(now + startup::kStaleAfter + std::chrono::seconds(2)).size(), 3u);
  ::testing::internal::GetCapturedStdout();
  for (const auto& n : names) EXPECT_FALSE(fs::exists(at("mnt/sdcard/error_logs/" + n))) << n;
  EXPECT_TRUE(fs::exists(at("mnt/sdcard/error_logs/00000004.json")));
}

}  // namespace
