// A UIState on a board root of its own (KVR_ROOT in a unique temporary directory), for
// the tests of the shared state and the state dictionary.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "instrument_sim/testkit.hpp"
#include "kvr_interface/log.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "webserver/webserver.hpp"

namespace panelhost::testing {

class BoardRoot {
 public:
  BoardRoot() { ::setenv("KVR_ROOT", dir_.str().c_str(), 1); }
  ~BoardRoot() { ::unsetenv("KVR_ROOT"); }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path config(const std::string& rel) const { return dir_.path() / "mnt/config" / rel; }

 private:
  // Removed with the card folder that a board root made in it links to.
  instrument_sim::testkit::TempDir dir_{"panelhost-state"};
};

// A UIState on the board root that KVR_ROOT names, with the far ends of its channels.
struct TestState {
  std::unique_ptr<CommandReceiver> command_rx;
  std::unique_ptr<channels::WakeReceiver> wake_rx;
  std::shared_ptr<UIState> state;

  static TestState make() {
    auto [ctx, crx] = channels::bounded<Command>(0);
    auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
    TestState t;
    t.command_rx = std::make_unique<CommandReceiver>(std::move(crx));
    t.wake_rx = std::make_unique<channels::WakeReceiver>(std::move(wrx));
    t.state = UIState::make(std::move(ctx), std::move(wtx));
    return t;
  }
};

class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  void build() {
    auto t = TestState::make();
    command_rx_ = std::move(t.command_rx);
    wake_rx_ = std::move(t.wake_rx);
    state_ = std::move(t.state);
  }

  BoardRoot root_;
  std::unique_ptr<CommandReceiver> command_rx_;
  std::unique_ptr<channels::WakeReceiver> wake_rx_;
  std::shared_ptr<UIState> state_;
};

// A UUID whose bytes order it: n in the first two bytes.
inline Uuid ordered_uuid(unsigned n) {
  Uuid u{};
  u.data[0] = static_cast<std::uint8_t>(n >> 8);
  u.data[1] = static_cast<std::uint8_t>(n & 0xFF);
  u.data[6] = 0x70;
  u.data[15] = 0x01;
  return u;
}

// Runs `f` on a thread of its own with a logger installed and returns the messages it
// logged (a thread keeps the first logger it logged through, hence the fresh thread).
template <typename F>
std::vector<std::string> logged_lines(F&& f) {
  kvr_interface::log::AsyncLogger logger;
  auto rx = logger.listener();
  kvr_interface::log::set_logger(std::make_unique<kvr_interface::log::AsyncLogger>(logger));
  std::thread(std::forward<F>(f)).join();
  kvr_interface::log::set_logger(nullptr);
  std::vector<std::string> lines;
  while (auto r = rx.try_recv()) {
    if (const auto* e = std::get_if<kvr_interface::log::LogEntry>(&*r)) lines.push_back(e->message);
  }
  return lines;
}

// A reader's refusal: the input and the message it must fail with.
struct Refusal {
  std::string what;
  std::string text;
  std::string message;
};

template <typename R>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    const auto r = R::from_json(c.text);
    ASSERT_FALSE(r) << c.what << ": " << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.what << ": " << c.text;
  }
}

// A started server on a free loopback port that manages `state` and mounts `routes`
// under "/api/", and its port.
inline std::unique_ptr<webserver::Server> serve_api(std::shared_ptr<UIState> state,
                                                    std::vector<webserver::Route> routes, std::uint16_t* port) {
  webserver::Config c;
  c.port = 0;
  c.workers = 2;
  auto server = std::make_unique<webserver::Server>(c);
  server->manage(std::move(state));
  server->mount("/api/", std::move(routes));
  auto started = server->start();
  EXPECT_TRUE(started) << started.error();
  *port = started.value_or(0);
  return server;
}

}  // namespace panelhost::testing
