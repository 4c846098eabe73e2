/*
 * Answers three GET routes with JSON: the projects on the card, a summary of the tracked stations,
 * and the details of one station. Each handler writes its answer straight into a string through a
 * JsonWriter. The two station handlers read the project settings and the live data under both
 * locks, taking the survey state first and the live data second. Every route is declared through
 * one helper that puts the basic-auth guard on it.
 */
#include "panelhost/api/v1.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "panelhost/api/parts.hpp"
#include "panelhost/commands/station.hpp"
#include "panelhost/core/context.hpp"
#include "panelhost/core/station_values.hpp"
#include "panelhost/core/survey_state.hpp"
#include "panelhost/live_state/live_data.hpp"
#include "panelhost/project/life_cycle.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost::api::v1 {

using webserver::Outcome;
using webserver::Request;

namespace {

// The request's own UUID, time-ordered like a station's; a clock before 1970 cannot give one.
std::string request_uuid() {
  if (std::chrono::system_clock::now().time_since_epoch().count() < 0) {
    throw std::runtime_error("the system clock is before 1970");
  }
  return uuid_text(commands::new_station_uuid());
}

// A value a station does not have yet goes out as 0.0, so a client cannot tell it from a measured
// zero.
double or_zero(const std::optional<double>& v) { return v.value_or(0.0); }

// The project databases on the card, as the storage routes list them: the journal beside
// an open database, the folders and any other file are no projects.
Outcome projects(Request&) {
  const auto projects = ::panelhost::project::scan_projects();
  // A failed scan ends the request here instead of giving an empty list, which would read as a
  // card without projects.
  if (!projects) throw std::runtime_error("cannot list the card");
  // Made once, ahead of the loop: all entries of one answer carry the same id, and the next
  // request gets another. Only the name tells the projects apart.
  const std::string id = request_uuid();

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("projects");
  w.begin_array();
  for (const auto& [name, size] : *projects) {
    w.begin_object();
    w.field("id", id);
    w.field("name", name);
    // The scan gives a name and a size only, so the start time is sent as an empty text.
    w.field("start_time", "");
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return answer_json(std::move(out));
}

Outcome station_summary(const Parts& parts, Request&) {
  std::string out;
  JsonWriter w(out);
  // One moment of both: the settings and the stations are read under the two locks at once.
  auto survey = parts.persistent_survey_state.lock_p();
  // Both locks stay held until the handler returns, because the answer is written from references
  // into the locked data. Code that needs both must keep this order, survey state before live
  // data, or two threads could each wait for the other.
  auto live = parts.live_data.lock_p();
  const auto& settings = survey->project_settings.get();
  w.begin_object();
  w.field("project_id", "proj_id");
  w.field("project_name", settings.name);
  w.field("device_id", "device_id");
  w.key("stations");
  w.begin_array();
  for (const auto& [uuid, tracked] : live->stations.get()) {
    const auto& s = tracked.get();
    w.begin_object();
    w.field("id", uuid_text(uuid));
    w.field("name", s.name);
    w.field("corr_grav_value", or_zero(s.grav_value));
    w.field("std_dev", or_zero(s.std_dev));
    // A station without a start time is sent with the epoch, "1970-01-01T00:00:00+00:00".
    w.field("start_ts", rfc3339_text(s.start_ts.value_or(0)));
    // The position comes from the project's settings, so all stations of one answer share it.
    w.field("lat", settings.latitude);
    w.field("long", settings.longitude);
    w.field("elev", settings.elevation);
    w.field("gnss_quality", 0);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return answer_json(std::move(out));
}

Outcome details(const Parts& parts, Request& req) {
  const std::string id_text = req.param("id").value_or("");
  auto survey = parts.persistent_survey_state.lock_p();
  auto live = parts.live_data.lock_p();
  // Taken before the id is checked, so with a clock before 1970 even a malformed id ends in the
  // exception and not in a 404. It is new for each request and does not identify the project.
  const std::string project_id = request_uuid();
  const auto uuid = parse_uuid(id_text);
  // An id that does not parse and one that no tracked station has get the same 404.
  if (!uuid) return webserver::Failure{404};
  const auto& stations = live->stations.get();
  auto found = stations.find(*uuid);
  if (found == stations.end()) return webserver::Failure{404};
  const auto& s = found->second.get();
  const auto& settings = survey->project_settings.get();
  const auto& battery = live->battery_state.get();
  // Stands for the values of all six time series below: their keys are in the answer, their
  // readings are not.
  const std::vector<double> none;

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("project_id", project_id);
  w.field("project_name", settings.name);
  w.field("device_id", "");
  w.field("station_id", uuid_text(*uuid));
  w.field("station_name", s.name);
  w.field("corr_grav_value", or_zero(s.grav_value));
  w.field("std_dev", or_zero(s.std_dev));
  w.field("std_err", or_zero(s.std_err));
  w.field("start_ts", rfc3339_text(s.start_ts.value_or(0)));
  w.field("lat", settings.latitude);
  w.field("long", settings.longitude);
  w.field("gnss_quality", 0);
  w.field("batt_a_pct", battery.batt_a_charge);
  w.field("batt_b_pct", battery.batt_b_charge);
  for (const char* series : {"time_series_timestamps", "time_series_raw_grav_value", "time_series_tilt_x",
                             "time_series_tilt_y", "time_series_core_temp", "time_series_olvex_temp"}) {
    w.field(series, none);
  }
  w.end_object();
  return answer_json(std::move(out));
}

}  // namespace

// Takes microseconds since 1970 and gives UTC text whose fraction has no digits, three or six,
// whichever shows the value exactly. For example 2'000'000 ends in "00:00:02+00:00", 1'500'000 in
// "00:00:01.500+00:00" and 1'000'001 in "00:00:01.000001+00:00".
std::string rfc3339_text(std::uint64_t micros) {
  using namespace std::chrono;
  const sys_time<microseconds> t{microseconds(micros)};
  const auto day = floor<days>(t);
  const year_month_day date{day};
  // The time of day is what is left after the whole days; it is cut to seconds because the
  // fraction is added separately below.
  const hh_mm_ss time{floor<seconds>(t - day)};
  const auto fraction = micros % 1'000'000;
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  // Whole milliseconds take the short form: 250'000 gives ".250", while 250'001 falls to the next
  // branch and gives ".250001". The zero padding matters, since 5'000 must read ".005".
  if (fraction % 1000 == 0 && fraction != 0) {
    text += fmt::format(".{:03}", fraction / 1000);
  } else if (fraction != 0) {
    text += fmt::format(".{:06}", fraction);
  }
  return text + "+00:00";
}

std::vector<webserver::Route> routes(const Parts& parts, const std::optional<BasicAuthAccount>& account) {
  using webserver::BodyKind;
  using webserver::Method;
  // Adding a route through this helper is what gives it the guard. The helper captures by
  // reference, which holds because it is used only while this function runs.
  auto guarded = [&](std::string path, std::string name, webserver::Handler h) {
    return declare(Method::Get, std::move(path), std::move(name), BodyKind::None, std::move(h))
        .guard(basic_auth_guard(account));
  };
  return {
      guarded("/v1/projects", "projects", projects),
      guarded("/v1/projects/current/station_summary", "station_summary", with_parts(parts, station_summary)),
      guarded("/v1/projects/current/stations/<id>/details", "details", with_parts(parts, details)),
  };
}

}  // namespace panelhost::api::v1
