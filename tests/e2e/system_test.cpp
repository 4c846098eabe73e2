// The whole system on loopback: instrument-sim as the router and the instrument,
// fixrelay with its simulated receiver, panelhost; records of both programs land in the
// open project database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "instrument_sim/testkit.hpp"
#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/params.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace instrument_sim::testkit;
using e2e::built;
using e2e::System;
using kvr_interface::CommandInterface;
using serdesbuf::SerdesValue;

const std::string kSolution =
    "S:gps:GNSS solution: connected: {} configured: {} simulated: {} quality: {} fix_type: {} fix_ok: {} "
    "differential: {} carrier: {} sv: {}";
const std::string kPushWarning = "W:ui:Error reconnecting log push: {}";
const std::string kLoadWarning = "W:ui:Could not load struct: {}";

// Stream formats and their row counts in a project file.
std::map<std::string, int> stream_counts(const fs::path& file) {
  std::map<std::string, int> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT s.format, count(r.stream) FROM streams s LEFT JOIN rows r ON r.stream = s.id "
                           "GROUP BY s.id",
                           -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        out[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = sqlite3_column_int(s, 1);
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

TEST_F(System, GpsAnswersThroughTheRouterAndItsStatusLinesAreStored) {
  if (!built(FIXRELAY_BIN)) GTEST_SKIP() << "fixrelay is not built";
  start_fixrelay();
  start_sim();
  ASSERT_EQ(ctl("unit", {"start", "logger@2024_05_01_grav-07_e2e.wdb"}), "active");

  CommandInterface gps(router, "gps");
  auto listing = gps.run("get_parameters", {}, 5s);
  ASSERT_TRUE(listing) << listing.error().display();
  auto groups = kvr_interface::params::parse_param_vals(*listing->into_list());
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->contains("GNSS_PARAMS"));
  EXPECT_TRUE(groups->contains("NTRIP_PARAMS"));

  const auto file = dir.path() / "mnt/sdcard/2024_05_01_grav-07_e2e.wdb";
  EXPECT_TRUE(eventually([&] { return stream_counts(file)[kSolution] >= 3; }, 20s))
      << "fixrelay: " << fixrelay->err() << "\nsim: " << sim->err();
  // The instrument's own lines are there beside them.
  auto counts = stream_counts(file);
  EXPECT_GT(counts["S:drtu:TILT2-ST: X:{} Y:{} T:{} TS:{}"], 0);
}

TEST_F(System, PanelhostAndFixrelayRecordsLandInTheOpenProject) {
  if (!built(FIXRELAY_BIN)) GTEST_SKIP() << "fixrelay is not built";
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_fixrelay();
  start_sim();
  ASSERT_EQ(ctl("unit", {"start", "logger@2024_05_01_grav-07_sys.wdb"}), "active");
  // A project's database holds its settings from its creation on: without them it is not
  // taken up.
  ctl("emit", {"ui", "I:Project Settings: {}",
               nlohmann::json::array({R"({"name":"sys","read_time":3,"project_type":"survey","csv_data":"",)"
                                      R"("numberofstations":1,"numberofrepeats":1,"auto_move":false,)"
                                      R"("randomise":false,"latitude":0,"longitude":0,"elevation":0})"})
                   .dump()});
  // A parameter file naming a member panelhost does not have: it warns at start-up.
  std::ofstream(dir.path() / "mnt/config/ui/ui_parameters.json") << R"({"QA_PARAMS": {"no_such_limit": 1}})";
  // With the log intake refused, panelhost holds that record and warns that it cannot
  // push; once the intake is back, the records it held arrive.
  ctl("fault", {R"({"service": "push", "mode": "down"})"});
  start_panelhost();
  std::this_thread::sleep_for(4s);
  ctl("clear_faults");

  const auto file = dir.path() / "mnt/sdcard/2024_05_01_grav-07_sys.wdb";
  EXPECT_TRUE(eventually(
      [&] {
        auto c = stream_counts(file);
        return c[kLoadWarning] >= 1 && c[kPushWarning] >= 1 && c[kSolution] >= 3;
      },
      30s))
      << "panelhost: " << panelhost->out() << panelhost->err() << "\nsim: " << sim->err() << ctl("get_state")
      << "\nstreams:\n"
      << [&] {
           std::string all;
           for (const auto& [f, n] : stream_counts(file)) all += f + " " + std::to_string(n) + "\n";
           return all;
         }();
  EXPECT_TRUE(panelhost->running());
}

// What curl -I and other tools expect: HEAD answers with GET's status and headers, no body.
TEST_F(System, PanelhostAnswersHeadAsGet) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  for (const auto& [target, status] :
       std::vector<std::pair<std::string, unsigned>>{{"/", 200}, {"/no/such/page", 404}}) {
    SCOPED_TRACE(target);
    auto [head, full] = test_http::head_then_get(http_port, target);
    EXPECT_EQ(head.status, status);
    EXPECT_EQ(full.status, status);
    EXPECT_EQ(head.headers, full.headers);
    EXPECT_FALSE(full.body.empty());
  }
}

}  // namespace
