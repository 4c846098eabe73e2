// Project changes that must not happen: a logger that the service manager does not switch
// (the route fails in the manager's words and the live state says what is recorded), and
// an impossible position, elevation or read time on every route that takes one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::built;
using namespace std::chrono_literals;

const std::string kUrlEncoded = "application/x-www-form-urlencoded";

class ProjectChanges : public e2e::System {
 protected:
  void SetUp() override {
    if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
    System::SetUp();
    start_sim();
    start_panelhost();
    ws_ = std::make_unique<test_http::WsClient>(http_port, "/api/state_ws");
    ws_->send(R"({"command_state": true, "current_db_file": true, "project_settings": true})");
  }
  // Most of these requests change the project, which answers only once the logger switched.
  test_http::Reply post(const std::string& target, const std::string& body, const std::string& type = kUrlEncoded) {
    return test_http::request(http_port, "POST", target, {{"Content-Type", type}}, body, kChangeWait);
  }
  // The live state once `done` holds of it.
  template <typename Done>
  const nlohmann::json& live(Done&& done) {
    EXPECT_TRUE(e2e::watch_live(dir.path(), *ws_, seen_, done, 60s)) << seen_.dump() << "\n" << diagnostics();
    return seen_;
  }
  std::unique_ptr<test_http::WsClient> ws_;
  nlohmann::json seen_ = nlohmann::json::object();
};

TEST_F(ProjectChanges, ARefusedLoggerSwitchFailsTheChangeAndTheLiveStateStaysTrue) {
  ASSERT_EQ(create_project(site_project_form("First"), "First").status, 200u) << diagnostics();
  live(e2e::load_done);
  const std::string first = seen_["current_db_file"];
  ASSERT_TRUE(first.ends_with("_First.wdb")) << first;
  const std::string first_file = first.substr(first.rfind('/') + 1);
  EXPECT_EQ(ctl("logger_unit"), "logger@" + first_file);

  // A refused stop changes nothing: the open project goes on recording.
  refuse_next("stop", "Failed to stop logger@*.service: Access denied");
  auto second = post("/api/new_project", site_project_form("Second"));
  EXPECT_EQ(second.status, 500u);
  EXPECT_EQ(second.body, "The service manager could not stop logger@*: Failed to stop logger@*.service: Access denied");
  EXPECT_EQ(ctl("logger_unit"), "logger@" + first_file);
  EXPECT_EQ(seen_["current_db_file"], first);
  EXPECT_EQ(seen_["project_settings"]["name"], "First");

  // A refused start: every logger was stopped, so no project is open any more and the
  // logger is back on its temporary database.
  refuse_next("start", "Job for logger@x.service failed because the control process exited with error code.");
  second = post("/api/new_project", site_project_form("Second"));
  EXPECT_EQ(second.status, 500u);
  EXPECT_TRUE(second.body.starts_with("The service manager could not start logger@")) << second.body;
  EXPECT_TRUE(
      second.body.ends_with(": Job for logger@x.service failed because the control process exited with "
                            "error code."))
      << second.body;
  live([](const nlohmann::json& s) { return s["current_db_file"] == "<temp>"; });
  EXPECT_EQ(seen_["project_settings"]["name"], "<none>");
  EXPECT_EQ(ctl("logger_unit"), "logger@<temp>");

  // Loading the first project again, refused the same way, leaves none open.
  refuse_next("start", "Unit logger@x.service is masked.");
  auto loaded = post("/api/load_project", "name=" + first_file);
  EXPECT_EQ(loaded.status, 500u);
  EXPECT_TRUE(loaded.body.ends_with(": Unit logger@x.service is masked.")) << loaded.body;
  EXPECT_EQ(ctl("logger_unit"), "logger@<temp>");
  EXPECT_EQ(seen_["current_db_file"], "<temp>");

  // With the service manager willing again, the project loads.
  ASSERT_EQ(post_handing_over("load_project", "/api/load_project", kUrlEncoded, "name=" + first_file).status, 200u);
  live([&](const nlohmann::json& s) { return s["current_db_file"] == first; });
  EXPECT_EQ(ctl("logger_unit"), "logger@" + first_file);
}

// A new project whose logger fails a call once it runs on the new database: its first listing
// (only a wait) or the writing out of the log after the settings. The project is open with its
// settings all the same, so the route answers 200 and hands its load over (the load writes the
// log out again), and the project loads again later with those settings. With no project open
// before, nothing else writes the log out or lists it before the route does.
struct LoggerFailure {
  const char* name;
  const char* fault;
};
void PrintTo(const LoggerFailure& f, std::ostream* os) { *os << f.name; }

class ANewProjectWhoseLogger : public ProjectChanges, public ::testing::WithParamInterface<LoggerFailure> {};

TEST_P(ANewProjectWhoseLogger, IsCreatedWithItsSettings) {
  ctl("fault", {GetParam().fault});
  ASSERT_EQ(create_project(site_project_form("Ridge"), "Ridge").status, 200u) << diagnostics();
  live(e2e::load_done);
  const std::string path = seen_["current_db_file"];
  ASSERT_TRUE(path.ends_with("_Ridge.wdb")) << path;

  ASSERT_EQ(post("/api/close_project", "").status, 200u);
  live([](const nlohmann::json& s) { return s["current_db_file"] == "<temp>"; });
  ASSERT_EQ(
      post_handing_over("load_project", "/api/load_project", kUrlEncoded, "name=" + path.substr(path.rfind('/') + 1))
          .status,
      200u)
      << diagnostics();
  live([&](const nlohmann::json& s) {
    return s["current_db_file"] == path && s["project_settings"]["name"] == "Ridge" && e2e::load_done(s);
  });
  EXPECT_EQ(seen_["project_settings"]["read_time"], 3);
}

INSTANTIATE_TEST_SUITE_P(
    ProjectChanges, ANewProjectWhoseLogger,
    ::testing::Values(
        LoggerFailure{
            "FailsItsFirstListing",
            R"({"service": "logger", "command": "get_messages", "mode": "error", "text": "Not ready", "count": 1})"},
        LoggerFailure{
            "FailsToWriteTheLogOut",
            R"({"service": "logger", "command": "write_db", "mode": "error", "text": "Card busy", "count": 1})"}),
    [](const ::testing::TestParamInfo<LoggerFailure>& info) { return std::string(info.param.name); });

// A project change keeps other commands out of the executor from its stop to its load: a
// client that keeps starting commands while the logger switches is refused as while a command
// runs, and the change still hands its load over instead of answering "Another command is
// running" with the new project already open.
TEST_F(ProjectChanges, CommandsStartedWhileTheLoggerSwitchesDoNotKeepTheLoadOut) {
  fs::create_directories(dir.path() / "var/lib/board-sim/delay");
  std::ofstream(dir.path() / "var/lib/board-sim/delay/systemctl.start.once") << "5\n";
  auto creating = std::async(std::launch::async, [&] { return post("/api/new_project", site_project_form("Ridge")); });
  // The logger has stopped and its start is held back: the change is under way.
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return ctl("logger_unit") == "none"; }, 30s)) << diagnostics();
  std::atomic<bool> answered{false};
  std::vector<std::future<std::vector<test_http::Reply>>> crowd;
  // However the test leaves (the change's answer not coming in time throws), the crowd
  // stops: each future's destructor waits for its client's loop.
  struct CrowdStop {
    std::atomic<bool>& answered;
    ~CrowdStop() { answered = true; }
  } crowd_stop{answered};
  for (int i = 0; i < 4; ++i) {
    crowd.push_back(std::async(std::launch::async, [&] {
      std::vector<test_http::Reply> replies;
      while (!answered) replies.push_back(post("/api/start_tilt_calib", "", "application/json"));
      return replies;
    }));
  }
  const auto created = creating.get();
  answered = true;
  EXPECT_EQ(created.status, 200u) << created.body;
  for (auto& client : crowd) {
    for (const auto& r : client.get())
      EXPECT_TRUE(r.status == 200u || hand_over_refused(r)) << r.status << " " << r.body;
  }
  live([](const nlohmann::json& s) {
    return s.contains("current_db_file") && s["current_db_file"].get<std::string>().ends_with("_Ridge.wdb") &&
           e2e::load_done(s);
  });
}

// Close project keeps other commands out until the logger has left the project: a station
// started while the logger switches to the temporary database is refused, not recorded there
// after the close.
TEST_F(ProjectChanges, AStationStartedWhileTheProjectClosesIsRefused) {
  ASSERT_EQ(create_project(site_project_form("Ridge"), "Ridge").status, 200u) << diagnostics();
  live(e2e::load_done);
  fs::create_directories(dir.path() / "var/lib/board-sim/delay");
  std::ofstream(dir.path() / "var/lib/board-sim/delay/systemctl.start.once") << "5\n";
  auto closing = std::async(std::launch::async, [&] { return post("/api/close_project", ""); });
  // The project's logger has stopped and the temporary one's start is held back.
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return ctl("logger_unit") == "none"; }, 30s)) << diagnostics();
  auto station = post("/api/start_station", R"({"station_name": "During close", "repeats": 1})", "text/plain");
  EXPECT_TRUE(hand_over_refused(station)) << station.status << " " << station.body;
  EXPECT_EQ(closing.get().status, 200u);
  live([](const nlohmann::json& s) { return s.contains("current_db_file") && s["current_db_file"] == "<temp>"; });
  EXPECT_NE(seen_["command_state"]["command_type"], "station") << seen_["command_state"].dump();
}

// Start logger waits for the service manager without holding the open project: while the
// unit's start is held by the stand-in service manager, a new live-state session is served.
TEST_F(ProjectChanges, ALiveStateSessionIsServedWhileStartLoggerWaitsForTheServiceManager) {
  // However the test leaves, the start is let go.
  const auto held = hold_starts();
  auto starting = std::async(std::launch::async, [&] { return post("/api/start_logger", "", "text/plain"); });
  const fs::path calls = dir.path() / "var/log/board-sim/calls.log";
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] {
        std::ifstream in(calls);
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return log.find("systemctl\tstart\tlogger@") != std::string::npos;
      },
      30s))
      << "the logger's start was not asked for\n"
      << diagnostics();
  // The session's first state comes while the start is still held.
  auto session = std::async(std::launch::async, [&] {
    test_http::WsClient ws(http_port, "/api/state_ws");
    ws.send(R"({"current_db_file": true})");
    nlohmann::json seen = nlohmann::json::object();
    return e2e::watch_live(
        dir.path(), ws, seen, [](const nlohmann::json& s) { return s.contains("current_db_file"); }, 60s);
  });
  const bool served_while_held = session.wait_for(60s) == std::future_status::ready && session.get();
  EXPECT_TRUE(held->held());
  held->let_go();
  EXPECT_TRUE(served_while_held) << diagnostics();
  EXPECT_EQ(starting.get().status, 200u);
}

// The settings form of a survey named `name` at a valid site, with the fields of `changed`
// in place of its own.
std::string survey_form(const std::string& name, const std::map<std::string, std::string>& changed) {
  std::map<std::string, std::string> fields = {
      {"read_time", "3"}, {"project_type", "survey"}, {"latitude", "10"}, {"longitude", "0.5"}, {"elevation", "10"}};
  for (const auto& [field, value] : changed) fields[field] = value;
  std::string form = "name=" + name;
  for (const auto& [field, value] : fields) form += "&" + field + "=" + value;
  return form;
}

TEST_F(ProjectChanges, ImpossibleSurveyValuesAreRefusedOnEveryRoute) {
  struct Case {
    std::string field, value, sentence, defaults_sentence;
  };
  const std::string elevation = "The elevation must be between -5000 and 9000 m";
  const std::string elevation_default = "elevation must be between -5000 and 9000 m";
  const Case cases[] = {
      {"latitude", "95", "The latitude must be between -90 and 90", "latitude must be between -90 and 90"},
      {"latitude", "-90.5", "The latitude must be between -90 and 90", "latitude must be between -90 and 90"},
      {"longitude", "181", "The longitude must be between -180 and 180", "longitude must be between -180 and 180"},
      {"longitude", "-200", "The longitude must be between -180 and 180", "longitude must be between -180 and 180"},
      {"latitude", "inf", "The latitude must be a finite number", "latitude must be a number of degrees"},
      {"longitude", "nan", "The longitude must be a finite number", "longitude must be a number of degrees"},
      {"elevation", "1e308", elevation, elevation_default},
      {"elevation", "-1e308", elevation, elevation_default},
      {"elevation", "4294967296", elevation, elevation_default},
      {"elevation", "9000.5", elevation, elevation_default},
      {"elevation", "-5000.5", elevation, elevation_default},
      {"read_time", "0", "The read time must be at least 1 s", "read_time must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    auto created = post("/api/new_project", survey_form("Far", {{c.field, c.value}}));
    EXPECT_EQ(created.status, 400u);
    EXPECT_EQ(created.body, c.sentence);
    auto defaults = post("/api/project_defaults", "{\"" + c.field + "\": \"" + c.value + "\"}", "application/json");
    EXPECT_EQ(defaults.status, 400u);
    EXPECT_EQ(defaults.body, c.defaults_sentence);
  }
  auto listing = nlohmann::json::parse(test_http::get(http_port, "/api/get_sdcard_downloads").body);
  EXPECT_TRUE(listing.empty()) << listing.dump();

  // The edges pass; the open project's settings take the same check.
  const std::map<std::string, std::string> low = {
      {"latitude", "-90"}, {"longitude", "180"}, {"elevation", "-5000"}, {"read_time", "1"}};
  ASSERT_EQ(create_project(survey_form("Pole", low), "Pole").status, 200u) << diagnostics();
  live(e2e::load_done);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    auto updated = post("/api/update_project_settings", survey_form("Pole", {{c.field, c.value}}));
    EXPECT_EQ(updated.status, 400u);
    EXPECT_EQ(updated.body, c.sentence);
  }
  EXPECT_EQ(seen_["project_settings"]["latitude"], -90.0);
  EXPECT_EQ(seen_["project_settings"]["elevation"], -5000.0);
  EXPECT_EQ(seen_["project_settings"]["read_time"], 1);
  const std::map<std::string, std::string> high = {{"latitude", "90"}, {"longitude", "-180"}, {"elevation", "9000"}};
  EXPECT_EQ(post("/api/update_project_settings", survey_form("Pole", high)).status, 200u);
  live([](const nlohmann::json& s) { return s["project_settings"]["latitude"] == 90.0; });
  EXPECT_EQ(seen_["project_settings"]["longitude"], -180.0);
  EXPECT_EQ(seen_["project_settings"]["elevation"], 9000.0);
}

TEST_F(ProjectChanges, TheDefaultsTakeNothingANewProjectWouldRefuse) {
  // Every whole number a new project reads from the form must be there.
  for (const char* member : {"read_time", "numberofstations", "numberofrepeats"}) {
    auto stored = post("/api/project_defaults", "{\"" + std::string(member) + R"(": "  "})", "application/json");
    EXPECT_EQ(stored.status, 400u) << member;
    EXPECT_EQ(stored.body, std::string(member) + " must be a whole number");
  }
  // An empty position is the defaults' own: the operator types one for each project.
  EXPECT_EQ(post("/api/project_defaults", R"({"latitude": "", "longitude": " ", "elevation": ""})", "application/json")
                .status,
            200u);
  EXPECT_EQ(post("/api/project_defaults", R"({"read_time": "45"})", "application/json").status, 200u);
}

}  // namespace
