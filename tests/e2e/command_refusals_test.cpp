// A command refused as it starts is refused as itself: the live "command_state" names the
// command the operator started, with the sentence of its refusal.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNoProject = "There must be a project open to run this command";

struct Refusal {
  const char* name;
  const char* route;
  const char* body;  // "" for a route that reads none
  const char* command;
  const char* command_type;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class CommandRefusals : public e2e::WholeSystem, public ::testing::WithParamInterface<Refusal> {};

// With no project open (the logger writes "<temp>"), every command that records into a
// project ends at once with the same sentence, under its own name.
TEST_P(CommandRefusals, WithNoProjectOpenEachKindIsRefusedUnderItsOwnName) {
  const Refusal r = GetParam();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"command_state": true, "current_db_file": true})");
  json seen;
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen,
      [](const json& s) { return s.is_object() && s.value("current_db_file", json()) == "<temp>"; }, 60s))
      << diagnostics();
  const auto started = post_handing_over(r.route, r.route, "text/plain", r.body);
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen,
      [&](const json& s) {
        return s.is_object() && e2e::command(s, "command_type") == r.command_type && e2e::command(s, "state") == "done";
      },
      60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(e2e::command(seen, "command"), r.command);
  EXPECT_EQ(e2e::command(seen, "error"), kNoProject);
}

INSTANTIATE_TEST_SUITE_P(
    AtStart, CommandRefusals,
    ::testing::Values(Refusal{"station", "/api/start_station", R"({"station_name": "Hill", "repeats": 1})", "Station",
                              "station"},
                      Refusal{"drift_series", "/api/start_drift_calib", "", "Drift Cal", "drift_cal"},
                      Refusal{"pressure_series", "/api/pressure_calib_readings", "", "Pressure Cal", "pressure_cal"},
                      Refusal{"tilt_calibration", "/api/start_tilt_calib", "", "Tilt Cal", "tilt_cal"},
                      Refusal{"nl_calibration", "/api/start_nl_calib", "", "NL Calib", "nl_calib"},
                      Refusal{"phase_calibration", "/api/start_phase_calib", "", "Phase Calib", "phase_calib"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
