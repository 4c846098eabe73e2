// Operator routes against a real UIState and the stand-in instrument, called through their
// declarations (guards, then handler) as the server calls them, with a stand-in executor
// that takes the commands the routes hand over.
#pragma once

#include <atomic>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <typeindex>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "kvr_interface/log.hpp"
#include "panelhost/core/command.hpp"
#include "sim_support.hpp"
#include "webserver/route.hpp"

namespace panelhost::testing {

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::vector<std::string> log;  // messages of the log records written
};

// A form body, field by field.
using Fields = std::vector<std::pair<std::string, std::string>>;

class RouteFixture : public SimStateFixture {
 protected:
  using Body = std::variant<std::monostate, std::string, Fields, webserver::Form>;

  void SetUp() override {
    ::setenv("KVR_SIM_BIN", INSTRUMENT_SIM_BIN, 1);
    start();
    managed_[std::type_index(typeid(UIState))] = state_;
  }
  void TearDown() override {
    stop_executor();
    SimStateFixture::TearDown();
    ::unsetenv("KVR_SIM_BIN");
  }

  void add_routes(std::vector<webserver::Route> routes) {
    for (auto& r : routes) routes_.push_back(std::move(r));
  }

  // A stand-in executor that takes every command and keeps all but the probes.
  void start_executor() {
    executor_ = std::thread([this] {
      while (!stop_) {
        auto c = command_rx_->recv_timeout(std::chrono::milliseconds(50));
        if (c && !std::holds_alternative<cmd::Null>(*c)) {
          std::lock_guard lock(taken_mutex_);
          taken_.push_back(*c);
        }
      }
    });
  }
  void stop_executor() {
    stop_ = true;
    if (executor_.joinable()) executor_.join();
    stop_ = false;
  }

  std::filesystem::path card(const std::string& name = "") const { return root_.path() / "mnt/sdcard" / name; }

  // POST (or the route's own method) to `target` under "/api": the first declared route
  // whose pattern matches takes it.
  Answer call(const std::string& target, Body body = {}, std::vector<webserver::Header> headers = {}) {
    const webserver::Route* route = nullptr;
    std::optional<webserver::Request> req;
    for (const auto& r : routes_) {
      auto candidate = webserver::Request::make(r.method, "/api" + target, headers);
      auto m = webserver::match_pattern(webserver::join_path("/api/", r.path), candidate);
      if (!m) continue;
      candidate.set_params(std::move(m->params), std::move(m->tail));
      route = &r;
      req = std::move(candidate);
      break;
    }
    EXPECT_NE(route, nullptr) << target;
    if (route == nullptr) return {};
    // The stand-in executor takes a command only while it waits in its receive: a hand-over
    // between two of its waits would be refused as if a command were running.
    if (executor_.joinable()) {
      EXPECT_TRUE(eventually([&] { return command_tx_->receiver_waiting(); }, std::chrono::seconds(10))) << target;
    }
    req->set_managed(&managed_);
    if (auto* text = std::get_if<std::string>(&body)) {
      req->set_text(*text);
      // A JSON route reads the text it was sent; malformed JSON never reaches the handler.
      if (route->body == webserver::BodyKind::Json) {
        auto j = nlohmann::json::parse(*text, nullptr, false);
        if (j.is_discarded()) {
          Answer refused;
          refused.status = 400;
          return refused;
        }
        req->set_json(std::move(j));
      }
    }
    if (auto* fields = std::get_if<Fields>(&body)) {
      webserver::Form f;
      for (const auto& [k, v] : *fields) f.add_field(k, v);
      req->set_form(std::move(f));
    }
    if (auto* form = std::get_if<webserver::Form>(&body)) req->set_form(std::move(*form));
    Answer a;
    namespace lg = kvr_interface::log;
    lg::AsyncLogger logger;
    auto rx = logger.listener();
    lg::set_logger(std::make_unique<lg::AsyncLogger>(logger));
    // A thread of its own, since a thread keeps the first logger it logs through.
    std::thread([&] {
      for (const auto& g : route->guards) {
        auto out = g(*req);
        if (auto* f = std::get_if<webserver::Failure>(&out)) {
          a.status = f->status;
          return;
        }
        if (auto* f = std::get_if<webserver::Forward>(&out)) {
          a.status = f->status;
          return;
        }
      }
      try {
        auto out = route->handler(*req);
        if (auto* res = std::get_if<webserver::Response>(&out)) {
          a.status = res->status;
          a.body = res->body;
          a.content_type = std::string(res->header("Content-Type").value_or(""));
        } else if (auto* f = std::get_if<webserver::Failure>(&out)) {
          a.status = f->status;
        } else if (auto* f = std::get_if<webserver::Forward>(&out)) {
          a.status = f->status;
        }
      } catch (const webserver::Refuse& r) {
        a.status = r.status;
        a.body = r.sentence;
      } catch (const std::exception&) {
        a.status = 500;
      }
    }).join();
    lg::set_logger(nullptr);
    while (auto r = rx.try_recv()) {
      const auto* e = std::get_if<lg::LogEntry>(&*r);
      // The stand-in instrument runs in this process and logs its own commands.
      if (e && !e->message.starts_with("I:Got command ") && !e->message.starts_with("I:Finished command ")) {
        a.log.push_back(e->message);
      }
    }
    return a;
  }

  webserver::Request::Managed managed_;
  std::vector<webserver::Route> routes_;
  std::thread executor_;
  std::atomic<bool> stop_{false};
  // What the stand-in executor took so far; it writes on its own thread.
  std::vector<Command> taken() const {
    std::lock_guard lock(taken_mutex_);
    return taken_;
  }

 private:
  mutable std::mutex taken_mutex_;
  std::vector<Command> taken_;
};

}  // namespace panelhost::testing
