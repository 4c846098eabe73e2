// The logger stops answering the database poll while a station runs: the poll closes the
// project, and the station ends with a sentence that says why.
#include <gtest/gtest.h>

#include <ctime>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class LoggerTimeout : public e2e::WholeSystem {
 protected:
  // A new project "Quiet" whose stations read `read_time` s, open and loaded, followed on `ws`
  // for the live keys `keys`.
  void open_quiet(test_http::WsClient& ws, json& seen, const std::string& read_time = "3",
                  const std::string& keys = R"({"current_db_file": true, "command_state": true})") {
    std::string form = site_project_form("Quiet");
    form.replace(form.find("read_time=3"), 11, "read_time=" + read_time);
    ASSERT_EQ(create_project(form, "Quiet").status, 200u) << diagnostics();
    ws.send(keys);
    ASSERT_TRUE(e2e::watch_live(dir.path(), ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
  }
  // The error log's entries of the logger's outages that name `label` ("": no project).
  std::vector<json> outage_entries(const std::string& label) {
    std::vector<json> out;
    const auto list = json::parse(test_http::get(http_port, "/api/error_log").body);
    for (const auto& e : list["entries"]) {
      if (e.value("source", "") == "logger_timeout" && e.value("project", "") == label) out.push_back(e);
    }
    return out;
  }
};

TEST_F(LoggerTimeout, TheCommandSaysTheLoggerStoppedAnswering) {
  // One long station, so that it still runs when the poll gives up on the logger.
  test_http::WsClient ws(http_port, "/api/state_ws");
  json seen;
  ASSERT_NO_FATAL_FAILURE(open_quiet(ws, seen, "120"));
  auto watch = [&](auto done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, done, limit);
  };
  auto started = post_handing_over("start_station", "/api/start_station", "text/plain",
                                   R"({"station_name": "Hill", "repeats": 1})");
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_TRUE(watch(
      [](const json& s) {
        return s["command_state"]["command_type"] == "station" &&
               s["command_state"]["command"].get<std::string>().starts_with("Station 1/");
      },
      60s))
      << seen.dump() << "\n"
      << diagnostics();

  // Only the poll's stream listing goes unanswered; the station's own logger commands go on.
  ctl("fault", {R"({"service": "logger", "command": "get_messages", "mode": "hang", "seconds": 60})"});
  ASSERT_TRUE(watch(
      [](const json& s) {
        return s["command_state"]["command_type"] == "station" && s["command_state"]["state"] == "done";
      },
      90s))
      << seen.dump() << "\n"
      << diagnostics();
  ctl("clear_faults");
  const std::string error = seen["command_state"]["error"];
  EXPECT_TRUE(error.starts_with("The logger stopped answering at ") &&
              error.ends_with(" UTC, and the command ended with it."))
      << error;
  EXPECT_TRUE(watch([](const json& s) { return s["current_db_file"] == "<temp>"; }, 30s)) << seen.dump();
  EXPECT_TRUE(panelhost->running());
}

// The poll closes the project while nothing runs: the live state says which project was
// closed because the logger stopped answering, from the moment it shows the project closed,
// after the outage too, until it is loaded again. The closed project's stations leave the
// table with it, though the logger still gives no answer after its restart behind the close.
TEST_F(LoggerTimeout, TheLiveStateSaysWhichProjectTheOutageClosedUntilItIsLoadedAgain) {
  test_http::WsClient ws(http_port, "/api/state_ws");
  json seen;
  ASSERT_NO_FATAL_FAILURE(open_quiet(
      ws, seen, "3", R"({"current_db_file": true, "command_state": true, "log_status": true, "station_list": true})"));
  auto watch = [&](auto done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, done, limit);
  };
  const std::string file = seen["current_db_file"];
  EXPECT_EQ(seen["log_status"]["timed_out_project"], "");
  ASSERT_EQ(start_station("Hill").status, 200u);
  ASSERT_TRUE(watch([](const json& s) { return e2e::station_done(s) && s["station_list"].size() == 1; }, 90s))
      << seen.dump() << "\n"
      << diagnostics();

  ctl("fault", {R"({"service": "logger", "command": "get_messages", "mode": "hang", "seconds": 60})"});
  ASSERT_TRUE(watch([](const json& s) { return s["current_db_file"] == "<temp>"; }, 60s)) << seen.dump() << "\n"
                                                                                          << diagnostics();
  // The reason comes with the close, not once the logger's restart behind it is over; so
  // does the empty table.
  EXPECT_EQ(seen["log_status"]["timed_out_project"], file) << "at the moment the project shows closed: " << seen.dump();
  EXPECT_EQ(seen["station_list"], json::array()) << "at the moment the project shows closed: " << seen.dump();
  ctl("clear_faults");
  ASSERT_TRUE(watch([](const json& s) { return s["log_status"]["logger_running"] == true; }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
  EXPECT_EQ(seen["log_status"]["timed_out_project"], file) << seen.dump();
  EXPECT_EQ(seen["current_db_file"], "<temp>");

  const std::string name = file.substr(file.rfind('/') + 1);
  auto loaded =
      post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded", "name=" + name);
  ASSERT_EQ(loaded.status, 200u) << loaded.body;
  ASSERT_TRUE(watch(
      [&](const json& s) { return s["current_db_file"] == file && s["log_status"]["timed_out_project"] == ""; }, 60s))
      << seen.dump() << "\n"
      << diagnostics();
}

// How the logger went away while a project was open. Each way ends in the watchdog's close
// of the project, and that close is said once in the error log, with its cause.
struct LoggerAway {
  const char* name;
  // The stand-in's fault, or null where the logger's unit is stopped instead.
  const char* fault;
  // Stopped through the page's own "Stop logger" rather than by the service manager.
  bool from_the_page;
  // Words of the entry that name the cause.
  const char* cause;
};
void PrintTo(const LoggerAway& c, std::ostream* os) { *os << c.name; }

class LoggerAwayCloses : public LoggerTimeout, public ::testing::WithParamInterface<LoggerAway> {};

TEST_P(LoggerAwayCloses, WithOneEntryThatSaysWhy) {
  const auto& c = GetParam();
  test_http::WsClient ws(http_port, "/api/state_ws");
  json seen;
  ASSERT_NO_FATAL_FAILURE(open_quiet(ws, seen));
  const std::string file = seen["current_db_file"];
  const std::string label = file.substr(file.rfind('/') + 1);

  // Twice, the project loaded again between: each close is its own.
  for (std::size_t close = 1; close <= 2; ++close) {
    SCOPED_TRACE(close);
    if (close == 2) {
      auto loaded = post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded",
                                      "name=" + label);
      ASSERT_EQ(loaded.status, 200u) << loaded.body;
      ASSERT_TRUE(e2e::watch_live(
          dir.path(), ws, seen, [&](const json& s) { return s["current_db_file"] == file && e2e::load_done(s); },
          60s))
          << seen.dump() << "\n"
          << diagnostics();
    }
    if (c.fault != nullptr) {
      ctl("fault", {c.fault});
    } else if (c.from_the_page) {
      ASSERT_EQ(test_http::request(http_port, "POST", "/api/stop_logger", {}, "").status, 200u);
    } else {
      ctl("unit", {"stop", ctl("logger_unit")});
    }
    ASSERT_TRUE(e2e::watch_live(
        dir.path(), ws, seen, [](const json& s) { return s["current_db_file"] == "<temp>"; }, 90s))
        << seen.dump() << "\n"
        << diagnostics();
    ctl("clear_faults");

    ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return outage_entries(label).size() >= close; }, 30s))
        << test_http::get(http_port, "/api/error_log").body << "\n"
        << diagnostics();
    const auto entries = outage_entries(label);
    ASSERT_EQ(entries.size(), close) << json(entries).dump();
    const std::string said = entries[0].value("trigger", "") + "\n" + entries[0].value("error", "");
    EXPECT_NE(said.find(c.cause), std::string::npos) << said;
    EXPECT_NE(said.find("the project was closed"), std::string::npos) << said;
    // The time the entry names is the time between its own two times: from the last answer to the close.
    std::smatch waited, times;
    const std::string trigger = entries[0].value("trigger", "");
    const std::string error = entries[0].value("error", "");
    if (std::regex_search(trigger, waited, std::regex(R"(for (\d+) seconds?$)"))) {
      const std::regex two_times(R"(from (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC on.* closed at (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC)");
      ASSERT_TRUE(std::regex_search(error, times, two_times)) << error;
      const auto seconds_of = [](const std::string& utc) {
        std::tm tm{};
        std::istringstream(utc) >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
        return static_cast<long long>(timegm(&tm));
      };
      EXPECT_EQ(std::stoll(waited[1]), seconds_of(times[2]) - seconds_of(times[1])) << said;
    }
    // In the surveyor's words: no command of the logger's, no error code.
    for (const char* word : {"get_messages", "command", "Command", "timeout", "query"}) {
      EXPECT_EQ(said.find(word), std::string::npos) << word << " in: " << said;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    LoggerTimeout, LoggerAwayCloses,
    ::testing::Values(
        LoggerAway{"Hangs", R"({"service": "logger", "command": "get_messages", "mode": "hang", "seconds": 60})", false,
                   "gave no answer"},
        LoggerAway{"RefusedAtTheRouter", R"({"service": "logger", "mode": "down"})", false,
                   "refused every connection"},
        LoggerAway{"UnitStopped", nullptr, false, "no logger was running"},
        LoggerAway{"StoppedFromThePage", nullptr, true, "stopped from the page"}),
    [](const auto& info) { return std::string(info.param.name); });

// The logger refused at the router for good: after the close of the project the watchdog
// restarts the logger again and again without a project. That is the same outage, said once,
// of the project it closed (no entry without a project, none naming a later time).
using LoggerTimeoutGoingOn = LoggerTimeout;

TEST_F(LoggerTimeoutGoingOn, AnOutageThatGoesOnIsSaidOnce) {
  test_http::WsClient ws(http_port, "/api/state_ws");
  json seen;
  ASSERT_NO_FATAL_FAILURE(open_quiet(ws, seen));
  const std::string file = seen["current_db_file"];
  const std::string label = file.substr(file.rfind('/') + 1);
  ctl("fault", {R"({"service": "logger", "mode": "down"})"});
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), ws, seen, [](const json& s) { return s["current_db_file"] == "<temp>"; }, 90s))
      << seen.dump() << "\n"
      << diagnostics();
  // The watchdog gave up on the temporary database's logger as well, and that was said or
  // held back.
  const auto without_project = [&] { return outage_entries(""); };
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] {
        return !without_project().empty() ||
               panelhost->out().find("Not recording another timeout for logger@" + label) != std::string::npos;
      },
      180s))
      << test_http::get(http_port, "/api/error_log").body << "\n"
      << diagnostics();
  ctl("clear_faults");
  EXPECT_EQ(json(without_project()).dump(), "[]");
  EXPECT_EQ(outage_entries(label).size(), 1u) << test_http::get(http_port, "/api/error_log").body;
}

// The logger refused at the router while a station reads, or while it levels: the close
// stops the station, which still counts as stopped, and the command says why it ended and
// when, in words; the closed project's stations leave the table.
struct OutageDuring {
  const char* name;
  bool levelling;
};
void PrintTo(const OutageDuring& c, std::ostream* os) { *os << c.name; }

class StationInAnOutage : public LoggerTimeout, public ::testing::WithParamInterface<OutageDuring> {};

TEST_P(StationInAnOutage, EndsSayingTheProjectWasClosed) {
  test_http::WsClient ws(http_port, "/api/state_ws");
  json seen;
  ASSERT_NO_FATAL_FAILURE(
      open_quiet(ws, seen, "120", R"({"current_db_file": true, "command_state": true, "station_list": true})"));
  auto watch = [&](auto done, std::chrono::seconds limit) {
    return e2e::watch_live(dir.path(), ws, seen, done, limit);
  };
  if (GetParam().levelling) ctl("set_state", {R"({"tilt": {"level": "never_finishes"}})"});
  ASSERT_EQ(start_station("Hill").status, 200u);
  ASSERT_TRUE(watch(
      [&](const json& s) {
        return GetParam().levelling ? e2e::command(s, "command") == "Level"
                                    : e2e::first_station_reading(s) && !s["station_list"].empty();
      },
      60s))
      << seen.dump() << "\n"
      << diagnostics();

  ctl("fault", {R"({"service": "logger", "mode": "down"})"});
  ASSERT_TRUE(watch(e2e::station_done, 90s)) << seen.dump() << "\n" << diagnostics();
  ctl("clear_faults");
  const std::string error = e2e::command(seen, "error").get<std::string>();
  // The close stopped it: the flag stays, and the words say the rest.
  EXPECT_EQ(e2e::command(seen, "cancelled"), true) << seen.dump();
  EXPECT_TRUE(error.starts_with("The logger stopped answering at ")) << error;
  EXPECT_NE(error.find(" UTC, so the project was closed at "), std::string::npos) << error;
  for (const char* word : {"Timeout", "timeout", "Error writing"}) {
    EXPECT_EQ(error.find(word), std::string::npos) << word << " in: " << error;
  }
  ASSERT_TRUE(watch([](const json& s) { return s["current_db_file"] == "<temp>"; }, 30s)) << seen.dump();
  EXPECT_TRUE(watch([](const json& s) { return s.contains("station_list") && s["station_list"].empty(); }, 30s))
      << seen.dump();
}

INSTANTIATE_TEST_SUITE_P(LoggerTimeout, StationInAnOutage,
                         ::testing::Values(OutageDuring{"WhileReading", false}, OutageDuring{"WhileLevelling", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
