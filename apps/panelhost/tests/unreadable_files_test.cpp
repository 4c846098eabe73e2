// Every reader of the program's files with a directory where its file belongs: the read
// fails part way (EISDIR), which a stream would throw from its buffer. Each caller must go
// on with what its own rule gives for an unreadable file.
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "kvr_interface/paths.hpp"
#include "panelhost/calibration_log/store.hpp"
#include "panelhost/error_log/recorders.hpp"
#include "panelhost/error_log/secrets.hpp"
#include "panelhost/error_log/store.hpp"
#include "panelhost/export_config/store.hpp"
#include "panelhost/network/config.hpp"
#include "panelhost/platform/network.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/util/basicauth.hpp"

using namespace panelhost;
using panelhost::testing::put_file;
namespace fs = std::filesystem;

namespace {

// Puts a directory at the path of each file the program reads, calls the function that reads it,
// and compares the outcome with the one expected for an unreadable file. Each case turns its
// outcome into a string, so one loop can check return values, printed messages and error texts
// alike. The cases run in order on a single board root and their directories stay in place, so a
// later case also meets those of earlier ones.
class UnreadableFiles : public panelhost::testing::BoardFixture {};

TEST_F(UnreadableFiles, EveryReaderGoesOnWithADirectoryInItsPlace) {
  struct Case {
    std::string file;                   // below the board root; made a directory
    // Called only after the directory is in place; whatever else the case needs is set up in here.
    std::function<std::string()> read;  // what the caller made of it
    std::string expected;
  };
  const auto sdcard = [](std::string rel) { return "mnt/sdcard/" + rel; };
  const std::vector<Case> cases = {
      {"sys/class/rfkill/rfkill0/type",
       [&] {
         // The soft switch reads 1, so the answer "not blocked" comes from the unreadable type
         // alone.
         put_file(at("sys/class/rfkill/rfkill0/soft"), "1\n");
         return std::string(platform::radio_blocked() ? "blocked" : "not blocked");
       },
       "not blocked"},
      {"mnt/config/admin/network_config.json",
       [] {
         ::testing::internal::CaptureStdout();
         // load_config prints its fallback message to stdout; the captured text becomes part of
         // the result, so the wording is checked along with the defaults.
         const auto config = network::load_config();
         const auto out = ::testing::internal::GetCapturedStdout();
         return out + (config.ap.enabled ? "ap on" : "ap off") + "/" +
                std::to_string(network::stored_passphrases().size());
       },
       "No network config at /mnt/config/admin/network_config.json, using defaults\nap on/0"},
      {"mnt/config/ui/calibration_log/00000001.json",
       [] { return std::to_string(calibration_log::read_entries().size()); }, "0"},
      {"mnt/config/ui/export_configs.json",
       [] { return std::to_string(export_config::ExportConfigStore::load().configs.size()); }, "0"},
      {"mnt/config/gps/parameters.json", [] { return std::to_string(error_log::gnss_caster_password().size()); }, "0"},
      {std::string(kAccountFile.substr(1)),
       [] {
         ::testing::internal::CaptureStderr();
         // The stderr output is captured only to keep it out of the test log; its text is dropped.
         const bool none = !BasicAuthAccount::load();
         ::testing::internal::GetCapturedStderr();
         return std::string(none ? "no account" : "account") + "/" + std::to_string(api_account_password().size());
       },
       "no account/0"},
      {sdcard("error_logs/00000001.json"), [] { return std::to_string(error_log::read_summaries().size()); }, "0"},
      {sdcard("error_logs/00000001.log.gz"), [] { return error_log::read_bytes(error_log::detail_path(1)).error(); },
       "Is a directory"},
      {sdcard("error_logs/active_project"),
       [] {
         ::setenv("SERVICE_RESULT", "exit-code", 1);
         ::setenv("EXIT_CODE", "exited", 1);
         ::setenv("EXIT_STATUS", "1", 1);
         ::testing::internal::CaptureStderr();
         // The exit is still recorded, with status 0, but its project name is empty because
         // active_project cannot be read.
         const int status = error_log::record_service_exit("logger@a.wdb.service");
         ::testing::internal::GetCapturedStderr();
         // The variables belong to the whole process and would otherwise reach later tests.
         for (const char* v : {"SERVICE_RESULT", "EXIT_CODE", "EXIT_STATUS"}) ::unsetenv(v);
         // 00000001.json is still a directory from an earlier case and yields no summary, so the
         // first entry is the one just recorded.
         const auto entries = error_log::read_summaries();
         return std::to_string(status) + "/" + (entries.empty() ? "none" : "project '" + entries[0].project + "'");
       },
       "0/project ''"},
      {std::string(platform::board_file::os_build.substr(1)),
       [] { return platform::read_board_file(platform::board_file::os_build).error().message(); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::error_code ec;
    // Clears whatever holds the path, as create_directories fails on an existing plain file.
    fs::remove_all(at(c.file), ec);
    fs::create_directories(at(c.file));
    // Stays empty if the read throws, so the failure is reported and the loop goes on to the next
    // case.
    std::string got;
    EXPECT_NO_THROW(got = c.read());
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
