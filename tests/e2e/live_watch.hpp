// Following the live state of panelhost over "/api/state_ws" in the end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "system_fixture.hpp"
#include "test_http.hpp"

namespace e2e {

// Reads live-state messages into `seen` (later values replace earlier ones; the members of
// "updated_stations" are taken as keys of their own) until `done` holds for it or the time
// is up; `dir` holds the scratch file of the decompression.
template <typename Done>
bool watch_live(const std::filesystem::path& dir, test_http::WsClient& ws, nlohmann::json& seen, Done&& done,
                std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done(seen)) return true;
    if (ws.quiet_for(500ms)) continue;
    auto f = ws.recv();
    if (f.opcode != 2) continue;
    auto update = nlohmann::json::parse(gunzip_file(dir, f.payload));
    for (auto& [k, v] : update.items()) {
      if (k == "updated_stations") {
        for (auto& [sk, sv] : v.items()) seen[sk] = sv;
      } else {
        seen[k] = v;
      }
    }
  }
  return done(seen);
}

// Whether the live state shows the load that a new project starts as finished.
inline bool load_done(const nlohmann::json& s) {
  return s.contains("command_state") && s["command_state"]["command_type"] == "load" &&
         s["command_state"]["state"] == "done";
}

// Whether the live state shows a station command that runs, one that has ended, and one
// that reads its first station.
inline bool station_running(const nlohmann::json& s) {
  return s.contains("command_state") && s["command_state"]["command_type"] == "station" &&
         s["command_state"]["state"] == "running";
}
inline bool station_done(const nlohmann::json& s) {
  return s.contains("command_state") && s["command_state"]["command_type"] == "station" &&
         s["command_state"]["state"] == "done";
}
inline bool first_station_reading(const nlohmann::json& s) {
  return s.contains("command_state") && s["command_state"]["command_type"] == "station" &&
         s["command_state"]["command"].get<std::string>().starts_with("Station 1/");
}

// A member of the live "command_state", null while there is none.
inline nlohmann::json command(const nlohmann::json& seen, const char* member) {
  return seen.contains("command_state") ? seen["command_state"].value(member, nlohmann::json()) : nlohmann::json();
}

}  // namespace e2e
