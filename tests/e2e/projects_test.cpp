// Projects over HTTP with the real programs: a project created, its settings stored in
// its database and shown live, renamed, closed and loaded again; cross-site requests
// refused; project files moved into the trash and back.
#include <gtest/gtest.h>
#include <sqlite3.h>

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
const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// The argument texts of every row of one stream of a project database.
std::vector<std::string> rows_of(const fs::path& file, const std::string& format) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT r.items FROM rows r JOIN streams s ON s.id = r.stream WHERE s.format = ?1", -1,
                           &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, format.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

std::string gunzip(const fs::path& dir, const std::string& bytes) {
  const auto file = dir / "live.gz";
  std::ofstream(file, std::ios::binary) << bytes;
  auto r = run({"/bin/gzip", "-dc", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

class Projects : public System {
 protected:
  // The live values as pushed so far, read until `done` holds of them (at most 30 pushes).
  template <typename Pred>
  bool live_until(test_http::WsClient& ws, Pred done) {
    for (int i = 0; i < 30; ++i) {
      if (done(live_)) return true;
      try {
        live_.update(nlohmann::json::parse(gunzip(dir.path(), ws.recv().payload)));
      } catch (const std::exception&) {
        return false;
      }
    }
    return done(live_);
  }
  test_http::Reply post_form(const std::string& target, const std::string& body, Headers headers = kForm) {
    return test_http::request(http_port, "POST", target, headers, body);
  }
  fs::path card(const std::string& name) const { return dir.path() / "mnt/sdcard" / name; }
  // The project file whose name ends in `suffix`, as the card listing shows it.
  std::string listed_file(const std::string& suffix) {
    auto listing = nlohmann::json::parse(test_http::get(http_port, "/api/get_sdcard_downloads").body);
    for (const auto& p : listing) {
      if (p[0].get<std::string>().ends_with(suffix)) return p[0];
    }
    return {};
  }

  nlohmann::json live_ = nlohmann::json::object();
};

TEST_F(Projects, CreatedRenamedClosedAndLoadedAgain) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"project_settings": true, "current_db_file": true, "project_list": true, "command_state": true})");
  ASSERT_TRUE(live_until(ws, [](const nlohmann::json& j) { return j.contains("current_db_file"); }));
  EXPECT_EQ(live_["current_db_file"], "<temp>");

  const std::string form =
      "name=North&read_time=60&project_type=loop&csv_data=&numberofstations=3&numberofrepeats=2&latitude=-43.5"
      "&longitude=172.6&elevation=12.25";
  // A page of another site, open in the operator's browser, cannot create a project.
  Headers foreign = kForm;
  foreign.emplace_back("Origin", "http://elsewhere.example");
  EXPECT_EQ(post_form("/api/new_project", form, foreign).status, 403u);
  EXPECT_TRUE(listed_file("_North.wdb").empty());

  auto created = create_project(form, "North");
  if (created.status == 400 && created.body == "the running command did not stop") {
    // Nothing takes the probe that a project switch sends first.
    GTEST_SKIP() << "the command executor is not part of this build";
  }
  const std::string file = listed_file("_North.wdb");
  ASSERT_FALSE(file.empty()) << created.status << " " << panelhost->out();
  // The settings line is stored in the new database with the service's name in it.
  EXPECT_TRUE(eventually([&] { return !rows_of(card(file), "I:ui:Project Settings: {}").empty(); }, 30s))
      << panelhost->out() << sim->err();
  const auto stored = rows_of(card(file), "I:ui:Project Settings: {}");
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored.front().find(R"(\"name\":\"North\")"), std::string::npos) << stored.front();
  ASSERT_TRUE(live_until(ws, [](const nlohmann::json& j) { return j["project_settings"]["name"] == "North"; }))
      << live_.dump();
  EXPECT_EQ(live_["project_settings"]["numberofrepeats"], 2);
  EXPECT_EQ(live_["current_db_file"], "/mnt/sdcard/" + file);
  ASSERT_EQ(created.status, 200u) << created.body;
  // The project is renamed once the load that its creation started has finished.
  ASSERT_TRUE(live_until(ws, [](const nlohmann::json& j) {
    return j["command_state"]["command_type"] == "load" && j["command_state"]["state"] == "done";
  })) << live_.dump();

  const Headers json = {{"Content-Type", "application/json"}};
  auto renamed = post_form("/api/rename_project", R"({"name": " South "})", json);
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(renamed.body, R"("South")");
  const std::string south = file.substr(0, file.size() - 9) + "South.wdb";
  EXPECT_TRUE(fs::is_regular_file(card(south)));
  EXPECT_TRUE(fs::is_symlink(card(file)));
  EXPECT_TRUE(eventually([&] { return !rows_of(card(south), "I:ui:Project renamed: {} is now {}").empty(); }, 30s));
  ASSERT_TRUE(live_until(ws, [&](const nlohmann::json& j) { return j["current_db_file"] == "/mnt/sdcard/" + south; }));

  // The open project cannot go into the trash; once closed it can, and comes back.
  const std::string name_body = R"({"project_log_name": ")" + south + "\"}";
  EXPECT_EQ(post_form("/api/delete_project_log", name_body, json).body,
            south + " is open. Close the project before deleting it.");
  EXPECT_EQ(post_form("/api/close_project", "").status, 200u);
  auto deleted = post_form("/api/delete_project_log", name_body, json);
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  // The close raises no signal of its own; the trash move's signal brings both.
  ASSERT_TRUE(live_until(ws, [&](const nlohmann::json& j) {
    return j["current_db_file"] == "<temp>" && j.contains("project_list") && j["project_list"]["trash"].size() == 1;
  })) << live_.dump();
  EXPECT_EQ(live_["project_list"]["trash"][0]["name"], south);
  EXPECT_EQ(post_form("/api/restore_project_log", name_body, json).body, "\"" + south + "\"");

  auto loaded = post_handing_over("load_project", "/api/load_project", kForm[0].second, "name=" + south);
  EXPECT_EQ(loaded.status, 200u) << loaded.body;
  ASSERT_TRUE(live_until(ws, [&](const nlohmann::json& j) { return j["current_db_file"] == "/mnt/sdcard/" + south; }));
  EXPECT_TRUE(panelhost->running());
}

// The old name a rename leaves on the card is a link that leads only the logger (started
// under that name) to the renamed file. To every route it is no project: not downloaded,
// loaded, copied or moved into the trash, and free to be taken by a new project.
TEST_F(Projects, TheOldNameOfARenamedProjectIsNoProject) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"current_db_file": true, "command_state": true})");
  const std::string form = site_project_form("North");
  ASSERT_EQ(create_project(form, "North").status, 200u) << diagnostics();
  ASSERT_TRUE(live_until(ws, [](const nlohmann::json& j) {
    return j.contains("command_state") && j["command_state"]["command_type"] == "load" &&
           j["command_state"]["state"] == "done";
  })) << live_.dump();
  const std::string north = listed_file("_North.wdb");
  const Headers json = {{"Content-Type", "application/json"}};
  ASSERT_EQ(post_form("/api/rename_project", R"({"name": "South"})", json).status, 200u);
  const std::string south = north.substr(0, north.size() - 9) + "South.wdb";
  ASSERT_TRUE(fs::is_symlink(card(north)));

  EXPECT_EQ(test_http::get(http_port, "/sdcard/" + north).status, 404u);
  EXPECT_EQ(test_http::get(http_port, "/sdcard/" + south).status, 200u);
  auto loaded = post_form("/api/load_project", "name=" + north);
  EXPECT_EQ(loaded.status, 400u);
  EXPECT_EQ(loaded.body, north + " is not on the card");
  auto trashed = post_form("/api/delete_project_log", R"({"project_log_name": ")" + north + "\"}", json);
  EXPECT_EQ(trashed.status, 400u);
  EXPECT_EQ(trashed.body, north + " is not on the card");
  EXPECT_TRUE(fs::is_symlink(card(north)));

  std::ofstream(dir.path() / "dev/disk/by-path/platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1");
  const auto before = live_["command_state"]["command_id"].get<std::uint64_t>();
  ASSERT_EQ(
      post_handing_over("copy_file_to", "/api/copy_file_to", kForm[0].second, "target=" + north + "&destination=USB")
          .status,
      200u);
  ASSERT_TRUE(live_until(ws, [&](const nlohmann::json& j) {
    return j["command_state"]["command_id"].get<std::uint64_t>() != before && j["command_state"]["state"] == "done";
  })) << live_.dump();
  EXPECT_EQ(live_["command_state"]["error"], north + " is not a project file on the card") << live_.dump();
  EXPECT_FALSE(fs::exists(dir.path() / "mnt/data_usb_drive" / north));

  // A new project of the old name gets a file of its own; the renamed one stays as it is.
  auto created = create_project(form, "North");
  EXPECT_EQ(created.status, 200u) << created.body;
  ASSERT_TRUE(live_until(ws, [&](const nlohmann::json& j) { return j["current_db_file"] == "/mnt/sdcard/" + north; }))
      << live_.dump();
  EXPECT_TRUE(fs::is_regular_file(card(north)));
  EXPECT_TRUE(fs::is_regular_file(card(south)));
  EXPECT_TRUE(eventually([&] { return !rows_of(card(north), "I:ui:Project Settings: {}").empty(); }, 30s));
  const auto renamed = rows_of(card(south), "I:ui:Project Settings: {}");
  ASSERT_FALSE(renamed.empty());
  EXPECT_NE(renamed.back().find(R"(\"name\":\"South\")"), std::string::npos) << renamed.back();
}

TEST_F(Projects, AProjectFileIsCopiedToUsbStorageByTheExecutor) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"command_state": true})");
  // A project database of about 100 kB: the copy is read through SQLite.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(card("2024_05_01_grav_07_field.wdb").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE rows(items); INSERT INTO rows SELECT zeroblob(100000);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // A stick in the board's USB port.
  std::ofstream(dir.path() / "dev/disk/by-path/platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1");

  // A target outside the card is refused by the route and handed to nobody.
  auto hostile = post_form("/api/copy_file_to", "target=..%2Fconfig%2Fui%2Fui_parameters.json&destination=USB");
  EXPECT_EQ(hostile.status, 400u) << hostile.body;

  auto copied = post_handing_over("copy_file_to", "/api/copy_file_to", kForm[0].second,
                                  "target=2024_05_01_grav_07_field.wdb&destination=USB");
  ASSERT_EQ(copied.status, 200u) << copied.body;
  ASSERT_TRUE(live_until(ws,
                         [](const nlohmann::json& j) {
                           return j.contains("command_state") && j["command_state"]["state"] == "done" &&
                                  j["command_state"]["command"] == "Copy";
                         }))
      << live_.dump() << panelhost->out();
  EXPECT_EQ(live_["command_state"]["error"], "");
  EXPECT_EQ(fs::file_size(dir.path() / "mnt/data_usb_drive/2024_05_01_grav_07_field.wdb"),
            fs::file_size(card("2024_05_01_grav_07_field.wdb")));

  // A file that is not on the card: the executor refuses it and copies nothing.
  ASSERT_EQ(post_form("/api/copy_file_to", "target=gone.wdb&destination=USB").status, 200u);
  ASSERT_TRUE(live_until(ws, [](const nlohmann::json& j) {
    return j["command_state"]["error"] == "gone.wdb is not a project file on the card";
  })) << live_.dump();
  EXPECT_FALSE(fs::exists(dir.path() / "mnt/data_usb_drive/gone.wdb"));
}

}  // namespace
