// The three processes of the system on loopback with a board root of their own:
// instrument-sim as the router and the instrument, fixrelay with its simulated receiver,
// panelhost. Each test starts the ones it needs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "system_processes.hpp"

namespace e2e {

// Decompresses with the system's gzip, which reads every member of a multi-member file.
inline std::string gunzip_file(const std::filesystem::path& dir, const std::string& bytes) {
  const auto file = dir / "download.gz";
  std::ofstream(file, std::ios::binary) << bytes;
  auto r = instrument_sim::testkit::run({"/bin/gzip", "-dc", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

class System : public ::testing::Test, protected SystemProcesses {
 protected:
  void SetUp() override { ASSERT_EQ(prepare(), ""); }

  void start_fixrelay() { ASSERT_EQ(SystemProcesses::start_fixrelay(), ""); }
  void start_sim(std::vector<std::string> extra = {}) { ASSERT_EQ(SystemProcesses::start_sim(std::move(extra)), ""); }
  void start_panelhost() { ASSERT_EQ(SystemProcesses::start_panelhost(), ""); }
  // The reply text of a control command; a failure fails the test.
  std::string ctl(const std::string& verb, std::vector<std::string> args = {}) {
    auto r = control(verb, args);
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
  }
};

}  // namespace e2e
