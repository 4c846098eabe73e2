// New-project defaults over HTTP, and the executor's start against the stand-in
// instrument, with the three processes on loopback.
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::built;
using e2e::gunzip_file;
using e2e::System;

TEST_F(System, ProjectDefaultsAreCheckedStoredAndPushedLive) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"project_defaults": true})");
  auto live = [&] { return nlohmann::json::parse(gunzip_file(dir.path(), ws.recv().payload)); };
  ASSERT_TRUE(live().contains("project_defaults"));

  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  const auto file = dir.path() / "mnt/config/ui/ui_parameters.json";
  auto refused = test_http::request(http_port, "POST", "/api/project_defaults", json, R"({"latitude": "north"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "latitude must be a number of degrees");
  EXPECT_FALSE(std::filesystem::exists(file));

  auto stored = test_http::request(http_port, "POST", "/api/project_defaults", json,
                                   R"({"latitude": " 52.2053 ", "read_time": "45"})");
  ASSERT_EQ(stored.status, 200u) << stored.body;
  auto pushed = live();
  ASSERT_TRUE(pushed.contains("project_defaults")) << pushed.dump();
  EXPECT_EQ(pushed["project_defaults"]["latitude"], "52.2053");
  EXPECT_EQ(pushed["project_defaults"]["read_time"], "45");
  EXPECT_EQ(pushed["project_defaults"]["known"], true);
  std::ifstream in(file);
  const auto saved = nlohmann::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  EXPECT_EQ(saved["PROJ_DEFAULT_PARAMS"]["latitude"], "52.2053");
}

TEST_F(System, TheExecutorStopsAnyTiltCalibrationAtItsStart) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  EXPECT_TRUE(instrument_sim::testkit::eventually(
      [&] { return ctl("get_calls", {"calib"}).find("stop_tilt_calib") != std::string::npos; }, 20s));
}

}  // namespace
