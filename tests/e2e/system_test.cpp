// The whole system on loopback: instrument-sim as the router and the instrument,
// fixrelay with its simulated receiver, panelhost; records of both programs land in the
// open project database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "instrument_sim/testkit.hpp"
#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/params.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace instrument_sim::testkit;
using kvr_interface::CommandInterface;
using serdesbuf::SerdesValue;

const std::string kSolution =
    "S:gps:GNSS solution: connected: {} configured: {} simulated: {} quality: {} fix_type: {} fix_ok: {} "
    "differential: {} carrier: {} sv: {}";
const std::string kPushWarning = "W:ui:Error reconnecting log push: {}";
const std::string kLoadWarning = "W:ui:Could not load struct: {}";

bool built(const char* path) { return path[0] != '\0' && fs::exists(path); }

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

class System : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run({std::string(BOARD_SIM_DIR) + "/make-root", dir.str()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    router = "127.0.0.1:" + std::to_string(free_port());
    gps_port = free_port();
    http_port = free_port();
    env = {{"KVR_ROOT", dir.str()},
           {"SERIAL_LINK_ADDR", router},
           {"KVR_GPS_RPC_PORT", std::to_string(gps_port)},
           {"KVR_SIM_BIN", INSTRUMENT_SIM_BIN},
           {"PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH")},
           {"PANELHOST_ADDRESS", "127.0.0.1"},
           {"PANELHOST_PORT", std::to_string(http_port)},
           {"PANELHOST_WORKERS", "2"}};
  }

  void start_fixrelay() {
    fixrelay = std::make_unique<Child>(
        std::vector<std::string>{FIXRELAY_BIN, "--backend", "simulate", "--listen", std::to_string(gps_port)}, env,
        dir.path(), "fixrelay");
    ASSERT_TRUE(wait_for_port(gps_port, 15s)) << fixrelay->err();
  }
  void start_sim() {
    sim = std::make_unique<Child>(std::vector<std::string>{INSTRUMENT_SIM_BIN, "--root", dir.str()}, env,
                                  dir.path(), "instrument-sim");
    ASSERT_TRUE(wait_for_port(static_cast<unsigned short>(std::stoi(router.substr(10))), 15s)) << sim->err();
  }
  void start_panelhost() {
    panelhost = std::make_unique<Child>(std::vector<std::string>{PANELHOST_BIN}, env, dir.path(), "panelhost",
                                        SOURCE_DIR);
    ASSERT_TRUE(wait_for_port(http_port, 20s)) << panelhost->err();
  }
  std::string ctl(const std::string& verb, std::vector<std::string> args = {}) {
    CommandInterface c(router, "sim");
    std::vector<SerdesValue> a;
    for (auto& s : args) a.push_back(SerdesValue::str(s));
    auto r = c.run(verb, a, 10s);
    EXPECT_TRUE(r) << verb;
    if (!r) return {};
    auto l = r->into_list();
    return l && l->size() == 1 ? l->front().into_string().value_or("") : "";
  }

  TempDir dir{"kvr-e2e"};
  std::string router;
  unsigned short gps_port = 0, http_port = 0;
  EnvChanges env;
  // Declared last: stopped first, before the board root goes.
  std::unique_ptr<Child> fixrelay, sim, panelhost;
};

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
      << "panelhost: " << panelhost->out() << panelhost->err() << "\nsim: " << sim->err() << ctl("get_state") << "\nstreams:\n" << [&] {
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
  for (const auto& [target, status] : std::vector<std::pair<std::string, unsigned>>{{"/", 200}, {"/no/such/page", 404}}) {
    SCOPED_TRACE(target);
    auto [head, full] = test_http::head_then_get(http_port, target);
    EXPECT_EQ(head.status, status);
    EXPECT_EQ(full.status, status);
    EXPECT_EQ(head.headers, full.headers);
    EXPECT_FALSE(full.body.empty());
  }
}

}  // namespace
