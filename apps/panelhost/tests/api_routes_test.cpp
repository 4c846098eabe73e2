// The project, station and storage routes against a real UIState and the stand-in
// instrument, called through their declarations (guards, then handler) as the server does.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <typeindex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_route_fixture.hpp"
#include "state_test_support.hpp"
#include "board_fixture.hpp"
#include "instrument_sim/clock.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/api/parts.hpp"
#include "panelhost/api/station.hpp"
#include "panelhost/api/storage.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/core/record_ledger.hpp"
#include "panelhost/db_polling/poller.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "panelhost/platform/logger_service.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/project/routes.hpp"

namespace panelhost {
namespace {

namespace fs = std::filesystem;
namespace lg = kvr_interface::log;
using namespace std::chrono_literals;
using webserver::Method;

using testing::Answer;
using testing::Fields;

Fields settings_form(const std::string& name) {
  return {{"name", name},        {"read_time", "60"},       {"project_type", "loop"},
          {"csv_data", ""},      {"numberofstations", "3"}, {"numberofrepeats", "2"},
          {"auto_move", "true"}, {"latitude", "-43.5"},     {"longitude", "172.6"},
          {"elevation", "12.25"}};
}

class ApiRoutes : public testing::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    add_routes(project::routes(project::Parts::of(*state_)));
    add_routes(api::station::routes(api::Parts::of(*state_)));
    add_routes(api::storage::routes(project::Parts::of(*state_)));
  }

  std::string db_file() { return state_->persistent_survey_state.lock_p()->current_db_file.get(); }
  ProjectSettings settings() { return state_->persistent_survey_state.lock_p()->project_settings.get(); }

  // Opens a project named `name` and returns its file name.
  std::string create(const std::string& name) {
    auto a = call("/new_project", settings_form(name));
    EXPECT_EQ(a.status, 200u) << a.body;
    store_settings();
    return fs::path(db_file()).filename().string();
  }
  // The open project's settings record stored in its database, as the log push would.
  void store_settings() {
    sim_->logger().store(std::string(project::kStoredSettings), nlohmann::json::array({settings().to_json()}),
                         instrument_sim::now_us());
  }
};

TEST(ProjectFiles, NamesOfNewAndRenamedDatabases) {
  const auto may_1 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 13h;
  EXPECT_EQ(project::new_project_file("North ridge", may_1, "grav-07"), "2024_05_01_grav_07_North ridge.wdb");
  EXPECT_EQ(project::new_project_file("a-b", may_1, "grav-07"), "2024_05_01_grav_07_a-b.wdb");
  EXPECT_EQ(project::new_project_file("", may_1, "g"), "2024_05_01_g_.wdb");

  EXPECT_EQ(project::renamed_project_file("/mnt/sdcard/2024_05_01_grav_07_North.wdb", "North", "South"),
            "2024_05_01_grav_07_South.wdb");
  const std::string today = project::new_project_file("South");
  for (const char* old : {"/mnt/sdcard/imported.wdb", "/mnt/sdcard/North_x.wdb", ""}) {
    EXPECT_EQ(project::renamed_project_file(old, "North", "South"), today) << old;
  }
}

TEST_F(ApiRoutes, CreateRenameAndClose) {
  start_executor();
  const std::string file = create("North");
  EXPECT_TRUE(file.ends_with("_North.wdb")) << file;
  EXPECT_EQ(db_file(), "/mnt/sdcard/" + file);
  EXPECT_EQ(settings().numberofrepeats, 2u);
  EXPECT_TRUE(settings().auto_move);
  EXPECT_FALSE(settings().randomise);  // left out of the form: false
  EXPECT_FALSE(*state_->loading_done.lock_p());

  // The rename keeps date and host, and leaves a link at the old name.
  auto renamed = call("/rename_project", std::string(R"({"name": "  South  "})"));
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(renamed.body, R"("South")");
  const std::string south = file.substr(0, file.size() - std::string("North.wdb").size()) + "South.wdb";
  EXPECT_EQ(db_file(), "/mnt/sdcard/" + south);
  EXPECT_EQ(settings().name, "South");
  EXPECT_TRUE(fs::is_regular_file(card(south)));
  EXPECT_TRUE(fs::is_symlink(card(file)));
  ASSERT_GE(renamed.log.size(), 2u);
  EXPECT_EQ(renamed.log[0], "I:Project renamed: North is now South");
  EXPECT_EQ(renamed.log[1], "I:Project Settings: " + settings().to_json());
  // The link is not a project file.
  const auto& listed = state_->live_data.lock_p()->project_list->projects;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, south);

  // The same name again changes nothing.
  EXPECT_EQ(call("/rename_project", std::string(R"({"name": "South"})")).body, R"("South")");

  auto updated = settings_form("South");
  updated[2].second = "grid";
  auto up = call("/update_project_settings", updated);
  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(settings().project_type, "grid");
  ASSERT_EQ(up.log.size(), 1u);
  EXPECT_EQ(up.log[0], "I:Project Settings: " + settings().to_json());

  EXPECT_EQ(call("/close_project").status, 200u);
  EXPECT_EQ(db_file(), "<temp>");
  EXPECT_EQ(settings(), ProjectSettings::no_project());
  EXPECT_TRUE(*state_->loading_done.lock_p());
  EXPECT_EQ(call("/update_project_settings", settings_form("x")).body, "No project is open");

  // Loading it again restarts the logger on it and hands over the loading.
  auto load = call("/load_project", Fields{{"name", south}});
  EXPECT_EQ(load.status, 200u) << load.body;
  EXPECT_EQ(db_file(), "/mnt/sdcard/" + south);
  stop_executor();
  ASSERT_GE(taken().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<cmd::LoadProject>(taken().back()));
}

TEST_F(ApiRoutes, RenameSentencesInTheOrderOfTheChecks) {
  struct Case {
    const char* body;
    const char* sentence;
  } before_open[] = {
      {R"({"name": 5})", "Could not read the new name: value of \"name\" has the wrong type"},
      {R"({})", "No new name was given"},
      {R"({"name": "   "})", "Enter a project name"},
      {R"({"name": "a/b"})", "Project name can't include / or \\"},
      {R"({"name": "a\\b"})", "Project name can't include / or \\"},
      {R"({"name": "South"})", "No project is open"},
  };
  for (const auto& c : before_open) {
    auto a = call("/rename_project", std::string(c.body));
    EXPECT_EQ(a.status, 400u) << c.body;
    EXPECT_EQ(a.body, c.sentence) << c.body;
  }
  start_executor();
  const std::string file = create("North");
  {
    auto live = state_->live_data.lock_p();
    live->log_status.get_mut().logger_readonly = true;
    live->command_state.get_mut().state = "running";
  }
  EXPECT_EQ(call("/rename_project", std::string(R"({"name": "South"})")).body,
            "The log is read-only, so the project cannot be renamed");
  state_->live_data.lock_p()->log_status.get_mut().logger_readonly = false;
  EXPECT_EQ(call("/rename_project", std::string(R"({"name": "South"})")).body,
            "Stop what is running before renaming the project");
  state_->live_data.lock_p()->command_state.get_mut().state = "done";

  const std::string prefix = file.substr(0, file.size() - std::string("North.wdb").size());
  auto dots = call("/rename_project", std::string(R"({"name": "x..y"})"));
  EXPECT_EQ(dots.body, prefix + "x..y.wdb is not a project file name");
  auto line = call("/rename_project", std::string(R"({"name": "a\nb"})"));
  EXPECT_EQ(line.body, prefix + "a\nb.wdb is not a project file name");
  std::ofstream(card(prefix + "Taken.wdb")) << "x";
  EXPECT_EQ(call("/rename_project", std::string(R"({"name": "Taken"})")).body,
            "A project is already saved as " + prefix + "Taken.wdb");
  fault({{"service", "logger"}, {"command", "rename_db"}, {"mode", "error"}, {"text", "disk full"}});
  EXPECT_EQ(call("/rename_project", std::string(R"({"name": "South"})")).body,
            "Could not move the log file: Command failed: disk full");
  EXPECT_EQ(db_file(), "/mnt/sdcard/" + file);
  EXPECT_EQ(settings().name, "North");
}

// A project taken up at start-up shows the no-project settings until its own are read
// from its database: a rename or a settings update meanwhile would log those as the
// project's settings (read time 0, position 0, 0), so both are refused until then.
TEST_F(ApiRoutes, RenameAndSettingsWaitForATakenUpProjectsSettings) {
  start_executor();
  const std::string file = create("North");
  {
    auto survey = state_->persistent_survey_state.lock_p();
    survey->project_settings.set(ProjectSettings::no_project());
    survey->settings_pending = true;
  }
  const std::pair<const char*, Body> cases[] = {{"/rename_project", std::string(R"({"name": "South"})")},
                                                {"/update_project_settings", settings_form("North")}};
  for (const auto& [route, body] : cases) {
    auto a = call(route, body);
    EXPECT_EQ(a.status, 400u) << route;
    EXPECT_EQ(a.body, kSettingsStillRead) << route;
    EXPECT_TRUE(a.log.empty()) << route << ": " << (a.log.empty() ? "" : a.log[0]);
  }
  EXPECT_EQ(db_file(), "/mnt/sdcard/" + file);
  EXPECT_EQ(settings(), ProjectSettings::no_project());
  EXPECT_TRUE(state_->persistent_survey_state.lock_p()->settings_pending);
}

TEST_F(ApiRoutes, HostileNamesChangeNothing) {
  start_executor();
  const std::string open = create("Open");
  std::ofstream(card("a.wdb")) << "x";
  fs::create_symlink("a.wdb", card("link.wdb"));
  struct Case {
    const char* name;
    bool create_ok;  // the name inside a database file name
    std::optional<std::string> load_sentence;
    std::string create_refusal = " is not a project file name";  // how a refused creation's sentence ends
  } cases[] = {
      {"../x", false, "../x is not a project file name"},
      {"a/b", false, "a/b is not a project file name"},
      {"", false, " is not a project file name", "Enter a project name"},
      {"  ", false, "   is not a project file name", "Enter a project name"},
      {"North ridge", true, "North ridge is not a project file name"},
      {"a\nb", false, "a\nb is not a project file name"},
      {"missing.wdb", true, "missing.wdb is not on the card"},
      {"link.wdb", true, "link.wdb is not on the card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = db_file();
    auto created = call("/new_project", settings_form(c.name));
    if (c.create_ok) {
      EXPECT_EQ(created.status, 200u) << created.body;
      EXPECT_TRUE(db_file().ends_with(std::string("_") + c.name + ".wdb")) << db_file();
    } else {
      EXPECT_EQ(created.status, 400u);
      EXPECT_TRUE(created.body.ends_with(c.create_refusal)) << created.body;
      EXPECT_EQ(db_file(), before);
    }
    const std::string now_open = db_file();
    auto loaded = call("/load_project", Fields{{"name", c.name}});
    EXPECT_EQ(loaded.status, 400u);
    EXPECT_EQ(loaded.body, *c.load_sentence);
    EXPECT_EQ(db_file(), now_open);
    // A copy needs a project file name; whether the file is there is the copy's matter.
    auto copied = call("/copy_file_to", Fields{{"target", c.name}, {"destination", "usb"}});
    EXPECT_EQ(copied.status, c.load_sentence->ends_with("not a project file name") ? 400u : 200u);
  }
  EXPECT_EQ(call("/copy_file_to", Fields{{"target", "a.wdb"}, {"destination", "usb"}}).status, 200u);
  (void)open;
}

// The settings form as operators and scripts fill it in, and settings that are refused
// before anything is opened, with the sentence the operator reads.
TEST_F(ApiRoutes, ProjectSettingsFormsAndBadInput) {
  start_executor();
  auto changed = [](Fields f, const std::string& key, std::optional<std::string> value) {
    std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
    if (value) f.emplace_back(key, *value);
    return f;
  };
  const Fields base = settings_form("North");
  struct Case {
    const char* what;
    Fields form;
    unsigned status;
    std::string body;  // the whole answer, or how it begins when it ends in "..."
  };
  const Case refused[] = {
      {"latitude nan", changed(base, "latitude", "nan"), 400, "The latitude must be a finite number"},
      {"longitude -inf", changed(base, "longitude", "-inf"), 400, "The longitude must be a finite number"},
      {"elevation Infinity", changed(base, "elevation", "Infinity"), 400, "The elevation must be a finite number"},
      {"a blank name", changed(base, "name", "   "), 400, "Enter a project name"},
      {"a file name too long", changed(base, "name", std::string(250, 'a')), 400, "The project name is too long: ..."},
      {"a unit name too long",
       changed(
           base, "name",
           std::string(40, 'x') +
               "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
               "\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
               "\xa9"),
       400, "The project name is too long for the logger's service name: shorten it"},
      {"no read_time", changed(base, "read_time", std::nullopt), 422, "The field \"read_time\" is missing."},
      {"two bad fields", changed(changed(base, "read_time", "1.5"), "latitude", ""), 422,
       "The field \"read_time\" must be a whole number from 0 to 4294967295.\n"
       "The field \"latitude\" must be a decimal number."},
      {"read_time past 32 bits", changed(base, "read_time", "4294967296"), 422,
       "The field \"read_time\" must be a whole number from 0 to 4294967295."},
      {"a flag that is no word", changed(base, "auto_move", "1"), 422,
       "The field \"auto_move\" must be one of true, on, yes, false, off and no, or empty."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto a = call("/new_project", c.form);
    EXPECT_EQ(a.status, c.status);
    if (c.body.ends_with("...")) {
      EXPECT_TRUE(a.body.starts_with(c.body.substr(0, c.body.size() - 3))) << a.body;
    } else {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(db_file(), "<temp>");
  }

  // The first of repeated fields counts, "name[0]" is "name", "+5" is 5, an empty flag is a
  // ticked box, and the counts and the CSV text may be left out.
  Fields sparse = {{"name[0]", "North"},     {"name", "South"},     {"read_time", "+5"},
                   {"project_type", "loop"}, {"auto_move", ""},     {"_method", "put"},
                   {"latitude", "+1.5"},     {"longitude", "-2e1"}, {"elevation", "0"}};
  auto created = call("/new_project", sparse);
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string file = fs::path(db_file()).filename().string();
  EXPECT_TRUE(file.ends_with("_North.wdb")) << file;
  const auto s = settings();
  EXPECT_EQ(s.name, "North");
  EXPECT_EQ(s.read_time, 5u);
  EXPECT_EQ(s.csv_data, "");
  EXPECT_EQ(s.numberofstations, 1u);
  EXPECT_EQ(s.numberofrepeats, 1u);
  EXPECT_TRUE(s.auto_move);
  EXPECT_FALSE(s.randomise);
  EXPECT_EQ(s.latitude, 1.5);
  EXPECT_EQ(s.longitude, -20.0);

  // The same name on the same day: the project is there already, and stays as it was.
  auto again = call("/new_project", changed(base, "read_time", "99"));
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, "A project is already saved as " + file + ": load it to carry on with it");
  EXPECT_EQ(settings().read_time, 5u);

  auto nan = call("/update_project_settings", changed(base, "elevation", "NaN"));
  EXPECT_EQ(nan.status, 400u);
  EXPECT_EQ(nan.body, "The elevation must be a finite number");
  EXPECT_EQ(settings().elevation, 0.0);
}

// A new start finds the logger still on the project that was open: it is open again, with
// the logger left running; with the logger on its temporary database nothing is taken.
TEST_F(ApiRoutes, AStartTakesOverTheProjectTheLoggerRecords) {
  start_executor();
  const std::string file = create("North");
  auto fresh = [&] {
    auto survey = state_->persistent_survey_state.lock_p();
    survey->current_db_file.set("<temp>");
  };
  fresh();
  EXPECT_EQ(project::take_over_logged_project(project::Parts::of(*state_)), "/mnt/sdcard/" + file);
  EXPECT_EQ(db_file(), "/mnt/sdcard/" + file);

  // Renamed, the service manager still lists the logger under the old name's unit: the link
  // there leads to the project.
  // The open project's settings as read back, so that it can be renamed.
  auto read_back_as = [&](const std::string& name) {
    auto survey = state_->persistent_survey_state.lock_p();
    survey->settings_pending = false;
    ProjectSettings settings;
    settings.name = name;
    survey->project_settings.set(settings);
  };
  read_back_as("North");
  ASSERT_EQ(call("/rename_project", std::string(R"({"name": "Ridge"})")).status, 200u);
  const std::string ridge = file.substr(0, file.size() - std::string("North.wdb").size()) + "Ridge.wdb";
  const auto listing = card().parent_path().parent_path().parent_path() / "var/lib/board-sim/out/systemctl.list-units";
  fs::create_directories(listing.parent_path());
  std::ofstream(listing) << platform::logger_unit(file) << ".service loaded active running Logger\n";
  fresh();
  EXPECT_EQ(project::take_over_logged_project(project::Parts::of(*state_)), "/mnt/sdcard/" + ridge);
  // Renamed once more, the unit keeps the first name: its link leads to the second name's
  // link, and that one to the project.
  read_back_as("Ridge");
  ASSERT_EQ(call("/rename_project", std::string(R"({"name": "Crest"})")).status, 200u);
  const std::string crest = file.substr(0, file.size() - std::string("North.wdb").size()) + "Crest.wdb";
  fresh();
  EXPECT_EQ(project::take_over_logged_project(project::Parts::of(*state_)), "/mnt/sdcard/" + crest);
  EXPECT_EQ(db_file(), "/mnt/sdcard/" + crest);
  // The link lost (a rename back to the first name refused after its link was dropped): the
  // unit leads to no project, and the logger is not left recording the file unseen.
  fs::remove(card(file));
  fresh();
  EXPECT_EQ(project::take_over_logged_project(project::Parts::of(*state_)), std::nullopt);
  EXPECT_EQ(db_file(), "<temp>");
  fs::remove(listing);
  EXPECT_EQ(platform::logger_database_in_service(), "<temp>");
  ASSERT_EQ(call("/load_project", Fields{{"name", crest}}).status, 200u);

  // A project whose creation was cut short before its settings were stored is not taken
  // up: the logger goes back to its temporary database and the file stays.
  // (No log push here: the settings record the route logs is not stored.)
  ASSERT_EQ(call("/new_project", settings_form("South")).status, 200u);
  const std::string cut_short = fs::path(db_file()).filename().string();
  fresh();
  EXPECT_EQ(project::take_over_logged_project(project::Parts::of(*state_)), std::nullopt);
  EXPECT_EQ(db_file(), "<temp>");
  EXPECT_EQ(platform::logger_database_in_service(), "<temp>");
  EXPECT_TRUE(fs::exists(card(cut_short)));
  // Loaded, it is refused the same way.
  auto loaded = call("/load_project", Fields{{"name", cut_short}});
  EXPECT_EQ(loaded.status, 400u);
  EXPECT_TRUE(loaded.body.starts_with(cut_short + " holds no project settings")) << loaded.body;
  EXPECT_EQ(db_file(), "<temp>");
  EXPECT_EQ(platform::logger_database_in_service(), "<temp>");
  // A file that is no database at all is not said to be a project cut short.
  std::ofstream(card("Notes.wdb")) << "field notes, not a database\n";
  loaded = call("/load_project", Fields{{"name", "Notes.wdb"}});
  EXPECT_EQ(loaded.status, 400u);
  EXPECT_EQ(loaded.body, "Notes.wdb is not a project database. It was not opened and stays on the card.");
  EXPECT_EQ(db_file(), "<temp>");
  EXPECT_TRUE(fs::exists(card("Notes.wdb")));

  ASSERT_TRUE(platform::restart_database("<temp>"));
  fresh();
  EXPECT_EQ(project::take_over_logged_project(project::Parts::of(*state_)), std::nullopt);
  EXPECT_EQ(db_file(), "<temp>");
}

// The close for the logger's outage names the project it closes in the live state, for the
// operator to load again; a later one, with none open, keeps that name, and the operator's own
// close names none.
TEST_F(ApiRoutes, TheCloseForASilentLoggerNamesTheProjectItCloses) {
  start_executor();
  const auto named = [&] { return state_->live_data.lock_p()->log_status->timed_out_project; };
  create("North");
  ASSERT_TRUE(project::close_project(project::Parts::of(*state_)));
  EXPECT_EQ(named(), "");
  create("South");
  const std::string south = db_file();
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(project::close_project_for_silent_logger(project::Parts::of(*state_), now, now));
  EXPECT_EQ(db_file(), "<temp>");
  EXPECT_EQ(named(), south);
  ASSERT_TRUE(project::close_project_for_silent_logger(project::Parts::of(*state_), now, now));
  EXPECT_EQ(named(), south);
}

TEST_F(ApiRoutes, AStuckCommandIsReportedAndTheProjectStays) {
  // Nobody takes commands: the running command never stops.
  {
    auto live = state_->live_data.lock_p();
    live->command_state.get_mut().command_id = 77;
    live->running_command = 77;
  }
  auto r = project::stop_current_command(project::Parts::of(*state_), 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the running command did not stop");
  EXPECT_EQ(*state_->cancelled_command.lock_p(), 77u);
  // The project stays open, so the command, when it ends, must not say it was closed.
  EXPECT_EQ(state_->project_closed_command.lock_p()->id, 0u);
}

// The database watchdog closes the project on its own thread: a service manager that cannot
// be run is an error it reports, and the project is closed all the same.
TEST_F(ApiRoutes, ALoggerThatCannotBeRestartedIsReportedNotThrown) {
  start_executor();
  create("North");
  fs::remove(root_.path() / "usr/bin/systemctl");
  std::expected<void, std::string> closed;
  EXPECT_NO_THROW(closed = project::close_project(project::Parts::of(*state_)));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("Failed to run /usr/bin/systemctl: ")) << closed.error();
  EXPECT_EQ(db_file(), "<temp>");
  EXPECT_TRUE(*state_->loading_done.lock_p());
  const auto answer = call("/close_project");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_TRUE(answer.body.starts_with("Failed to run /usr/bin/systemctl: ")) << answer.body;
}

TEST_F(ApiRoutes, CrossSiteRequestsAreRefusedBeforeAnythingHappens) {
  start_executor();
  const std::vector<webserver::Header> foreign{{"Host", "127.0.0.1:8000"}, {"Origin", "http://evil.example"}};
  const std::vector<webserver::Header> own{{"Host", "127.0.0.1:8000"}, {"Origin", "http://127.0.0.1:8000"}};
  EXPECT_EQ(call("/new_project", settings_form("North"), foreign).status, 403u);
  EXPECT_EQ(db_file(), "<temp>");
  EXPECT_EQ(call("/new_project", settings_form("North"), own).status, 200u);
  EXPECT_NE(db_file(), "<temp>");
  EXPECT_EQ(call("/close_project", {}, foreign).status, 403u);
  EXPECT_NE(db_file(), "<temp>");
  EXPECT_EQ(call("/close_project").status, 200u);  // no Origin: a script
  EXPECT_EQ(db_file(), "<temp>");
}

TEST_F(ApiRoutes, StorageRoutes) {
  start_executor();
  const std::string open = create("Open");
  std::ofstream(card("b.wdb")) << "bb";
  std::ofstream(card("a.wdb")) << "a";
  fs::create_directories(card("dir.wdb"));
  fs::create_symlink("a.wdb", card("link.wdb"));

  auto downloads = nlohmann::json::parse(call("/get_sdcard_downloads").body);
  std::vector<std::string> names;
  for (const auto& p : downloads) names.push_back(p[0].get<std::string>());
  // Descending bytes; the folder and the link are no projects.
  EXPECT_EQ(names, (std::vector<std::string>{"b.wdb", "a.wdb", open}));
  EXPECT_EQ(downloads[0][1], 2);

  auto refused = call("/delete_project_log", std::string(R"({"project_log_name": ")" + open + "\"}"));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, open + " is open. Close the project before deleting it.");
  EXPECT_TRUE(fs::exists(card(open)));

  fs::create_directories(card("trash"));
  std::ofstream(card("trash/a.wdb")) << "old";
  auto deleted = call("/delete_project_log", std::string(R"({"project_log_name": "a.wdb"})"));
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, R"("a_dup.wdb")");
  EXPECT_EQ(deleted.log, (std::vector<std::string>{"I:Project moved to trash: a_dup.wdb"}));
  {
    auto live = state_->live_data.lock_p();
    const auto& list = live->project_list.get();
    EXPECT_EQ(list.trash.size(), 2u);
    for (const auto& p : list.projects) EXPECT_NE(p.first, "a.wdb");
  }
  const auto count = state_->live_data.lock_p()->project_list.count();
  project::refresh_project_list(*state_->live_data.lock_p());
  EXPECT_EQ(state_->live_data.lock_p()->project_list.count(), count);  // nothing changed: nothing sent

  std::ofstream(card("a.wdb")) << "new";
  auto restored = call("/restore_project_log", std::string(R"({"project_log_name": "a.wdb"})"));
  EXPECT_EQ(restored.body, R"("a_dup.wdb")");
  EXPECT_EQ(restored.log, (std::vector<std::string>{"I:Project restored from trash: a_dup.wdb"}));
  EXPECT_EQ(call("/restore_project_log", std::string(R"({"project_log_name": "a.wdb"})")).body,
            "a.wdb is not in the trash");
  for (const char* bad : {R"({})", R"({"project_log_name": 5})", "[]"}) {
    EXPECT_EQ(call("/delete_project_log", std::string(bad)).status, 500u) << bad;
    EXPECT_EQ(call("/restore_project_log", std::string(bad)).status, 500u) << bad;
  }
  EXPECT_EQ(call("/delete_project_log", std::string(R"({"project_log_name": "../x.wdb"})")).body,
            "../x.wdb is not a project file name");

  const std::string trash_text = call("/get_trash").body;
  EXPECT_TRUE(trash_text.starts_with(R"([{"name":"a_dup.wdb","size_bytes":1,"deleted_at":)")) << trash_text;
  EXPECT_EQ(nlohmann::json::parse(trash_text).size(), 1u);
  auto emptied = call("/empty_trash");
  EXPECT_EQ(emptied.status, 200u);
  EXPECT_EQ(emptied.log, (std::vector<std::string>{"I:Project deleted from trash: a_dup.wdb"}));
  EXPECT_EQ(call("/empty_trash").log.size(), 0u);
  EXPECT_EQ(call("/get_trash").body, "[]");
}

// The process's ledger on the card, holding `records` (project, payload), until the test ends.
struct LedgerOnCard {
  std::filesystem::path file;
  LedgerOnCard(std::filesystem::path f, const std::vector<std::pair<std::string, std::string>>& records)
      : file(std::move(f)) {
    auto ledger = std::make_shared<RecordLedger>(file);
    std::vector<NewRecord> kept;
    for (const auto& [project, payload] : records) kept.push_back(NewRecord{0, project, payload, true});
    EXPECT_TRUE(ledger->append(kept, {}).on_card);
    push_delivery().set_ledger(std::move(ledger));
  }
  ~LedgerOnCard() { push_delivery().set_ledger(nullptr); }
  // The ledger as a restart reads it back from the card.
  std::unique_ptr<RecordLedger> read_back() const {
    auto again = std::make_unique<RecordLedger>(file);
    EXPECT_TRUE(again->load().not_readable.empty());
    return again;
  }
};

// What is kept on the card for the open project follows its rename: a stop logged into the
// renamed opening stays logged into it, one owed from an earlier process stays owed, and the
// records go along. What is kept for a project goes with its delete, and only when the delete
// happened.
TEST_F(ApiRoutes, WhatIsKeptForAProjectFollowsItsRenameAndGoesWithItsDelete) {
  start_executor();
  const std::string north = "/mnt/sdcard/" + create("North");
  std::ofstream(card("b.wdb")) << "b";
  const std::string b = "/mnt/sdcard/b.wdb";
  const std::string missing = "/mnt/sdcard/c.wdb";
  const auto uuid = [](std::uint8_t n) {
    Uuid u{};
    u.data[15] = n;
    return u;
  };
  const auto at = std::chrono::system_clock::now();
  constexpr auto kEarlier = kNoOpening;
  const auto file = card(".station_stops.json");
  {
    auto activity = state_->station_activity.lock_p();
    activity->stops_file = file;
    activity->stopped.insert_or_assign(uuid(1), state_->persistent_survey_state.lock_p()->logged_stop(at));
    activity->stopped.insert_or_assign(uuid(2), LoggedStop{at, north, kEarlier, false});
    activity->stopped.insert_or_assign(uuid(3), LoggedStop{at, b, kEarlier, true});
    activity->stopped.insert_or_assign(uuid(4), LoggedStop{at, missing, kEarlier, false});
  }
  const LedgerOnCard ledger(card(".record_ledger"), {{north, "for North"}, {b, "for b"}, {missing, "for c"}});
  const auto on_card = [&] { return kvr_interface::read_file(file).value_or(""); };
  // As a restart reads the ledger back from the card.
  const auto kept_for = [&](const std::string& db_file) { return ledger.read_back()->kept_for(db_file); };

  ASSERT_EQ(call("/rename_project", std::string(R"({"name": "South"})")).status, 200u);
  const std::string south = db_file();
  const auto opening = state_->persistent_survey_state.lock_p()->current_db_file.count();
  {
    auto activity = state_->station_activity.lock_p();
    EXPECT_EQ(activity->stopped.at(uuid(1)).db_file, south);
    EXPECT_EQ(activity->stopped.at(uuid(1)).db_switches, opening);
    EXPECT_EQ(activity->stopped.at(uuid(2)).db_file, south);
    EXPECT_EQ(activity->stopped.at(uuid(2)).db_switches, kEarlier);
    EXPECT_EQ(activity->stopped.at(uuid(3)).db_file, b);
  }
  EXPECT_EQ(kept_for(south), std::vector<std::string>{"for North"});
  EXPECT_EQ(on_card().find("\"" + north + "\""), std::string::npos) << on_card();
  EXPECT_NE(on_card().find("\"" + south + "\""), std::string::npos) << on_card();

  // A delete that did not happen drops nothing.
  EXPECT_EQ(call("/delete_project_log", std::string(R"({"project_log_name": "c.wdb"})")).status, 400u);
  const std::string open = fs::path(south).filename().string();
  EXPECT_EQ(call("/delete_project_log", std::string(R"({"project_log_name": ")" + open + "\"}")).status, 400u);
  EXPECT_EQ(state_->station_activity.lock_p()->stopped.size(), 4u);
  EXPECT_EQ(kept_for(missing), std::vector<std::string>{"for c"});

  // Deleted, it is in the trash, and what is kept for it follows it there; restored, back.
  const auto stop_of_b = [&] { return state_->station_activity.lock_p()->stopped.at(uuid(3)).db_file; };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto deleted = call("/delete_project_log", std::string(R"({"project_log_name": "b.wdb"})"));
    ASSERT_EQ(deleted.status, 200u);
    const std::string trashed = "/mnt/sdcard/trash/" + nlohmann::json::parse(deleted.body).get<std::string>();
    EXPECT_EQ(stop_of_b(), trashed);
    EXPECT_TRUE(kept_for(b).empty());
    EXPECT_EQ(kept_for(trashed), std::vector<std::string>{"for b"});
    EXPECT_EQ(on_card().find("\"" + b + "\""), std::string::npos) << on_card();
    if (round == 1) break;
    auto restored = call("/restore_project_log",
                         nlohmann::json{{"project_log_name", fs::path(trashed).filename().string()}}.dump());
    ASSERT_EQ(restored.status, 200u);
    ASSERT_EQ(nlohmann::json::parse(restored.body), "b.wdb");
    EXPECT_EQ(stop_of_b(), b);
    EXPECT_EQ(kept_for(b), std::vector<std::string>{"for b"});
  }
  // The trash emptied, it has gone for good, and so has what was kept for it; nothing else.
  ASSERT_EQ(call("/empty_trash").status, 200u);
  {
    auto activity = state_->station_activity.lock_p();
    EXPECT_FALSE(activity->stopped.contains(uuid(3)));
    EXPECT_EQ(activity->stopped.size(), 3u);
  }
  EXPECT_EQ(kept_for(south), std::vector<std::string>{"for North"});
  EXPECT_EQ(kept_for(missing), std::vector<std::string>{"for c"});
  EXPECT_EQ(on_card().find("b.wdb"), std::string::npos) << on_card();
  EXPECT_NE(on_card().find("\"" + missing + "\""), std::string::npos) << on_card();
  for (const auto& trashed : ledger.read_back()->records()) EXPECT_EQ(trashed.project.find("b.wdb"), std::string::npos);
}

// A restart that finishes a rename cut short after the logger moved the file, before what
// the earlier process kept on the card for the project followed it: the stops and records kept
// for the old path follow it now, still owed.
TEST_F(ApiRoutes, ARestartFinishingARenameMovesWhatIsKeptForTheProject) {
  start_executor();
  const std::string file = create("North");
  const std::string north = "/mnt/sdcard/" + file;
  ASSERT_EQ(call("/rename_project", std::string(R"({"name": "Ridge"})")).status, 200u);
  const std::string ridge = db_file();
  ASSERT_TRUE(fs::exists(card(".rename_project")));  // its settings record not read back yet
  Uuid station{};
  station.data[15] = 7;
  const auto at = std::chrono::system_clock::now();
  {
    auto activity = state_->station_activity.lock_p();
    activity->stopped.clear();
    activity->stopped.insert_or_assign(station, LoggedStop{at, north, kNoOpening, false});
  }
  const LedgerOnCard ledger(card(".record_ledger"), {{north, "for North"}, {"/mnt/sdcard/other.wdb", "for another"}});
  const auto listing = card().parent_path().parent_path().parent_path() / "var/lib/board-sim/out/systemctl.list-units";
  fs::create_directories(listing.parent_path());
  std::ofstream(listing) << platform::logger_unit(file) << ".service loaded active running Logger\n";
  state_->persistent_survey_state.lock_p()->current_db_file.set("<temp>");
  EXPECT_EQ(project::take_over_logged_project(project::Parts::of(*state_)), ridge);
  auto activity = state_->station_activity.lock_p();
  ASSERT_TRUE(activity->stopped.contains(station));
  EXPECT_EQ(activity->stopped.at(station).db_file, ridge);
  EXPECT_EQ(activity->stopped.at(station).db_switches, kNoOpening);
  std::vector<std::string> kept;
  for (const auto& r : ledger.read_back()->records()) kept.push_back(r.project);
  EXPECT_EQ(kept, (std::vector<std::string>{ridge, "/mnt/sdcard/other.wdb"}));
}

// A restart with the note of a rename whose old name holds a plain file again (a project
// restored from the trash under that name, after the move): what is kept for that project is
// its own and stays with it.
TEST_F(ApiRoutes, ARestartLeavesWhatIsKeptForAProjectAtARenamesOldName) {
  start_executor();
  const std::string file = create("North");
  const std::string north = "/mnt/sdcard/" + file;
  ASSERT_EQ(call("/rename_project", std::string(R"({"name": "Ridge"})")).status, 200u);
  const std::string ridge = db_file();
  ASSERT_TRUE(fs::exists(card(".rename_project")));
  fs::remove(card(file));
  std::ofstream(card(file)) << "restored";
  Uuid station{};
  station.data[15] = 9;
  {
    auto activity = state_->station_activity.lock_p();
    activity->stopped.clear();
    activity->stopped.insert_or_assign(station, LoggedStop{std::chrono::system_clock::now(), north, kNoOpening, false});
  }
  const LedgerOnCard ledger(card(".record_ledger"), {{north, "for the restored North"}});
  const auto listing = card().parent_path().parent_path().parent_path() / "var/lib/board-sim/out/systemctl.list-units";
  fs::create_directories(listing.parent_path());
  std::ofstream(listing) << platform::logger_unit(fs::path(ridge).filename().string())
                         << ".service loaded active running Logger\n";
  state_->persistent_survey_state.lock_p()->current_db_file.set("<temp>");
  EXPECT_EQ(project::take_over_logged_project(project::Parts::of(*state_)), ridge);
  auto activity = state_->station_activity.lock_p();
  ASSERT_TRUE(activity->stopped.contains(station));
  EXPECT_EQ(activity->stopped.at(station).db_file, north);
  const auto kept = ledger.read_back()->records();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].project, north);
}

TEST_F(ApiRoutes, StationRoutes) {
  struct Start {
    const char* body;
    unsigned status;
    std::uint32_t repeats;
  } starts[] = {
      {R"({"station_name": "A1"})", 200, 1},
      {R"({"station_name": "A1", "repeats": 3})", 200, 3},
      {R"({"station_name": "", "repeats": 1000})", 200, 1000},
      {R"({"station_name": "A1", "repeats": -1})", 400, 0},
      {R"({"station_name": "A1", "repeats": 0})", 400, 0},
      {R"({"station_name": "A1", "repeats": 1001})", 400, 0},
      {R"({"station_name": "A1", "repeats": 18446744073709551615})", 400, 0},
      {R"({"station_name": "A1", "repeats": 2.5})", 400, 0},
      {R"({"station_name": "A1", "repeats": "3"})", 400, 0},
      {R"({"station_name": "A1", "repeats": null})", 400, 0},
      {R"({"station_name": 5})", 400, 0},
      {R"({"repeats": 1})", 400, 0},
      {R"([])", 400, 0},
  };
  start_executor();
  for (const auto& s : starts) {
    const auto before = taken().size();
    auto a = call("/start_station", std::string(s.body));
    EXPECT_EQ(a.status, s.status) << s.body << " " << a.body;
    // The stand-in executor takes it on its own thread; wait for it.
    for (int i = 0; i < 200 && s.status == 200 && taken().size() == before; ++i) std::this_thread::sleep_for(10ms);
    if (s.status == 200) {
      ASSERT_EQ(taken().size(), before + 1) << s.body;
      EXPECT_EQ(std::get<cmd::Station>(taken().back()).repeats, s.repeats) << s.body;
    }
  }
  stop_executor();
  EXPECT_EQ(call("/start_station", std::string(R"({"station_name": "A1"})")).status, 500u);  // nobody waits

  const std::string upper = "0A2B3C4D-1111-2222-3333-444455556666";
  const std::string canonical = "0a2b3c4d-1111-2222-3333-444455556666";
  struct Edit {
    const char* path;
    std::string body;
    std::string line;
  } edits[] = {
      {"/rename_station", R"({"station_name": "B2", "station_uuid": ")" + upper + "\"}",
       "I:Rename station uuid: " + canonical + ", name: B2"},
      {"/delete_station", R"({"station_uuid": ")" + upper + "\"}", "I:Delete station uuid: " + canonical},
      {"/undelete_station", R"({"station_uuid": ")" + canonical + "\"}", "I:Undelete station uuid: " + canonical},
      {"/modify_station_notes", R"({"station_uuid": ")" + canonical + R"(", "notes": "windy\nday"})",
       "I:Station notes uuid: " + canonical + ", content: windy\nday"},
  };
  for (const auto& e : edits) {
    auto a = call(e.path, e.body);
    EXPECT_EQ(a.status, 200u) << e.path;
    EXPECT_EQ(a.log, (std::vector<std::string>{e.line, "I:Enabling log write"})) << e.path;
    auto bad = call(e.path, std::string(R"({"station_name": "B2", "notes": "", "station_uuid": "nope"})"));
    EXPECT_EQ(bad.status, 400u) << e.path;
    EXPECT_EQ(bad.body, "nope is not a station UUID");
    EXPECT_TRUE(bad.log.empty());
    for (const std::string& body : {R"({"station_uuid": ")" + canonical + R"(", "x": 1})",
                                    R"({"station_uuid": ")" + canonical + R"(", "current_db_file": null})"}) {
      auto wrong = call(e.path, body);
      EXPECT_EQ(wrong.status, 400u) << e.path << " " << body;
      EXPECT_TRUE(wrong.body.ends_with(" must be a text, not a number") || wrong.body.ends_with(" not null"))
          << wrong.body;
      EXPECT_TRUE(wrong.log.empty()) << e.path << " " << body;
    }
  }
  fault({{"service", "logger"}, {"command", "start_write"}, {"mode", "error"}, {"text", "no"}});
  // The line is stored; only its write failed: said so, not a 500.
  auto failed = call("/delete_station", R"({"station_uuid": ")" + canonical + "\"}");
  EXPECT_EQ(failed.status, 202u);
  EXPECT_EQ(failed.body, "Stored, but the logger did not write it out to the card: it refused the write. panelhost "
                         "keeps the record on the card until it is written");
  EXPECT_EQ(failed.log, (std::vector<std::string>{"I:Delete station uuid: " + canonical, "I:Enabling log write"}));
  EXPECT_EQ(call("/increment_station").status, 500u);
}

// A station edit is for its station's project: one made for the open project under a name it
// had before a rename since it was opened is stored. Once another project is opened, an edit for the one before is
// refused also while the live state still shows that project's stations (the database poll
// has not taken up the new one yet).
TEST_F(ApiRoutes, StationEditsAcrossARenameAndAnotherProjectsOpening) {
  start_executor();
  const std::string north = "/mnt/sdcard/" + create("North");
  const auto shown = testing::ordered_uuid(1);
  const auto other = testing::ordered_uuid(2);
  state_->live_data.lock_p()->stations.get_mut().emplace(shown, ChangeTracker<StationValues>());
  const auto notes = [&](const Uuid& station, const std::string& file) {
    return call("/modify_station_notes", nlohmann::json{{"station_uuid", uuid_text(station)},
                                                        {"notes", "windy"},
                                                        {"current_db_file", file}}
                                             .dump());
  };
  const auto refused_for = [](const Answer& a, const std::string& open) {
    EXPECT_EQ(a.status, 409u) << a.body;
    EXPECT_EQ(a.body, "The open project changed while your change waited: " + fs::path(open).filename().string() +
                          " is open now, and nothing was stored.");
    EXPECT_TRUE(a.log.empty()) << a.body;
  };

  ASSERT_EQ(call("/rename_project", std::string(R"({"name": "South"})")).status, 200u);
  ASSERT_EQ(call("/rename_project", std::string(R"({"name": "East"})")).status, 200u);
  const std::string east = db_file();
  for (const std::string& before : {north, east.substr(0, east.size() - 8) + "South.wdb", east}) {
    SCOPED_TRACE(before);
    auto stored = notes(shown, before);
    EXPECT_EQ(stored.status, 200u) << stored.body;
    EXPECT_EQ(stored.log, (std::vector<std::string>{"I:Station notes uuid: " + uuid_text(shown) + ", content: windy",
                                                    "I:Enabling log write"}));
  }
  EXPECT_EQ(notes(other, east).status, 200u);

  // Another project opened: the live state still shows East's station until the poll runs.
  const std::string west = "/mnt/sdcard/" + create("West");
  for (const std::string& before : {north, east}) refused_for(notes(shown, before), west);
  stop_executor();
}

// A settings save names the project its form was filled for as the live state shows it (its
// path) or as the project list and a Load do (its bare file name): either is the open project.
// A bare name is a file of the project folder only, so a file of the same name elsewhere is
// another project. After a rename the old name is refused with what happened, and nothing is
// stored.
TEST_F(ApiRoutes, ASettingsSaveNamesTheOpenProjectByItsPathOrItsFileName) {
  start_executor();
  const std::string north = create("North");
  const std::string south = north.substr(0, north.size() - std::string("North.wdb").size()) + "South.wdb";
  const auto changed = [](const std::string& open) {
    return "The open project changed while your change waited: " + open + " is open now, and nothing was stored.";
  };
  const std::string renamed = "The open project was renamed from " + north + " to " + south + ", and nothing was stored.";
  struct Case {
    const char* what;
    bool after_rename;
    std::string shown;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"its path", false, "/mnt/sdcard/" + north, 200u, ""},
      {"its bare file name", false, north, 200u, ""},
      {"the same name in another folder", false, "/mnt/other/" + north, 409u, changed(north)},
      {"the same name in a folder of the card", false, "old/" + north, 409u, changed(north)},
      {"no project", false, "<temp>", 409u, changed(north)},
      {"its old path after a rename", true, "/mnt/sdcard/" + north, 409u, renamed},
      {"its old bare file name after a rename", true, north, 409u, renamed},
      {"its new path", true, "/mnt/sdcard/" + south, 200u, ""},
      {"its new bare file name", true, south, 200u, ""},
  };
  double elevation = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.after_rename && settings().name == "North") {
      ASSERT_EQ(call("/rename_project", std::string(R"({"name": "South"})")).status, 200u);
    }
    const ProjectSettings before = settings();
    auto form = settings_form(before.name);
    elevation += 1;
    form[9].second = std::to_string(elevation);
    form.emplace_back("current_db_file", c.shown);
    auto a = call("/update_project_settings", form);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.answer);
    if (c.status == 200u) {
      EXPECT_EQ(settings().elevation, elevation);
      EXPECT_EQ(a.log, (std::vector<std::string>{"I:Project Settings: " + settings().to_json()}));
    } else {
      EXPECT_EQ(settings(), before);
      EXPECT_TRUE(a.log.empty());
    }
  }
  stop_executor();
}

TEST_F(ApiRoutes, FlushingTheLog) {
  // No project: nothing is sent.
  project::flush_log(project::Parts::of(*state_));
  EXPECT_TRUE(commands("logger").empty());
  start_executor();
  create("North");
  const auto sent_before = commands("logger").size();
  state_->live_data.lock_p()->log_status.get_mut().logger_readonly = true;
  project::flush_log(project::Parts::of(*state_));
  EXPECT_EQ(commands("logger").size(), sent_before);  // read-only: nothing either
  state_->live_data.lock_p()->log_status.get_mut().logger_readonly = false;
  fault({{"service", "logger"}, {"command", "write_db"}, {"mode", "error"}, {"text", "card gone"}});
  lg::AsyncLogger logger;
  auto rx = logger.listener();
  lg::set_logger(std::make_unique<lg::AsyncLogger>(logger));
  std::thread([&] { project::flush_log(project::Parts::of(*state_)); }).join();
  lg::set_logger(nullptr);
  EXPECT_EQ(commands("logger").back(), "write_db");
  std::vector<std::string> lines;
  while (auto r = rx.try_recv()) {
    if (const auto* e = std::get_if<lg::LogEntry>(&*r); e && e->message.starts_with("W:")) lines.push_back(e->message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "W:The project log is not on the card: Stored, but the logger did not write it "
                       "out to the card: it refused the write. panelhost keeps the record on the card until it is "
                       "written"}));
}

// The database poll against the project routes: what it shows after a switch of project.
class ProjectSwitch : public ApiRoutes {
 protected:
  void SetUp() override {
    ApiRoutes::SetUp();
    auto env = db_polling::default_environment(state_);
    env.clock = clock_;
    poll_ = std::make_unique<db_polling::DatabasePoll>(db_polling::PollContext::of(*state_),
                                                       db_polling::make_pollers(clock_), std::move(env));
  }
  // Passes, each 2 s after the last, until the logger has been listed and read twice.
  void poll() {
    for (int i = 0; i < 3; ++i) {
      clock_->advance(2s);
      poll_->pass();
    }
  }
  // A station start logged now, as the station procedure logs it.
  void log_station(unsigned n, const std::string& name) {
    sim_->logger().store(
        "I:ui:Start station uuid: {}, name: {}, calibration: {}",
        nlohmann::json::array({uuid_text(testing::ordered_uuid(n)), name, StationCalibration{}.to_json()}),
        instrument_sim::now_us());
  }
  std::vector<std::string> shown() {
    std::vector<std::string> names;
    for (const auto& [id, s] : state_->live_data.lock_p()->stations.get()) names.push_back(s->name);
    return names;
  }

  std::shared_ptr<kvr_interface::VirtualClock> clock_ = std::make_shared<kvr_interface::VirtualClock>();
  std::unique_ptr<db_polling::DatabasePoll> poll_;
};

TEST_F(ProjectSwitch, OpeningTheSameFileNameAgainShowsWhatTheFileHolds) {
  start_executor();
  const std::string file = create("North");
  log_station(1, "A");
  poll();
  ASSERT_EQ(shown(), std::vector<std::string>{"A"});

  // The same file again: its stations, read again.
  ASSERT_EQ(call("/load_project", Fields{{"name", file}}).status, 200u);
  log_station(2, "B");
  poll();
  EXPECT_EQ(shown(), (std::vector<std::string>{"A", "B"}));

  // Closed, its file replaced by one without stations and opened again, all before the
  // poll has looked: what is shown is the new file's.
  const std::string other = create("South");
  ASSERT_EQ(call("/close_project").status, 200u);
  fs::rename(card(file), card("kept.wdb"));
  fs::rename(card(other), card(file));
  ASSERT_EQ(call("/load_project", Fields{{"name", file}}).status, 200u);
  poll();
  EXPECT_EQ(shown(), std::vector<std::string>{});
  EXPECT_TRUE(*state_->loading_done.lock_p());  // nothing to wait for
}

}  // namespace
}  // namespace panelhost
