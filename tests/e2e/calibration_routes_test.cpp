// A tilt calibration driven over HTTP with the real programs: started, refused company
// while it runs, followed on the live state to its end, then dismissed; and the read-only
// interface behind the board's account.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One member of one live value; null while the value has not been pushed yet.
json member(const json& seen, const char* value, const char* name) {
  return seen.contains(value) && seen[value].is_object() ? seen[value].value(name, json()) : json();
}

class CalibrationRoutes : public e2e::System {
 protected:
  void SetUp() override {
    if (!e2e::built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
    System::SetUp();
    start_sim();
    start_panelhost();
  }

  test_http::Reply post(const std::string& target, const std::string& body = "",
                        const std::string& type = "application/json") {
    return test_http::request(http_port, "POST", target, {{"Content-Type", type}}, body);
  }
  bool watch(test_http::WsClient& ws, json& seen, auto&& done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, done, limit);
  }
  std::string diagnostics() { return "panelhost:\n" + panelhost->out() + panelhost->err() + "\nsim:\n" + sim->err(); }
};

TEST_F(CalibrationRoutes, TiltCalibrationFollowedToItsEndAndDismissed) {
  // Fast enough for a test, slow enough that the run is still going while it is checked.
  ctl("set_state", {R"({"speed": 15.0})"});
  auto created = create_project(
      "name=Tilt&read_time=60&project_type=loop&csv_data=&numberofstations=1&numberofrepeats=1"
      "&latitude=-43.5&longitude=172.6&elevation=12.25",
      "Tilt");
  ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();

  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"command_state": true, "tilt_calib_state": true})");
  json seen;
  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) {
        return member(s, "command_state", "command_type") == "load" && member(s, "command_state", "state") == "done";
      },
      60s))
      << seen.dump() << "\n"
      << diagnostics();

  ASSERT_EQ(post_handing_over("start_tilt_calib", "/api/start_tilt_calib", "application/json", "").status, 200u)
      << diagnostics();
  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) {
        return member(s, "command_state", "command_type") == "tilt_cal" &&
               member(s, "command_state", "state") == "running";
      },
      30s))
      << seen.dump();
  const auto id = seen["command_state"]["command_id"].get<std::uint32_t>();

  // While it runs: no other command is taken, stopping a non-linearity run finds none, and
  // dismissing with another id leaves the running command alone.
  EXPECT_EQ(post("/api/start_nl_calib").status, 500u);
  auto busy = post("/api/configure_gimbal_motor_ids", "{}");
  EXPECT_EQ(busy.status, 400u);
  EXPECT_EQ(busy.body, "Could not configure the motor ids: sending on a full channel");
  auto no_nl = post("/api/stop_nl_calib");
  EXPECT_EQ(no_nl.status, 400u);
  EXPECT_EQ(no_nl.body, "No non-linearity calibration is running");
  EXPECT_EQ(post("/api/clear_command", json{{"command_id", id + 1}}.dump()).status, 200u);

  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) {
        return member(s, "command_state", "state") == "done" && member(s, "tilt_calib_state", "status") == "done";
      },
      180s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen["command_state"]["command_id"], id);
  EXPECT_EQ(seen["command_state"]["error"], "");
  EXPECT_EQ(seen["command_state"]["cancelled"], false);
  EXPECT_TRUE(seen["tilt_calib_state"]["x_max"].is_number()) << seen["tilt_calib_state"].dump();

  // Dismissed: the run and the command go back to idle (pushed with the next change).
  EXPECT_EQ(post("/api/clear_calib_state", R"({"calibration": "tilt"})").status, 200u);
  EXPECT_EQ(post("/api/clear_command", json{{"command_id", id}}.dump()).status, 200u);
  EXPECT_EQ(post("/api/start_pressure_calib").status, 200u);  // a change that is pushed
  EXPECT_TRUE(watch(
      ws, seen,
      [](const json& s) {
        return member(s, "command_state", "state") == "idle" && member(s, "tilt_calib_state", "status") == "idle";
      },
      30s))
      << seen.dump();
}

TEST_F(CalibrationRoutes, ReadOnlyInterfaceOnlyWithTheBoardsAccount) {
  std::ifstream in(dir.path() / "mnt/config/ui/api_account.json");
  const auto account = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const std::string user = account["username"], password = account["password"];
  auto basic = [&](const std::string& credentials) {
    const auto file = dir.path() / "credentials";
    std::ofstream(file, std::ios::binary) << credentials;
    auto r = instrument_sim::testkit::run({"/usr/bin/base64", "-w0", file.string()});
    return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Basic " + r.out}};
  };

  auto none = test_http::get(http_port, "/api/v1/projects/current/station_summary");
  EXPECT_EQ(none.status, 401u);
  EXPECT_TRUE(none.header("WWW-Authenticate").has_value());
  EXPECT_EQ(test_http::get(http_port, "/api/v1/projects", basic(user + ":" + password + "x")).status, 401u);

  auto summary = test_http::get(http_port, "/api/v1/projects/current/station_summary", basic(user + ":" + password));
  ASSERT_EQ(summary.status, 200u) << summary.body;
  EXPECT_EQ(summary.body, R"({"project_id":"proj_id","project_name":"<none>","device_id":"device_id","stations":[]})");
  auto projects = test_http::get(http_port, "/api/v1/projects", basic(user + ":" + password));
  ASSERT_EQ(projects.status, 200u);
  EXPECT_TRUE(json::parse(projects.body)["projects"].is_array()) << projects.body;
  EXPECT_EQ(
      test_http::get(http_port, "/api/v1/projects/current/stations/abc/details", basic(user + ":" + password)).status,
      404u);
  // The password reaches nobody's output.
  EXPECT_EQ((panelhost->out() + panelhost->err()).find(password), std::string::npos);
}

}  // namespace
