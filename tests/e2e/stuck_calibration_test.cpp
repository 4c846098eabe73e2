// A tilt calibration whose service never reports "done": a Stop ends the command with a
// sentence, and a project close while it runs ends it too and closes the project. The live
// state never tells of a close that did not happen.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using e2e::command;

constexpr const char* kClosedText = "The project was closed while the command was running.";

class StuckCalibration : public e2e::System {
 protected:
  void SetUp() override {
    if (!e2e::built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
    System::SetUp();
    start_sim();
    start_panelhost();
    auto created = create_project(site_project_form("Stuck"), "Stuck");
    ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();
    ws_ = std::make_unique<test_http::WsClient>(http_port, "/api/state_ws");
    ws_->send(R"({"command_state": true, "current_db_file": true, "tilt_calib_state": true})");
    ASSERT_TRUE(watch([](const json& s) { return e2e::load_done(s); }, 90s)) << seen_.dump() << "\n" << diagnostics();
    project_ = seen_["current_db_file"];
    ctl("set_state", {R"({"calib": {"poll": "never_done"}})"});
  }

  // Follows the live state until `done`, checking on every update that a command never
  // reports a close while the project is still the open one.
  bool watch(auto&& done, std::chrono::seconds limit) {
    return e2e::watch_live(
        dir.path(), *ws_, seen_,
        [&](const json& s) {
          if (command(s, "state") == "done" && command(s, "error") == kClosedText && !project_.empty() &&
              s.value("current_db_file", "") == project_) {
            ADD_FAILURE() << "a close is reported while the project is open: " << s.dump();
          }
          return done(s);
        },
        limit);
  }

  // Starts the calibration and waits until the service reports it running; its id.
  json start_calibration() {
    auto started = post_handing_over("start_tilt_calib", "/api/start_tilt_calib", "application/json", "");
    EXPECT_EQ(started.status, 200u) << started.body;
    EXPECT_TRUE(watch(
        [](const json& s) {
          return command(s, "command_type") == "tilt_cal" && command(s, "state") == "running" &&
                 s.contains("tilt_calib_state") && s["tilt_calib_state"].value("status", "") == "running";
        },
        30s))
        << seen_.dump() << "\n"
        << diagnostics();
    return command(seen_, "command_id");
  }

  std::unique_ptr<test_http::WsClient> ws_;
  json seen_;
  std::string project_;
};

TEST_F(StuckCalibration, StopEndsTheCommandWithASentence) {
  const json id = start_calibration();
  auto stopped = test_http::request(http_port, "POST", "/api/stop_command", {{"Content-Type", "text/plain"}},
                                    json{{"command_id", id}}.dump());
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  ASSERT_TRUE(
      watch([&](const json& s) { return command(s, "command_id") == id && command(s, "state") == "done"; }, 30s))
      << seen_.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(command(seen_, "error"),
            "Error running tilt calib: no \"done\" from poll_tilt_calib within 5 seconds of the stop");
  EXPECT_EQ(command(seen_, "cancelled"), true);
  EXPECT_EQ(seen_["current_db_file"], project_);
  // The executor takes the next command.
  EXPECT_EQ(post_handing_over("zero_tilt", "/api/zero_tilt", "application/json", "").status, 200u);
}

// Clear only dismisses what the page shows: the calibration goes on, shows itself again, and
// a Stop still ends it.
TEST_F(StuckCalibration, ClearLeavesTheRunningCommandRunning) {
  const json id = start_calibration();
  auto cleared = test_http::request(http_port, "POST", "/api/clear_command", {{"Content-Type", "text/plain"}},
                                    json{{"command_id", id}}.dump());
  ASSERT_EQ(cleared.status, 200u) << cleared.body;
  EXPECT_FALSE(watch([](const json& s) { return command(s, "state") == "done"; }, 5s)) << seen_.dump();
  EXPECT_EQ(command(seen_, "command_id"), id) << seen_.dump();
  EXPECT_EQ(command(seen_, "state"), "running");
  EXPECT_EQ(command(seen_, "command_type"), "tilt_cal");
  EXPECT_EQ(seen_["current_db_file"], project_);

  auto stopped = test_http::request(http_port, "POST", "/api/stop_command", {{"Content-Type", "text/plain"}},
                                    json{{"command_id", id}}.dump());
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  ASSERT_TRUE(
      watch([&](const json& s) { return command(s, "command_id") == id && command(s, "state") == "done"; }, 30s))
      << seen_.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(command(seen_, "error"),
            "Error running tilt calib: no \"done\" from poll_tilt_calib within 5 seconds of the stop");
  EXPECT_EQ(command(seen_, "cancelled"), true);
}

TEST_F(StuckCalibration, CloseStopsTheCommandAndClosesTheProject) {
  const json id = start_calibration();
  auto closed = test_http::request(http_port, "POST", "/api/close_project", {}, "");
  ASSERT_EQ(closed.status, 200u) << closed.body << "\n" << diagnostics();
  project_.clear();
  ASSERT_TRUE(watch(
      [&](const json& s) {
        return command(s, "command_id") == id && command(s, "state") == "done" &&
               s.value("current_db_file", "") == "<temp>";
      },
      30s))
      << seen_.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(command(seen_, "error"), kClosedText);
  EXPECT_EQ(command(seen_, "cancelled"), true);
}

}  // namespace
