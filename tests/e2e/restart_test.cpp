// panelhost killed in the middle of a station series and started again: the logger has gone
// on recording the project, and panelhost goes on with it, so that the next station is
// taken in the same project without loading it. Killed while a station reads or while a
// project is created, or after an outage closed the project over a station's stop: what the
// restart finds is whole, and the operator is told what was cut short.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "project_db.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::rows_of;
using e2e::station_rows;
using e2e::stored_name;
using e2e::stored_rows;
using nlohmann::json;
namespace fs = std::filesystem;

class Restart : public e2e::WholeSystem {
 protected:
  template <typename Done>
  bool watch(test_http::WsClient& ws, json& seen, Done&& done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, std::forward<Done>(done), limit);
  }
  static constexpr const char* kSubscription =
      R"({"project_settings": true, "station_list": true, "current_db_file": true, "command_state": true})";
  // The live state of panelhost on `port`, subscribed to what these tests look at.
  struct Subscribed : test_http::WsClient {
    explicit Subscribed(std::uint16_t port) : WsClient(port, "/api/state_ws") { send(kSubscription); }
  };

  // Opens the project of `form` and kills panelhost -9 once it is loaded.
  void open_and_kill(const std::string& form, const std::string& name) {
    ASSERT_EQ(create_project(form, name).status, 200u) << diagnostics();
    {
      Subscribed ws(http_port);
      json seen;
      ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
    }
    ASSERT_NO_FATAL_FAILURE(kill_panelhost());
  }

  // The text of the error-log entry whose headline starts with `trigger`, once it has been
  // recorded; empty when none is.
  std::string error_log_entry(const std::string& trigger) {
    json entry;
    instrument_sim::testkit::eventually(
        [&] {
          const auto list = json::parse(test_http::get(http_port, "/api/error_log").body);
          for (const auto& e : list["entries"]) {
            if (e["trigger"].get<std::string>().starts_with(trigger)) entry = e;
          }
          return entry.is_object();
        },
        30s);
    if (!entry.is_object()) return "";
    return test_http::get(http_port, "/api/error_log/entry/" + std::to_string(entry["id"].get<std::uint64_t>())).body;
  }

  // Ends panelhost with SIGKILL, as a crash would.
  void kill_panelhost() {
    ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
    ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return !panelhost->running(); }, 10s));
  }
  // A POST sent on its own thread, which a kill of panelhost may cut off (an empty reply then).
  std::future<test_http::Reply> post_cut_off(const std::string& target, const std::string& type,
                                             const std::string& body) {
    return std::async(std::launch::async, [this, target, type, body] {
      try {
        return test_http::request(http_port, "POST", target, {{"Content-Type", type}}, body, 60s);
      } catch (const std::exception&) {
        return test_http::Reply{};
      }
    });
  }
  // Whether the stand-in comes to hold exactly the call `call` ("service/command").
  bool comes_to_hold(const std::string& call) {
    return instrument_sim::testkit::eventually(
        [&] { return json::parse(ctl("get_state"))["held"] == json::array({call}); }, 30s);
  }
  // panelhost killed as a crash would end it, and started again on the same board.
  void crash_and_restart_panelhost() {
    ASSERT_NO_FATAL_FAILURE(kill_panelhost());
    start_panelhost();
  }

  // Creates the project "Base" and waits for its load; `file` is its database's file name.
  void create_base(std::string& file) {
    ASSERT_EQ(create_project(site_project_form("Base"), "Base").status, 200u) << diagnostics();
    Subscribed ws(http_port);
    json seen;
    ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
    const std::string db_file = seen["current_db_file"];
    file = db_file.substr(db_file.rfind('/') + 1);
  }

  // A New of `name` cut short: panelhost killed while it waits for the new project's logger
  // to answer (held by the stand-in), before it has logged the project's settings, then
  // everything stopped and started again on the same board (the instrument runs the logger
  // unit it had). `unit` is the file the New made.
  void cut_a_new_short(const std::string& name, std::string& unit) {
    ctl("fault", {R"({"service": "logger", "command": "get_messages", "mode": "hang"})"});
    auto creating = post_cut_off("/api/new_project", "application/x-www-form-urlencoded", site_project_form(name));
    ASSERT_TRUE(instrument_sim::testkit::eventually(
        [&] {
          const json state = json::parse(ctl("get_state"));
          const json& instance = state["logger"]["instance"];
          return instance.is_string() && instance.get<std::string>().ends_with("_" + name + ".wdb") &&
                 state["held"].dump().find("logger/get_messages") != std::string::npos;
        },
        30s))
        << "the new project's logger was never asked\n"
        << diagnostics();
    unit = json::parse(ctl("get_state"))["logger"]["instance"];
    ASSERT_TRUE(fs::is_regular_file(dir.path() / "mnt/sdcard" / unit));
    ASSERT_NO_FATAL_FAILURE(kill_panelhost());
    creating.wait();
    sim->stop();
    start_sim();
    start_panelhost();
  }

  // The live state shows no project open, and a station asked for is refused for that.
  void expect_no_project(test_http::WsClient& ws, json& seen) {
    ASSERT_TRUE(watch(
        ws, seen, [](const json& s) { return s.contains("current_db_file") && s.contains("project_settings"); }, 30s))
        << diagnostics();
    EXPECT_EQ(seen["current_db_file"], "<temp>");
    EXPECT_EQ(seen["project_settings"]["name"], "<none>");
    auto refused = start_station("South");
    EXPECT_EQ(refused.status, 200u);
    EXPECT_TRUE(watch(
        ws, seen,
        [](const json& s) {
          return s.contains("command_state") &&
                 s["command_state"]["error"] == "There must be a project open to run this command";
        },
        30s))
        << seen.dump() << "\n"
        << diagnostics();
  }

  // The one station the live state lists, or null.
  static json only_station(const json& s) {
    if (!s.contains("station_list") || s["station_list"].size() != 1) return json();
    const std::string key = "station_" + s["station_list"][0].get<std::string>();
    return s.contains(key) ? s[key] : json();
  }

  // The names of the stations the live state lists.
  static std::vector<std::string> station_names(const json& s) {
    std::vector<std::string> out;
    if (!s.contains("station_list")) return out;
    for (const auto& uuid : s["station_list"]) {
      const std::string key = "station_" + uuid.get<std::string>();
      if (s.contains(key)) out.push_back(s[key]["name"]);
    }
    return out;
  }
};

TEST_F(Restart, KilledDuringAStationSeriesItGoesOnWithTheProject) {
  // Stations of 1 s: the test looks at their names, not at their readings.
  std::string form = site_project_form("Ridge");
  form.replace(form.find("read_time=3"), 11, "read_time=1");
  ASSERT_EQ(create_project(form, "Ridge").status, 200u) << diagnostics();
  json seen;
  std::string db_file;
  {
    Subscribed ws(http_port);
    ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
    db_file = seen["current_db_file"];

    // A series of stations, killed once the first has been taken and the series goes on.
    auto started = post_handing_over("start_station", "/api/start_station", "text/plain",
                                     R"({"station_name": "North ridge", "repeats": 50})");
    ASSERT_EQ(started.status, 200u) << started.body;
    ASSERT_TRUE(watch(
        ws, seen,
        [](const json& s) {
          return s["command_state"]["command_type"] == "station" && s["command_state"]["state"] == "running" &&
                 s["command_state"]["command"].get<std::string>().starts_with("Station 2/");
        },
        120s))
        << seen.dump() << "\n"
        << diagnostics();

    // While it runs, another command is refused with a sentence.
    auto busy =
        test_http::request(http_port, "POST", "/api/start_tilt_calib", {{"Content-Type", "application/json"}}, "");
    EXPECT_EQ(busy.status, 500u);
    EXPECT_EQ(busy.body, kBusy);
  }
  ASSERT_NO_FATAL_FAILURE(crash_and_restart_panelhost());
  Subscribed ws(http_port);
  json after;
  // The same project, with its settings and the stations taken before the kill, without a
  // load: no command has run since the start.
  ASSERT_TRUE(watch(
      ws, after,
      [&](const json& s) {
        return s.contains("current_db_file") && s["current_db_file"] == db_file && s.contains("project_settings") &&
               s["project_settings"]["name"] == "Ridge" && !station_names(s).empty();
      },
      60s))
      << after.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(after["command_state"]["command_type"], "none") << after["command_state"].dump();
  for (const auto& name : station_names(after)) EXPECT_EQ(name, "North ridge");

  auto next = post_handing_over("start_station", "/api/start_station", "text/plain",
                                R"({"station_name": "South", "repeats": 1})");
  ASSERT_EQ(next.status, 200u) << next.body;
  ASSERT_TRUE(watch(ws, after, e2e::station_done, 120s)) << after.dump() << "\n" << diagnostics();
  EXPECT_EQ(after["command_state"]["error"], "") << diagnostics();
  ASSERT_TRUE(watch(
      ws, after,
      [](const json& s) {
        const auto names = station_names(s);
        return std::find(names.begin(), names.end(), "South") != names.end();
      },
      60s))
      << after.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(after["current_db_file"], db_file);
  EXPECT_TRUE(panelhost->running());
}

// panelhost killed while a station reads: after the restart the abandoned-station rule
// closes and deletes that station, and the error log says that it was interrupted and which
// span it holds. The instrument goes on recording after the kill: the station holds its
// planned reading only, up to where the instrument left level when that comes first (here the
// frame is tipped by 1.2° once panelhost is gone, with no levelling to take it back).
class RestartDuringAReading : public Restart {
 protected:
  struct Interrupted {
    std::string id;
    std::uint64_t start_us = 0, end_us = 0;
    std::string text;  // its error-log entry
    std::uint64_t last_row_seen_us = 0;  // the newest row of its series panelhost showed before the kill
    json values;  // the station as the live state shows it once it is closed and computed
  };
  // Starts "North ridge" with `read_time` s of reading, kills panelhost once its start is in
  // the project (and its series shows `rows` rows), runs `meanwhile` and starts panelhost
  // again; the station once it is closed and computed.
  void read_and_kill(int read_time, const std::function<void()>& meanwhile, Interrupted& out, std::size_t rows = 0) {
    std::string form = site_project_form("Ridge");
    form.replace(form.find("read_time=3"), 11, "read_time=" + std::to_string(read_time));
    ASSERT_EQ(create_project(form, "Ridge").status, 200u) << diagnostics();
    {
      Subscribed ws(http_port);
      json seen;
      ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
      {
        // As an operator does, the station is started once the tilt is shown: the station
        // levels only from a known tilt, and one started before the first tilt row is read is
        // read where the instrument stands.
        test_http::WsClient tilt_ws(http_port, "/api/state_ws");
        tilt_ws.send(R"({"tilt_status": true})");
        json tilt;
        ASSERT_TRUE(watch(
            tilt_ws, tilt,
            [](const json& s) {
              return s.contains("tilt_status") && s["tilt_status"].value("status", "Unknown") != "Unknown";
            },
            60s))
            << tilt.dump() << "\n"
            << diagnostics();
      }
      auto started = start_station("North ridge");
      ASSERT_EQ(started.status, 200u) << started.body;
      ASSERT_TRUE(watch(
          ws, seen,
          [&](const json& s) {
            if (!s.contains("station_list") || s["station_list"].empty()) return false;
            out.id = s["station_list"][0];
            return true;
          },
          60s))
          << seen.dump() << "\n"
          << diagnostics();
      if (rows > 0) {
        test_http::WsClient series_ws(http_port, "/api/state_ws");
        series_ws.send(R"({"current_station_timeseries": true})");
        json series;
        ASSERT_TRUE(watch(
            series_ws, series,
            [&](const json& s) {
              if (!s.contains("current_station_timeseries")) return false;
              const auto& times = s["current_station_timeseries"][0];
              if (times.size() < rows) return false;
              out.last_row_seen_us = times.back().get<std::uint64_t>();
              return true;
            },
            60s))
            << series.dump() << "\n"
            << diagnostics();
      }
    }
    ASSERT_NO_FATAL_FAILURE(kill_panelhost());
    meanwhile();
    start_panelhost();
    Subscribed ws(http_port);
    json after;
    const std::string key = "station_" + out.id;
    ASSERT_TRUE(watch(
        ws, after,
        [&](const json& s) { return s.contains(key) && s[key]["deleted"] == true && s[key]["loaded"] == true; },
        std::chrono::seconds(read_time + 60)))
        << after.dump() << "\n"
        << diagnostics();
    out.values = after[key];
    out.start_us = after[key]["start_ts"];
    out.end_us = after[key]["end_ts"];
    out.text = error_log_entry("Station failed: Station North ridge (id " + out.id + ") was interrupted");
    // Named as the operator named it, with its id; no stop of it was kept anywhere.
    EXPECT_NE(out.text.find("Station North ridge (id " + out.id +
                            ") was interrupted: its project holds no stop for it and none was logged, so the "
                            "program ended while it was being read."),
              std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("it holds its reading from "), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("Undelete it to keep that reading."), std::string::npos) << out.text;
  }
  static std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
};

TEST_F(RestartDuringAReading, KilledWhileAStationReadsItHoldsItsPlannedReading) {
  Interrupted s;
  // Back well before its 15 s are up: it is not ended at the time it is read again.
  ASSERT_NO_FATAL_FAILURE(read_and_kill(15, [] {}, s));
  EXPECT_EQ(s.end_us - s.start_us, 15'000'000u);
  EXPECT_NE(s.text.find("It was closed at the end of its planned reading of 15 s and deleted"), std::string::npos)
      << s.text;
}

TEST_F(RestartDuringAReading, KilledWhileAStationReadsItEndsWhereTheInstrumentLeftLevel) {
  Interrupted s;
  std::uint64_t tipped_from = 0;
  ASSERT_NO_FATAL_FAILURE(read_and_kill(
      60,
      [&] {
        tipped_from = now_us();
        ctl("set_state", {R"({"tilt": {"frame_x_deg": 2.0}})"});
      },
      s));
  // Where the first row past the limit lies depends on when the stand-in's rows come; that it
  // ends after the tip and before its plan, for that reason, does not.
  EXPECT_GE(s.end_us, tipped_from);
  EXPECT_LT(s.end_us - s.start_us, 60'000'000u);
  EXPECT_NE(s.text.find("It was closed where the instrument left level"), std::string::npos) << s.text;
  EXPECT_NE(s.text.find("into its planned reading of 60 s"), std::string::npos) << s.text;
}

// panelhost killed 3 s into a 20 s reading with the whole system, as Ctrl-C of the system or a
// power cut stops it: the instrument records nothing until it is started again, tipped 2° off
// level (no levelling takes it back), and panelhost after it. The station ends at its last row
// before the break, not at the first row off level after it: its result holds no row recorded
// after the kill, and the error log says the span it holds and the break.
TEST_F(RestartDuringAReading, KilledWithTheSystemItHoldsNoRowFromAfterTheKill) {
  Interrupted s;
  std::uint64_t stopped_us = 0, back_us = 0;
  ASSERT_NO_FATAL_FAILURE(read_and_kill(
      20,
      [&] {
        sim->stop();
        stopped_us = now_us();
        // The instrument stays off for 3 s, longer than a break in its recording needs.
        std::this_thread::sleep_until(std::chrono::system_clock::now() + 3s);
        back_us = now_us();
        start_sim();
        ctl("set_state", {R"({"tilt": {"frame_x_deg": 2.0}})"});
      },
      s, 30));
  // 30 rows of 10 Hz: at least 2.9 s of them, all held; none from after the instrument stopped.
  EXPECT_GE(s.end_us, s.last_row_seen_us) << s.text;
  EXPECT_LE(s.end_us, stopped_us) << s.text;
  EXPECT_NE(s.text.find("It was closed at its last row before its recording broke off"), std::string::npos) << s.text;
  EXPECT_NE(s.text.find("into its planned reading of 20 s"), std::string::npos) << s.text;
  // As the error log gives times: to the second, in UTC.
  const auto utc = [](std::uint64_t us) {
    const std::time_t t = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(text);
  };
  EXPECT_NE(s.text.find("it holds its reading from " + utc(s.start_us) + " to " + utc(s.end_us) +
                        "; no row came from " + utc(s.end_us) + " until "),
            std::string::npos)
      << s.text;
  EXPECT_NE(s.text.find(", when the instrument recorded again."), std::string::npos) << s.text;
  // Level rows only: the spread of the instrument's noise (2 µm/s²), where one row 2° off
  // level (6 mm/s² low) would make it hundreds of times that.
  ASSERT_TRUE(s.values["std_dev"].is_number()) << s.values.dump();
  EXPECT_LT(s.values["std_dev"].get<double>(), 2e-5) << s.values.dump();
  EXPECT_GT(back_us, stopped_us);
}

// panelhost killed while it creates a project, after the logger was switched to the new
// database and before the project's settings reached it (held back here by the stand-in's
// log intake): the restart does not take that project up, says why in the error log and
// leaves the file on the card; a loaded copy of it is refused the same way, and a project
// created afresh records at once.
TEST_F(Restart, KilledWhileCreatingAProjectItOpensNoneAndSaysWhy) {
  ASSERT_EQ(create_project(site_project_form("Ridge"), "Ridge").status, 200u) << diagnostics();
  ctl("fault", {R"({"service": "push", "command": "I:ui:Project Settings: {}", "mode": "drop"})"});
  auto created =
      test_http::request(http_port, "POST", "/api/new_project", {{"Content-Type", "application/x-www-form-urlencoded"}},
                         site_project_form("Summit"));
  ASSERT_TRUE(created.status == 200u || hand_over_refused(created)) << created.status << " " << created.body;
  const std::string unit = json::parse(ctl("get_state"))["logger"]["instance"];
  ASSERT_TRUE(unit.ends_with("_Summit.wdb")) << unit;
  ASSERT_NO_FATAL_FAILURE(kill_panelhost());
  ctl("clear_faults");

  start_panelhost();
  const auto restarted = std::chrono::steady_clock::now();
  Subscribed ws(http_port);
  json seen;
  ASSERT_TRUE(watch(
      ws, seen, [](const json& s) { return s.contains("current_db_file") && s.contains("project_settings"); }, 30s))
      << diagnostics();
  EXPECT_EQ(seen["current_db_file"], "<temp>");
  EXPECT_EQ(seen["project_settings"]["name"], "<none>");
  EXPECT_EQ(json::parse(ctl("get_state"))["logger"]["instance"], "<temp>");
  const std::string why = unit +
                          " holds no project settings: its creation was cut short before they were stored. It was "
                          "not opened and stays on the card; create the project again under another name, or move "
                          "this file to the trash first.";
  const std::string full = error_log_entry("New project failed: " + unit);
  EXPECT_NE(full.find(why), std::string::npos) << full;
  const auto files = test_http::get(http_port, "/api/get_sdcard_downloads").body;
  EXPECT_NE(files.find(unit), std::string::npos) << files;

  // Loading it leads nowhere either: refused with the same sentence, no project open.
  auto loaded = test_http::request(http_port, "POST", "/api/load_project",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}}, "name=" + unit);
  EXPECT_EQ(loaded.status, 400u);
  EXPECT_EQ(loaded.body, why);
  EXPECT_EQ(json::parse(ctl("get_state"))["logger"]["instance"], "<temp>");

  // A project created afresh records at once.
  ASSERT_EQ(create_project(site_project_form("Valley"), "Valley").status, 200u) << diagnostics();
  ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
  auto started = start_station("South");
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_TRUE(watch(ws, seen, e2e::station_running, 60s)) << seen.dump() << "\n" << diagnostics();
  RecordProperty(
      "restart_to_station_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted).count()));
  EXPECT_TRUE(seen["current_db_file"].get<std::string>().ends_with("_Valley.wdb")) << seen.dump();
}

// A station's stop logged while the log push cannot reach the instrument, and the logger
// watchdog closing the project before the push comes back: the push then delivers the stop
// into the temporary database. Loaded again, the project gets the stop with its own time,
// the load ends as usual, and a later restart of panelhost leaves the station as it is; the
// same when panelhost itself was restarted before the load.
class StopLostToAClose : public Restart, public ::testing::WithParamInterface<bool> {};

TEST_P(StopLostToAClose, LandsInTheProjectWhenItIsLoadedAgain) {
  const bool restart_before_load = GetParam();
  std::string form = site_project_form("Ridge");
  form.replace(form.find("read_time=3"), 11, "read_time=8");
  ASSERT_EQ(create_project(form, "Ridge").status, 200u) << diagnostics();
  Subscribed ws(http_port);
  json seen;
  ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
  const std::string db_file = seen["current_db_file"];
  const fs::path db_path = dir.path() / db_file.substr(1);

  auto started = start_station("Hill");
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_TRUE(watch(ws, seen, e2e::first_station_reading, 60s)) << seen.dump() << "\n" << diagnostics();

  // The log push cannot reach the instrument from here on: the station's stop waits in
  // panelhost's push queue. The station's own commands still go through.
  ctl("fault", {R"({"service": "push", "mode": "down"})"});
  ASSERT_TRUE(watch(ws, seen, e2e::station_done, 60s)) << seen.dump() << "\n" << diagnostics();
  // Then the logger stops answering the database poll, which closes the project after 15 s.
  ctl("fault", {R"({"service": "logger", "command": "get_messages", "mode": "hang", "seconds": 3})"});
  ASSERT_TRUE(watch(
      ws, seen, [](const json& s) { return s["current_db_file"] == "<temp>"; }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
  // Once the logger runs on its temporary database, the push comes back; the stop, made for
  // the project, is not delivered there but kept on the card for the project.
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] { return json::parse(ctl("get_state"))["logger"]["instance"] == "<temp>"; }, 30s))
      << diagnostics();
  ctl("clear_faults");
  ASSERT_TRUE(
      instrument_sim::testkit::eventually([&] { return kept_on_card().find("Stop station uuid") != std::string::npos; }, 60s))
      << diagnostics();
  EXPECT_EQ(panelhost->err().find("Stop station without start? Ignoring"), std::string::npos) << diagnostics();
  ASSERT_TRUE(rows_of(station_rows(db_path), "I:ui:Stop station uuid: {}").empty());
  if (restart_before_load) {
    // panelhost ended before the project was loaded again: the restarted one takes the stop
    // up from the card.
    ASSERT_NO_FATAL_FAILURE(kill_panelhost());
    // The restarted one writes its error output over the same file: emptied first, so that
    // what is waited for below is the new process's.
    fs::remove(dir.path() / "panelhost.err");
    start_panelhost();
  }
  Subscribed ws_load(http_port);

  // Loaded again, the project finishes loading as usual, with the station stopped.
  const auto load_start = std::chrono::steady_clock::now();
  const std::string name = db_file.substr(db_file.rfind('/') + 1);
  auto loaded =
      post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + name);
  ASSERT_EQ(loaded.status, 200u) << loaded.body;
  ASSERT_TRUE(watch(
      ws_load, seen,
      [&](const json& s) {
        return s["current_db_file"] == db_file && s["command_state"]["command_type"] == "load" &&
               s["command_state"]["state"] == "done";
      },
      120s))
      << seen.dump() << "\n"
      << diagnostics();
  RecordProperty("reload_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - load_start)
                                                   .count()));
  EXPECT_EQ(seen["command_state"]["error"], "") << seen.dump();
  ASSERT_TRUE(watch(
      ws_load, seen, [](const json& s) { return only_station(s).is_object(); }, 30s))
      << seen.dump();
  const json station = only_station(seen);
  EXPECT_EQ(station["deleted"], false) << station.dump();
  ASSERT_TRUE(station["end_ts"].is_number()) << station.dump();
  const auto read_us = station["end_ts"].get<std::uint64_t>() - station["start_ts"].get<std::uint64_t>();
  EXPECT_GE(read_us, 7'500'000u) << station.dump();
  EXPECT_LT(read_us, 12'000'000u) << station.dump();

  // The project database holds the stop, at the time the station procedure logged it.
  const std::string uuid = station["uuid"];
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] { return !rows_of(station_rows(db_path), "I:ui:Stop station uuid: {}").empty(); }, 30s))
      << diagnostics();
  auto rows = station_rows(db_path);
  auto stops = rows_of(rows, "I:ui:Stop station uuid: {}");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(json::parse(stops[0].items), json::array({uuid}));
  // The time survives the log push's seconds with a fraction: to the microsecond, or one off.
  const auto end_us = station["end_ts"].get<std::uint64_t>();
  EXPECT_LE(std::max(stops[0].ts, end_us) - std::min(stops[0].ts, end_us), 1u) << stops[0].ts << " " << end_us;
  EXPECT_TRUE(rows_of(rows, "I:ui:Delete station uuid: {}").empty());

  // A restart of panelhost finds the station stopped: the abandoned-station rule leaves it.
  ASSERT_NO_FATAL_FAILURE(kill_panelhost());
  start_panelhost();
  Subscribed ws2(http_port);
  json after;
  // A station of 8 s taken after the restart: the rule has had its 5 s by the time it ends.
  auto next = start_station("Dale");
  ASSERT_EQ(next.status, 200u) << next.body;
  ASSERT_TRUE(watch(ws2, after, e2e::station_done, 120s)) << after.dump() << "\n" << diagnostics();
  EXPECT_EQ(after["command_state"]["error"], "") << after.dump();
  ASSERT_TRUE(watch(
      ws2, after,
      [&](const json& s) {
        const std::string key = "station_" + uuid;
        return s.contains(key) && s[key]["end_ts"].is_number();
      },
      30s))
      << after.dump();
  EXPECT_EQ(after["station_" + uuid]["deleted"], false) << after.dump();
  EXPECT_EQ(after["station_" + uuid]["end_ts"], stops[0].ts);
  rows = station_rows(db_path);
  EXPECT_EQ(rows_of(rows, "I:ui:Stop station uuid: {}")[0].items, stops[0].items);
  EXPECT_TRUE(rows_of(rows, "I:ui:Delete station uuid: {}").empty());
}
INSTANTIATE_TEST_SUITE_P(Restart, StopLostToAClose, ::testing::Bool(), [](const auto& info) {
  return info.param ? "PanelhostRestartedBeforeTheLoad" : "SameProcess";
});

// A station asked for the moment the restarted panelhost listens, before it has read the
// taken-up project's settings from its database, reads for the project's read time.
TEST_F(Restart, AStationStartedAtOnceReadsForTheProjectsReadTime) {
  std::string form = site_project_form("Ridge");
  form.replace(form.find("read_time=3"), 11, "read_time=6");
  ASSERT_NO_FATAL_FAILURE(open_and_kill(form, "Ridge"));

  start_panelhost();
  auto started = post_handing_over("start_station", "/api/start_station", "text/plain",
                                   R"({"station_name": "South", "repeats": 1})");
  ASSERT_EQ(started.status, 200u) << started.body;
  Subscribed ws(http_port);
  json after;
  ASSERT_TRUE(watch(ws, after, e2e::station_done, 120s)) << after.dump() << "\n" << diagnostics();
  EXPECT_EQ(after["command_state"]["error"], "") << diagnostics();
  std::string key;
  ASSERT_TRUE(watch(
      ws, after,
      [&](const json& s) {
        if (!s.contains("station_list")) return false;
        for (const auto& uuid : s["station_list"]) {
          key = "station_" + uuid.get<std::string>();
          if (s.contains(key) && s[key]["name"] == "South" && s[key]["end_ts"].is_number()) return true;
        }
        return false;
      },
      60s))
      << after.dump() << "\n"
      << diagnostics();
  const json& st = after[key];
  EXPECT_EQ(st["intended_length"], 6.0) << st.dump();
  EXPECT_GE(st["end_ts"].get<std::uint64_t>() - st["start_ts"].get<std::uint64_t>(), 5'500'000u) << st.dump();
  EXPECT_EQ(st["deleted"], false);
}

// Until the taken-up project's settings are read (held back here by a logger that refuses
// the poll's query), a rename or a settings update would log the stand-in no-project
// settings as the project's own: both are refused with a sentence, and go through once the
// settings have come.
TEST_F(Restart, ARenameOrSettingsUpdateWaitsForTheTakenUpProjectsSettings) {
  ASSERT_NO_FATAL_FAILURE(open_and_kill(site_project_form("Ridge"), "Ridge"));
  ctl("fault", {R"({"service": "logger", "command": "query", "mode": "error", "text": "held back"})"});
  start_panelhost();

  const std::string still_read =
      "The project is still being read: its settings have not come from its database yet. Try again in a moment.";
  auto renamed = test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                                    R"({"name": "Summit"})");
  EXPECT_EQ(renamed.status, 400u);
  EXPECT_EQ(renamed.body, still_read);
  auto updated =
      test_http::request(http_port, "POST", "/api/update_project_settings",
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, site_project_form("Ridge"));
  EXPECT_EQ(updated.status, 400u);
  EXPECT_EQ(updated.body, still_read);

  ctl("clear_faults");
  Subscribed ws(http_port);
  json seen;
  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) { return s.contains("project_settings") && s["project_settings"]["name"] == "Ridge"; }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen["project_settings"]["read_time"], 3) << seen.dump();
  renamed = test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                               R"({"name": "Summit"})");
  EXPECT_EQ(renamed.status, 200u) << renamed.body;
  ASSERT_TRUE(watch(
      ws, seen,
      [](const json& s) {
        return s["project_settings"]["name"] == "Summit" && s["project_settings"]["read_time"] == 3;
      },
      60s))
      << seen.dump();
}

// A rename cut short by a crash, at the two instants where the file's name and the
// project's could part: after the logger moved the file, before the record of the settings
// under the new name reached it (held back here by the stand-in's log intake), and while
// the logger was still moving the file (held here by the stand-in logger, and let go once
// panelhost has gone, or only once the restarted panelhost has found the project it takes
// up: a logger finishes a move it was asked for whatever became of the caller). After the
// restart the file's name, the page and the project's own settings record all say the new
// name, and nothing of the rename is left on the card but the old name's link for the logger.
enum class MoveLetGo {
  Answered,       // the rename answers before the kill
  BeforeRestart,  // the logger holds the move at the kill, and makes it before the restart
  AfterTakeUp,    // ... and only once the restarted panelhost has found the logger's project
};

struct RenameCut {
  const char* name;
  const char* fault;  // what the stand-in holds at the instant of the kill
  MoveLetGo let_go;
};

void PrintTo(const RenameCut& c, std::ostream* os) { *os << c.name; }

class RenameCutShort : public Restart, public ::testing::WithParamInterface<RenameCut> {};

TEST_P(RenameCutShort, TheFileAndTheProjectsNameAgreeAfterTheRestart) {
  const RenameCut& c = GetParam();
  std::string base;
  ASSERT_NO_FATAL_FAILURE(create_base(base));
  const fs::path card = dir.path() / "mnt/sdcard";
  const std::string renamed = base.substr(0, base.size() - std::string("Base.wdb").size()) + "Ren2.wdb";
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return stored_name(card / base) == "Base"; }, 30s))
      << diagnostics();

  ctl("fault", {c.fault});
  auto answer = std::async(std::launch::async, [&] {
    try {
      return test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                                R"({"name": "Ren2"})");
    } catch (const std::exception&) {
      return test_http::Reply{};  // cut off by the kill
    }
  });
  if (c.let_go == MoveLetGo::Answered) {
    const auto r = answer.get();
    ASSERT_EQ(r.status, 200u) << r.body;
  } else {
    ASSERT_TRUE(instrument_sim::testkit::eventually(
        [&] { return json::parse(ctl("get_state"))["held"] == json::array({"logger/rename_db"}); }, 30s))
        << "the logger was not asked to move the file\n"
        << diagnostics();
  }
  ASSERT_NO_FATAL_FAILURE(kill_panelhost());
  if (answer.valid()) answer.wait();
  if (c.let_go != MoveLetGo::AfterTakeUp) {
    ctl("clear_faults");
    ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return fs::is_regular_file(card / renamed); }, 30s))
        << "the logger did not move the file\n"
        << diagnostics();
    start_panelhost();
  } else {
    // Not waited for to listen: it may wait for the held move before it does.
    panelhost = std::make_unique<instrument_sim::testkit::Child>(std::vector<std::string>{PANELHOST_BIN}, env,
                                                                 dir.path(), "panelhost", SOURCE_DIR);
    ASSERT_TRUE(instrument_sim::testkit::eventually(
        [&] { return panelhost->out().find("it stays the open project") != std::string::npos; }, 60s))
        << "the restarted panelhost did not find the project the logger records\n"
        << diagnostics();
    ctl("clear_faults");
    ASSERT_TRUE(listens(*panelhost, http_port)) << diagnostics();
  }
  Subscribed ws(http_port);
  json seen;
  EXPECT_TRUE(watch(
      ws, seen,
      [&](const json& s) {
        return s.contains("current_db_file") && s["current_db_file"] == "/mnt/sdcard/" + renamed &&
               s.contains("project_settings") && s["project_settings"]["name"] == "Ren2";
      },
      60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_TRUE(instrument_sim::testkit::eventually([&] { return stored_name(card / renamed) == "Ren2"; }, 30s))
      << "the project's settings record says " << stored_name(card / renamed) << "\n"
      << diagnostics();
  EXPECT_TRUE(instrument_sim::testkit::eventually([&] { return !fs::exists(card / ".rename_project"); }, 30s))
      << diagnostics();
  EXPECT_TRUE(fs::is_symlink(card / base));
  EXPECT_EQ(seen["project_settings"]["read_time"], 3) << seen.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Restart, RenameCutShort,
    ::testing::Values(RenameCut{"AfterTheMoveBeforeTheSettingsRecord",
                                R"({"service": "push", "command": "I:ui:Project Settings: {}", "mode": "drop"})",
                                MoveLetGo::Answered},
                      RenameCut{"WhileTheLoggerMovesTheFile",
                                R"({"service": "logger", "command": "rename_db", "mode": "hang"})",
                                MoveLetGo::BeforeRestart},
                      RenameCut{"WhileTheLoggerMovesTheFileUntilAfterTheRestart",
                                R"({"service": "logger", "command": "rename_db", "mode": "hang"})",
                                MoveLetGo::AfterTakeUp}),
    [](const auto& info) { return std::string(info.param.name); });

// Renamed twice, the project is taken up after a crash. The service manager keeps listing
// the logger under the unit named after the first name (told here by the stand-in's canned
// listing, as its own names the unit after the moved file): that name's link leads to the
// second name's, and that one to the file.
TEST_F(Restart, ARenamedTwiceProjectIsTakenUpUnderItsFirstUnit) {
  std::string base;
  ASSERT_NO_FATAL_FAILURE(create_base(base));
  const fs::path card = dir.path() / "mnt/sdcard";
  const std::string stem = base.substr(0, base.size() - std::string("Base.wdb").size());
  for (const std::string name : {"Ren2", "Ren3"}) {
    const auto r = test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                                      R"({"name": ")" + name + R"("})");
    ASSERT_EQ(r.status, 200u) << r.body << "\n" << diagnostics();
    ASSERT_TRUE(
        instrument_sim::testkit::eventually([&] { return stored_name(card / (stem + name + ".wdb")) == name; }, 30s))
        << "the rename to " << name << " did not reach the project's settings record\n"
        << diagnostics();
  }
  std::ofstream(dir.path() / "var/lib/board-sim/out/systemctl.list-units")
      << "logger@" << base << ".service loaded active running Logger on " << base << "\n";
  ASSERT_NO_FATAL_FAILURE(kill_panelhost());
  start_panelhost();
  Subscribed ws(http_port);
  json seen;
  EXPECT_TRUE(watch(
      ws, seen,
      [&](const json& s) {
        return s.contains("current_db_file") && s["current_db_file"] == "/mnt/sdcard/" + stem + "Ren3.wdb" &&
               s.contains("project_settings") && s["project_settings"]["name"] == "Ren3";
      },
      60s))
      << seen.dump() << "\n"
      << diagnostics();
  fs::remove(dir.path() / "var/lib/board-sim/out/systemctl.list-units");
}

// A project is taken up at a restart only when its logger answers: not when panelhost was
// killed while a close stopped the logger (the stop held slow by the stand-in service
// manager, which lists the unit "deactivating" meanwhile, as a real one does), nor when the
// logger listed active refuses its queries or leaves them unanswered. No project is open
// then, the logger records into its temporary database, and a station asked for is refused
// rather than recorded nowhere. A project left behind by its silent logger is said as a close
// by the logger's outage is: named in the live state, for the page to say that the logger
// stopped answering and that loading it again carries on, and in the error log.
struct LoggerGone {
  const char* name;
  const char* logger_fault;  // nothing: a close is cut short instead
  const char* logger_did;    // what the error log says the logger did
};

void PrintTo(const LoggerGone& c, std::ostream* os) { *os << c.name; }

class NoLoggerBehind : public Restart, public ::testing::WithParamInterface<LoggerGone> {};

TEST_P(NoLoggerBehind, TheProjectIsNotTakenUp) {
  const LoggerGone& c = GetParam();
  ASSERT_EQ(create_project(site_project_form("Base"), "Base").status, 200u) << diagnostics();
  {
    Subscribed ws(http_port);
    json seen;
    ASSERT_TRUE(watch(ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
  }
  std::string file;
  {
    Subscribed ws(http_port);
    json seen;
    ASSERT_TRUE(watch(
        ws, seen, [](const json& s) { return s.contains("current_db_file"); }, 30s))
        << diagnostics();
    file = seen["current_db_file"];
  }
  std::future<void> closing;
  if (c.logger_fault == nullptr) {
    std::ofstream(dir.path() / "var/lib/board-sim/delay/systemctl.stop.logger@*.once") << "90\n";
    closing = std::async(std::launch::async, [&] {
      try {
        (void)test_http::request(http_port, "POST", "/api/close_project");
      } catch (const std::exception&) {
      }  // cut off by the kill
    });
    const std::vector<std::string> list = {(dir.path() / "usr/bin/systemctl").string(), "list-units", "--plain",
                                           "--no-legend", "logger@*"};
    ASSERT_TRUE(instrument_sim::testkit::eventually(
        [&] { return instrument_sim::testkit::run(list, env).out.find(" deactivating ") != std::string::npos; }, 30s))
        << "the logger's stop did not begin\n"
        << diagnostics();
  } else {
    ctl("fault", {c.logger_fault});
  }
  ASSERT_NO_FATAL_FAILURE(kill_panelhost());
  if (closing.valid()) closing.wait();

  start_panelhost();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"project_settings": true, "current_db_file": true, "command_state": true, "log_status": true})");
  json seen;
  ASSERT_NO_FATAL_FAILURE(expect_no_project(ws, seen));
  // The logger is sent on to its temporary database, as a close would.
  EXPECT_EQ(json::parse(ctl("get_state"))["logger"]["instance"], "<temp>");
  ASSERT_TRUE(watch(
      ws, seen, [](const json& s) { return s.contains("log_status"); }, 30s))
      << diagnostics();
  if (c.logger_fault == nullptr) {
    // The operator closed it: nothing to tell.
    EXPECT_EQ(seen["log_status"]["timed_out_project"], "") << seen.dump();
    return;
  }
  EXPECT_EQ(seen["log_status"]["timed_out_project"], file) << seen.dump();
  const std::string label = file.substr(file.rfind('/') + 1);
  const std::string entry = error_log_entry("The logger stopped responding: ");
  EXPECT_NE(
      entry.find("The logger of " + label + " " + c.logger_did + " when the panel started, so the project was closed"),
      std::string::npos)
      << entry;
  ctl("clear_faults");
}

INSTANTIATE_TEST_SUITE_P(
    Restart, NoLoggerBehind,
    ::testing::Values(LoggerGone{"KilledWhileACloseStopsTheLogger", nullptr, nullptr},
                      LoggerGone{
                          "TheListedLoggerDoesNotAnswer",
                          R"({"service": "logger", "command": "get_messages", "mode": "error", "text": "not serving"})",
                          "answered with an error"},
                      LoggerGone{"TheListedLoggerHangs",
                                 R"({"service": "logger", "command": "get_messages", "mode": "hang", "seconds": 60})",
                                 "gave no answer"}),
    [](const auto& info) { return std::string(info.param.name); });

// A New cut short: panelhost killed while the new project's log is being written out (the
// write held by the stand-in logger, the settings record lost on its way as a cut of the log
// push loses it), and then the instrument stopped as well. Started again, the file that the
// New made, which holds neither project settings nor stations, is gone from the card, the
// error log says so, and no project is open.
TEST_F(Restart, ANewProjectCutShortLeavesNoShell) {
  const fs::path card = dir.path() / "mnt/sdcard";
  std::string unit;
  ASSERT_NO_FATAL_FAILURE(cut_a_new_short("Summit", unit));

  Subscribed ws(http_port);
  json seen;
  ASSERT_NO_FATAL_FAILURE(expect_no_project(ws, seen));
  EXPECT_FALSE(fs::exists(fs::symlink_status(card / unit))) << diagnostics();
  EXPECT_FALSE(fs::exists(card / ".new_project"));
  const std::string removed = unit +
                              " was made by a New project that was cut short and held neither project settings nor "
                              "stations: it was removed from the card";
  EXPECT_NE(panelhost->out().find(removed), std::string::npos) << diagnostics();
  bool logged = false;
  std::string entries;
  instrument_sim::testkit::eventually(
      [&] {
        entries.clear();
        const auto list = json::parse(test_http::get(http_port, "/api/error_log").body);
        for (const auto& e : list["entries"]) {
          const auto full =
              test_http::get(http_port, "/api/error_log/entry/" + std::to_string(e["id"].get<std::uint64_t>())).body;
          logged = logged || full.find(removed) != std::string::npos;
          entries += full + "\n";
        }
        return logged;
      },
      30s);
  EXPECT_TRUE(logged) << diagnostics();
  // Nothing the error log or the output says has the file stay on the card.
  EXPECT_EQ(entries.find("stays on the card"), std::string::npos) << entries;
  EXPECT_EQ(panelhost->out().find(unit + " holds no project settings"), std::string::npos) << panelhost->out();
}

// A rename's note stays on the card when the renamed project is closed (or another opened)
// before its settings are read back. A New that takes the renamed project's old name and is
// cut short (as above) leaves a file there holding neither settings nor stations, beside the
// renamed file: started again, that is the New cut short it was, not the empty database a
// logger makes after a rename's move, and the renamed project is not opened for it.
TEST_F(Restart, ANewUnderARenamedProjectsOldNameCutShortOpensNotTheRenamedProject) {
  const fs::path card = dir.path() / "mnt/sdcard";
  std::string base;
  ASSERT_NO_FATAL_FAILURE(create_base(base));
  ASSERT_EQ(test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                               R"({"name": "Ren1"})", 60s)
                .status,
            200u)
      << diagnostics();
  const std::string renamed = base.substr(0, base.size() - std::string("Base.wdb").size()) + "Ren1.wdb";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(card / renamed))) << diagnostics();
  ASSERT_EQ(test_http::request(http_port, "POST", "/api/close_project", {}, "", 60s).status, 200u) << diagnostics();
  {
    Subscribed ws(http_port);
    json seen;
    ASSERT_TRUE(watch(
        ws, seen, [](const json& s) { return s.contains("current_db_file") && s["current_db_file"] == "<temp>"; }, 60s))
        << seen.dump() << "\n"
        << diagnostics();
  }
  // The note as the rename left it, the project having been closed before its read-back.
  {
    std::ofstream note(card / ".rename_project");
    note << json{{"from", "/mnt/sdcard/" + base},
                 {"to", "/mnt/sdcard/" + renamed},
                 {"old_name", "Base"},
                 {"new_name", "Ren1"}}
                .dump();
  }
  std::string unit;
  ASSERT_NO_FATAL_FAILURE(cut_a_new_short("Base", unit));
  ASSERT_EQ(unit, base);

  Subscribed ws(http_port);
  json seen;
  ASSERT_NO_FATAL_FAILURE(expect_no_project(ws, seen));
  EXPECT_NE(json::parse(ctl("get_state"))["logger"]["instance"], renamed);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(card / renamed)));
  EXPECT_EQ(stored_name(card / renamed), "Ren1");
  EXPECT_FALSE(fs::exists(fs::symlink_status(card / base))) << diagnostics();
  EXPECT_NE(panelhost->out().find(base + " was made by a New project that was cut short"), std::string::npos)
      << diagnostics();
  EXPECT_EQ(panelhost->out().find("was cut short after the file moved"), std::string::npos) << diagnostics();
}

// Renames of the open project among restarts of the router (the stand-in started again on
// the same board root runs the logger unit it had, named after the project's first name),
// crashes of panelhost, a logger that answers a move it did not make, and a power cut between the
// logger's move and the link panelhost leaves at the old name. After each sequence the file
// shown open, the project's name and its settings record agree, and the card holds no
// project file but that one: no record went to a file the operator did not name.
enum class Act {
  Rename,          // answered 200
  RouterRestart,   // instrument-sim stopped and started again
  PanelhostCrash,  // panelhost killed and started again
  RenameNotMoved,  // the logger answers the move without making it: refused
  CutAfterTheMove,  // the move held, panelhost killed, the move made, the router restarted
};

struct Step {
  Act act;
  std::string name = {};
};

struct RenameSequence {
  const char* what;
  std::vector<Step> steps;
  std::string open_name;  // the name open at the end
};

void PrintTo(const RenameSequence& c, std::ostream* os) { *os << c.what; }

class RenameSequences : public Restart, public ::testing::WithParamInterface<RenameSequence> {
 protected:
  fs::path card() const { return dir.path() / "mnt/sdcard"; }
  test_http::Reply rename(const std::string& name) {
    return test_http::request(http_port, "POST", "/api/rename_project", {{"Content-Type", "text/plain"}},
                              R"({"name": ")" + name + R"("})", 60s);
  }
  // The live state once panelhost shows `file` open under `name`.
  bool shows(const std::string& file, const std::string& name) {
    Subscribed ws(http_port);
    json seen;
    return watch(
        ws, seen,
        [&](const json& s) {
          return s.contains("current_db_file") && s["current_db_file"] == "/mnt/sdcard/" + file &&
                 s.contains("project_settings") && s["project_settings"]["name"] == name;
        },
        60s);
  }
  // The project files on the card: plain files only (links left by renames are none).
  std::vector<std::string> project_files() const {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(card())) {
      const auto name = e.path().filename().string();
      if (name.ends_with(".wdb") && fs::is_regular_file(fs::symlink_status(e.path()))) files.push_back(name);
    }
    return files;
  }
  std::string stem;
};

TEST_P(RenameSequences, TheOpenFileItsNameAndItsSettingsAgree) {
  const RenameSequence& c = GetParam();
  std::string base;
  ASSERT_NO_FATAL_FAILURE(create_base(base));
  stem = base.substr(0, base.size() - std::string("Base.wdb").size());
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return stored_name(card() / base) == "Base"; }, 30s))
      << diagnostics();
  std::string open = "Base";
  const auto file_of = [&](const std::string& name) { return stem + name + ".wdb"; };
  for (const auto& step : c.steps) {
    switch (step.act) {
      case Act::Rename: {
        const auto r = rename(step.name);
        ASSERT_EQ(r.status, 200u) << step.name << ": " << r.body << "\n" << diagnostics();
        open = step.name;
        ASSERT_TRUE(
            instrument_sim::testkit::eventually([&] { return stored_name(card() / file_of(open)) == open; }, 30s))
            << "the rename to " << open << " did not reach the project's settings record\n"
            << diagnostics();
        break;
      }
      case Act::RouterRestart:
        sim->stop();
        start_sim();
        break;
      case Act::PanelhostCrash:
        ASSERT_NO_FATAL_FAILURE(kill_panelhost());
        start_panelhost();
        // Renamed again only once the settings are read back.
        ASSERT_TRUE(shows(file_of(open), open)) << diagnostics();
        break;
      case Act::CutAfterTheMove: {
        // The power goes once the logger has moved the file and before panelhost has left the
        // link at the old name: panelhost is gone while the move is held, the move is then made,
        // and the instrument starts again on the unit it had, which names the old file.
        const std::string from = open;
        ctl("fault", {R"({"service": "logger", "command": "rename_db", "mode": "hang", "count": 1})"});
        auto renaming = post_cut_off("/api/rename_project", "text/plain", R"({"name": ")" + step.name + R"("})");
        ASSERT_TRUE(comes_to_hold("logger/rename_db")) << diagnostics();
        ASSERT_NO_FATAL_FAILURE(kill_panelhost());
        renaming.wait();
        ctl("clear_faults");
        ASSERT_TRUE(instrument_sim::testkit::eventually(
            [&] { return fs::is_regular_file(fs::symlink_status(card() / file_of(step.name))); }, 30s))
            << "the logger did not make the move\n"
            << diagnostics();
        sim->stop();
        start_sim();
        // The logger made a database anew under the name its unit gives, and records into it.
        ASSERT_TRUE(fs::is_regular_file(card() / file_of(from))) << diagnostics();
        start_panelhost();
        open = step.name;
        ASSERT_TRUE(shows(file_of(open), open)) << diagnostics();
        const std::string repaired = "The rename of " + from + " to " + open +
                                     " was cut short after the file moved, and the logger made an empty " +
                                     file_of(from) + " since: it was removed, and " + file_of(open) +
                                     " is recorded into again";
        EXPECT_NE(panelhost->out().find(repaired), std::string::npos) << diagnostics();
        EXPECT_NE(error_log_entry("Rename project failed: ").find(repaired), std::string::npos) << diagnostics();
        // The logger records the moved file again, under its own name.
        EXPECT_EQ(json::parse(ctl("get_state"))["logger"]["instance"], file_of(open));
        break;
      }
      case Act::RenameNotMoved: {
        ctl("fault", {R"({"service": "logger", "command": "rename_db", "mode": "empty", "count": 1})"});
        const auto r = rename(step.name);
        EXPECT_EQ(r.status, 500u) << r.body;
        EXPECT_EQ(r.body, "The logger did not move /mnt/sdcard/" + file_of(open) + " to /mnt/sdcard/" +
                              file_of(step.name) + ": the project keeps its name");
        break;
      }
    }
  }
  ASSERT_EQ(open, c.open_name);
  EXPECT_TRUE(shows(file_of(open), open)) << diagnostics();
  EXPECT_TRUE(instrument_sim::testkit::eventually([&] { return stored_name(card() / file_of(open)) == open; }, 30s))
      << "the project's settings record says " << stored_name(card() / file_of(open)) << "\n"
      << diagnostics();
  EXPECT_EQ(project_files(), std::vector<std::string>{file_of(open)}) << diagnostics();
  EXPECT_TRUE(instrument_sim::testkit::eventually([&] { return !fs::exists(card() / ".rename_project"); }, 30s))
      << diagnostics();
  // A settings save goes into the open file, and nowhere else.
  const auto saved =
      test_http::request(http_port, "POST", "/api/update_project_settings",
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, site_project_form(open + "X"));
  EXPECT_EQ(saved.status, 200u) << saved.body;
  EXPECT_TRUE(
      instrument_sim::testkit::eventually([&] { return stored_name(card() / file_of(open)) == open + "X"; }, 30s))
      << diagnostics();
  EXPECT_EQ(project_files(), std::vector<std::string>{file_of(open)}) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Restart, RenameSequences,
                         ::testing::Values(RenameSequence{"RenamedAroundRouterRestarts",
                                                          {{Act::Rename, "Ren1"},
                                                           {Act::RouterRestart},
                                                           {Act::Rename, "Ren2"},
                                                           {Act::RouterRestart},
                                                           {Act::PanelhostCrash}},
                                                          "Ren2"},
                                           RenameSequence{"RenamedAfterACrashAndARouterRestart",
                                                          {{Act::Rename, "Ren1"},
                                                           {Act::PanelhostCrash},
                                                           {Act::RouterRestart},
                                                           {Act::Rename, "Ren2"},
                                                           {Act::RouterRestart},
                                                           {Act::Rename, "Ren3"},
                                                           {Act::PanelhostCrash}},
                                                          "Ren3"},
                                           RenameSequence{"AMoveTheLoggerDidNotMake",
                                                          {{Act::Rename, "Ren1"},
                                                           {Act::RenameNotMoved, "Ren2"},
                                                           {Act::RouterRestart},
                                                           {Act::PanelhostCrash}},
                                                          "Ren1"},
                                           RenameSequence{"CutBetweenTheMoveAndTheLink",
                                                          {{Act::CutAfterTheMove, "Ren1"}},
                                                          "Ren1"},
                                           RenameSequence{"CutBetweenTheMoveAndTheLinkOfASecondRename",
                                                          {{Act::Rename, "Ren1"},
                                                           {Act::RouterRestart},
                                                           {Act::CutAfterTheMove, "Ren2"},
                                                           {Act::PanelhostCrash}},
                                                          "Ren2"}),
                         [](const auto& info) { return std::string(info.param.what); });

// With no project open before the kill, the restart starts with none.
TEST_F(Restart, WithoutAProjectItStartsWithNone) {
  ASSERT_NO_FATAL_FAILURE(kill_panelhost());
  start_panelhost();
  Subscribed ws(http_port);
  json seen;
  ASSERT_NO_FATAL_FAILURE(expect_no_project(ws, seen));
}

}  // namespace
