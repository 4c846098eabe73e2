// panelhost's log push across lost connections: what it logs reaches the project database
// once, whether the router drops the push, refuses it for a while, or the board loses power
// while a station's stop is still on its way to its project.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvr_interface/cmd_interface.hpp"
#include "live_watch.hpp"
#include "project_db.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tk = instrument_sim::testkit;

constexpr const char* kSettings = "I:ui:Project Settings: {}";
constexpr const char* kStop = "I:ui:Stop station uuid: {}";

class LogPush : public e2e::WholeSystem {
 protected:
  template <typename Done>
  bool watch(test_http::WsClient& ws, json& seen, Done&& done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, std::forward<Done>(done), limit);
  }
  struct Subscribed : test_http::WsClient {
    explicit Subscribed(std::uint16_t port) : WsClient(port, "/api/state_ws") {
      send(R"({"project_settings": true, "station_list": true, "current_db_file": true, "command_state": true})");
    }
  };

  // The file name of the open project in the live state; empty before it is known.
  static std::string open_file(const json& s) {
    if (!s.is_object() || !s.contains("current_db_file") || !s["current_db_file"].is_string()) return {};
    return fs::path(s["current_db_file"].get<std::string>()).filename().string();
  }
  fs::path card_file(const std::string& name) const { return dir.path() / "mnt/sdcard" / name; }
  // The project file on the card whose name ends in "_<name>.wdb"; empty when there is none.
  std::string project_file(const std::string& name) const {
    for (const auto& e : fs::directory_iterator(dir.path() / "mnt/sdcard")) {
      const auto f = e.path().filename().string();
      if (f.ends_with("_" + name + ".wdb")) return f;
    }
    return {};
  }
  // Whether the project file holds a settings record with this elevation, waited for until
  // it does (the logger writes its rows out at least once a second) or 30 s have passed.
  bool settings_stored(const std::string& file, double elevation) {
    return tk::eventually(
        [&] {
          for (const auto& r : e2e::stored_rows(card_file(file), kSettings)) {
            const json items = json::parse(r.items, nullptr, false);
            if (!items.is_array() || items.empty() || !items[0].is_string()) continue;
            const json settings = json::parse(items[0].get<std::string>(), nullptr, false);
            if (settings.is_object() && settings.value("elevation", 0.0) == elevation) return true;
          }
          return false;
        },
        30s);
  }
  test_http::Reply post_form(const std::string& target, const std::string& form) {
    return test_http::request(http_port, "POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  }
  // A form of project `name` at the stand-in's site with another elevation.
  static std::string form_at(const std::string& name, const std::string& elevation) {
    std::string form = site_project_form(name);
    form.replace(form.find("elevation=-25.5"), 15, "elevation=" + elevation);
    return form;
  }

  // A settings save of project `name` at `elevation` with the push refused from then on: its
  // answer (202, kept on the card), once it was logged.
  test_http::Reply saved_in_outage(const std::string& name, const std::string& elevation) {
    ctl("fault", {R"({"service": "push", "mode": "down"})"});
    auto saving = std::async(std::launch::async,
                             [&] { return post_form("/api/update_project_settings", form_at(name, elevation)); });
    EXPECT_TRUE(tk::eventually(
        [&] { return panelhost->err().find("\"elevation\":" + elevation) != std::string::npos; }, 30s))
        << "the save was never logged\n"
        << diagnostics();
    return saving.get();
  }

  // How often the stand-in service manager was asked to start a logger.
  std::size_t starts_asked() const {
    std::ifstream in(dir.path() / "var/log/board-sim/calls.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("systemctl\tstart\tlogger@") != std::string::npos;
    return n;
  }
  // How many pushed records the stand-in's router took while no logger ran, and dropped.
  std::uint64_t records_dropped() {
    const json state = json::parse(ctl("get_state"), nullptr, false);
    if (!state.is_object() || !state.contains("push")) return 0;
    return state["push"].value("dropped_without_logger", std::uint64_t{0});
  }

  // Waits until project `name` is the open one and loaded; its "current_db_file" (empty when it
  // never was, a failure of the test).
  std::string opened(const std::string& name) {
    Subscribed ws(http_port);
    json seen;
    if (watch(ws, seen, [&](const json& s) { return open_file(s).ends_with("_" + name + ".wdb") && e2e::load_done(s); },
              60s))
      return seen["current_db_file"];
    ADD_FAILURE() << name << " was never loaded\n" << seen.dump() << "\n" << diagnostics();
    return {};
  }

  // Makes project "Ridge" and waits until it is loaded and its settings are on the card; its file.
  void open_ridge(std::string& file) {
    ASSERT_EQ(create_project(site_project_form("Ridge"), "Ridge").status, 200u) << diagnostics();
    {
      Subscribed ws(http_port);
      json seen;
      ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
    }
    file = project_file("Ridge");
    ASSERT_TRUE(settings_stored(file, -25.5)) << diagnostics();
  }

  // Opens project "Ridge", takes one station of 3 s in it with the log push refused from
  // after its start until after its stop, and closes the project: the stop is then still
  // on its way. The station's UUID and the project's file.
  // Opens project "Ridge" from `form` and starts one station in it: its UUID and the
  // project's file once the live state lists it.
  void start_one_station(const std::string& form, Subscribed& ws, json& seen, std::string& uuid, std::string& file) {
    ASSERT_EQ(create_project(form, "Ridge").status, 200u) << diagnostics();
    ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
    file = open_file(seen);
    ASSERT_EQ(start_station("North ridge").status, 200u);
    ASSERT_TRUE(watch(
        ws, seen, [](const json& s) { return s.contains("station_list") && s["station_list"].size() == 1; }, 60s))
        << seen.dump() << "\n"
        << diagnostics();
    uuid = seen["station_list"][0];
  }
  // The same with stations of 600 s, returning once the station's start is on the card.
  void start_a_long_station(Subscribed& ws, json& seen, std::string& uuid, std::string& file) {
    std::string form = site_project_form("Ridge");
    form.replace(form.find("read_time=3"), 11, "read_time=600");
    ASSERT_NO_FATAL_FAILURE(start_one_station(form, ws, seen, uuid, file));
    ASSERT_TRUE(tk::eventually(
        [&] {
          return !e2e::stored_rows(card_file(file), "I:ui:Start station uuid: {}, name: {}, calibration: {}").empty();
        },
        30s))
        << diagnostics();
  }
  void station_stopped_in_an_outage(std::string& uuid, std::string& file) {
    Subscribed ws(http_port);
    json seen;
    ASSERT_NO_FATAL_FAILURE(start_one_station(site_project_form("Ridge"), ws, seen, uuid, file));
    ctl("fault", {R"({"service": "push", "mode": "down"})"});
    ASSERT_TRUE(watch(ws, seen, e2e::station_done, 60s)) << seen.dump() << "\n" << diagnostics();
    ASSERT_TRUE(
        tk::eventually([&] { return panelhost->err().find("I:Stop station uuid: " + uuid) != std::string::npos; }, 30s))
        << "the station's stop was never logged\n"
        << diagnostics();
    ASSERT_EQ(test_http::request(http_port, "POST", "/api/close_project", {}, "").status, 200u) << diagnostics();
    ASSERT_TRUE(watch(
        ws, seen, [](const json& s) { return open_file(s) == "<temp>"; }, 60s))
        << seen.dump() << "\n"
        << diagnostics();
  }
  // Loads `file` and waits until its station `uuid` is read back (with its end, if `ended`).
  void load_station(const std::string& file, const std::string& uuid, json& seen, bool ended) {
    Subscribed ws(http_port);
    auto loaded =
        post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + file);
    ASSERT_EQ(loaded.status, 200u) << loaded.body << "\n" << diagnostics();
    const std::string key = "station_" + uuid;
    ASSERT_TRUE(watch(
        ws, seen,
        [&](const json& s) {
          return open_file(s) == file && s.contains(key) && (!ended || s[key]["end_ts"].is_number());
        },
        60s))
        << seen.dump() << "\n"
        << diagnostics();
  }
  // The stop rows of station `uuid` in `file`, once a settings update made after everything
  // else has reached it (the push delivers in order).
  std::vector<e2e::StoredRow> stops_once_delivered(const std::string& file, const std::string& uuid,
                                                   const std::string& name = "Ridge") {
    EXPECT_EQ(post_form("/api/update_project_settings", form_at(name, "-30.5")).status, 200u);
    EXPECT_TRUE(settings_stored(file, -30.5)) << "the settings update after the stop never reached the project\n"
                                              << diagnostics();
    std::vector<e2e::StoredRow> out;
    for (auto& r : e2e::stored_rows(card_file(file), kStop)) {
      if (json::parse(r.items)[0] == uuid) out.push_back(std::move(r));
    }
    return out;
  }
  // Station `uuid`, loaded again from `file` after a power cut, ends at a stop stored once
  // and is neither deleted nor taken for abandoned: its end in the live state and the time
  // of its stored stop (0 when there is not exactly one).
  std::pair<std::uint64_t, std::uint64_t> stopped_once(const std::string& file, const std::string& uuid) {
    json seen;
    EXPECT_NO_FATAL_FAILURE(load_station(file, uuid, seen, true));
    const std::string key = "station_" + uuid;
    EXPECT_EQ(seen[key]["deleted"], false) << seen.dump();
    const auto stops = stops_once_delivered(file, uuid);
    EXPECT_EQ(stops.size(), 1u) << diagnostics();
    for (const auto& r : e2e::station_rows(card_file(file))) {
      EXPECT_NE(r.format, "I:ui:Delete station uuid: {}") << r.items;
    }
    EXPECT_EQ(panelhost->err().find("was never stopped"), std::string::npos) << diagnostics();
    const auto end = seen[key]["end_ts"];
    return {end.is_number() ? end.get<std::uint64_t>() : 0, stops.size() == 1 ? stops[0].ts : 0};
  }
};

// The router drops the push's connection, or refuses the push for a while: the next
// records reach the project all the same.
TEST_F(LogPush, TheFirstRecordAfterALostConnectionIsStored) {
  std::string ridge;
  ASSERT_NO_FATAL_FAILURE(open_ridge(ridge));

  // Dropped once, nothing else changes: a settings update is the next record.
  ctl("fault", {R"({"service": "push", "mode": "disconnect"})"});
  auto updated = post_form("/api/update_project_settings", form_at("Ridge", "-27.5"));
  ASSERT_EQ(updated.status, 200u) << updated.body;
  EXPECT_TRUE(settings_stored(ridge, -27.5)) << "the settings update never reached the project\n" << diagnostics();

  // Every service refused while a new project is made, until the logger has been switched
  // to it: its settings reach it afterwards.
  ctl("fault", {R"({"service": "*", "mode": "down"})"});
  auto creating = std::async(std::launch::async, [&] {
    return test_http::request(http_port, "POST", "/api/new_project",
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, form_at("Valley", "-28.5"),
                              120s);
  });
  EXPECT_TRUE(tk::eventually([&] { return ctl("logger_unit").find("_Valley.wdb") != std::string::npos; }, 60s))
      << "the logger was never switched to the new project\n"
      << diagnostics();
  ctl("clear_faults");
  const auto created = creating.get();
  ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();
  const std::string valley = project_file("Valley");
  ASSERT_FALSE(valley.empty()) << diagnostics();
  EXPECT_TRUE(settings_stored(valley, -28.5)) << "the new project's settings never reached it\n" << diagnostics();
  EXPECT_TRUE(panelhost->running());
}

// A station's stop still on its way when its project was closed reaches the project when
// it is loaded again; it is not logged a second time.
TEST_F(LogPush, AStopOnItsWayWhenItsProjectClosedIsStoredOnce) {
  std::string uuid, file;
  ASSERT_NO_FATAL_FAILURE(station_stopped_in_an_outage(uuid, file));
  json seen;
  // Read back without its stop while the push is still refused.
  ASSERT_NO_FATAL_FAILURE(load_station(file, uuid, seen, false));
  ctl("clear_faults");
  const auto stops = stops_once_delivered(file, uuid);
  ASSERT_EQ(stops.size(), 1u) << diagnostics();
}

// The board loses power while a station's stop is still on its way to its closed project:
// when the project is loaded again the station ends at its own stop, and is not deleted.
TEST_F(LogPush, AStopOnItsWayOutlivesAPowerCut) {
  std::string uuid, file;
  ASSERT_NO_FATAL_FAILURE(station_stopped_in_an_outage(uuid, file));
  const auto cut_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ASSERT_NO_FATAL_FAILURE(power_cut());
  const auto [end_us, stored_us] = stopped_once(file, uuid);
  EXPECT_LT(end_us, cut_us);
  EXPECT_EQ(stored_us, end_us);
}

// The board loses power right after a station's stop, while the logger still holds the
// stop's row uncommitted and the poll has already read it back from there: after the
// restart the station ends at its own stop, stored once, is not deleted, and nothing says
// that it was interrupted.
TEST_F(LogPush, AStopReadBackBeforeItWasWrittenOutOutlivesAPowerCut) {
  std::string uuid, file;
  std::uint64_t stop_us = 0;
  {
    Subscribed ws(http_port);
    json seen;
    ASSERT_NO_FATAL_FAILURE(start_a_long_station(ws, seen, uuid, file));
    ctl("fault", {R"({"service": "logger", "mode": "hold_commit"})"});
    const auto id = seen["command_state"]["command_id"].get<std::uint32_t>();
    ASSERT_EQ(test_http::request(http_port, "POST", "/api/stop_command", {{"Content-Type", "text/plain"}},
                                 json{{"command_id", id}}.dump())
                  .status,
              200u);
    // Read back with its stop and computed: the pass that read the stop is over.
    const std::string key = "station_" + uuid;
    ASSERT_TRUE(watch(
        ws, seen,
        [&](const json& s) { return s.contains(key) && s[key]["end_ts"].is_number() && s[key]["loaded"] == true; },
        60s))
        << seen.dump() << "\n"
        << diagnostics();
    stop_us = seen[key]["end_ts"];
  }
  ASSERT_TRUE(e2e::stored_rows(card_file(file), kStop).empty()) << "the stop was written out despite the hold";
  ASSERT_NO_FATAL_FAILURE(power_cut());
  const auto [end_us, stored_us] = stopped_once(file, uuid);
  EXPECT_EQ(end_us, stop_us);
  EXPECT_EQ(stored_us, stop_us);
  const auto log = test_http::get(http_port, "/api/error_log").body;
  EXPECT_EQ(log.find("was interrupted"), std::string::npos) << log;
}

// The operator stops a station and the power goes right after the stop's answer, while the
// stop's record is still on its way to the project (the router drops it here, as the cut drops
// what the log push still held). Started again on the same card, panelhost goes on with the
// project and gives the station its stop, at the time the operator stopped it, stored once: the
// station is not deleted, and nothing says that it was interrupted.
TEST_F(LogPush, AStopAnsweredRightBeforeAPowerCutOutlivesIt) {
  std::string uuid, file;
  std::chrono::system_clock::time_point asked, answered;
  {
    Subscribed ws(http_port);
    json seen;
    ASSERT_NO_FATAL_FAILURE(start_a_long_station(ws, seen, uuid, file));
    ctl("fault", {json{{"service", "push"}, {"command", kStop}, {"mode", "drop"}}.dump()});
    const auto id = seen["command_state"]["command_id"].get<std::uint32_t>();
    asked = std::chrono::system_clock::now();
    const auto stopped = test_http::request(http_port, "POST", "/api/stop_command", {{"Content-Type", "text/plain"}},
                                            json{{"command_id", id}}.dump());
    answered = std::chrono::system_clock::now();
    ASSERT_EQ(stopped.status, 200u) << stopped.body;
  }
  ASSERT_NO_FATAL_FAILURE(power_cut());

  Subscribed ws(http_port);
  json seen;
  const std::string key = "station_" + uuid;
  ASSERT_TRUE(watch(
      ws, seen, [&](const json& s) { return s.contains(key) && s[key]["end_ts"].is_number(); }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen[key]["deleted"], false) << seen[key].dump();
  const auto end_us = seen[key]["end_ts"].get<std::uint64_t>();
  const auto end = std::chrono::system_clock::time_point(std::chrono::microseconds(end_us));
  EXPECT_GE(end, std::chrono::floor<std::chrono::microseconds>(asked)) << seen[key].dump();
  EXPECT_LE(end, answered) << seen[key].dump();
  const auto stops = stops_once_delivered(file, uuid);
  ASSERT_EQ(stops.size(), 1u) << diagnostics();
  // The time survives the log push's seconds with a fraction: to the microsecond, or one off.
  EXPECT_LE(std::max(stops[0].ts, end_us) - std::min(stops[0].ts, end_us), 1u) << stops[0].ts << " " << end_us;
  for (const auto& r : e2e::station_rows(card_file(file))) {
    EXPECT_NE(r.format, "I:ui:Delete station uuid: {}") << r.items;
  }
  const auto log = test_http::get(http_port, "/api/error_log").body;
  EXPECT_EQ(log.find("was interrupted"), std::string::npos) << log;
}

// A station's stop lost on its way (the router dropped it), then panelhost restarted while
// the log push cannot reach the instrument: the restarted panelhost goes on with the project
// and owes it the stop, which waits for the push. The project is renamed meanwhile. Once the
// push is back, the stop is logged into the renamed project, once, and then leaves the card.
TEST_F(LogPush, AStopOwedToAProjectAcrossItsRenameIsLoggedIntoItOnce) {
  std::string uuid, file;
  {
    Subscribed ws(http_port);
    json seen;
    const auto dropped = [&] { return json::parse(ctl("get_state"))["logger"].value("dropped_records", std::uint64_t{0}); };
    const auto dropped_before = dropped();
    ctl("fault", {R"({"service": "push", "command": "I:ui:Stop station uuid: {}", "mode": "drop", "count": 1})"});
    ASSERT_NO_FATAL_FAILURE(start_one_station(site_project_form("Ridge"), ws, seen, uuid, file));
    ASSERT_TRUE(watch(ws, seen, e2e::station_done, 60s)) << seen.dump() << "\n" << diagnostics();
    ASSERT_TRUE(tk::eventually([&] { return dropped() > dropped_before; }, 30s))
        << "the station's stop never reached the router\n"
        << diagnostics();
  }
  ASSERT_NE(kept_on_card().find(uuid), std::string::npos) << kept_on_card();
  ctl("fault", {R"({"service": "push", "mode": "down"})"});
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(tk::eventually([&] { return !panelhost->running(); }, 10s));
  start_panelhost();
  {
    Subscribed ws(http_port);
    json seen;
    ASSERT_TRUE(watch(
        ws, seen,
        [&](const json& s) { return open_file(s) == file && s["project_settings"]["name"] == "Ridge"; }, 60s))
        << seen.dump() << "\n"
        << diagnostics();
  }
  const auto renamed = test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                                          R"({"name": "Crest"})", 60s);
  ASSERT_TRUE(renamed.status == 200u || renamed.status == 202u) << renamed.status << " " << renamed.body;
  const std::string crest = project_file("Crest");
  ASSERT_FALSE(crest.empty()) << diagnostics();
  EXPECT_EQ(kept_on_card().find(file), std::string::npos) << kept_on_card();
  ctl("clear_faults");

  const auto stop_rows = [&] {
    std::size_t n = 0;
    for (const auto& r : e2e::stored_rows(card_file(crest), kStop)) n += json::parse(r.items)[0] == uuid;
    return n;
  };
  ASSERT_TRUE(tk::eventually([&] { return stop_rows() != 0; }, 60s))
      << "the owed stop never reached the renamed project\n"
      << diagnostics();
  EXPECT_EQ(stops_once_delivered(crest, uuid, "Crest").size(), 1u) << diagnostics();
  EXPECT_TRUE(tk::eventually([&] { return kept_on_card().find(uuid) == std::string::npos; }, 30s)) << kept_on_card();
  EXPECT_EQ(stop_rows(), 1u);
  for (const auto& r : e2e::station_rows(card_file(crest))) {
    EXPECT_NE(r.format, "I:ui:Delete station uuid: {}") << r.items;
  }
}

// A project deleted while a station's stop and the push's records for it wait on the card
// (the stop made in an outage, the project closed before the push came back): what is kept
// for it follows it into the trash, and leaves the card when the trash is emptied.
TEST_F(LogPush, WhatIsKeptForADeletedProjectLeavesTheCard) {
  std::string uuid, file;
  ASSERT_NO_FATAL_FAILURE(station_stopped_in_an_outage(uuid, file));
  ctl("clear_faults");
  ASSERT_TRUE(tk::eventually([&] { return kept_on_card().find("Stop station uuid") != std::string::npos; }, 60s))
      << kept_on_card() << "\n"
      << diagnostics();
  ASSERT_NE(kept_on_card().find(file), std::string::npos) << kept_on_card();
  const auto deleted = test_http::request(http_port, "POST", "/api/delete_project_log", {{"Content-Type", "text/plain"}},
                                          json{{"project_log_name", file}}.dump());
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  std::string text = kept_on_card();
  EXPECT_EQ(text.find("/mnt/sdcard/" + file), std::string::npos) << text;
  EXPECT_NE(text.find("/mnt/sdcard/trash/" + json::parse(deleted.body).get<std::string>()), std::string::npos) << text;
  ASSERT_EQ(test_http::request(http_port, "POST", "/api/empty_trash", {}, "").status, 200u);
  // The lines that name it in the log of no project leave the ledger once stored.
  EXPECT_TRUE(tk::eventually(
      [&] {
        text = kept_on_card();
        return text.find(file) == std::string::npos && text.find(uuid) == std::string::npos;
      },
      30s))
      << text;
}

// The trash emptied, and panelhost killed once the files went, before what was kept for them
// left the ledger: the next start lets go of it, so that it never waits for a project that is gone.
TEST_F(LogPush, WhatIsKeptForAProjectEmptiedFromTheTrashGoesAfterACrash) {
  std::string uuid, file;
  ASSERT_NO_FATAL_FAILURE(station_stopped_in_an_outage(uuid, file));
  const auto deleted = test_http::request(http_port, "POST", "/api/delete_project_log", {{"Content-Type", "text/plain"}},
                                          json{{"project_log_name", file}}.dump());
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  ASSERT_NE(kept_on_card().find("/mnt/sdcard/trash/" + file), std::string::npos) << kept_on_card();
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(tk::eventually([&] { return !panelhost->running(); }, 10s));
  env["PANELHOST_FAULT_POINT"] = "after-trash-empty";
  start_panelhost();
  EXPECT_ANY_THROW(test_http::request(http_port, "POST", "/api/empty_trash", {}, "", 60s)) << "the emptying was answered";
  ASSERT_TRUE(tk::eventually([&] { return !panelhost->running(); }, 30s)) << diagnostics();
  ASSERT_FALSE(fs::exists(card_file("trash/" + file)));
  env.erase("PANELHOST_FAULT_POINT");
  start_panelhost();
  const std::string text = kept_on_card();
  EXPECT_EQ(text.find("/mnt/sdcard/trash/" + file), std::string::npos) << text;
  EXPECT_EQ(text.find(uuid), std::string::npos) << text;
}

// The operator's own records are on the card when they are answered: logging paused (as the
// idle executor pauses it), the router's intake holding the parameter change's line for 3 s
// before it stores it, the change answered 200, then panelhost and the router killed at once.
// The change's line is in the project file, and so is the calibration's state it changed,
// which is logged after the change's line (held too).
TEST_F(LogPush, AParameterChangeAnsweredIsOnTheCardWithTheLoggingPaused) {
  std::string ridge;
  ASSERT_NO_FATAL_FAILURE(open_ridge(ridge));
  const std::string calibration_state = "I:ui:Calibration state: {}: {}";
  auto bias_states = [&] {
    std::size_t n = 0;
    for (const auto& r : e2e::stored_rows(card_file(ridge), calibration_state)) n += json::parse(r.items)[0] == "bias";
    return n;
  };
  const auto bias_states_before = bias_states();
  kvr_interface::CommandInterface logger(router, "logger");
  ASSERT_TRUE(logger.run("stop_write", {}, 10s));
  ctl("fault", {R"({"service": "push", "command": "I:ui:Setting parameter {}: {}", "mode": "delay", "seconds": 3})"});
  ctl("fault", {json{{"service", "push"}, {"command", calibration_state}, {"mode", "delay"}, {"seconds", 3}}.dump()});

  auto set = test_http::request(http_port, "POST", "/api/set_parameters", {{"Content-Type", "application/json"}},
                                R"({"parameters": {"drtu/CHIP_CALIB_PARAMS/bias": 0.5}, "operator": "e2e"})", 60s);
  ASSERT_EQ(set.status, 200u) << set.body;
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_EQ(::kill(sim->pid(), SIGKILL), 0);
  ASSERT_TRUE(tk::eventually([&] { return !panelhost->running() && !sim->running(); }, 10s));
  const auto rows = e2e::stored_rows(card_file(ridge), "I:ui:Setting parameter {}: {}");
  ASSERT_EQ(rows.size(), 1u) << "the parameter change answered 200 is not on the card\n" << diagnostics();
  EXPECT_EQ(json::parse(rows[0].items)[0], "drtu/CHIP_CALIB_PARAMS/bias");
  EXPECT_EQ(bias_states(), bias_states_before + 1) << "the calibration state the change answered 200 made is not on "
                                                      "the card\n"
                                                   << diagnostics();
}

// An operator's record that is not on the card when the route answers is answered as it is:
// 202 with the sentence that says how far it got (stored and not yet written, or not yet
// stored), never 500 for a record that was stored. Either way it reaches the card once the
// logger takes records and writes again, once.
TEST_F(LogPush, ARecordNotYetOnTheCardIsAnsweredAsItIs) {
  std::string ridge;
  ASSERT_NO_FATAL_FAILURE(open_ridge(ridge));
  const std::string uuid = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  const std::string stored = "Stored, but the logger did not write it out to the card: it refused the write. "
                             "panelhost keeps the record on the card until it is written";
  const std::string not_stored =
      "Not stored yet: the router has not confirmed it. panelhost keeps the record on the card and stores it once the "
      "logger takes records again";
  struct Case {
    const char* what;
    const char* fault;
    std::string sentence;  // the answer's beginning
    std::function<test_http::Reply()> post;
    std::function<bool()> on_card;
  };
  auto note = [&](const std::string& text) {
    return [this, uuid, text] {
      return test_http::request(http_port, "POST", "/api/modify_station_notes", {{"Content-Type", "text/plain"}},
                                json{{"station_uuid", uuid}, {"notes", text}}.dump(), 60s);
    };
  };
  auto note_stored = [&](const std::string& text) {
    return [this, ridge, text] {
      std::size_t n = 0;
      for (const auto& r : e2e::stored_rows(card_file(ridge), "I:ui:Station notes uuid: {}, content: {}")) {
        n += json::parse(r.items)[1] == text;
      }
      return n == 1;
    };
  };
  const std::vector<Case> cases{
      {"a note whose write fails", R"({"service": "logger", "command": "start_write", "mode": "error"})", stored,
       note("written late"), note_stored("written late")},
      {"a settings save whose write fails", R"({"service": "logger", "command": "write_db", "mode": "error"})", stored,
       [&] { return post_form("/api/update_project_settings", form_at("Ridge", "-31.5")); },
       [&] { return settings_stored(ridge, -31.5); }},
      {"a parameter change whose write fails", R"({"service": "logger", "command": "start_write", "mode": "error"})",
       stored,
       [&] {
         return test_http::request(http_port, "POST", "/api/set_parameters", {{"Content-Type", "application/json"}},
                                   R"({"parameters": {"drtu/CHIP_CALIB_PARAMS/bias": 0.25}})");
       },
       [&] {
         for (const auto& r : e2e::stored_rows(card_file(ridge), "I:ui:Setting parameter {}: {}")) {
           if (json::parse(r.items)[1] == "Number(0.25)") return true;
         }
         return false;
       }},
      {"a note the router does not take", R"({"service": "push", "mode": "down"})", not_stored, note("sent late"),
       note_stored("sent late")},
      // Last: the project's file has another name from here on.
      {"a rename whose settings line the router holds",
       R"({"service": "push", "command": "I:ui:Project Settings: {}", "mode": "hang", "seconds": 120})", not_stored,
       [&] {
         return test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                                   R"({"name": "Crest"})", 60s);
       },
       [&] {
         const std::string file = project_file("Crest");
         if (file.empty()) return false;
         for (const auto& r : e2e::stored_rows(card_file(file), kSettings)) {
           const json items = json::parse(r.items, nullptr, false);
           if (items.is_array() && !items.empty() && items[0].is_string() &&
               json::parse(items[0].get<std::string>(), nullptr, false).value("name", "") == "Crest") {
             return true;
           }
         }
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl("fault", {c.fault});
    const auto answer = c.post();
    EXPECT_EQ(answer.status, 202u) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(c.sentence)) << answer.body;
    ctl("clear_faults");
    // The next write (the logger writes at least once a second) puts it on the card.
    EXPECT_TRUE(tk::eventually(c.on_card, 30s)) << diagnostics();
  }
}


// A note made for Ridge that the router took only after Ridge was closed is kept on the card
// for Ridge: its answer says so (not 200, which would say it is in Ridge), and the note reaches
// Ridge, once, when Ridge is loaded again.
TEST_F(LogPush, ANoteWhoseProjectClosedBeforeTheRouterTookItIsAnsweredAsKeptForIt) {
  std::string ridge;
  ASSERT_NO_FATAL_FAILURE(open_ridge(ridge));
  const std::string text = "made for Ridge";
  ctl("fault", {R"({"service": "push", "mode": "down"})"});
  auto noting = std::async(std::launch::async, [&] {
    return test_http::request(
        http_port, "POST", "/api/modify_station_notes", {{"Content-Type", "text/plain"}},
        json{{"station_uuid", "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b"}, {"notes", text}}.dump(), 60s);
  });
  ASSERT_TRUE(tk::eventually([&] { return panelhost->err().find(text) != std::string::npos; }, 30s))
      << "the note was never logged\n"
      << diagnostics();
  ASSERT_EQ(test_http::request(http_port, "POST", "/api/close_project", {}, "", 60s).status, 200u) << diagnostics();
  ctl("clear_faults");
  const auto answer = noting.get();
  EXPECT_EQ(answer.status, 202u) << answer.body;
  EXPECT_EQ(answer.body, "Not stored in " + ridge +
                             " yet: that project was closed before the logger took the record. panelhost keeps it on "
                             "the card and stores it into " +
                             ridge + " when that project is open again");

  auto loaded =
      post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + ridge);
  ASSERT_EQ(loaded.status, 200u) << loaded.body << "\n" << diagnostics();
  const auto notes = [&] {
    std::size_t n = 0;
    for (const auto& r : e2e::stored_rows(card_file(ridge), "I:ui:Station notes uuid: {}, content: {}")) {
      n += json::parse(r.items)[1] == text;
    }
    return n;
  };
  EXPECT_TRUE(tk::eventually([&] { return notes() == 1; }, 30s)) << notes() << " notes\n" << diagnostics();
}

// A note answered 202 (not stored yet, or stored and not written out) is kept on the card:
// after a power cut it still reaches its project, once.
TEST_F(LogPush, ANoteAnsweredAsNotYetOnTheCardOutlivesAPowerCut) {
  std::string ridge;
  ASSERT_NO_FATAL_FAILURE(open_ridge(ridge));
  const std::string uuid = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  struct Case {
    const char* fault;
    const char* sentence;  // the answer's beginning
    const char* text;
  };
  const std::vector<Case> cases{
      {R"({"service": "push", "mode": "down"})", "Not stored yet: ", "through a cut, not stored"},
      {R"({"service": "logger", "command": "start_write", "mode": "error"})", "Stored, but the logger did not write",
       "through a cut, not written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ctl("fault", {c.fault});
    const auto answer =
        test_http::request(http_port, "POST", "/api/modify_station_notes", {{"Content-Type", "text/plain"}},
                           json{{"station_uuid", uuid}, {"notes", c.text}}.dump(), 60s);
    EXPECT_EQ(answer.status, 202u) << answer.body;
    EXPECT_TRUE(answer.body.starts_with(c.sentence)) << answer.body;
    ASSERT_NO_FATAL_FAILURE(power_cut());
    // Taken up again as the open project, which gets the kept note (the logger writes at least
    // once a second).
    EXPECT_TRUE(tk::eventually(
        [&] {
          std::size_t n = 0;
          for (const auto& r : e2e::stored_rows(card_file(ridge), "I:ui:Station notes uuid: {}, content: {}")) {
            n += json::parse(r.items)[1] == c.text;
          }
          return n == 1;
        },
        30s))
        << "the note answered 202 is not on the card once after the power cut\n"
        << diagnostics();
  }
}

}  // namespace

namespace {

// The form text of one value: letters, digits and "-._~/" as they are, the rest as %XX.
std::string form_value(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      constexpr const char* kHex = "0123456789ABCDEF";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Changes made for project Alpha (a settings save, a station's notes, a parameter change) wait
// while a Load of Ridge holds the project switch (the new logger's first listing is held): once
// the Load is done, each is refused with 409, and neither project's file holds its line. A save
// that names no project (an older client) still goes into the open one.
TEST_F(LogPush, ChangesThatWaitedForALoadAreRefusedWhenAnotherProjectIsOpen) {
  std::string ridge;
  ASSERT_NO_FATAL_FAILURE(open_ridge(ridge));
  ASSERT_EQ(create_project(form_at("Alpha", "111"), "Alpha").status, 200u) << diagnostics();
  const std::string alpha_path = opened("Alpha");
  ASSERT_FALSE(alpha_path.empty());
  const std::string alpha = project_file("Alpha");
  ASSERT_TRUE(settings_stored(alpha, 111)) << diagnostics();

  // The Load of Ridge switches the logger and then waits for its first listing, with the
  // project switch held.
  ctl("fault", {R"({"service": "logger", "command": "get_messages", "mode": "hang"})"});
  auto loading = std::async(std::launch::async, [&] {
    return test_http::request(http_port, "POST", "/api/load_project",
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, "name=" + ridge, kChangeWait);
  });
  ASSERT_TRUE(tk::eventually([&] { return ctl("logger_unit") == "logger@" + ridge; }, 30s)) << diagnostics();
  ASSERT_TRUE(tk::eventually([&] { return ctl("get_state").find("logger/get_messages") != std::string::npos; }, 30s))
      << diagnostics();
  struct Change {
    const char* what;
    const char* target;
    const char* type;
    std::string body;
    const char* format;  // of the line it would log
    const char* marker;  // in that line's items
  };
  const std::vector<Change> changes{
      {"a settings save", "/api/update_project_settings", "application/x-www-form-urlencoded",
       form_at("Alpha", "333") + "&current_db_file=" + form_value(alpha_path), kSettings, "333"},
      {"a station's notes", "/api/modify_station_notes", "text/plain",
       json{{"station_uuid", "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b"},
            {"notes", "made for Alpha"},
            {"current_db_file", alpha_path}}
           .dump(),
       "I:ui:Station notes uuid: {}, content: {}", "made for Alpha"},
      {"a parameter change", "/api/set_parameters", "application/json",
       json{{"parameters", {{"drtu/CHIP_CALIB_PARAMS/bias", 0.75}}}, {"current_db_file", alpha_path}}.dump(),
       "I:ui:Setting parameter {}: {}", "0.75"},
  };
  std::vector<std::future<test_http::Reply>> sent;
  for (const auto& c : changes) {
    sent.push_back(std::async(std::launch::async, [&] {
      return test_http::request(http_port, "POST", c.target, {{"Content-Type", c.type}}, c.body, kChangeWait);
    }));
  }
  ctl("clear_faults");
  const auto loaded = loading.get();
  ASSERT_EQ(loaded.status, 200u) << loaded.body << "\n" << diagnostics();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(changes[i].what);
    const auto answer = sent[i].get();
    EXPECT_EQ(answer.status, 409u) << answer.body;
    EXPECT_EQ(answer.body, "The open project changed while your change waited: " + ridge +
                               " is open now, and nothing was stored.");
  }

  // A save after it, naming no project, reaches the open project Ridge, and is the last
  // record the push delivers there: the refused one is in neither file.
  ASSERT_EQ(post_form("/api/update_project_settings", form_at("Ridge", "-27.5")).status, 200u) << diagnostics();
  ASSERT_TRUE(settings_stored(ridge, -27.5)) << diagnostics();
  for (const auto& file : {ridge, alpha}) {
    for (const auto& c : changes) {
      for (const auto& r : e2e::stored_rows(card_file(file), c.format)) {
        EXPECT_EQ(r.items.find(c.marker), std::string::npos) << c.what << " in " << file << ": " << r.items;
      }
    }
  }
  Subscribed ws(http_port);
  json seen;
  EXPECT_TRUE(watch(ws, seen, [](const json& s) {
    return s.contains("project_settings") && s["project_settings"].value("name", "") == "Ridge";
  }, 30s)) << seen.dump();
}

// Records go only into the project they were made for: Alpha's settings saved while the
// router takes no records, then Bravo loaded (it waits up to 5 s for the push, then
// switches), then the router back. Bravo's file never gets Alpha's settings; they are kept on
// the card and reach Alpha's file when Alpha is open again, after panelhost restarted.
TEST_F(LogPush, SettingsHeldAcrossALoadGoOnlyIntoTheirProject) {
  ASSERT_EQ(create_project(form_at("Bravo", "222"), "Bravo").status, 200u) << diagnostics();
  opened("Bravo");
  const std::string bravo = project_file("Bravo");
  ASSERT_TRUE(settings_stored(bravo, 222)) << diagnostics();
  ASSERT_EQ(create_project(form_at("Alpha", "100"), "Alpha").status, 200u) << diagnostics();
  opened("Alpha");
  const std::string alpha = project_file("Alpha");
  ASSERT_TRUE(settings_stored(alpha, 100)) << diagnostics();

  const auto saved = saved_in_outage("Alpha", "111");
  EXPECT_EQ(saved.status, 202u) << saved.body;
  auto loaded = post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + bravo);
  ASSERT_EQ(loaded.status, 200u) << loaded.body << "\n" << diagnostics();
  opened("Bravo");
  ctl("clear_faults");
  // A save for Bravo after it: once it is in Bravo's file, so is everything the push had before.
  ASSERT_EQ(post_form("/api/update_project_settings", form_at("Bravo", "223")).status, 200u) << diagnostics();
  ASSERT_TRUE(settings_stored(bravo, 223)) << diagnostics();
  for (const auto& r : e2e::stored_rows(card_file(bravo), kSettings)) {
    EXPECT_EQ(r.items.find("Alpha"), std::string::npos) << "Alpha's settings went into Bravo: " << r.items;
  }

  // Kept on the card: a restart of panelhost does not lose them; Alpha gets them once open,
  // also when its logger's start takes a while: the router drops what it takes before then.
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(tk::eventually([&] { return !panelhost->running(); }, 10s));
  start_panelhost();
  const auto held = hold_starts();
  const auto starts_before = starts_asked();
  auto loading = std::async(std::launch::async, [&] {
    return post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + alpha);
  });
  ASSERT_TRUE(tk::eventually([&] { return starts_asked() > starts_before; }, 30s)) << diagnostics();
  // A push that takes up what was kept for Alpha at the stop sends it within a moment.
  (void)tk::eventually([&] { return records_dropped() > 0; }, 3s);
  EXPECT_EQ(records_dropped(), 0u) << "records were sent while no logger ran";
  held->let_go();
  loaded = loading.get();
  ASSERT_EQ(loaded.status, 200u) << loaded.body << "\n" << diagnostics();
  EXPECT_TRUE(settings_stored(alpha, 111)) << "Alpha's settings never reached Alpha\n" << diagnostics();
}

// A parameter change naming the open project, while the router takes no records, waits for its
// line without holding the project switch: a route that takes the switch (here a deletion of a
// project the card does not hold) is answered while the change still waits.
// A start of the logger that the service manager refuses while the open project's logger
// runs leaves that logger running: the push goes on sending to it, and a note is stored and
// answered at once.
TEST_F(LogPush, ARefusedStartLeavesThePushSendingToTheLoggerThatRuns) {
  std::string ridge;
  ASSERT_NO_FATAL_FAILURE(open_ridge(ridge));
  refuse_next("start", "Job failed");
  EXPECT_EQ(test_http::request(http_port, "POST", "/api/start_logger", {}, "", 60s).status, 500u) << diagnostics();
  ASSERT_NE(ctl("logger_unit").find("Ridge"), std::string::npos) << "the logger of Ridge stopped";
  const std::string text = "after a refused start";
  const auto answer =
      test_http::request(http_port, "POST", "/api/modify_station_notes", {{"Content-Type", "text/plain"}},
                         json{{"station_uuid", "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b"}, {"notes", text}}.dump(), 60s);
  EXPECT_EQ(answer.status, 200u) << answer.body << "\n" << diagnostics();
  std::size_t stored = 0;
  for (const auto& r : e2e::stored_rows(card_file(ridge), "I:ui:Station notes uuid: {}, content: {}")) {
    stored += json::parse(r.items)[1] == text;
  }
  EXPECT_EQ(stored, 1u);
}

// panelhost started again while no logger runs (none was running, or its own start of one on
// the temporary database was refused): the push sends nothing, since the router drops what it
// takes while no logger runs. A parameter change then is answered as not stored yet, and
// stored once the operator has started the logger; nothing was dropped.
TEST_F(LogPush, APanelStartedWithNoLoggerRunningSendsNothingUntilOneRuns) {
  struct Case {
    const char* name;
    std::function<void()> before_the_start;
  };
  const std::vector<Case> cases = {
      {"no logger runs", [&] { ctl("unit", {"stop", "logger@*"}); }},
      {"its start on the temporary database refused",
       [&] {
         // The unit leads to no project: panelhost restarts the logger on the temporary database.
         ctl("unit", {"start", "logger@notes.txt"});
         refuse_next("start", "Job failed");
       }},
  };
  const std::string parameter = "I:ui:Setting parameter {}: {}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
    ASSERT_TRUE(tk::eventually([&] { return !panelhost->running(); }, 10s));
    c.before_the_start();
    start_panelhost();
    const auto dropped_before = records_dropped();
    {
      Subscribed ws(http_port);
      json seen;
      ASSERT_TRUE(watch(ws, seen, [](const json& s) { return open_file(s) == "<temp>"; }, 60s)) << seen.dump();
    }
    ASSERT_NE(ctl("logger_unit").find("none"), std::string::npos) << "a logger runs";
    // The database poll's watchdog closes the project once the logger has not answered for
    // 15 s, and starts the logger on the temporary database: held back, it starts none before
    // the answer, however the two 15 s fall.
    auto held = hold_starts();
    auto set = test_http::request(http_port, "POST", "/api/set_parameters", {{"Content-Type", "application/json"}},
                                  R"({"parameters": {"drtu/CHIP_CALIB_PARAMS/bias": 0.25}, "operator": "e2e"})", 60s);
    EXPECT_EQ(set.status, 202u) << set.body;
    EXPECT_TRUE(set.body.starts_with("Not stored yet")) << set.body;
    EXPECT_EQ(records_dropped(), dropped_before) << "records were sent while no logger ran";
    held->let_go();

    ASSERT_EQ(test_http::request(http_port, "POST", "/api/start_logger", {}, "", 60s).status, 200u) << diagnostics();
    set = test_http::request(http_port, "POST", "/api/set_parameters", {{"Content-Type", "application/json"}},
                             R"({"parameters": {"drtu/CHIP_CALIB_PARAMS/bias": 0.5}, "operator": "e2e"})", 60s);
    EXPECT_EQ(set.status, 200u) << set.body;
    EXPECT_EQ(records_dropped(), dropped_before) << "records were sent while no logger ran";
  }
}

// The router frozen with the push's connection (its intake holds the settings record, what
// comes after it and the answer to a ping): a settings save is answered 202, kept on the card,
// and a power cut right after the answer loses nothing: the save is in the project once.
TEST_F(LogPush, ASaveAnsweredAsKeptWhileTheRouterHoldsThePushOutlivesAPowerCut) {
  std::string ridge;
  ASSERT_NO_FATAL_FAILURE(open_ridge(ridge));
  ctl("fault", {R"({"service": "push", "command": "I:ui:Project Settings: {}", "mode": "hang", "seconds": 600})"});
  const auto saved = post_form("/api/update_project_settings", form_at("Ridge", "-33.5"));
  EXPECT_EQ(saved.status, 202u) << saved.body;
  EXPECT_EQ(saved.body,
            "Not stored yet: the router has not confirmed it. panelhost keeps the record on the card and stores it "
            "once the logger takes records again");
  ASSERT_NO_FATAL_FAILURE(power_cut());
  ASSERT_TRUE(settings_stored(ridge, -33.5)) << "the save answered as kept was lost\n" << diagnostics();
  std::size_t saves = 0;
  for (const auto& r : e2e::stored_rows(card_file(ridge), kSettings)) saves += r.items.find("-33.5") != std::string::npos;
  EXPECT_EQ(saves, 1u);
}

// A New made while every service and the push are away is closed by the watchdog before its
// settings reach its database: they wait on the card, and its Load after the outage opens it
// with them, and stores them into it.
TEST_F(LogPush, ANewProjectMadeInALongOutageLoadsWithItsKeptSettings) {
  ctl("fault", {R"({"service": "*", "mode": "down"})"});
  ctl("fault", {R"({"service": "push", "mode": "down"})"});
  const auto created = test_http::request(http_port, "POST", "/api/new_project",
                                          {{"Content-Type", "application/x-www-form-urlencoded"}},
                                          form_at("Valley", "-28.5"), 120s);
  ASSERT_EQ(created.status, 200u) << created.body << "\n" << diagnostics();
  const std::string valley = project_file("Valley");
  ASSERT_FALSE(valley.empty()) << diagnostics();
  {
    Subscribed ws(http_port);
    json seen;
    ASSERT_TRUE(watch(ws, seen, [](const json& s) { return open_file(s) == "<temp>"; }, 90s))
        << "the watchdog never closed the project\n"
        << seen.dump() << "\n"
        << diagnostics();
  }
  ctl("clear_faults");
  const auto loaded =
      post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + valley);
  ASSERT_EQ(loaded.status, 200u) << loaded.body << "\n" << diagnostics();
  Subscribed ws(http_port);
  json seen;
  EXPECT_TRUE(watch(ws, seen,
                    [&](const json& s) {
                      return open_file(s) == valley && s["project_settings"].value("name", "") == "Valley" &&
                             s["project_settings"].value("elevation", 0.0) == -28.5;
                    },
                    60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_TRUE(settings_stored(valley, -28.5)) << "the kept settings never reached the project\n" << diagnostics();
}

// A write that reaches the next project's logger never lets go of another project's records:
// Bravo's save stored but not written out (the logger holds its commits), a second one not
// delivered (the push down), then Ridge loaded, the logger's commits let go and a station
// started in Ridge (its "start_write" reaches Ridge's logger), then the push back and Bravo
// loaded again: Bravo holds both saves.
TEST_F(LogPush, AWriteToTheNextProjectKeepsTheRecordsOfTheOneBefore) {
  std::string ridge;
  ASSERT_NO_FATAL_FAILURE(open_ridge(ridge));
  ASSERT_EQ(create_project(form_at("Bravo", "200"), "Bravo").status, 200u) << diagnostics();
  ASSERT_FALSE(opened("Bravo").empty());
  const std::string bravo = project_file("Bravo");
  ASSERT_TRUE(settings_stored(bravo, 200)) << diagnostics();

  ctl("fault", {R"({"service": "logger", "mode": "hold_commit"})"});
  auto saved = post_form("/api/update_project_settings", form_at("Bravo", "222"));
  EXPECT_EQ(saved.status, 202u) << saved.body;
  EXPECT_TRUE(saved.body.starts_with("Stored, but the logger did not write it out to the card")) << saved.body;
  ctl("fault", {R"({"service": "push", "mode": "down"})"});
  saved = post_form("/api/update_project_settings", form_at("Bravo", "333"));
  EXPECT_EQ(saved.status, 202u) << saved.body;
  auto loaded = post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + ridge);
  ASSERT_EQ(loaded.status, 200u) << loaded.body << "\n" << diagnostics();
  ctl("clear_faults", {"logger"});
  {
    Subscribed ws(http_port);
    json seen;
    ASSERT_TRUE(watch(ws, seen, [&](const json& s) { return open_file(s) == ridge && e2e::load_done(s); }, 60s))
        << seen.dump() << "\n"
        << diagnostics();
  }
  ctl("clear_calls");
  ASSERT_EQ(start_station("North ridge").status, 200u) << diagnostics();
  ASSERT_TRUE(tk::eventually(
      [&] {
        const json calls = json::parse(ctl("get_calls", {"logger"}), nullptr, false);
        return calls.dump().find("start_write") != std::string::npos;
      },
      60s))
      << diagnostics();
  ctl("clear_faults");
  loaded = post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + bravo);
  ASSERT_EQ(loaded.status, 200u) << loaded.body << "\n" << diagnostics();
  ASSERT_TRUE(settings_stored(bravo, 333)) << diagnostics();
  std::vector<double> elevations;
  for (const auto& r : e2e::stored_rows(card_file(bravo), kSettings)) {
    const json items = json::parse(r.items, nullptr, false);
    elevations.push_back(json::parse(items[0].get<std::string>()).value("elevation", 0.0));
  }
  EXPECT_EQ(elevations, (std::vector<double>{200, 222, 333})) << diagnostics();
}

TEST_F(LogPush, AParameterChangeWaitingForTheRouterHoldsNoProjectChangeUp) {
  std::string ridge;
  ASSERT_NO_FATAL_FAILURE(open_ridge(ridge));
  std::string ridge_path;
  {
    Subscribed ws(http_port);
    json seen;
    ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
    ridge_path = seen["current_db_file"];
  }
  ctl("fault", {R"({"service": "push", "mode": "down"})"});
  auto changing = std::async(std::launch::async, [&] {
    return test_http::request(
        http_port, "POST", "/api/set_parameters", {{"Content-Type", "application/json"}},
        json{{"parameters", {{"drtu/CHIP_CALIB_PARAMS/bias", 0.625}}}, {"current_db_file", ridge_path}}.dump(), 60s);
  });
  ASSERT_TRUE(tk::eventually(
      [&] { return panelhost->err().find("drtu/CHIP_CALIB_PARAMS/bias: Number(0.625)") != std::string::npos; }, 30s))
      << diagnostics();
  const auto deleted = test_http::request(http_port, "POST", "/api/delete_project_log", {{"Content-Type", "text/plain"}},
                                          R"({"project_log_name": "2000_01_01_none_Nowhere.wdb"})", 60s);
  EXPECT_EQ(changing.wait_for(0s), std::future_status::timeout) << "the deletion waited for the parameter change";
  EXPECT_EQ(deleted.status, 400u) << deleted.body;
  ctl("clear_faults");
  // Stored once the router takes records again, or kept and said so when that took too long.
  const auto changed = changing.get();
  EXPECT_TRUE(changed.status == 200u || changed.status == 202u) << changed.status << " " << changed.body;
}

// What is kept for a project goes into the trash with it before its file moves: a stop made in
// an outage waits on the card for "Ridge", closed; panelhost is killed right after Ridge's file
// moved into the trash. A new "Ridge" made the same day (the same file name) gets none of it;
// the trashed one, restored, does.
TEST_F(LogPush, WhatIsKeptGoesIntoTheTrashBeforeTheProjectFile) {
  std::string uuid, file;
  ASSERT_NO_FATAL_FAILURE(station_stopped_in_an_outage(uuid, file));
  ASSERT_NE(kept_on_card().find(uuid), std::string::npos) << kept_on_card();
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(tk::eventually([&] { return !panelhost->running(); }, 10s));
  env["PANELHOST_FAULT_POINT"] = "after-trash-move";
  start_panelhost();
  EXPECT_ANY_THROW(test_http::request(http_port, "POST", "/api/delete_project_log", {{"Content-Type", "text/plain"}},
                                      json{{"project_log_name", file}}.dump(), 60s))
      << "the deletion was answered";
  ASSERT_TRUE(tk::eventually([&] { return !panelhost->running(); }, 30s)) << diagnostics();
  ASSERT_TRUE(fs::is_regular_file(card_file("trash/" + file))) << diagnostics();
  env.erase("PANELHOST_FAULT_POINT");
  start_panelhost();
  std::string text = kept_on_card();
  EXPECT_EQ(text.find("/mnt/sdcard/" + file), std::string::npos) << text;
  EXPECT_NE(text.find("/mnt/sdcard/trash/" + file), std::string::npos) << text;

  ctl("clear_faults");
  ASSERT_EQ(create_project(site_project_form("Ridge"), "Ridge").status, 200u) << diagnostics();
  ASSERT_EQ(opened("Ridge"), "/mnt/sdcard/" + file);
  EXPECT_EQ(stops_once_delivered(file, uuid).size(), 0u) << "the trashed project's stop went into the new one\n"
                                                         << diagnostics();

  const auto restored = test_http::request(http_port, "POST", "/api/restore_project_log",
                                           {{"Content-Type", "text/plain"}}, json{{"project_log_name", file}}.dump());
  ASSERT_EQ(restored.status, 200u) << restored.body;
  const std::string back = json::parse(restored.body);
  json seen;
  ASSERT_NO_FATAL_FAILURE(load_station(back, uuid, seen, true));
  EXPECT_EQ(stops_once_delivered(back, uuid).size(), 1u) << diagnostics();
}

// A save kept on the card in an outage is the last the operator made: Alpha saved at 8001.15,
// then at 8004.45 while the router refuses the push, is loaded again after Bravo with the push
// still refused. It shows 8004.45, and a rename logs its new name with them.
TEST_F(LogPush, ASaveKeptInAnOutageStaysTheProjectsSettings) {
  ASSERT_EQ(create_project(form_at("Bravo", "222"), "Bravo").status, 200u) << diagnostics();
  ASSERT_FALSE(opened("Bravo").empty());
  const std::string bravo = project_file("Bravo");
  ASSERT_EQ(create_project(form_at("Alpha", "100"), "Alpha").status, 200u) << diagnostics();
  ASSERT_FALSE(opened("Alpha").empty());
  const std::string alpha = project_file("Alpha");
  ASSERT_EQ(post_form("/api/update_project_settings", form_at("Alpha", "8001.15")).status, 200u) << diagnostics();
  ASSERT_TRUE(settings_stored(alpha, 8001.15)) << diagnostics();

  const auto saved = saved_in_outage("Alpha", "8004.45");
  ASSERT_EQ(saved.status, 202u) << saved.body;
  for (const auto& name : {bravo, alpha}) {
    auto loaded =
        post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + name);
    ASSERT_EQ(loaded.status, 200u) << loaded.body << "\n" << diagnostics();
  }
  ASSERT_FALSE(opened("Alpha").empty());
  {
    Subscribed ws(http_port);
    json seen;
    ASSERT_TRUE(watch(ws, seen, [&](const json& s) { return open_file(s) == alpha && e2e::load_done(s); }, 60s))
        << seen.dump();
    EXPECT_EQ(seen["project_settings"]["elevation"], 8004.45) << seen["project_settings"].dump();
  }

  const auto renamed = test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                                          R"({"name": "Alpha2"})", 60s);
  ASSERT_TRUE(renamed.status == 200u || renamed.status == 202u) << renamed.status << " " << renamed.body;
  const std::string alpha2 = project_file("Alpha2");
  ASSERT_FALSE(alpha2.empty()) << diagnostics();
  ctl("clear_faults");
  // The rename's settings record, once stored: the new name with the newest settings.
  json logged;
  EXPECT_TRUE(tk::eventually(
      [&] {
        for (const auto& r : e2e::stored_rows(card_file(alpha2), kSettings)) {
          const json settings = json::parse(json::parse(r.items)[0].get<std::string>(), nullptr, false);
          if (settings.is_object() && settings.value("name", "") == "Alpha2") logged = settings;
        }
        return logged.is_object();
      },
      30s))
      << diagnostics();
  EXPECT_EQ(logged.value("elevation", 0.0), 8004.45) << logged.dump();
}

}  // namespace
