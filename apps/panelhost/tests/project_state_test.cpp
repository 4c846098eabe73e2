/*
 * Checks the shared UI state as it stands right after it is built, and how its parameters,
 * channels and service interfaces behave from there. The fixture has a state ready when a test
 * body begins. Tests that need other files on the card lay them out first and then call build(),
 * so that a new state starts from them. Shared values are reached through lock_p(), whose guard
 * holds the lock for one expression or for the enclosing block. The router test does without the
 * fixture and makes its own state, because the environment variable has to be set before the state
 * is made.
 */
#include "panelhost/live_state/project_state.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "panelhost/live_state/ui_parameters.hpp"
#include "panelhost/platform/system.hpp"
#include "state_test_support.hpp"

namespace panelhost {
namespace {

using testing::BoardRoot;
using testing::StateFixture;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string rather than an
// error.
std::string read_saved_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file if it exists. The stream is a temporary, so it is flushed and closed before
// the function returns and a following build() sees the whole text.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class UIStateTest : public StateFixture {
 protected:
  // Takes the value without checking the lookup, so it is meant for members that exist and are
  // floats.
  float qa(const char* member) const { return state_->ui_parameters.get_param_val<float>(kQaParams, member).value(); }
  float calib(const char* member) const {
    return state_->ui_parameters.get_param_val<float>(kCalibParams, member).value();
  }
};

TEST_F(UIStateTest, FreshDeviceRunsOnTheBuiltInDefaults) {
  EXPECT_TRUE(std::filesystem::is_directory(root_.config("ui")));
  EXPECT_FALSE(std::filesystem::exists(root_.config("ui/ui_parameters.json")));  // nothing written
  EXPECT_EQ(calib("drift_calc_interval"), 5.0f);
  EXPECT_EQ(calib("pressure_temp_timeout"), 1800.0f);
  EXPECT_EQ(qa("boxtemp_error_limit"), 0.001f);
  // The float nearest to 0.001 is 0.0010000000475 once widened to double. The tolerance of 1e-12
  // is tighter than that gap of about 4.7e-11, so a value kept as the double 0.001 would fail
  // here.
  EXPECT_NEAR(static_cast<double>(qa("boxtemp_error_limit")), 0.0010000000475, 1e-12);
  EXPECT_EQ(calib("pressure_target"), 0.85f);

  // The group pointers found below point into the locked groups, so this guard stays in scope to
  // the end of the test.
  auto groups = state_->ui_parameters.lock();
  std::vector<std::string> group_ids;
  for (const auto& [id, g] : groups->groups()) group_ids.push_back(id);
  // Comparing vectors also fixes the order in which the groups are listed, not just their
  // presence.
  EXPECT_EQ(group_ids, (std::vector<std::string>{"QA_PARAMS", "CALIB_PARAMS", "PROJ_DEFAULT_PARAMS"}));
  const auto* qa_group = groups->groups().find("QA_PARAMS");
  ASSERT_NE(qa_group, nullptr);
  EXPECT_EQ(qa_group->description, "QA threshold params");
  ASSERT_EQ(qa_group->members.size(), 14u);
  EXPECT_EQ(qa_group->members.entries().front().first, "boxtemp_error_limit");
  EXPECT_EQ(qa_group->members.entries().back().first, "amplitude_error_limit");
  EXPECT_EQ(qa_group->members.entries().back().second.description, "Max drive amplitude deviation");
  EXPECT_EQ(qa_group->members.entries().back().second.struct_flag, 2);
  const auto* calib_group = groups->groups().find("CALIB_PARAMS");
  ASSERT_NE(calib_group, nullptr);
  EXPECT_EQ(calib_group->members.size(), 10u);
  const auto* defaults = groups->groups().find("PROJ_DEFAULT_PARAMS");
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->description, "New project defaults");
  EXPECT_EQ(defaults->members.size(), 10u);
}

// A default that looks like a number, such as read_time, is still stored as text and has to be
// asked for as a string.
TEST_F(UIStateTest, ProjectDefaultsAreTexts) {
  EXPECT_EQ(state_->ui_parameters.get_param_val<std::string>("PROJ_DEFAULT_PARAMS", "project_type").value(), "adhoc");
  EXPECT_EQ(state_->ui_parameters.get_param_val<std::string>("PROJ_DEFAULT_PARAMS", "read_time").value(), "30");
  EXPECT_EQ(state_->ui_parameters.get_param_val<std::string>("PROJ_DEFAULT_PARAMS", "latitude").value(), "");
}

TEST_F(UIStateTest, AFileOverridesOnlyWhatItHolds) {
  // One member of one group is given. The checks cover that member, a neighbour in the same group
  // and a member of a group the file does not name.
  write_file(root_.config("ui/ui_parameters.json"), R"({"CALIB_PARAMS": {"drift_station_time": 600}})");
  build();
  EXPECT_EQ(calib("drift_station_time"), 600.0f);
  EXPECT_EQ(calib("tilt_station_time"), 30.0f);
  EXPECT_EQ(qa("fan_rpm_error_limit"), 1000.0f);
}

TEST_F(UIStateTest, ADamagedFileLeavesTheDefaultsAndTheFile) {
  // The text breaks off after a complete CALIB_PARAMS group. A loader that applied groups while
  // parsing would already have taken 600 from it.
  const std::string damaged = R"({"CALIB_PARAMS": {"drift_station_time": 600}, "QA_PARAMS": )";
  write_file(root_.config("ui/ui_parameters.json"), damaged);
  build();
  ASSERT_NE(state_, nullptr);
  EXPECT_EQ(calib("drift_station_time"), 300.0f);  // not half-loaded
  EXPECT_EQ(read_saved_file(root_.config("ui/ui_parameters.json")), damaged);
}

TEST_F(UIStateTest, AnUnwritableConfigurationDirectoryDoesNotStopTheStart) {
  // "/mnt/config" is a plain file, so "ui" cannot be made below it.
  std::filesystem::remove_all(root_.path() / "mnt");
  // This needs the removal above: the stream could not open a path at which a directory stands.
  write_file(root_.path() / "mnt/config", "not a directory");
  build();
  ASSERT_NE(state_, nullptr);
  EXPECT_EQ(calib("drift_calc_interval"), 5.0f);
}

TEST_F(UIStateTest, InitialFlagsAndPersistentState) {
  EXPECT_FALSE(*state_->loading_done.lock_p());
  EXPECT_FALSE(*state_->scan_requested.lock_p());
  EXPECT_EQ(*state_->cancelled_command.lock_p(), 0u);
  EXPECT_EQ(state_->project_closed_command.lock_p()->id, 0u);
  EXPECT_FALSE(state_->station_activity.lock_p()->station_running());
  EXPECT_EQ(state_->project_closed_command.name(), "project closed command");
  EXPECT_EQ(state_->cancelled_command.name(), "cancelled command");
  {
    // The braces end the guard before the next part of the state is locked.
    auto p = state_->persistent_survey_state.lock_p();
    EXPECT_EQ(p->current_db_file.get(), "<temp>");
    EXPECT_EQ(p->current_db_file.count(), 999u);
    EXPECT_EQ(p->project_settings.get(), ProjectSettings::no_project());
  }
  {
    auto poller = state_->incremental_poller.lock_p();
    EXPECT_TRUE(poller->last_seen.empty());
    EXPECT_EQ(poller->time_origin, 0u);
  }
  EXPECT_TRUE(state_->tilt_parameters.lock_p()->empty());
  EXPECT_EQ(state_->live_data.lock_p()->hostname.get(), platform::read_hostname());
}

TEST_F(UIStateTest, CommandAndWakeChannels) {
  // No executor waits: a command is refused at once.
  EXPECT_EQ(state_->command_sender.try_send(cmd::Null{}).error(), channels::TrySendError::Full);
  // The channel has room for one wake: the first fills it, the second is refused, and the receiver
  // then still gets the first.
  EXPECT_TRUE(state_->param_wake_sender.try_send(channels::Wake{}));
  EXPECT_EQ(state_->param_wake_sender.try_send(channels::Wake{}).error(), channels::TrySendError::Full);
  EXPECT_TRUE(wake_rx_->recv_timeout(std::chrono::seconds(1)));

  // A new subscriber counts the present state as seen, so only a notification sent after this line
  // shows as a change.
  auto rx = state_->subscribe_state_changed();
  EXPECT_FALSE(rx.has_changed());
  state_->notify_state_changed();
  EXPECT_TRUE(rx.has_changed());
}

TEST_F(UIStateTest, SubscriberCount) {
  EXPECT_EQ(state_->subscriber_count("remote_debug_state"), 0u);
  state_->state_subscribers.lock_p()->insert_or_assign("remote_debug_state", 2);
  EXPECT_EQ(state_->subscriber_count("remote_debug_state"), 2u);
  // The name must match in full; a mere prefix of a known one counts as unknown, which reads as 0.
  EXPECT_EQ(state_->subscriber_count("remote_debug"), 0u);
}

TEST_F(UIStateTest, TheTwoLoggerInterfacesAreIndependent) {
  // Held to the end of the test, so the task below can finish only if the query interface has a
  // lock of its own.
  auto busy = state_->logger_server.lock_p();
  auto other = std::async(std::launch::async, [&] {
    auto q = state_->logger_query_server.lock_p();
    return q->url();
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), busy->url());  // same service, its own connection
}

TEST(UIStateRouter, InterfacesPointAtTheRouterUnconnected) {
  BoardRoot root;
  ::unsetenv("SERIAL_LINK_ADDR");
  EXPECT_EQ(router_address_from_env(), "127.0.0.1:6674");
  ::setenv("SERIAL_LINK_ADDR", "10.1.2.3:7000", 1);
  EXPECT_EQ(router_address_from_env(), "10.1.2.3:7000");
  auto [ctx, crx] = channels::bounded<Command>(0);
  auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
  auto state = UIState::make(std::move(ctx), std::move(wtx));
  ::unsetenv("SERIAL_LINK_ADDR");
  // The variable is already unset here, so the address must have been read once, when the state
  // was made.
  EXPECT_EQ(state->router_address(), "10.1.2.3:7000");
  const std::pair<const Mutex<CommandInterface>*, const char*> services[] = {
      {&state->tilt_server, "tilt"},     {&state->power_server, "pwr"},           {&state->drtu_server, "drtu"},
      {&state->logger_server, "logger"}, {&state->logger_query_server, "logger"}, {&state->calib_server, "calib"},
      {&state->fixrelay, "gps"},
  };
  for (const auto& [m, service] : services) {
    auto ci = m->lock_p();
    EXPECT_EQ(ci->url(), std::string("ws://10.1.2.3:7000/device/") + service + "/channel/");
    EXPECT_FALSE(ci->connected());
  }
  EXPECT_EQ(state->power_server.name(), "power_server");
  EXPECT_EQ(state->fixrelay.name(), "fixrelay");
}

}  // namespace
}  // namespace panelhost
