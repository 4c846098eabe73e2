// panelhost started on a board whose files a crash and a damaged card left behind: the
// temporary files of writes that never finished are removed (a new Wi-Fi passphrase among
// them), and files that cannot be read (a directory in their place) end nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartupFiles : public e2e::System {
 protected:
  void SetUp() override {
    if (!e2e::built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
    System::SetUp();
  }
  fs::path at(const std::string& rel) const { return dir.path() / rel; }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(at(rel).parent_path());
    std::ofstream(at(rel)) << text;
  }
  // How many times the stand-in board's program was called.
  std::size_t calls_of(const std::string& program) {
    std::ifstream log(at("var/log/board-sim/calls.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("\t" + program + "\t") != std::string::npos;
    return n;
  }
};

TEST_F(StartupFiles, LeftoversAreRemovedAndUnreadableFilesEndNothing) {
  put("mnt/config/admin/network_config.json.new", R"({"ap": {"password": "new secret"}})");
  put("mnt/config/ui/export_configs.json.tmp", "{");
  put("mnt/config/ui/calibration_log/00000003.json.tmp", "{");
  put("mnt/config/ui/calibration_log/notes.json.tmp", "mine");
  fs::create_directories(at("mnt/config/admin/network_config.json"));
  fs::remove(at("sys/class/rfkill/rfkill0/type"));
  fs::create_directories(at("sys/class/rfkill/rfkill0/type"));
  start_panelhost();

  for (const char* gone : {"mnt/config/admin/network_config.json.new", "mnt/config/ui/export_configs.json.tmp",
                           "mnt/config/ui/calibration_log/00000003.json.tmp"}) {
    EXPECT_FALSE(fs::exists(at(gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(at("mnt/config/ui/calibration_log/notes.json.tmp"))) << "not a name of ours";
  EXPECT_NE(panelhost->out().find("No network config at /mnt/config/admin/network_config.json, using defaults"),
            std::string::npos)
      << panelhost->out();

  // The network poll reads the kill switches once a second: a few rounds of it, and the
  // program still serves.
  const auto asked = calls_of("wpa_cli");
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return calls_of("wpa_cli") >= asked + 3; }, 30s))
      << panelhost->err();
  EXPECT_TRUE(panelhost->running()) << panelhost->err();
  EXPECT_EQ(test_http::get(http_port, "/api/get_trash").status, 200u) << panelhost->err();
}

}  // namespace
