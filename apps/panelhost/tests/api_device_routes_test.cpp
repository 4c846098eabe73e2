// The system control, calibration, gimbal and software update routes against a real
// UIState, the stand-in board and the stand-in instrument: their answers, what they hand
// to the executor, and what they leave on the board.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_route_fixture.hpp"
#include "board_fixture.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "panelhost/api/calibration.hpp"
#include "panelhost/api/gimbal.hpp"
#include "panelhost/api/parts.hpp"
#include "panelhost/api/system.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "panelhost/platform/system.hpp"
#include "panelhost/software_update/parts.hpp"
#include "panelhost/software_update/routes.hpp"

namespace panelhost {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Fields;

// Puts the four route groups under test on one UIState. Each route is built from parts of state_,
// so a test sends a request through call() and then reads the effect from state_, from the files
// under root_ or from the recorded program calls. The small helpers hold their lock only for their
// own duration, which leaves it free for the handler of the next request.
class DeviceRoutes : public testing::RouteFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the parts below are taken from the state_ it
    // starts.
    RouteFixture::SetUp();
    ::unsetenv("SYSTEMCTL_PATH");
    // The loop needs all three functions to have one type. The software update routes are built
    // from a different Parts type and so are added on their own.
    for (auto* make : {&api::system::routes, &api::calibration::routes, &api::gimbal::routes}) {
      add_routes(make(api::Parts::of(*state_)));
    }
    add_routes(software_update::routes(software_update::Parts::of(*state_)));
  }

  // Gives one argument list per recorded run of the program, oldest first. The record grows
  // through a test, so the checks compare with the size before a request, not with a fixed number.
  std::vector<std::vector<std::string>> calls(const std::string& program) const {
    return testing::board_calls(root_.path(), program);
  }
  // Plants a refusal that lasts until unfail removes it. The key joins the program and the leading
  // arguments with dots: fail("systemctl.stop", 1) writes a file of that name holding "1" and then
  // "refused".
  void fail(const std::string& key, int status) {
    testing::put_file(root_.path() / "var/lib/board-sim/fail" / key, std::to_string(status) + "\nrefused\n");
  }
  void unfail(const std::string& key) { fs::remove(root_.path() / "var/lib/board-sim/fail" / key); }

  std::uint32_t cancelled() { return *state_->cancelled_command.lock_p(); }
  CommandState command_state() { return state_->live_data.lock_p()->command_state.get(); }
  // Sets only the state shown to the operator. running_command, the record of what the executor is
  // really doing, is left alone, so a test that needs both sets that one itself.
  void set_running(std::uint32_t id, const std::string& type) {
    auto live = state_->live_data.lock_p();
    auto& cs = live->command_state.get_mut();
    cs.command_id = id;
    cs.state = "running";
    cs.command_type = type;
  }
};

// ---------------------------------------------------------------------------------------
// System control

TEST_F(DeviceRoutes, StopCommandStoresAnyGoodIdAndRefusesEveryOtherBody) {
  // The rows run in order on one state, and stored is the cancelled id after the row. The third
  // row leaves 9 there, so each refused row after it must still find 9. The two big ids are the
  // largest 32-bit value and the one just past it.
  struct Case {
    const char* body;
    unsigned status;
    std::uint32_t stored;
  } cases[] = {
      {R"({"command_id": 5})", 200, 5},
      {R"({"command_id": 4294967295})", 200, 4294967295u},
      {R"({"command_id": 7, "command_id": 9})", 200, 9},  // the last one counts
      {R"({"command_id": 5, "note": "x"})", 500, 9},      // every value must be an id
      {R"({"command_id": -1})", 500, 9},
      {R"({"command_id": "5"})", 500, 9},
      {R"({"command_id": 4294967296})", 500, 9},
      {R"({"other": 5})", 500, 9},
      {R"([5])", 500, 9},
      {"{", 500, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("/stop_command", std::string(c.body)).status, c.status) << c.body;
    EXPECT_EQ(cancelled(), c.stored) << c.body;
  }
}

// A stop of the command that reads a station stops that station at once: its stop, at the
// time of the stop and into the station's project, is on the card before the answer, so that
// a power cut right after it leaves the station stopped. A stop of another command keeps
// nothing; a second stop keeps the first one's time, and the station's procedure ends the
// reading with that stop.
TEST_F(DeviceRoutes, StopCommandKeepsTheStopOfTheStationItReadsOnTheCardBeforeItsAnswer) {
  const auto file = root_.path() / "station_stops.json";
  const Uuid station = testing::ordered_uuid(1);
  const std::string project = "/mnt/sdcard/2024_05_01_grav_07_ridge.wdb";
  {
    // The block gives the lock back before the first request, since the stop route works on this
    // same activity.
    auto activity = state_->station_activity.lock_p();
    activity->stops_file = file;
    // The station is read by command 77, the id that the later requests stop. The 3 comes back as
    // db_switches when the reading ends, which shows that the kept stop is built from this one and
    // not from scratch.
    activity->reading = Reading{station, 77, LoggedStop{std::chrono::system_clock::now(), project, 3, false}, false};
  }
  // A missing file counts as no stops, which is what the first request must leave. A file that is
  // there but cannot be parsed fails the test here instead of passing for an empty one.
  const auto on_card = [&] {
    auto text = kvr_interface::read_file(file);
    auto stops = read_kept_stops(text.value_or(R"({"stops": []})"));
    EXPECT_TRUE(stops) << text.value_or("");
    return stops.value_or(std::map<Uuid, LoggedStop>{});
  };
  // Cuts a time to whole microseconds for comparison with one read back from the card. Asked at
  // .123456789 s, a stop kept as .123456 would look too early against the uncut time. The upper
  // bound needs no cut, since cutting only moves a time back.
  const auto to_us = [](std::chrono::system_clock::time_point t) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(t);
  };

  // Command 5 is not the one reading the station, so the request succeeds but must leave both the
  // card and the stopped list empty.
  EXPECT_EQ(call("/stop_command", std::string(R"({"command_id": 5})")).status, 200u);
  EXPECT_TRUE(on_card().empty());
  EXPECT_TRUE(state_->station_activity.lock_p()->stopped.empty());

  const auto asked = std::chrono::system_clock::now();
  EXPECT_EQ(call("/stop_command", std::string(R"({"command_id": 77})")).status, 200u);
  const auto answered = std::chrono::system_clock::now();
  EXPECT_EQ(cancelled(), 77u);
  const auto kept = on_card();
  ASSERT_TRUE(kept.contains(station));
  EXPECT_GE(kept.at(station).at, to_us(asked));
  EXPECT_LE(kept.at(station).at, answered);
  EXPECT_EQ(kept.at(station).db_file, project);
  // Read from memory and not from the card, so that the exact comparisons at the end are not
  // disturbed by any rounding in the file.
  const auto stopped_at = state_->station_activity.lock_p()->stopped.at(station).at;

  EXPECT_EQ(call("/stop_command", std::string(R"({"command_id": 77})")).status, 200u);
  EXPECT_EQ(on_card().at(station).at, kept.at(station).at);
  // Held to the end of the test, so no request may follow. call() runs the handler on another
  // thread and waits for it, and a handler that wanted this lock would never finish.
  auto activity = state_->station_activity.lock_p();
  // The time passed in is later than the stop, yet the stop that comes back must carry the first
  // time: a reading that was already stopped does not end a second time at now.
  const auto [ended, stop] = activity->end_reading(std::chrono::system_clock::now());
  EXPECT_EQ(ended, station);
  EXPECT_EQ(stop.at, stopped_at);
  EXPECT_EQ(stop.db_switches, 3u);
  EXPECT_FALSE(activity->station_running());
  EXPECT_EQ(activity->stopped.at(station).at, stopped_at);
}

TEST_F(DeviceRoutes, ClearCommandResetsOnlyTheStateWithThatId) {
  set_running(77, "tilt_cal");
  // The count shows a replacement that the values cannot. Clearing the fresh state with id 0
  // leaves equal contents behind, and only the step from before + 1 to before + 2 tells that it
  // was replaced.
  const auto before = state_->live_data.lock_p()->command_state.count();
  // Another id: answered all the same, nothing changes, not even the count.
  EXPECT_EQ(call("/clear_command", std::string(R"({"command_id": 5})")).status, 200u);
  EXPECT_EQ(command_state().command_id, 77u);
  EXPECT_EQ(state_->live_data.lock_p()->command_state.count(), before);
  EXPECT_EQ(call("/clear_command", std::string(R"({"command_id": "77"})")).status, 500u);
  EXPECT_EQ(command_state().state, "running");

  // The right id, running or not: the fresh state.
  EXPECT_EQ(call("/clear_command", std::string(R"({"command_id": 77})")).status, 200u);
  EXPECT_EQ(command_state(), CommandState::make());
  EXPECT_EQ(state_->live_data.lock_p()->command_state.count(), before + 1);
  // Id 0 matches the fresh state, which is replaced again.
  EXPECT_EQ(call("/clear_command", std::string(R"({"command_id": 0})")).status, 200u);
  EXPECT_EQ(state_->live_data.lock_p()->command_state.count(), before + 2);
}

// The executor's command goes on after a clear; it is not taken for cancelled or closed, and
// its next report shows it again as it was.
TEST_F(DeviceRoutes, AClearedRunningCommandGoesOnAndShowsItselfAgain) {
  set_running(77, "tilt_cal");
  // This makes 77 the executor's own command and not just the one on show, which is what lets its
  // state return after the clear.
  state_->live_data.lock_p()->running_command = 77;
  const CommandState shown = command_state();
  EXPECT_EQ(call("/clear_command", std::string(R"({"command_id": 77})")).status, 200u);
  EXPECT_EQ(command_state(), CommandState::make());
  auto live = state_->live_data.lock_p();
  EXPECT_EQ(live->running_command, 77u);
  // The report changes one field only. Equality with the earlier state plus elapsed 3.0 therefore
  // proves that the id, type and running state came back too, and that the report did not land on
  // the fresh state.
  live->running_command_state().get_mut().elapsed = 3.0f;
  CommandState again = shown;
  again.elapsed = 3.0f;
  EXPECT_EQ(live->command_state.get(), again);
}

TEST_F(DeviceRoutes, ProgramsRunByTheRoutesAndTheirFailures) {
  // Each row is sent twice, first with the program succeeding and then with a refusal planted
  // under fail_key. The arguments are compared whole, so an extra or missing one fails the row.
  struct Case {
    const char* route;
    const char* program;
    std::vector<std::string> args;
    const char* fail_key;
    // Counted as a logger stop, as a restart is: what the logger had not written out is
    // sent again by the log push.
    bool stops_the_logger;
    // A refused start is followed by a look at which logger runs (the push sends to it).
    bool lists_after_a_refusal = false;
  } cases[] = {
      // No project is open: the logger of the temporary database, its name escaped.
      {"/start_logger", "systemctl", {"start", "logger@\\x3ctemp\\x3e"}, "systemctl.start", true, true},
      {"/stop_logger", "systemctl", {"stop", "logger@*"}, "systemctl.stop", true},
      {"/restart_ui", "systemctl", {"restart", "ui"}, "systemctl.restart.ui", false},
      {"/reboot_board", "reboot", {}, "reboot", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto before = calls(c.program).size();
    // push_delivery() is reached without going through state_, so its count may already hold stops
    // from earlier rows. Only the difference made by this one request is checked.
    const auto stops_before = push_delivery().logger_stops();
    EXPECT_EQ(call(c.route).status, 200u);
    EXPECT_EQ(push_delivery().logger_stops(), stops_before + (c.stops_the_logger ? 1 : 0));
    auto made = calls(c.program);
    ASSERT_EQ(made.size(), before + 1);
    EXPECT_EQ(made.back(), c.args);
    // A program that runs and reports failure is a failed request, not a 200.
    fail(c.fail_key, 1);
    EXPECT_EQ(call(c.route).status, 500u);
    made = calls(c.program);
    // Counted from before the first request: one run that worked, one that was refused and, for
    // /start_logger, the listing after the refusal. That makes 3 for that row and 2 for the
    // others.
    ASSERT_EQ(made.size(), before + (c.lists_after_a_refusal ? 3 : 2));
    if (c.lists_after_a_refusal) {
      EXPECT_EQ(made.back().at(0), "list-units");
    }
    // A refusal left in place would also answer the last /restart_ui with 500, and that check
    // would then say nothing about a program that cannot be run.
    unfail(c.fail_key);
  }
  // A control program that cannot be run at all.
  ::setenv("SYSTEMCTL_PATH", (root_.path() / "no/such/systemctl").c_str(), 1);
  EXPECT_EQ(call("/restart_ui").status, 500u);
  ::unsetenv("SYSTEMCTL_PATH");
}

TEST_F(DeviceRoutes, TimeSyncStepsThroughTheStepperAndRefusesBeforeStoppingAnything) {
  // The stepper is called on the thread that call() starts for the handler. The test reads steps
  // without the lock because call() has joined that thread by the time it returns.
  std::mutex m;
  std::vector<platform::ClockStep> steps;
  std::error_code step_error;
  // The function holds references to steps and step_error. Setting step_error further down
  // therefore changes what the next step reports, and the stepper has to be taken out again before
  // these locals go.
  platform::set_clock_stepper([&](const platform::ClockStep& s) {
    std::lock_guard lock(m);
    steps.push_back(s);
    return step_error;
  });
  const std::string limit = "315360000000000";
  // Offsets are in microseconds and split into seconds, rounded down, and a rest from 0 to 999999.
  // So 1500000 gives {1, 500000}, and -1 gives {-1, 999999}, as -1000000 + 999999 is -1. The limit
  // is 315360000 seconds, or 3650 days: it is accepted exactly, and one microsecond more is
  // refused in either direction.
  struct Case {
    std::string body;
    unsigned status;
    std::optional<platform::ClockStep> step;  // none: the clock is never stepped
    bool stops_time_service;
  } cases[] = {
      {R"({"time_offset": 1500000})", 200, platform::ClockStep{1, 500000}, true},
      {R"({"time_offset": -1})", 200, platform::ClockStep{-1, 999999}, true},
      {R"({"time_offset": )" + limit + "}", 200, platform::ClockStep{315360000, 0}, true},
      {R"({"time_offset": 315360000000001})", 500, std::nullopt, false},
      {R"({"time_offset": -315360000000001})", 500, std::nullopt, false},
      {R"({"time_offset": 100000000000000000000000000000})", 500, std::nullopt, false},  // does not fit
      {R"({"time_offset": 1.5})", 500, std::nullopt, false},
      {R"({"time_offset": 1, "x": "y"})", 500, std::nullopt, false},
      {R"({"offset": 1})", 500, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    steps.clear();
    const auto stops_before = calls("systemctl").size();
    EXPECT_EQ(call("/time_sync", c.body).status, c.status);
    if (c.step) {
      ASSERT_EQ(steps.size(), 1u);
      EXPECT_EQ(steps[0], *c.step);
    } else {
      EXPECT_TRUE(steps.empty());
    }
    // A refused offset must leave the time service running, so the number of systemctl calls may
    // not change for it. An accepted one adds exactly one call, the stop.
    auto made = calls("systemctl");
    EXPECT_EQ(made.size(), stops_before + (c.stops_time_service ? 1 : 0));
    if (c.stops_time_service) {
      EXPECT_EQ(made.back(), (std::vector<std::string>{"stop", "systemd-timesyncd"}));
    }
  }
  // A step the system refuses.
  step_error = std::make_error_code(std::errc::operation_not_permitted);
  EXPECT_EQ(call("/time_sync", std::string(R"({"time_offset": 2})")).status, 500u);
  platform::set_clock_stepper(nullptr);
}

TEST_F(DeviceRoutes, RenameOlvexWritesOnlyAGoodDeviceName) {
  const auto file = root_.path() / "mnt/calib/admin/hostname";
  EXPECT_EQ(call("/rename_olvex", std::string(R"({"new_olvex_name": "grav-08"})")).status, 200u);
  EXPECT_EQ(testing::slurp(file), "grav-08");
  // A space, path parts, a number, a wrong key and a body that is no object. One look at the file
  // after the loop is enough for all five, because none of them carries grav-08 and a write by one
  // would show.
  for (const char* body : {R"({"new_olvex_name": "North ridge"})", R"({"new_olvex_name": "../x"})",
                           R"({"new_olvex_name": 7})", R"({"name": "grav-09"})", "[]"}) {
    EXPECT_EQ(call("/rename_olvex", std::string(body)).status, 500u) << body;
  }
  EXPECT_EQ(testing::slurp(file), "grav-08");
}

// ---------------------------------------------------------------------------------------
// Hand-overs to the executor

struct HandOver {
  // A request and the command it must turn into. The same list serves the test with a waiting
  // executor and the one where nobody receives, so a route added here is checked both ways.
  const char* route;
  std::string body;
  Command command;
};

// The bodies also fix what the routes let through. Unknown keys such as speed are ignored, a
// station name keeps its spaces and may be empty, missing switches count as false, and a move of
// exactly -90 is still in range.
std::vector<HandOver> hand_overs() {
  return {
      {"/start_tilt_calib", "", cmd::TiltCalibration{}},
      {"/start_nl_calib", "", cmd::NLCalibration{}},
      {"/start_phase_calib", "", cmd::PhaseCalibration{}},
      {"/start_drift_calib", "", cmd::DriftCalibration{}},
      {"/calc_drift_calib", R"({"station_name": " S 1 ", "x": [1]})", cmd::CalcDriftCalibration{" S 1 "}},
      {"/calc_drift_calib", R"({"station_name": ""})", cmd::CalcDriftCalibration{""}},
      {"/pressure_calib_readings", "", cmd::PressureCalibReadings{}},
      {"/calc_pressure_calib", "", cmd::CalcPressureCalibration{}},
      {"/retroactive_station_cal", "{}", cmd::RetroactiveStationCal{}},
      {"/retroactive_station_cal", R"({"apply_bias": true, "apply_pressure": true, "other": 1})",
       cmd::RetroactiveStationCal{{.apply_bias = true, .apply_pressure = true}}},
      {"/zero_tilt", "ignored", cmd::Level{}},
      {"/move_gimbal", R"({"axis": "X", "move_amount": 5})", cmd::MoveGimbalMotor{"X", 5.0f}},
      {"/move_gimbal", R"({"axis": "Y", "move_amount": -2.5, "speed": 3})", cmd::MoveGimbalMotor{"Y", -2.5f}},
      {"/move_gimbal", R"({"axis": "X", "move_amount": -90})", cmd::MoveGimbalMotor{"X", -90.0f}},
      {"/configure_gimbal_motor_ids", "{}", cmd::ConfigureGimbalMotorIds{false}},
      {"/configure_gimbal_motor_ids", R"({"reverse": true, "other": 1})", cmd::ConfigureGimbalMotorIds{true}},
      {"/update_reboot", "", cmd::SoftwareUpdateReboot{}},
      {"/update_finalise", "", cmd::SoftwareUpdateFinalise{}},
      {"/update_revert", "", cmd::SoftwareUpdateRevert{}},
      {"/update_core", "", cmd::CoreUpdate{}},
  };
}

// Compares the text that debug_string writes for each command. The check is only as fine as that
// text: a field it leaves out, or rounds, could differ unnoticed.
bool same_command(const Command& a, const Command& b) { return debug_string(a) == debug_string(b); }

TEST_F(DeviceRoutes, EachRouteHandsOverItsCommand) {
  start_executor();
  for (const auto& h : hand_overs()) {
    // The inner brackets are needed: route is a plain char pointer, and adding " " to it directly
    // would add two pointers, which does not compile.
    SCOPED_TRACE(h.route + (" " + h.body));
    const auto before = taken().size();
    auto a = call(h.route, h.body);
    EXPECT_EQ(a.status, 200u) << a.body;
    // The answer can arrive before the executor thread has put the command in its list, hence the
    // wait. It is an ASSERT because the next line reads the last element, which an empty list does
    // not have.
    ASSERT_TRUE(testing::eventually([&] { return taken().size() == before + 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(same_command(taken().back(), h.command)) << debug_string(taken().back());
  }
}

TEST_F(DeviceRoutes, ABusyOrGoneExecutorTakesNothing) {
  // Nobody receives: every offer finds the executor busy.
  for (const auto& h : hand_overs()) {
    SCOPED_TRACE(h.route);
    auto a = call(h.route, h.body);
    const std::string route = h.route;
    // These two routes explain a failed hand-over with 400 and a sentence, while the rest of the
    // list answers a bare 500.
    if (route == "/retroactive_station_cal") {
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(a.body, "Could not start the recalibration: sending on a full channel");
    } else if (route == "/configure_gimbal_motor_ids") {
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(a.body, "Could not configure the motor ids: sending on a full channel");
    } else {
      EXPECT_EQ(a.status, 500u);
    }
    // The start lines are written whether or not the run could start.
    if (route == "/start_nl_calib") {
      EXPECT_EQ(a.log, std::vector<std::string>{"I:Start NL calibration"});
    } else if (route == "/start_phase_calib") {
      EXPECT_EQ(a.log, std::vector<std::string>{"I:Start phase calibration"});
    }
  }
  // Dropping the receiver turns a full channel into a closed one, and the sentence must follow.
  // This is only possible here because the test starts no executor thread, which would be using
  // command_rx_.
  command_rx_.reset();
  EXPECT_EQ(call("/configure_gimbal_motor_ids", std::string("{}")).body,
            "Could not configure the motor ids: sending on a closed channel");
  EXPECT_EQ(call("/retroactive_station_cal", std::string("{}")).body,
            "Could not start the recalibration: sending on a closed channel");
  EXPECT_EQ(call("/zero_tilt").status, 500u);
}

TEST_F(DeviceRoutes, BadBodiesHandNothingOver) {
  // The executor is running so that a body let through by mistake would really be taken and show
  // up in the last check. Without it, a hand-over would fail whatever the body.
  start_executor();
  struct Case {
    const char* route;
    const char* body;
    unsigned status;
    // Left empty where only the status is compared. The malformed reverse body is such a row: for
    // a JSON route call() itself refuses it with 400 and no text. The row with 1e39, beyond the
    // largest float at about 3.4e38, expects the amount in the sentence as it was sent and not as
    // infinity.
    const char* sentence = "";
  } cases[] = {
      {"/calc_drift_calib", R"({"station_name": 7})", 500},
      {"/calc_drift_calib", R"({"station": "a"})", 500},
      {"/calc_drift_calib", R"("a")", 500},
      {"/move_gimbal", R"({"axis": "X", "move_amount": "5"})", 500},
      {"/move_gimbal", R"({"axis": 1, "move_amount": 5})", 500},
      {"/move_gimbal", R"({"move_amount": 5})", 500},
      {"/move_gimbal", R"({"axis": "X"})", 500},
      // Any axis but X would step the Y motor; the amount must be a real step within range.
      {"/move_gimbal", R"({"axis": "x", "move_amount": 1})", 400, R"(The gimbal axis is X or Y, not "x")"},
      {"/move_gimbal", R"({"axis": "", "move_amount": 1})", 400, R"(The gimbal axis is X or Y, not "")"},
      {"/move_gimbal", R"({"axis": "Y", "move_amount": 1e39})", 400,
       "A gimbal move is from -90 to 90 degrees, not 1e+39"},
      {"/move_gimbal", R"({"axis": "Y", "move_amount": 90.5})", 400,
       "A gimbal move is from -90 to 90 degrees, not 90.5"},
      {"/configure_gimbal_motor_ids", R"({"reverse": "yes"})", 422},
      {"/configure_gimbal_motor_ids", R"({"reverse": true, "reverse": false})", 422},
      {"/configure_gimbal_motor_ids", R"({"reverse": tru)", 400},
      {"/retroactive_station_cal", R"({"apply_tilt": 1})", 422},
      {"/retroactive_station_cal", R"({"apply_tilt": true, "apply_tilt": true})", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    auto a = call(c.route, std::string(c.body));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 400 && *c.sentence) {
      EXPECT_EQ(a.body, c.sentence);
    }
  }
  // Stopping joins the thread, so a command it had already received is in the list before the list
  // is looked at.
  stop_executor();
  EXPECT_TRUE(taken().empty());
}

// ---------------------------------------------------------------------------------------
// Calibration run states

TEST_F(DeviceRoutes, StopNLCalibCancelsTheRunningCalibrationOnly) {
  auto a = call("/stop_nl_calib");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, "No non-linearity calibration is running");
  EXPECT_EQ(a.log, std::vector<std::string>{"I:Stop NL calibration"});
  // A running command of another type is no reason to cancel. The request is refused and 41 must
  // not be stored, so the cancelled id is still 0.
  set_running(41, "tilt_cal");
  EXPECT_EQ(call("/stop_nl_calib").status, 400u);
  EXPECT_EQ(cancelled(), 0u);

  set_running(42, "nl_calib");
  EXPECT_EQ(call("/stop_nl_calib").status, 200u);
  EXPECT_EQ(cancelled(), 42u);
}

TEST_F(DeviceRoutes, ClearCalibStateEmptiesOneRun) {
  {
    // Each of the five runs gets contents first, so that clearing has something to remove. The
    // block then frees the lock for the requests.
    auto live = state_->live_data.lock_p();
    live->tilt_calib_state.get_mut().status = "done";
    live->nl_calib_state.get_mut().status = "done";
    live->phase_calib_state.get_mut().status = "done";
    live->drift_calib_state.set(DriftCalibState{});
    live->pressure_calib_state.set(PressureCalibState::make("pressure", 1.0));
  }
  // Takes all five counts under one lock, in the same order as names below, so that an index means
  // the same calibration in both.
  auto counts = [&] {
    auto live = state_->live_data.lock_p();
    return std::vector<std::uint64_t>{live->tilt_calib_state.count(), live->nl_calib_state.count(),
                                      live->phase_calib_state.count(), live->drift_calib_state.count(),
                                      live->pressure_calib_state.count()};
  };
  // The name must match exactly, including case and spaces, and the refusal repeats it as sent. A
  // well-formed body with an unknown name gives 400, whereas a missing, mistyped or doubled key
  // gives 422.
  for (const char* refused : {"Tilt", "tilt ", "gimbal", ""}) {
    const auto before = counts();
    auto a = call("/clear_calib_state", nlohmann::json{{"calibration", refused}}.dump());
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, std::string(refused) + " is not a calibration with a run to clear");
    EXPECT_EQ(counts(), before);
  }
  EXPECT_EQ(call("/clear_calib_state", std::string("{}")).status, 422u);
  EXPECT_EQ(call("/clear_calib_state", std::string(R"({"calibration": 1})")).status, 422u);
  EXPECT_EQ(call("/clear_calib_state", std::string(R"({"calibration": "nl", "calibration": "nl"})")).status, 422u);

  const char* names[] = {"tilt", "nl", "phase", "drift", "pressure"};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto before = counts();
    EXPECT_EQ(call("/clear_calib_state", nlohmann::json{{"calibration", names[i]}, {"other", 1}}.dump()).status, 200u);
    auto after = counts();
    // Clearing one run must leave the other four untouched. For "nl", i is 1, so only after[1] may
    // be one higher than before.
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(after[k], before[k] + (k == i ? 1 : 0)) << names[i];
  }
  auto live = state_->live_data.lock_p();
  EXPECT_EQ(live->tilt_calib_state.get(), TiltCalibState::make());
  EXPECT_EQ(live->nl_calib_state.get(), NLCalibState::make());
  EXPECT_EQ(live->phase_calib_state.get(), PhaseCalibState::make());
  EXPECT_FALSE(live->drift_calib_state.get());
  EXPECT_FALSE(live->pressure_calib_state.get());
}

TEST_F(DeviceRoutes, StartPressureCalibBeginsAFreshRunEachTime) {
  auto first = call("/start_pressure_calib");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.log, std::vector<std::string>{"I:Start pressure calibration"});
  const double t1 = state_->live_data.lock_p()->pressure_calib_state.get()->start_time;
  {
    auto live = state_->live_data.lock_p();
    // Marks the first run. If the second start carried it on instead of making a new one, the 3
    // would still be there and the comparison with a fresh run would fail.
    live->pressure_calib_state.get_mut()->set_count = 3;
  }
  // Read after the edit above, so that a step in the count caused by the edit is not taken for the
  // new run.
  const auto before = state_->live_data.lock_p()->pressure_calib_state.count();
  EXPECT_EQ(call("/start_pressure_calib").status, 200u);
  auto live = state_->live_data.lock_p();
  const auto& run = *live->pressure_calib_state.get();
  EXPECT_EQ(live->pressure_calib_state.count(), before + 1);
  // The start time cannot be known beforehand, so the expected run borrows it and everything else
  // is compared with a fresh one. The time is then checked by itself: not before the first run's,
  // and within a minute of the clock.
  EXPECT_EQ(run, PressureCalibState::make("pressure", run.start_time));
  EXPECT_GE(run.start_time, t1);
  EXPECT_NEAR(run.start_time, static_cast<double>(std::time(nullptr)), 60.0);
}

// ---------------------------------------------------------------------------------------
// Software update upload

// A received upload as the server leaves it: a spooled file in the card's upload folder.
webserver::Form upload_form(const fs::path& uploads, const std::string& bytes,
                            const std::string& field = "update_file") {
  fs::create_directories(uploads);
  // The name comes from the size, so "archive" is spooled as upload-7, the name a later test
  // removes. Two forms of equal size in one folder would share a file.
  const auto spooled = uploads / ("upload-" + std::to_string(bytes.size()));
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before a handler opens it.
  std::ofstream(spooled, std::ios::binary) << bytes;
  webserver::Form f;
  f.add_field("comment", "ignored");
  // The client's file name climbs out of the folder on purpose, so a route that used it for the
  // path would put the archive elsewhere. The TempFile goes into the form, and the tests expect
  // the spooled file to be gone once the request is over.
  f.add_file(webserver::FilePart{field, "../../../etc/update.tar.gz", "application/gzip", bytes.size(),
                                 webserver::TempFile(spooled)});
  return f;
}

TEST_F(DeviceRoutes, SoftwareUpdateStoresTheArchiveAndHandsOver) {
  const auto uploads = card("uploads");
  const auto archive = card("updates/update.tar.gz");
  // Three MiB and 17 bytes, so that a copy made in round blocks has to end with a partial one.
  // Each byte depends on its position: a lost, repeated or swapped block would show, where a file
  // of zeros could hide it.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);

  // Refused before anything: no file, no folder, nothing handed over.
  EXPECT_EQ(call("/software_update", Fields{{"other", "x"}}).status, 422u);
  EXPECT_FALSE(fs::exists(card("updates")));

  start_executor();
  auto a = call("/software_update", upload_form(uploads, bytes));
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(testing::slurp(archive), bytes);
  // The request's file name chose nothing: only the archive is in the folder, and the
  // spooled file is gone from the upload folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(card("updates")), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(uploads));
  EXPECT_FALSE(fs::exists(root_.path() / "etc/update.tar.gz"));
  ASSERT_TRUE(testing::eventually([&] { return taken().size() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(std::holds_alternative<cmd::SoftwareUpdate>(taken()[0]));
  // From here nobody receives, which is what makes the next two uploads meet a busy executor.
  stop_executor();

  // An upload while the executor is busy answers 500 and stores nothing: no update would
  // take it. The first upload's archive, which its update took, stays.
  EXPECT_EQ(call("/software_update", upload_form(uploads, "second")).status, 500u);
  EXPECT_EQ(testing::slurp(archive), bytes);
  EXPECT_TRUE(fs::is_empty(uploads));
  // With the first archive gone, an empty folder after the next request shows that an upload sent
  // as text is not stored either when the executor is busy.
  fs::remove(archive);
  EXPECT_EQ(call("/software_update", Fields{{"update_file", "as text"}}).status, 500u);
  EXPECT_TRUE(fs::is_empty(card("updates")));
  EXPECT_EQ(taken().size(), 1u);
}

TEST_F(DeviceRoutes, AnUploadSentAsTextBecomesTheArchive) {
  start_executor();
  EXPECT_EQ(call("/software_update", Fields{{"update_file", "as text"}}).status, 200u);
  EXPECT_EQ(testing::slurp(card("updates/update.tar.gz")), "as text");
  ASSERT_TRUE(testing::eventually([&] { return taken().size() == 1; }, std::chrono::seconds(10)));
  stop_executor();
}

// An upload handed over but not stored must not leave its update an older archive to install
// (one left on the card by an earlier upload): the update then finds none and fails.
TEST_F(DeviceRoutes, AnUploadThatCannotBeStoredLeavesNoOlderArchiveForItsUpdate) {
  testing::put_file(card("updates/update.tar.gz"), "an older archive");
  auto form = upload_form(card("uploads"), "archive");
  fs::remove(card("uploads") / "upload-7");  // the received file is gone: storing it fails
  // The executor has to wait here so that the hand-over succeeds and storing is the step that
  // fails. With a busy one the request would end earlier and the older archive would stay, as the
  // busy upload above shows.
  start_executor();
  EXPECT_EQ(call("/software_update", std::move(form)).status, 500u);
  EXPECT_FALSE(fs::exists(card("updates/update.tar.gz")));
  stop_executor();
}

TEST_F(DeviceRoutes, SoftwareUpdateWithoutItsFolderAnswers500) {
  // A plain file takes the folder's name, so the folder cannot be made. The last check expects no
  // command either: the folder has to be there before the update is handed over.
  testing::put_file(card("updates"), "a plain file");
  start_executor();
  EXPECT_EQ(call("/software_update", upload_form(card("uploads"), "archive")).status, 500u);
  EXPECT_EQ(testing::slurp(card("updates")), "a plain file");
  EXPECT_TRUE(fs::is_empty(card("uploads")));  // the spooled file went with the request
  stop_executor();
  EXPECT_TRUE(taken().empty());
}

}  // namespace
}  // namespace panelhost
