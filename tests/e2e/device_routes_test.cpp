// Device control over HTTP with the real programs: a tilt calibration started by the
// operator and followed on the live state to its end, the executor's refusals meanwhile,
// software update uploads (refused, cut, and one whose update fails), the clock step and
// logger units on the stand-in board, and the read-only interface with and without its
// credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::built;
using e2e::System;
using namespace instrument_sim::testkit;
using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson = {{"Content-Type", "application/json"}};

// A multipart body with one file part "update_file" and the boundary it uses.
std::pair<std::string, Headers> upload_body(const std::string& bytes) {
  const std::string boundary = "----kvr-e2e-boundary-7d1f";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\nfrom the test\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"update_file\"; filename=\"../../update.tar.gz\"\r\n"
                     "Content-Type: application/gzip\r\n\r\n" +
                     bytes + "\r\n--" + boundary + "--\r\n";
  return {body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}}};
}

// A text member of a live value, "" while the value has not arrived.
std::string live_member(const nlohmann::json& live, const char* key, const char* name) {
  if (!live.contains(key) || !live[key].is_object() || !live[key].contains(name)) return "";
  const auto& v = live[key][name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

class DeviceRoutes : public System {
 protected:
  test_http::Reply post(const std::string& target, const std::string& body = "", const Headers& headers = kJson) {
    return test_http::request(http_port, "POST", target, headers, body);
  }
  fs::path card(const std::string& name) const { return dir.path() / "mnt/sdcard" / name; }
  fs::path board(const std::string& rel) const { return dir.path() / rel; }

  // The live values as pushed, read until `done` holds of them or `limit` passes.
  template <typename Pred>
  bool live_until(test_http::WsClient& ws, Pred done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(live_)) {
      if (std::chrono::steady_clock::now() > end) return false;
      try {
        live_.update(nlohmann::json::parse(e2e::gunzip_file(dir.path(), ws.recv().payload)));
      } catch (const std::exception&) {
        return false;
      }
    }
    return true;
  }

  // Opens a project, so that procedures that need one can run.
  bool open_project() {
    auto r = test_http::request(http_port, "POST", "/api/new_project",
                                {{"Content-Type", "application/x-www-form-urlencoded"}},
                                "name=Tilt&read_time=60&project_type=loop&csv_data=&numberofstations=1"
                                "&numberofrepeats=1&latitude=-43.5&longitude=172.6&elevation=12.25");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200;
  }

  nlohmann::json live_ = nlohmann::json::object();
};

TEST_F(DeviceRoutes, TiltCalibrationFollowedToItsEnd) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim({"--speed", "20"});
  start_panelhost();
  ASSERT_TRUE(open_project()) << panelhost->out();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"command_state": true, "tilt_calib_state": true})");

  // The new project is first loaded by the executor; the calibration starts once that is done.
  ASSERT_TRUE(eventually([&] { return post("/api/start_tilt_calib").status == 200; }, 60s)) << live_.dump();
  ASSERT_TRUE(live_until(ws, [](const nlohmann::json& j) {
    return live_member(j, "command_state", "command") == "Tilt Cal" &&
           live_member(j, "command_state", "state") == "running";
  })) << live_.dump();
  const auto id = live_["command_state"]["command_id"].get<std::uint32_t>();
  // The run goes on, whatever the pace, until the refusals below have been looked at.
  ctl("set_state", {R"({"calib": {"poll": "never_done"}})"});

  // While it runs, every other long action is refused, each with its route's answer.
  EXPECT_EQ(post("/api/start_nl_calib").status, 500u);
  EXPECT_EQ(post("/api/zero_tilt").status, 500u);
  auto motor_ids = post("/api/configure_gimbal_motor_ids", "{}");
  EXPECT_EQ(motor_ids.status, 400u);
  EXPECT_EQ(motor_ids.body, "Could not configure the motor ids: sending on a full channel");
  EXPECT_EQ(post("/api/stop_nl_calib").status, 400u);  // it is not a non-linearity run

  // An upload meanwhile is refused, and leaves no archive on the card: no update starts.
  std::string archive(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>((i * 40503u) >> 7);
  auto [body, headers] = upload_body(archive);
  for (int upload = 0; upload < 3; ++upload) {
    auto uploaded = post("/api/software_update", body, headers);
    EXPECT_EQ(uploaded.status, 500u);
    EXPECT_EQ(uploaded.body, kBusy);
  }
  EXPECT_FALSE(fs::exists(card("updates/update.tar.gz")));
  EXPECT_TRUE(fs::is_empty(card("uploads")));
  EXPECT_FALSE(fs::exists(dir.path() / "update.tar.gz"));  // the sent file name chose nothing

  // A cut upload leaves nothing in the upload folder.
  {
    test_http::Socket s(http_port);
    const std::string request = test_http::build_request("POST", "/api/software_update", headers, body);
    s.send_all(std::string_view(request).substr(0, request.size() / 2));
  }
  EXPECT_TRUE(eventually([&] { return fs::is_empty(card("uploads")); }, 60s));
  EXPECT_FALSE(fs::exists(card("updates/update.tar.gz")));

  // Clearing another id changes nothing; the run ends by itself.
  ctl("set_state", {R"({"calib": {"poll": "normal"}})"});
  EXPECT_EQ(post("/api/clear_command", R"({"command_id": )" + std::to_string(id + 1) + "}").status, 200u);
  ASSERT_TRUE(live_until(
      ws,
      [](const nlohmann::json& j) {
        return live_member(j, "command_state", "state") == "done" &&
               live_member(j, "tilt_calib_state", "status") == "done";
      },
      120s))
      << live_.dump();
  EXPECT_EQ(live_["command_state"]["command_id"], id);
  EXPECT_EQ(live_["command_state"]["error"], "") << live_.dump();
  EXPECT_EQ(live_["command_state"]["cancelled"], false);
  EXPECT_TRUE(live_["tilt_calib_state"]["bias"].is_number()) << live_.dump();

  // The browser dismisses both; the reset values arrive with the next push.
  EXPECT_EQ(post("/api/clear_command", R"({"command_id": )" + std::to_string(id) + "}").status, 200u);
  EXPECT_EQ(post("/api/clear_calib_state", R"({"calibration": "tilt"})").status, 200u);
  ASSERT_TRUE(live_until(ws, [](const nlohmann::json& j) {
    return live_member(j, "command_state", "state") == "idle" && live_member(j, "tilt_calib_state", "status") == "idle";
  })) << live_.dump();
}

// An update whose archive cannot be unpacked fails with the unpacker's words, and leaves
// no archive on the card.
TEST_F(DeviceRoutes, AFailedUpdateLeavesNoArchive) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"command_state": true})");
  const auto upload = upload_body(std::string(200'000, 'x'));
  test_http::Reply uploaded;
  ASSERT_TRUE(eventually(
      [&] {
        uploaded = post("/api/software_update", upload.first, upload.second);
        return !hand_over_refused(uploaded);
      },
      60s));
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  ASSERT_TRUE(live_until(ws, [](const nlohmann::json& j) {
    return live_member(j, "command_state", "command_type") == "software_update" &&
           live_member(j, "command_state", "state") == "done";
  })) << live_.dump();
  EXPECT_TRUE(live_member(live_, "command_state", "error").starts_with("Upgrade extraction failed: ")) << live_.dump();
  EXPECT_FALSE(fs::exists(card("updates/update_running.tar.gz")));
  EXPECT_FALSE(fs::exists(card("updates/update.tar.gz")));
  EXPECT_TRUE(fs::is_empty(card("uploads")));
}

TEST_F(DeviceRoutes, ClockLoggerUnitsAndProgramFailures) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  const auto steps = board("var/lib/board-sim/clock_steps");
  EXPECT_EQ(post("/api/time_sync", R"({"time_offset": -2500000})").status, 200u);
  EXPECT_EQ(post("/api/time_sync", R"({"time_offset": 315360000000001})").status, 500u);
  std::ifstream in(steps);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "-2500000\n");  // only the first

  EXPECT_EQ(post("/api/stop_logger").status, 200u);
  EXPECT_EQ(post("/api/start_logger").status, 200u);
  EXPECT_EQ(post("/api/restart_ui").status, 200u);
  // A service manager that refuses is reported, not answered 200.
  std::ofstream(board("var/lib/board-sim/fail/systemctl.restart.ui")) << "1\nJob failed\n";
  EXPECT_EQ(post("/api/restart_ui").status, 500u);
  std::ofstream(board("var/lib/board-sim/fail/reboot")) << "1\n";
  EXPECT_EQ(post("/api/reboot_board").status, 500u);

  EXPECT_EQ(post("/api/rename_olvex", R"({"new_olvex_name": "grav-08"})").status, 200u);
  std::ifstream name(board("mnt/calib/admin/hostname"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(name)), {}), "grav-08");
}

TEST_F(DeviceRoutes, ReadOnlyInterfaceAsAClientCallsIt) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  auto refused = test_http::get(http_port, "/api/v1/projects/current/station_summary");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.header("WWW-Authenticate"), R"(Basic realm="API", charset="UTF-8")");
  const Headers wrong = {{"Authorization", "Basic " + test_http::base64("ops-crew:wrong")}};
  EXPECT_EQ(test_http::get(http_port, "/api/v1/projects", wrong).status, 401u);

  // The board's account, from its setting.
  const Headers reader = {{"Authorization", "Basic " + test_http::base64("ops-crew:Rv4wotm82?")}};
  auto summary = test_http::get(http_port, "/api/v1/projects/current/station_summary", reader);
  EXPECT_EQ(summary.status, 200u);
  EXPECT_EQ(summary.body, R"({"project_id":"proj_id","project_name":"<none>","device_id":"device_id","stations":[]})");
  // The project files are listed, as the card's list of the storage routes lists them; the
  // journal beside one, the folders on the card (one named as a project too) and a link are
  // no projects.
  std::ofstream(card("2024_05_01_1200_grav-07_a.wdb")) << "db";
  std::ofstream(card("2024_05_01_1200_grav-07_a.wdb-journal")) << "journal";
  fs::create_directories(card("error_logs"));
  fs::create_directories(card("trash"));
  fs::create_directories(card("Dir.wdb"));
  fs::create_symlink("2024_05_01_1200_grav-07_a.wdb", card("Link.wdb"));
  auto projects = test_http::get(http_port, "/api/v1/projects", reader);
  ASSERT_EQ(projects.status, 200u);
  const auto listing = nlohmann::json::parse(projects.body);
  std::vector<std::string> listed;
  for (const auto& p : listing["projects"]) listed.push_back(p["name"]);
  EXPECT_EQ(listed, std::vector<std::string>{"2024_05_01_1200_grav-07_a.wdb"}) << projects.body;
  const auto downloads = test_http::get(http_port, "/api/get_sdcard_downloads");
  EXPECT_EQ(downloads.body, R"([["2024_05_01_1200_grav-07_a.wdb",2]])");
  EXPECT_EQ(test_http::get(http_port, "/api/v1/projects/current/stations/abc/details", reader).status, 404u);
}

}  // namespace
