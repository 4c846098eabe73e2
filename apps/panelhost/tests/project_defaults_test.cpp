// New-project defaults: POST "/api/project_defaults" round trip, its refusals (which
// change nothing on disk), and the publication into the live value.
#include "panelhost/project_defaults/project_defaults.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "panelhost/live_state/module_parts.hpp"
#include "state_test_support.hpp"
#include "test_http.hpp"
#include "webserver/webserver.hpp"

namespace panelhost {
namespace {

namespace fs = std::filesystem;
using project_defaults::ProjectDefaults;

// The marker keeps a missing file distinct from an empty one in comparisons. Binary mode compares
// the exact bytes, with no line-end translation.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<absent>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Serves the single route over HTTP against a state of its own, so a test can compare the three
// places a post may touch: the reply, the file on disk and the live value.
class ProjectDefaultsRoute : public testing::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // The base SetUp() has to run first, because the route is built from parts of the state it
    // creates. The port is filled in here, and post() depends on it.
    server_ =
        testing::serve_api(state_, {project_defaults::set_project_defaults(project_defaults_parts(*state_))}, &port_);
  }
  void TearDown() override { server_.reset(); }

  test_http::Reply post(const std::string& body) {
    return test_http::request(port_, "POST", "/api/project_defaults", {{"Content-Type", "application/json"}}, body);
  }
  fs::path file() const { return root_.config("ui/ui_parameters.json"); }
  ProjectDefaults live() { return state_->live_data.lock_p()->project_defaults.get(); }
  // Shows a publication that the value alone would hide.
  std::uint64_t live_count() { return state_->live_data.lock_p()->project_defaults.count(); }

  std::unique_ptr<webserver::Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ProjectDefaultsRoute, StoresTrimmedTextsSavesAndPublishes) {
  // Values are checked as numbers but kept as the text typed: "+7" and "007" are not rewritten.
  // Trimming takes line breaks too, so the csv text loses its outer ones and passes. An unknown
  // key is ignored even with a number as its value, whereas a known key with a number is refused.
  const auto r = post(R"({"project_type": " prenumbered ", "read_time": "+7", "latitude": "-90",
                          "longitude": "180", "elevation": "1e3", "csv_data": "\nA,1,2\n",
                          "numberofstations": "007", "numberofrepeats": " 45 ", "auto_move": "true",
                          "randomise": null, "unknown": 5})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "");

  const auto d = live();
  EXPECT_TRUE(d.known);
  EXPECT_EQ(d.project_type, "prenumbered");
  EXPECT_EQ(d.read_time, "+7");
  EXPECT_EQ(d.latitude, "-90");
  EXPECT_EQ(d.longitude, "180");
  EXPECT_EQ(d.elevation, "1e3");
  EXPECT_EQ(d.csv_data, "A,1,2");
  EXPECT_EQ(d.numberofstations, "007");
  EXPECT_EQ(d.numberofrepeats, "45");
  EXPECT_EQ(d.auto_move, "true");
  EXPECT_EQ(d.randomise, "false");  // null leaves the default

  const auto saved = nlohmann::json::parse(file_text(file()));
  EXPECT_EQ(saved["PROJ_DEFAULT_PARAMS"]["elevation"], "1e3");
  EXPECT_EQ(saved["PROJ_DEFAULT_PARAMS"]["read_time"], "+7");

  // A fresh state loads them back; blanks clear a default.
  ASSERT_EQ(post(R"({"latitude": "   "})").status, 200u);
  // Rebuilding the state leaves the file as the only source of these values. The second post named
  // latitude alone, so csv_data surviving shows that a post changes just the fields it names.
  build();
  EXPECT_EQ(state_->ui_parameters.get_param_val<std::string>("PROJ_DEFAULT_PARAMS", "latitude").value(), "");
  EXPECT_EQ(state_->ui_parameters.get_param_val<std::string>("PROJ_DEFAULT_PARAMS", "csv_data").value(), "A,1,2");
}

TEST_F(ProjectDefaultsRoute, RefusalsAnswer400AndChangeNothing) {
  // A valid post first, so that there is a file and a known value for the refusals to leave alone.
  ASSERT_EQ(post(R"({"read_time": "60"})").status, 200u);
  const std::string before = file_text(file());
  const auto count = live_count();
  struct Row {
    std::string body;
    std::string message;  // empty: any refusal of an unreadable body
  };
  // Overflow is reported differently by field: "1e999" is out of range for longitude but not a
  // number for elevation, where the finite "1e308" gives the range message. 4294967296 is one
  // above the largest 32-bit unsigned value, so it fails as a whole number, while "0" parses and
  // fails the minimum. In the row with two bad fields project_type is reported although read_time
  // stands first in the body: the order of checks is fixed by the handler. The last four rows fail
  // as bodies: a number for a text, a repeated key and two cut-off texts.
  const std::vector<Row> rows = {
      {R"({"latitude": "90.0001"})", "latitude must be between -90 and 90"},
      {R"({"longitude": "-180.5"})", "longitude must be between -180 and 180"},
      {R"({"latitude": "north"})", "latitude must be a number of degrees"},
      {R"({"latitude": "nan"})", "latitude must be a number of degrees"},
      {R"({"longitude": "1e999"})", "longitude must be between -180 and 180"},
      {R"({"elevation": "high"})", "elevation must be a number"},
      {R"({"elevation": "1e999"})", "elevation must be a number"},
      {R"({"elevation": "1e308"})", "elevation must be between -5000 and 9000 m"},
      {R"({"elevation": "-1e308"})", "elevation must be between -5000 and 9000 m"},
      {R"({"elevation": "4294967296"})", "elevation must be between -5000 and 9000 m"},
      {R"({"elevation": "9000.01"})", "elevation must be between -5000 and 9000 m"},
      {R"({"elevation": "-5000.01"})", "elevation must be between -5000 and 9000 m"},
      {R"({"read_time": "0"})", "read_time must be at least 1"},
      {R"({"read_time": "-5"})", "read_time must be a whole number"},
      {R"({"read_time": "2.5"})", "read_time must be a whole number"},
      // A new project's form refuses an empty whole number: none is stored as a default.
      {R"({"read_time": " "})", "read_time must be a whole number"},
      {R"({"numberofstations": ""})", "numberofstations must be a whole number"},
      {R"({"numberofrepeats": "+"})", "numberofrepeats must be a whole number"},
      {R"({"numberofstations": "4294967296"})", "numberofstations must be a whole number"},
      {R"({"project_type": "Adhoc"})", "Adhoc is not a project type"},
      {R"({"auto_move": "TRUE"})", "auto_move must be true or false"},
      {R"({"csv_data": "a\nb"})", "csv_data cannot contain line breaks"},
      {R"({"read_time": "0", "project_type": "x"})", "x is not a project type"},
      {R"({"latitude": 52.1})", ""},
      {R"({"latitude": "1", "latitude": "2"})", ""},
      {R"({"latitude": )", ""},
      {"[1, 2", ""},
  };
  for (const auto& row : rows) {
    const auto r = post(row.body);
    EXPECT_EQ(r.status, 400u) << row.body;
    if (!row.message.empty()) {
      EXPECT_EQ(r.body, row.message) << row.body;
    }
    // Checked after every row, so a refusal that wrote or published something is pinned to the
    // body that caused it.
    EXPECT_EQ(file_text(file()), before) << row.body;
    EXPECT_EQ(live_count(), count) << row.body;
  }
  EXPECT_EQ(live().read_time, "60");
}

TEST_F(ProjectDefaultsRoute, EdgeValuesPass) {
  // The limits themselves are allowed. "1e-400" is too small for a double, but unlike an overflow
  // it is accepted. Blank coordinates, elevation and csv text pass because they clear a default,
  // which the whole-number fields don't allow. An empty object is a valid post that names nothing.
  for (const char* body :
       {R"({"latitude": "90"})", R"({"latitude": "-90"})", R"({"read_time": "4294967295"})", R"({"elevation": "-0.5"})",
        R"({"elevation": "9000"})", R"({"elevation": "-5000"})", R"({"read_time": "1"})", R"({"latitude": "1e-400"})",
        R"({"elevation": "-1e-400"})", R"({"project_type": "adhoc"})", R"({})",
        R"({"latitude": "", "longitude": " ", "elevation": "", "csv_data": ""})"}) {
    const auto r = post(body);
    EXPECT_EQ(r.status, 200u) << body << ": " << r.body;
  }
}

TEST_F(ProjectDefaultsRoute, SaveFailureIs400AndKeepsTheFile) {
  // A directory where the file belongs: the new file cannot be renamed over it.
  fs::create_directories(file() / "keep");
  // The value is valid, so the 400 can come only from the save. The entry inside the directory
  // keeps it from being empty, which rules out replacing it by a rename.
  const auto r = post(R"({"read_time": "12"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(r.body.starts_with("Could not save the defaults: ")) << r.body;
  EXPECT_TRUE(fs::is_directory(file() / "keep"));
  EXPECT_EQ(live().read_time, "");  // not published
}

TEST_F(ProjectDefaultsRoute, PublishRaisesTheCountOnlyOnAChange) {
  project_defaults::publish(project_defaults_parts(*state_));
  // The baseline is taken after the first publication, which may itself raise the count. The
  // second publishes the same values, so the count must stand still.
  const auto first = live_count();
  EXPECT_TRUE(live().known);
  EXPECT_EQ(live().project_type, "adhoc");
  project_defaults::publish(project_defaults_parts(*state_));
  EXPECT_EQ(live_count(), first);
}

}  // namespace
}  // namespace panelhost
