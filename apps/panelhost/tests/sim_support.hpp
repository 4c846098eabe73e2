// A UIState whose command interfaces reach a stand-in instrument run in the test process
// on a free loopback port; both share one laid-out board root (KVR_ROOT).
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "instrument_sim/simulator.hpp"
#include "instrument_sim/testkit.hpp"
#include "kvr_interface/cmd_interface.hpp"
#include "panelhost/user_params/param_poll.hpp"
#include "state_test_support.hpp"

namespace panelhost::testing {

// A parameter poll that only polls: none of the modules it calls after a pass.
inline user_params::ParamPollEnvironment quiet_param_poll_environment() {
  auto none = [] {};
  return {none, none, none, none, none, std::make_shared<kvr_interface::VirtualClock>()};
}

class SimStateFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    state_.reset();
    sim_.reset();
    ::unsetenv("SERIAL_LINK_ADDR");
  }

  // Lays out the board root, starts the stand-in and builds the state against it.
  void start(double speed = 1.0) {
    auto r = instrument_sim::testkit::run({std::string(BOARD_SIM_DIR) + "/make-root", root_.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    instrument_sim::SimOptions o;
    o.root = root_.path();
    o.listen_port = 0;
    o.no_gps = true;
    o.speed = speed;
    o.legacy_calib = legacy_calib_;
    sim_ = std::make_unique<instrument_sim::Simulator>(o);
    auto s = sim_->start();
    ASSERT_TRUE(s) << s.error();
    ::setenv("SERIAL_LINK_ADDR", sim_->address().c_str(), 1);
    remake_state(kvr_interface::Clock::steady());
  }

  // Builds the state and its channels (again) on `clock`; nothing may still use the old ones.
  void remake_state(std::shared_ptr<kvr_interface::Clock> clock) {
    auto [ctx, crx] = channels::bounded<Command>(0);
    auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
    command_tx_ = std::make_unique<CommandSender>(ctx);
    command_rx_ = std::make_unique<CommandReceiver>(std::move(crx));
    wake_rx_ = std::make_unique<channels::WakeReceiver>(std::move(wrx));
    state_.reset();
    state_ = UIState::make(std::move(ctx), std::move(wtx), std::move(clock));
  }

  // Adds a fault through the control channel, which also drops the open connections of a
  // service that goes down.
  void fault(const nlohmann::json& f) {
    kvr_interface::CommandInterface ctl(sim_->address(), "sim");
    auto r = ctl.run("fault", {serdesbuf::SerdesValue::str(f.dump())}, std::chrono::seconds(5));
    ASSERT_TRUE(r) << r.error().display();
  }

  // The calls the stand-in received for one service: [{"command", "args", "status", ...}].
  nlohmann::json calls(const std::string& service) { return sim_->faults().calls(service); }

  // The commands a service received, in order.
  std::vector<std::string> commands(const std::string& service) {
    std::vector<std::string> out;
    for (const auto& c : calls(service)) out.push_back(c.at("command").get<std::string>());
    return out;
  }

  // The sensor readout's sample switches in order ("on", "off", or the arguments of another
  // "set_parameters"). A switch sent again because its answer came after the attempt's time-out
  // (a busy machine) counts once: the readout ends in the same state.
  std::vector<std::string> drtu_switches() {
    std::vector<std::string> out;
    for (const auto& c : calls("drtu")) {
      if (c.at("command") != "set_parameters") continue;
      const std::string args = c.at("args");
      std::string s = args.ends_with("Bool(true)])]") ? "on" : args.ends_with("Bool(false)])]") ? "off" : args;
      if (out.empty() || out.back() != s) out.push_back(std::move(s));
    }
    return out;
  }

  BoardRoot root_;
  bool legacy_calib_ = false;  // a subclass's constructor sets it for the older calibration layout
  std::unique_ptr<instrument_sim::Simulator> sim_;
  std::unique_ptr<CommandSender> command_tx_;
  std::unique_ptr<CommandReceiver> command_rx_;
  std::unique_ptr<channels::WakeReceiver> wake_rx_;
  std::shared_ptr<UIState> state_;
};

}  // namespace panelhost::testing
