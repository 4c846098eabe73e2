// Loading a project: a file that cannot be opened is refused before anything stops; a
// project whose settings never reached its database opens with its stations, for the
// operator to give them; a load through an outage of the service router answers that the
// project is open; and the live state goes on while the logger switches.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "project_db.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::built;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kFormBody = "application/x-www-form-urlencoded";
const std::string kSettingsMissingText =
    "The open project's settings are missing from its database: enter them in the settings form and save them "
    "first.";
constexpr const char* kLoadSubscription =
    R"({"command_state": true, "current_db_file": true, "project_settings": true, "project_settings_missing": true,
        "station_list": true})";

// What a constructed database holds: the logger's whole schema or only its table of streams,
// and whether each stream listed has a row.
enum class Tables { Whole, StreamsOnly };

// A database as the logger writes them (or a part of one), listing each format text given,
// with one row of each when `with_rows`.
void write_database(const fs::path& file, const std::vector<std::string>& formats, bool with_rows = true,
                    Tables tables = Tables::Whole) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE streams (id INTEGER PRIMARY KEY, format TEXT NOT NULL UNIQUE);";
  if (tables == Tables::Whole) {
    sql +=
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE rows (stream INTEGER NOT NULL, ts INTEGER NOT NULL, items TEXT NOT NULL);";
  }
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    sql += "INSERT INTO streams VALUES (" + id + ", '" + formats[i] + "');";
    if (with_rows) sql += "INSERT INTO rows VALUES (" + id + ", 1700000000000000, '[1, 2]');";
  }
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class ProjectLoad : public e2e::WholeSystem {
 protected:
  void SetUp() override {
    WholeSystem::SetUp();
    if (IsSkipped()) return;
    ws_ = std::make_unique<test_http::WsClient>(http_port, "/api/state_ws");
    ws_->send(kLoadSubscription);
  }
  test_http::Reply post(const std::string& target, const std::string& body) {
    return test_http::request(http_port, "POST", target, {{"Content-Type", kFormBody}}, body);
  }
  test_http::Reply load(const std::string& file) {
    return post_handing_over("load_project", "/api/load_project", kFormBody, "name=" + file);
  }
  // The live state once `done` holds of it.
  template <typename Done>
  const json& live(Done&& done) {
    EXPECT_TRUE(e2e::watch_live(dir.path(), *ws_, seen_, done, 60s)) << seen_.dump() << "\n" << diagnostics();
    return seen_;
  }
  // What panelhost holds now: the first answer of a new live-state connection, which holds
  // every key subscribed to.
  json live_now() {
    test_http::WsClient ws(http_port, "/api/state_ws");
    ws.send(kLoadSubscription);
    json now;
    EXPECT_TRUE(e2e::watch_live(
        dir.path(), ws, now, [](const json& s) { return s.contains("current_db_file"); }, 30s))
        << "no first answer of the live state\n"
        << diagnostics();
    return now;
  }
  // Creates the project `name` (from `form`) and waits until it is loaded; its file name.
  std::string open_project(const std::string& name, const std::string& form) {
    // The new file shows before the command that loads it does: the load done before it (the
    // project open before) is not this one's.
    const json before = seen_.contains("command_state") ? seen_["command_state"]["command_id"] : json();
    EXPECT_EQ(create_project(form, name).status, 200u) << diagnostics();
    live([&](const json& s) {
      return e2e::load_done(s) && s["command_state"]["command_id"] != before &&
             s["current_db_file"].get<std::string>().ends_with("_" + name + ".wdb");
    });
    const std::string path = seen_["current_db_file"];
    return path.substr(path.rfind('/') + 1);
  }
  std::string open_project(const std::string& name) { return open_project(name, site_project_form(name)); }
  fs::path card(const std::string& file) const { return dir.path() / "mnt/sdcard" / file; }
  static std::string path_of(const std::string& file) { return "/mnt/sdcard/" + file; }

  std::unique_ptr<test_http::WsClient> ws_;
  json seen_ = json::object();
};

// A project open and a station reading; files that are no project are put on the card and
// loaded: each is refused, and the station reads on into the open project.
TEST_F(ProjectLoad, AFileThatCannotBeOpenedIsRefusedBeforeAnythingStops) {
  std::string form = site_project_form("Ridge");
  form.replace(form.find("read_time=3"), 11, "read_time=20");
  const std::string ridge = open_project("Ridge", form);
  std::ofstream(card("Fake.wdb")) << "field notes, not a database\n";
  std::ofstream(card("Empty.wdb")).close();
  ASSERT_NO_FATAL_FAILURE(write_database(card("Bare.wdb"), {"D:Core uptime: {} {}"}));
  // The settings and a station listed, but no row of either reached the file.
  ASSERT_NO_FATAL_FAILURE(
      write_database(card("Unwritten.wdb"),
                     {"I:ui:Project Settings: {}", "I:ui:Start station uuid: {}, name: {}, calibration: {}"}, false));
  // Only the table of streams, naming the settings.
  ASSERT_NO_FATAL_FAILURE(
      write_database(card("StreamsOnly.wdb"), {"I:ui:Project Settings: {}"}, false, Tables::StreamsOnly));
  ASSERT_EQ(start_station("Hill").status, 200u);
  live(e2e::first_station_reading);

  const std::string cut_short =
      " holds no project settings: its creation was cut short before they were stored. It was not opened and stays "
      "on the card; create the project again under another name, or move this file to the trash first.";
  const std::pair<std::string, std::string> cases[] = {
      {"Fake.wdb", "Fake.wdb is not a project database. It was not opened and stays on the card."},
      {"Empty.wdb", "Empty.wdb" + cut_short},
      {"Bare.wdb", "Bare.wdb" + cut_short},
      {"Unwritten.wdb", "Unwritten.wdb" + cut_short},
      {"StreamsOnly.wdb", "StreamsOnly.wdb is not a project database. It was not opened and stays on the card."},
  };
  for (const auto& [file, sentence] : cases) {
    SCOPED_TRACE(file);
    const auto refused = post("/api/load_project", "name=" + file);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, sentence);
    const json now = live_now();
    EXPECT_EQ(now["current_db_file"], path_of(ridge));
    EXPECT_TRUE(e2e::station_running(now)) << now["command_state"].dump();
    EXPECT_EQ(ctl("logger_unit"), "logger@" + ridge);
    EXPECT_TRUE(fs::exists(card(file)));
  }
  EXPECT_EQ(fs::file_size(card("Empty.wdb")), 0u);

  // The station ends as it would have, recorded in the open project.
  live(e2e::station_done);
  EXPECT_EQ(e2e::command(seen_, "error"), "") << seen_["command_state"].dump();
  ASSERT_EQ(post("/api/close_project", "").status, 200u);
  EXPECT_EQ(e2e::rows_of(e2e::station_rows(card(ridge)), "I:ui:Stop station uuid: {}").size(), 1u);
}

// A New whose note cannot go on the card (its sibling taken by a folder here) is refused before
// anything stops: the station reads on into the open project, which stays open.
TEST_F(ProjectLoad, ANewThatCannotBeNotedOnTheCardStopsNothing) {
  std::string form = site_project_form("Ridge");
  form.replace(form.find("read_time=3"), 11, "read_time=20");
  const std::string ridge = open_project("Ridge", form);
  ASSERT_EQ(start_station("Hill").status, 200u);
  live(e2e::first_station_reading);
  fs::create_directory(card(".new_project.writing"));
  const auto refused = post("/api/new_project", site_project_form("Summit"));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(refused.body.starts_with("Could not note the new project on the card: ")) << refused.body;
  const json now = live_now();
  EXPECT_EQ(now["current_db_file"], path_of(ridge));
  EXPECT_TRUE(e2e::station_running(now)) << now["command_state"].dump();
  EXPECT_EQ(ctl("logger_unit"), "logger@" + ridge);
  EXPECT_FALSE(fs::exists(card(".new_project")));
}

// A project whose settings record never reached its database (dropped here on its way, as
// an outage of the log push could lose it), with a station recorded: loaded again, it opens
// with its stations, the answer and the live state say that its settings are missing, and
// the operator gives them with the settings form.
TEST_F(ProjectLoad, AProjectWithStationsButNoSettingsOpensForTheOperatorToGiveThem) {
  ctl("fault", {R"({"service": "push", "command": "I:ui:Project Settings: {}", "mode": "drop"})"});
  const std::string summit = open_project("Summit");
  ASSERT_EQ(start_station("Hill").status, 200u);
  live(e2e::station_done);
  ctl("clear_faults");
  ASSERT_EQ(post("/api/close_project", "").status, 200u);
  live([](const json& s) { return s["current_db_file"] == "<temp>"; });
  ASSERT_TRUE(e2e::stored_rows(card(summit), "I:ui:Project Settings: {}").empty());

  auto loaded = load(summit);
  ASSERT_EQ(loaded.status, 200u) << loaded.body;
  EXPECT_EQ(loaded.body, summit +
                             " holds no project settings: its creation was cut short before they were stored. It "
                             "was opened with its stations; enter its settings in the settings form and save them.");
  live([&](const json& s) {
    return s["current_db_file"] == path_of(summit) && e2e::load_done(s) &&
           s.value("project_settings_missing", json()) == true && s.value("station_list", json()).size() == 1;
  });
  EXPECT_EQ(seen_["project_settings"]["name"], "<none>");

  // Started again meanwhile (as after a crash), the program keeps it open as it was.
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return !panelhost->running(); }, 10s))
      << "panelhost did not end on SIGKILL";
  start_panelhost();
  ws_ = std::make_unique<test_http::WsClient>(http_port, "/api/state_ws");
  ws_->send(kLoadSubscription);
  seen_ = json::object();
  live([&](const json& s) {
    return s.contains("current_db_file") && s.value("project_settings_missing", json()) == true;
  });
  EXPECT_EQ(seen_["current_db_file"], path_of(summit));

  // No station reads for the settings that stand in: refused as a station before it starts.
  const auto second = start_station("Second");
  EXPECT_EQ(second.status, 400u);
  EXPECT_EQ(second.body, kSettingsMissingText);
  // Nor is it renamed: the settings that would be logged with the new name are none of its own.
  const auto renamed = test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                                          R"({"name": "Peak"})");
  EXPECT_EQ(renamed.status, 400u);
  EXPECT_EQ(renamed.body, kSettingsMissingText);

  // The operator's settings reach its database; loaded again, it opens as any project.
  ASSERT_EQ(post("/api/update_project_settings", site_project_form("Summit")).status, 200u);
  live([](const json& s) {
    return s.value("project_settings_missing", json()) == false && s["project_settings"]["name"] == "Summit";
  });
  ASSERT_EQ(post("/api/close_project", "").status, 200u);
  live([](const json& s) { return s["current_db_file"] == "<temp>"; });
  EXPECT_EQ(e2e::stored_rows(card(summit), "I:ui:Project Settings: {}").size(), 1u);
  loaded = load(summit);
  ASSERT_EQ(loaded.status, 200u);
  EXPECT_EQ(loaded.body, "");
  live([&](const json& s) {
    return s["current_db_file"] == path_of(summit) && e2e::load_done(s) && s["project_settings"]["name"] == "Summit";
  });
  EXPECT_EQ(seen_["project_settings_missing"], false);
  EXPECT_EQ(seen_["project_settings"]["read_time"], 3);
}

// The rows of the stream `format` deleted from a database, the stream left listed (as a hand
// that cleans a file, or a tool that removes records, leaves it).
void delete_rows(const fs::path& file, const std::string& format) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const std::string sql = "DELETE FROM rows WHERE stream IN (SELECT id FROM streams WHERE format = '" + format + "');";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_GE(sqlite3_changes(db), 1);
  sqlite3_close(db);
}

// A project whose settings rows were deleted, its settings stream still listed, is a project
// without settings: loaded while another project is open, or after Close, it opens with its
// stations and says its settings are missing; it never shows the project open before it (its
// name, its 20 s) nor the no-project zeros as its own, and no station reads for them.
TEST_F(ProjectLoad, ASettingsStreamWithoutRowsIsNoSettings) {
  const std::string summit = open_project("Summit");
  ASSERT_EQ(start_station("Hill").status, 200u);
  live(e2e::station_done);
  ASSERT_EQ(post("/api/close_project", "").status, 200u);
  live([](const json& s) { return s["current_db_file"] == "<temp>"; });
  ASSERT_NO_FATAL_FAILURE(delete_rows(card(summit), "I:ui:Project Settings: {}"));

  std::string form = site_project_form("Ridge");
  form.replace(form.find("read_time=3"), 11, "read_time=20");
  open_project("Ridge", form);
  const std::string said = summit +
                           " holds no project settings: its creation was cut short before they were stored. It was "
                           "opened with its stations; enter its settings in the settings form and save them.";
  for (const char* after : {"another project", "Close project"}) {
    SCOPED_TRACE(after);
    const auto loaded = load(summit);
    ASSERT_EQ(loaded.status, 200u) << loaded.body;
    EXPECT_EQ(loaded.body, said);
    live([&](const json& s) {
      return s["current_db_file"] == path_of(summit) && e2e::load_done(s) &&
             s.value("project_settings_missing", json()) == true && s.value("station_list", json()).size() == 1;
    });
    EXPECT_EQ(seen_["project_settings"]["name"], "<none>");
    const auto station = start_station("Borrowed");
    EXPECT_EQ(station.status, 400u);
    EXPECT_EQ(station.body, kSettingsMissingText);
    ASSERT_EQ(post("/api/close_project", "").status, 200u);
    live([](const json& s) { return s["current_db_file"] == "<temp>"; });
  }
  // Only the station read before the rows were deleted is in it.
  EXPECT_EQ(e2e::rows_of(e2e::station_rows(card(summit)), "I:ui:Start station uuid: {}, name: {}, calibration: {}")
                .size(),
            1u);
}

// The service router refuses every service, or the logger hangs, while another project is
// loaded: the service manager switches the logger all the same, so the project is open, and
// the answer says so with the logger's silence; once the fault is gone the project loads as
// any other.
struct Outage {
  const char* name;
  const char* fault;
};
void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class ALoadThrough : public ProjectLoad, public ::testing::WithParamInterface<Outage> {};

TEST_P(ALoadThrough, AnOutageAnswersThatTheProjectIsOpen) {
  const std::string base = open_project("Base");
  open_project("Ridge");
  // Ridge's load is done already: the one to wait for is the next.
  const json before = seen_["command_state"]["command_id"];
  ctl("fault", {GetParam().fault});
  // Waited for through the write-out before the change (5 s) and the logger's first answer
  // (15 s), which the outage both runs out.
  const auto loaded =
      test_http::request(http_port, "POST", "/api/load_project", {{"Content-Type", kFormBody}}, "name=" + base, 90s);
  ctl("clear_faults");
  EXPECT_EQ(loaded.status, 200u) << loaded.body;
  EXPECT_TRUE(loaded.body.starts_with(base + " was opened, but its logger did not answer: ")) << loaded.body;
  EXPECT_TRUE(loaded.body.ends_with(". Its stations show once the logger answers.")) << loaded.body;
  EXPECT_EQ(ctl("logger_unit"), "logger@" + base);
  live([&](const json& s) {
    return s["current_db_file"] == path_of(base) && e2e::load_done(s) && s["command_state"]["command_id"] != before &&
           s["project_settings"]["name"] == "Base";
  });
}

INSTANTIATE_TEST_SUITE_P(ProjectLoad, ALoadThrough,
                         ::testing::Values(Outage{"RouterDown", R"({"service": "*", "mode": "down"})"},
                                           Outage{"HangingLogger", R"({"service": "logger", "mode": "hang"})"}),
                         [](const ::testing::TestParamInfo<Outage>& info) { return std::string(info.param.name); });

// A project change while the service manager holds back the logger's start: a page opened
// meanwhile gets its first answer at once, with the project still open that was open.
struct Change {
  const char* name;
  const char* route;
  const char* body;  // "{base}" is the file of the other project
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class TheLiveStateDuring : public ProjectLoad, public ::testing::WithParamInterface<Change> {};

TEST_P(TheLiveStateDuring, ALoggerSwitchAnswersAtOnce) {
  const std::string base = open_project("Base");
  const std::string ridge = open_project("Ridge");
  std::string body = GetParam().body;
  if (auto at = body.find("{base}"); at != std::string::npos) body.replace(at, 6, base);
  auto held = hold_starts();
  auto changing = std::async(std::launch::async, [&] {
    return test_http::request(http_port, "POST", GetParam().route, {{"Content-Type", kFormBody}}, body, kChangeWait);
  });
  // The logger has stopped and its start is held back: the change is under way.
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return ctl("logger_unit") == "none"; }, 30s)) << diagnostics();
  const auto asked = std::chrono::steady_clock::now();
  const json now = live_now();
  RecordProperty(
      "first_answer_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
  EXPECT_EQ(now["current_db_file"], path_of(ridge)) << "the live state answered only once the logger had started again";
  held->let_go();
  EXPECT_EQ(changing.get().status, 200u);
}

INSTANTIATE_TEST_SUITE_P(ProjectLoad, TheLiveStateDuring,
                         ::testing::Values(Change{"Load", "/api/load_project", "name={base}"},
                                           Change{"NewProject", "/api/new_project",
                                                  "name=Summit&read_time=3&project_type=survey&latitude=52.2&"
                                                  "longitude=0.12&elevation=-25.5"}),
                         [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

}  // namespace
