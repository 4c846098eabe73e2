// A live-state WebSocket connection for the end-to-end tests, and the reading of one
// parameter row from what it received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "instrument_sim/testkit.hpp"
#include "test_http.hpp"

namespace e2e {

// A live-state connection that keeps the newest value of every key it has been sent.
class LiveState {
 public:
  LiveState(const std::filesystem::path& scratch, unsigned short port, const nlohmann::json& subscription)
      : scratch_(scratch), ws_(port, "/api/state_ws") {
    ws_.send(subscription.dump());
  }

  // Reads messages until `done` holds for the values seen so far, or the time is up.
  bool until(const std::function<bool(const nlohmann::json&)>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(values_)) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (ws_.quiet_for(std::chrono::milliseconds(500))) continue;
      const auto frame = ws_.recv();
      const nlohmann::json message = nlohmann::json::parse(gunzip(frame.payload));
      for (const auto& [k, v] : message.items()) values_[k] = v;
    }
    return true;
  }
  const nlohmann::json& values() const { return values_; }

 private:
  // The system's gzip, as the browser's own decompression would read the message.
  std::string gunzip(const std::string& bytes) {
    const auto file = scratch_ / "live.gz";
    std::ofstream(file, std::ios::binary) << bytes;
    auto r = instrument_sim::testkit::run({"/bin/gzip", "-dc", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  std::filesystem::path scratch_;
  test_http::WsClient ws_;
  nlohmann::json values_ = nlohmann::json::object();
};

inline nlohmann::json row(const nlohmann::json& values, const std::string& key) {
  if (!values.contains("user_parameters")) return nullptr;
  const auto& rows = values["user_parameters"]["parameters"];
  return rows.contains(key) ? rows[key]["value"] : nlohmann::json(nullptr);
}

// A group of the GNSS status record ("solution", "position", ...); empty until it is sent.
inline nlohmann::json gps_group(const nlohmann::json& values, const char* name) {
  if (!values.contains("gps_state") || !values["gps_state"].is_object()) return nlohmann::json::object();
  const nlohmann::json& g = values["gps_state"].value(name, nlohmann::json());
  return g.is_object() ? g : nlohmann::json::object();
}

}  // namespace e2e
