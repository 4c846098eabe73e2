// Project settings posted as a browser or a script posts them: bad input is refused with a
// sentence that says what is wrong before anything is opened, and a form that reads is
// read field by field as the page fills it in.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ProjectInput : public e2e::System {
 protected:
  void SetUp() override {
    if (!e2e::built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
    System::SetUp();
    start_sim();
    start_panelhost();
  }
  test_http::Reply post_form(const std::string& target, const std::string& body) {
    return test_http::request(http_port, "POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  }
  std::string current_db_file() {
    test_http::WsClient ws(http_port, "/api/state_ws");
    ws.send(R"({"current_db_file": true})");
    json seen;
    e2e::watch_live(
        dir.path(), ws, seen, [](const json& s) { return s.contains("current_db_file"); }, 10s);
    return seen.value("current_db_file", "");
  }
};

TEST_F(ProjectInput, BadSettingsAreRefusedWithASentence) {
  const std::string tail = "&read_time=3&project_type=survey&latitude=52.2&longitude=0.12&elevation=-25.5";
  struct Case {
    std::string form;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"name=North&read_time=3&project_type=survey&latitude=nan&longitude=0.12&elevation=1", 400,
       "The latitude must be a finite number"},
      {"name=North&read_time=3&project_type=survey&latitude=1&longitude=-Infinity&elevation=1", 400,
       "The longitude must be a finite number"},
      {"name=North&read_time=3&project_type=survey&latitude=1e999&longitude=1&elevation=1", 400,
       "The latitude must be a finite number"},  // too large to be a double
      {"name=+++" + tail, 400, "Enter a project name"},
      {"name=" + std::string(300, 'n') + tail, 400,
       "The project name is too long: its file name would be "},  // then its length
      {"name=North&project_type=survey&latitude=1&longitude=1&elevation=1", 422, "The field \"read_time\" is missing."},
      {"name=North&read_time=3&project_type=survey&latitude=&longitude=1&elevation=1", 422,
       "The field \"latitude\" must be a decimal number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.substr(0, 80));
    auto r = post_form("/api/new_project", c.form);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(current_db_file(), "<temp>");
  auto nan = post_form("/api/update_project_settings",
                       "name=North&read_time=3&project_type=survey&latitude=1&longitude=1&elevation=nan");
  EXPECT_EQ(nan.status, 400u);
  EXPECT_EQ(nan.body, "The elevation must be a finite number");
}

// A station's start or edit or a parameter change whose fields are not what the route reads is
// refused with 400 and a sentence naming the field, before anything is logged or started; the
// project the client shows ("current_db_file") is a text like the rest.
TEST_F(ProjectInput, BadFieldsOfStationEditsAndParameterChangesAreRefusedWithASentence) {
  const std::string uuid = R"("station_uuid": "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b")";
  const std::string change = R"("parameters": {"drtu/CHIP_CALIB_PARAMS/bias": 0.5}, "operator": "e2e")";
  struct Case {
    std::string route, body, sentence;
  };
  std::vector<Case> cases;
  for (const auto& [value, kind] : std::vector<std::pair<std::string, std::string>>{{"5", "a number"},
                                                                                    {R"({"a": 1})", "an object"},
                                                                                    {"null", "null"},
                                                                                    {"[]", "a list"},
                                                                                    {"true", "true or false"}}) {
    const std::string db = R"("current_db_file": )" + value;
    const std::string sentence = "\"current_db_file\" must be a text, not " + kind;
    cases.push_back({"rename_station", "{" + uuid + R"(, "station_name": "A1", )" + db + "}", sentence});
    cases.push_back({"delete_station", "{" + uuid + ", " + db + "}", sentence});
    cases.push_back({"undelete_station", "{" + uuid + ", " + db + "}", sentence});
    cases.push_back({"modify_station_notes", "{" + uuid + R"(, "notes": "by the gate", )" + db + "}", sentence});
    cases.push_back({"set_parameters", "{" + change + ", " + db + "}", sentence});
  }
  const std::vector<Case> other{
      {"rename_station", "{" + uuid + R"(, "station_name": 5})", "\"station_name\" must be a text, not a number"},
      {"rename_station", "{" + uuid + "}", "The body has no \"station_name\""},
      {"modify_station_notes", "{" + uuid + R"(, "notes": ["a"]})", "\"notes\" must be a text, not a list"},
      {"modify_station_notes", "{" + uuid + "}", "The body has no \"notes\""},
      {"delete_station", R"({"station_uuid": 7})", "\"station_uuid\" must be a text, not a number"},
      {"undelete_station", "{}", "The body has no \"station_uuid\""},
      {"delete_station", "{" + uuid + R"(, "x": 1})", "\"x\" must be a text, not a number"},
      {"delete_station", "[]", "The body is not a JSON object of texts"},
      {"undelete_station", "station", "The body is not a JSON object of texts"},
      {"start_station", R"({"station_name": 5})", "\"station_name\" must be a text, not a number"},
      {"start_station", R"({"repeats": 2})", "The body has no \"station_name\""},
      {"start_station", R"({"station_name": "A1", "repeats": "3"})",
       "A station is taken from 1 to 1000 times, not \"3\""},
      {"start_station", R"({"station_name": "A1", "repeats": 2.5})",
       "A station is taken from 1 to 1000 times, not 2.5"},
      {"start_station", "[]", "The body is not a JSON object"},
  };
  cases.insert(cases.end(), other.begin(), other.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto r = test_http::request(http_port, "POST", "/api/" + c.route, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, c.sentence);
  }
}

TEST_F(ProjectInput, FormsReadAsThePageFillsThemAndAProjectIsNotMadeTwice) {
  // A ticked box without a value, "+5", the first of a repeated name and "name[0]" as the
  // name; the counts and the CSV text left out.
  const std::string form =
      "name%5B0%5D=Ridge&name=Other&read_time=%2B5&project_type=survey&auto_move="
      "&latitude=%2B52.205338&longitude=0.121817&elevation=-25.5";
  auto created = create_project(form, "Ridge");
  ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"project_settings": true, "current_db_file": true})");
  json seen;
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen,
      [](const json& s) { return s.contains("project_settings") && s["project_settings"]["name"] == "Ridge"; }, 30s))
      << seen.dump();
  const json& s = seen["project_settings"];
  EXPECT_EQ(s["read_time"], 5);
  EXPECT_EQ(s["auto_move"], true);
  EXPECT_EQ(s["randomise"], false);
  EXPECT_EQ(s["numberofstations"], 1);
  EXPECT_EQ(s["numberofrepeats"], 1);
  EXPECT_EQ(s["csv_data"], "");
  const std::string path = seen["current_db_file"];
  const std::string file = path.substr(path.rfind('/') + 1);
  ASSERT_TRUE(file.ends_with("_Ridge.wdb")) << path;

  // The same name on the same day: refused, the project stays as it is.
  auto again = post_form("/api/new_project", e2e::System::site_project_form("Ridge"));
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, "A project is already saved as " + file + ": load it to carry on with it");
  EXPECT_EQ(current_db_file(), path);
}

}  // namespace
