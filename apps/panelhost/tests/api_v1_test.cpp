// The read-only interface: its guard, its JSON forms byte for byte, the card listing, and
// the time and UUID forms it writes.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_route_fixture.hpp"
#include "board_fixture.hpp"
#include "panelhost/api/parts.hpp"
#include "panelhost/api/v1.hpp"
#include "panelhost/core/station_values.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "test_http.hpp"

namespace panelhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The password itself holds a colon, so the decoded text "reader:pass:word" matches the account
// only when it is split at the first colon: user "reader", password "pass:word".
const std::vector<webserver::Header> kReader = {{"Authorization", "Basic " + test_http::base64("reader:pass:word")}};

// The two ids differ in their first byte, 0x01 against 0xff. A signed byte comparison would put
// kLast first, so the expected order also pins down that the bytes are compared as unsigned.
constexpr const char* kFirst = "018f2a3b-0000-7000-8000-000000000001";
constexpr const char* kLast = "ff000000-0000-7000-8000-000000000000";

class V1 : public testing::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    // The account is fixed when the routes are made, which is why the credentials test has to
    // clear and add them again to try another setting.
    add_routes(api::v1::routes(api::Parts::of(*state_), BasicAuthAccount{"reader", "pass:word"}));
  }

  // An open project "North" with two stations (the later one deleted and without values)
  // and the battery charges.
  void open_project_with_stations() {
    {
      // The inner block releases the survey lock before the live data is locked, so the two are
      // not held together here.
      auto survey = state_->persistent_survey_state.lock_p();
      auto& s = survey->project_settings.get_mut();
      s.name = "North";
      s.latitude = -43.5;
      s.longitude = 172.6;
      s.elevation = 12.25;
    }
    // This lock is held until the function returns. The tests make their requests only after that,
    // when the handlers can take it themselves.
    auto live = state_->live_data.lock_p();
    StationValues last;
    last.uuid = kLast;
    last.name = "B2";
    last.deleted = true;
    StationValues first;
    first.uuid = kFirst;
    first.name = "A1";
    first.grav_value = 978000.125;
    first.std_dev = 0.01;
    first.std_err = 0.002;
    // Microseconds since 1970: 1'700'000'000 s and 123456 µs, which the answers show as
    // 2023-11-14T22:13:20.123456+00:00.
    first.start_ts = 1'700'000'000'123'456;
    auto& map = live->stations.get_mut();
    // The station with the higher id goes in first, so a listing by order of insertion would fail
    // the summary test.
    map.emplace(*parse_uuid(kLast), ChangeTracker<StationValues>(last));
    map.emplace(*parse_uuid(kFirst), ChangeTracker<StationValues>(first));
    live->battery_state.get_mut().batt_a_charge = 87.5f;
    // 0.1f widened to a double would print as 0.10000000149011612. The details test expects plain
    // 0.1, so the charge has to be written with the digits a float needs.
    live->battery_state.get_mut().batt_b_charge = 0.1f;
  }
};

TEST_F(V1, CredentialsAreCheckedBeforeAnything) {
  // Credentials that can be read but do not match give 401. A header that is not valid base64, or
  // a second Authorization header even when both copies are right, gives 400.
  struct Case {
    std::vector<webserver::Header> headers;
    unsigned status;
  } cases[] = {
      {{}, 401},
      {{{"Authorization", "Basic " + test_http::base64("reader:wrong")}}, 401},
      {{{"Authorization", "Basic " + test_http::base64("ops-crew:Rv4wotm82?")}}, 401},  // no account is built in
      {{{"Authorization", "Basic %%%"}}, 400},
      {{kReader[0], kReader[0]}, 400},
      {kReader, 200},
  };
  for (const auto& c : cases) {
    for (const char* target : {"/v1/projects", "/v1/projects/current/station_summary"}) {
      auto a = call(target, {}, c.headers);
      EXPECT_EQ(a.status, c.status) << target << " " << (c.headers.empty() ? "" : c.headers[0].second);
    }
  }
  // Without an account in the setting, nobody gets in.
  routes_.clear();
  add_routes(api::v1::routes(api::Parts::of(*state_), std::nullopt));
  EXPECT_EQ(call("/v1/projects", {}, kReader).status, 401u);
  // A colon alone decodes to an empty user name and an empty password, which must not count as a
  // match for an account that is not set.
  EXPECT_EQ(call("/v1/projects", {}, {{"Authorization", "Basic " + test_http::base64(":")}}).status, 401u);
}

TEST_F(V1, SummaryAndDetailsOfNoProject) {
  // Without a project the summary is still a 200 with placeholder texts and an empty list, while
  // the details of a station are a 404.
  auto a = call("/v1/projects/current/station_summary", {}, kReader);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"project_id":"proj_id","project_name":"<none>","device_id":"device_id","stations":[]})");
  EXPECT_EQ(call(std::string("/v1/projects/current/stations/") + kFirst + "/details", {}, kReader).status, 404u);
}

TEST_F(V1, SummaryOfAProjectWithStations) {
  // The stations carry no position of their own here: both entries show the project's latitude,
  // longitude and elevation. B2 was given no measurements, so its numbers are 0.0 and its start
  // time 0 is written as the start of 1970.
  open_project_with_stations();
  auto a = call("/v1/projects/current/station_summary", {}, kReader);
  EXPECT_EQ(a.status, 200u);
  // In byte order of the UUIDs; a deleted station is there like the others.
  EXPECT_EQ(a.body,
            std::string(R"({"project_id":"proj_id","project_name":"North","device_id":"device_id","stations":[)") +
                R"({"id":")" + kFirst +
                R"(","name":"A1","corr_grav_value":978000.125,"std_dev":0.01,)"
                R"("start_ts":"2023-11-14T22:13:20.123456+00:00","lat":-43.5,"long":172.6,"elev":12.25,)"
                R"("gnss_quality":0},)"
                R"({"id":")" +
                kLast +
                R"(","name":"B2","corr_grav_value":0.0,"std_dev":0.0,"start_ts":"1970-01-01T00:00:00+00:00",)"
                R"("lat":-43.5,"long":172.6,"elev":12.25,"gnss_quality":0}]})");
}

TEST_F(V1, DetailsOfOneStationByAnyFormOfItsId) {
  open_project_with_stations();
  const std::string upper = "018F2A3B-0000-7000-8000-000000000001";
  // Upper case, no hyphens, percent-encoded braces and the urn prefix all name the same station,
  // and the answer gives the id back in lower case with hyphens whichever form was asked for.
  for (const std::string& id : {std::string(kFirst), upper, std::string("018f2a3b000070008000000000000001"),
                                "%7B" + std::string(kFirst) + "%7D", "urn:uuid:" + std::string(kFirst)}) {
    auto a = call("/v1/projects/current/stations/" + id + "/details", {}, kReader);
    ASSERT_EQ(a.status, 200u) << id;
    auto j = nlohmann::json::parse(a.body);
    const std::string project_id = j["project_id"];
    ASSERT_EQ(project_id.size(), 36u);
    // Index 14 is the version digit, after eight digits, a hyphen, four digits and another hyphen.
    EXPECT_EQ(project_id[14], '7') << project_id;  // a fresh time-ordered UUID
    // The project id differs from answer to answer, so it is swapped for "P" before the rest is
    // compared byte for byte.
    std::string rest = a.body;
    rest.replace(rest.find(project_id), project_id.size(), "P");
    EXPECT_EQ(rest, std::string(R"({"project_id":"P","project_name":"North","device_id":"","station_id":")") + kFirst +
                        R"(","station_name":"A1","corr_grav_value":978000.125,"std_dev":0.01,"std_err":0.002,)"
                        R"("start_ts":"2023-11-14T22:13:20.123456+00:00","lat":-43.5,"long":172.6,)"
                        R"("gnss_quality":0,"batt_a_pct":87.5,"batt_b_pct":0.1,"time_series_timestamps":[],)"
                        R"("time_series_raw_grav_value":[],"time_series_tilt_x":[],"time_series_tilt_y":[],)"
                        R"("time_series_core_temp":[],"time_series_olvex_temp":[]})");
  }
  auto deleted = call(std::string("/v1/projects/current/stations/") + kLast + "/details", {}, kReader);
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_NE(deleted.body.find(R"("station_name":"B2","corr_grav_value":0.0,"std_dev":0.0,"std_err":0.0,)"),
            std::string::npos);
  // Text that is no UUID, a well-formed id that no station has, and an id one digit short are all
  // answered alike with 404.
  for (const char* id : {"abc", "018f2a3b-0000-7000-8000-000000000009", "018f2a3b-0000-7000-8000-00000000000"}) {
    EXPECT_EQ(call(std::string("/v1/projects/current/stations/") + id + "/details", {}, kReader).status, 404u) << id;
  }
}

// The project databases of the card, newest name first as the storage routes list them;
// nothing else that lies on the card is a project.
TEST_F(V1, ProjectsAreTheProjectDatabasesOfTheCard) {
  // The older database is created first, so the expected order cannot come from the order of
  // creation.
  testing::put_file(card("2024_05_01_1200_a.wdb"), "db");
  testing::put_file(card("2024_06_01_0900_b.wdb"), "db");
  testing::put_file(card("2024_06_01_0900_b.wdb-journal"), "journal");
  testing::put_file(card("notes.txt"), "text");
  fs::create_directories(card("trash"));
  fs::create_directories(card("error_logs"));
  // The link's relative target is the first database on the same card. Following it would list
  // that project twice.
  fs::create_symlink("2024_05_01_1200_a.wdb", card("2024_04_01_1200_old.wdb"));  // a rename's link
  auto a = call("/v1/projects", {}, kReader);
  ASSERT_EQ(a.status, 200u);
  auto j = nlohmann::json::parse(a.body);
  ASSERT_EQ(j.size(), 1u);
  std::vector<std::string> listed;
  std::set<std::string> ids;
  for (const auto& p : j["projects"]) {
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(p["start_time"], "");
    listed.push_back(p["name"].get<std::string>());
    ids.insert(p["id"].get<std::string>());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"2024_06_01_0900_b.wdb", "2024_05_01_1200_a.wdb"}));
  // The set drops duplicates, so a size of one after two entries means both carried the same id.
  EXPECT_EQ(ids.size(), 1u);  // one id per answer ...
  auto again = nlohmann::json::parse(call("/v1/projects", {}, kReader).body);
  EXPECT_NE(again["projects"][0]["id"], *ids.begin());  // ... and a new one for every answer
}

TEST(V1Forms, TimesInRfc3339) {
  // The fraction is left out when it is zero, has three digits for whole milliseconds (500'000 µs
  // gives .500) and six otherwise (1 µs gives .000001). The last case is a leap day in a century
  // year.
  struct Case {
    std::uint64_t micros;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'700'000'000'000'000, "2023-11-14T22:13:20+00:00"},
      {1'700'000'000'500'000, "2023-11-14T22:13:20.500+00:00"},
      {1'700'000'000'123'456, "2023-11-14T22:13:20.123456+00:00"},
      {1'700'000'000'000'001, "2023-11-14T22:13:20.000001+00:00"},
      {951'782'400'000'000, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::v1::rfc3339_text(c.micros), c.text) << c.micros;
}

}  // namespace
}  // namespace panelhost
