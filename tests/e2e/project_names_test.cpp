// What the operator is told about the open project's name: a change made for it names it by
// its path or by its bare file name, before and after a rename; a rename whose move the
// logger answers only after its time-out ends with the project named as its file is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "project_db.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tk = instrument_sim::testkit;

constexpr const char* kParameterRow = "I:ui:Setting parameter {}: {}";
constexpr const char* kBias = "drtu/CHIP_CALIB_PARAMS/bias";

class ProjectNames : public e2e::WholeSystem {
 protected:
  fs::path card() const { return dir.path() / "mnt/sdcard"; }

  // The live state once `done` holds for it, or after 60 s.
  template <typename Done>
  json live(Done&& done) {
    test_http::WsClient ws(http_port, "/api/state_ws");
    ws.send(R"({"project_settings": true, "current_db_file": true, "command_state": true})");
    json seen;
    e2e::watch_live(dir.path(), ws, seen, std::forward<Done>(done), 60s);
    return seen;
  }
  static bool shows(const json& s, const std::string& path, const std::string& name) {
    return s.contains("current_db_file") && s["current_db_file"] == path && s.contains("project_settings") &&
           s["project_settings"].value("name", "") == name;
  }

  // Opens project `name` at the stand-in's site, once its load has ended and its settings are
  // on the card: its path as the live state shows it.
  std::string open(const std::string& name) {
    EXPECT_EQ(create_project(site_project_form(name), name).status, 200u) << diagnostics();
    const json seen = live(e2e::load_done);
    EXPECT_TRUE(e2e::load_done(seen)) << seen.dump() << "\n" << diagnostics();
    const std::string path = seen.value("current_db_file", "");
    EXPECT_TRUE(tk::eventually([&] { return e2e::stored_name(card() / fs::path(path).filename()) == name; }, 30s))
        << diagnostics();
    return path;
  }

  test_http::Reply post(const std::string& target, const std::string& type, const std::string& body) {
    return test_http::request(http_port, "POST", target, {{"Content-Type", type}}, body, kChangeWait);
  }
  // (The names shown here are letters, digits and "/._", which a form carries as they are.)
  test_http::Reply save_settings(const std::string& name, double elevation, const std::string& shown) {
    std::string form = site_project_form(name);
    form.replace(form.find("elevation=-25.5"), 15, "elevation=" + std::to_string(elevation));
    return post("/api/update_project_settings", "application/x-www-form-urlencoded",
                form + "&current_db_file=" + shown);
  }
  test_http::Reply set_bias(double bias, const std::string& shown) {
    return post("/api/set_parameters", "application/json",
                json{{"parameters", {{kBias, bias}}}, {"current_db_file", shown}}.dump());
  }
  test_http::Reply rename(const std::string& name) {
    return post("/api/rename_project", "text/plain", json{{"name", name}}.dump());
  }
};

// The project list and a Load name a project by its bare file name; a change naming the open
// project so is the open project's. A file of the same name in another folder is not. After
// a rename, a change made for the old name is refused with what happened, and stored nowhere.
TEST_F(ProjectNames, AChangeNamesTheOpenProjectByItsPathOrItsFileName) {
  const std::string ridge_path = open("Ridge");
  const std::string ridge = fs::path(ridge_path).filename();
  const std::string crest = ridge.substr(0, ridge.size() - std::string("Ridge.wdb").size()) + "Crest.wdb";
  const std::string changed =
      "The open project changed while your change waited: " + ridge + " is open now, and nothing was stored.";
  const std::string renamed = "The open project was renamed from " + ridge + " to " + crest + ", and nothing was stored.";
  struct Case {
    const char* what;
    bool after_rename;
    std::string form_name;
    std::string shown;
    double marker;  // the elevation saved and the bias set
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"its path", false, "Ridge", ridge_path, 0.125, 200u, ""},
      {"its bare file name", false, "Ridge", ridge, 0.25, 200u, ""},
      {"another folder's file of the same name", false, "Ridge", "/mnt/other/" + ridge, 0.375, 409u, changed},
      {"its old path after the rename", true, "Ridge", ridge_path, 0.5, 409u, renamed},
      {"its old bare file name after the rename", true, "Ridge", ridge, 0.625, 409u, renamed},
      {"its new bare file name", true, "Crest", crest, 0.75, 200u, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.after_rename && !fs::exists(card() / crest)) {
      const auto r = rename("Crest");
      ASSERT_EQ(r.status, 200u) << r.body << "\n" << diagnostics();
    }
    for (const auto& answer : {save_settings(c.form_name, c.marker, c.shown), set_bias(c.marker, c.shown)}) {
      EXPECT_EQ(answer.status, c.status) << answer.body;
      EXPECT_EQ(answer.body, c.answer);
    }
  }

  // The moved file holds every record of the project: those answered 200, and no other.
  const fs::path file = card() / crest;
  ASSERT_TRUE(tk::eventually(
      [&] {
        const auto s = e2e::stored_settings(file);
        return !s.empty() && s.back().value("elevation", 0.0) == 0.75;
      },
      30s))
      << diagnostics();
  std::vector<double> elevations;
  for (const auto& s : e2e::stored_settings(file)) elevations.push_back(s.value("elevation", 0.0));
  // A parameter's value as the row has it: its text.
  std::vector<std::string> biases;
  for (const auto& r : e2e::stored_rows(file, kParameterRow)) {
    const auto items = json::parse(r.items);
    if (items[0] == kBias) biases.push_back(items[1]);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool stored = c.status == 200u;
    EXPECT_EQ(std::ranges::count(elevations, c.marker) > 0, stored) << json(elevations).dump();
    EXPECT_EQ(std::ranges::count(biases, "Number(" + json(c.marker).dump() + ")"), stored ? 1 : 0)
        << json(biases).dump();
  }
  EXPECT_TRUE(shows(live([&](const json& s) { return shows(s, "/mnt/sdcard/" + crest, "Crest"); }),
                    "/mnt/sdcard/" + crest, "Crest"));
}

// The logger answers the move of the project's file after the rename's 30 s have passed (the
// stand-in's delay of 35 s, longer than the time-out however loaded the machine is). The
// logger is asked again, and answers only after the first; whether the file moved decides.
struct LateMove {
  const char* name;
  bool refused;  // the logger refuses the move once it gets to it
};
void PrintTo(const LateMove& c, std::ostream* os) { *os << c.name; }

class ARenameAnsweredLate : public ProjectNames, public ::testing::WithParamInterface<LateMove> {};

TEST_P(ARenameAnsweredLate, EndsWithTheProjectNamedAsItsFileIs) {
  const std::string base_path = open("Base");
  const std::string base = fs::path(base_path).filename();
  const std::string late = base.substr(0, base.size() - std::string("Base.wdb").size()) + "Late.wdb";

  ctl("fault", {R"({"service": "logger", "command": "rename_db", "mode": "delay", "seconds": 35, "count": 1})"});
  auto renaming = std::async(std::launch::async, [&] { return rename("Late"); });
  ASSERT_TRUE(tk::eventually([&] { return json::parse(ctl("get_state"))["held"] == json::array({"logger/rename_db"}); },
                             30s))
      << "the logger was not asked to move the file\n"
      << diagnostics();
  if (GetParam().refused) ctl("fault", {R"({"service": "logger", "mode": "hold_commit"})"});
  const auto answer = renaming.get();
  ctl("clear_faults");

  if (!GetParam().refused) {
    EXPECT_EQ(answer.status, 200u) << answer.body << "\n" << diagnostics();
    EXPECT_EQ(answer.body, R"("Late")");
    EXPECT_TRUE(fs::is_regular_file(card() / late));
    EXPECT_TRUE(fs::is_symlink(card() / base));
    const json seen = live([&](const json& s) { return shows(s, "/mnt/sdcard/" + late, "Late"); });
    EXPECT_TRUE(shows(seen, "/mnt/sdcard/" + late, "Late")) << seen.dump();
    EXPECT_TRUE(tk::eventually([&] { return e2e::stored_name(card() / late) == "Late"; }, 30s)) << diagnostics();
  } else {
    EXPECT_EQ(answer.status, 400u) << answer.body << "\n" << diagnostics();
    EXPECT_EQ(answer.body,
              "The project was not renamed: the logger was slow to answer and then did not move the project's "
              "file, so the project keeps the name Base.");
    EXPECT_TRUE(fs::is_regular_file(card() / base));
    EXPECT_FALSE(fs::exists(fs::symlink_status(card() / late)));
    const json seen = live([&](const json& s) { return shows(s, base_path, "Base"); });
    EXPECT_TRUE(shows(seen, base_path, "Base")) << seen.dump();
    // The project goes on under its name: a save is stored in its file.
    EXPECT_EQ(save_settings("Base", 0.5, base_path).status, 200u);
    EXPECT_TRUE(tk::eventually(
        [&] {
          const auto s = e2e::stored_settings(card() / base);
          return !s.empty() && s.back().value("elevation", 0.0) == 0.5 && s.back().value("name", "") == "Base";
        },
        30s))
        << diagnostics();
  }
  EXPECT_TRUE(tk::eventually([&] { return !fs::exists(card() / ".rename_project"); }, 30s)) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(ProjectNames, ARenameAnsweredLate,
                         ::testing::Values(LateMove{"TheMoveIsFinished", false}, LateMove{"TheMoveIsRefused", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
