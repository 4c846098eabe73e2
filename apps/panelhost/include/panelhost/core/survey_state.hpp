// The small records of the shared state that the database poll, the procedures and the
// project routes lock on their own: the open project, the poll's read position, the
// station activity and the command a project close stopped. Kept apart from UIState so
// that code handed only these parts need not see the whole state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panelhost/core/changetracker.hpp"
#include "panelhost/core/records.hpp"
#include "panelhost/core/station_values.hpp"

namespace panelhost {

// What "db_poll" remembers of the stored streams: stream id -> last seen time (µs since
// 1970), and the time origin (0 while not known).
struct IncrementalPoller {
  std::map<std::uint32_t, std::uint64_t> last_seen;
  std::uint64_t time_origin = 0;
};

// A station stop this process logged: its time, and the opening of the project database
// it was logged into (the file and the change count of "current_db_file" then). No file: a
// stop read from a database that lacks its station's start, owed to whichever project
// holds that station.
struct LoggedStop {
  std::chrono::system_clock::time_point at;
  std::string db_file;
  std::uint64_t db_switches = 0;
  bool deleted = false;  // logged with a delete: the abandoned-station rule's
};

// The change count of "current_db_file" of a stop an earlier process logged: no opening of
// this process is the one it was logged into.
inline constexpr std::uint64_t kNoOpening = std::numeric_limits<std::uint64_t>::max();

// The station being read: its id, the command that reads it, and its stop as it is logged
// (at: when its start was stamped, until it is stopped; the opening of the project it is
// read into). `stopped`: the operator has stopped it, at `stop.at`, and that stop is kept.
struct Reading {
  Uuid id;
  std::uint32_t command = 0;
  LoggedStop stop;
  bool stopped = false;
};

struct StationActivity {
  std::chrono::steady_clock::time_point last_station_end;
  // The station being read now; none between stations.
  std::optional<Reading> reading;
  // The stations whose stop this process has logged (the station procedure's, or the
  // abandoned-station rule's own). A stop logged while the service router is away reaches
  // the database only when the log push delivers its backlog, so such a station may look
  // unstopped for a while; it is never judged abandoned. When the logger was switched to
  // another database before the backlog came, the stop went there instead, and it is
  // logged again, with its own time, once its project is read again. Kept across project
  // changes.
  std::map<Uuid, LoggedStop> stopped;
  // Where `stopped` is kept on the card, so that a stop still owed to its project outlives
  // a power cut; empty: in memory only.
  std::filesystem::path stops_file;
  // Why each station this process read ended early (StationValues::ended_by), kept across
  // project changes so that a project opened again says so of its stations.
  std::map<Uuid, std::string> ended_by;
  bool station_running() const { return reading.has_value(); }
  // The operator stopped command `command` at `at`: the station it reads, if it reads one,
  // stops then, and that stop is in `stopped` and on the card when this returns, so that a
  // power cut right after the stop does not leave the station unstopped.
  void stop_reading(std::uint32_t command, std::chrono::system_clock::time_point at);
  // The station being read ends at `at`, or at the operator's stop when that came first; its
  // id and its stop, which is in `stopped` and on the card.
  std::pair<Uuid, LoggedStop> end_reading(std::chrono::system_clock::time_point at);

  // Writes `stopped` to stops_file whole; a failure is logged as a warning.
  void keep_stops() const;
  // The open project `from`, in its opening `opening` (the change count of "current_db_file"),
  // was renamed `to`, an opening that goes on as `renamed`: so are the stops owed to it, and the station being read. A stop logged into that opening stays logged into
  // it; a stop of an earlier opening or an earlier process stays owed, to the renamed project.
  // Written to the card once.
  void project_renamed(const std::string& from, const std::string& to, std::uint64_t opening,
                       std::uint64_t renamed);
  // The project database `db_file` was deleted: the stops kept for it (that path exactly) go,
  // written to the card once.
  void project_deleted(const std::string& db_file);
  // Takes up the stops kept by an earlier process: each is owed to the next opening of its
  // project. Nothing when there are none; an unreadable file is logged as a warning. Returns
  // the log records an earlier version kept in the same file, as (project database, payload),
  // for the ledger to take over.
  std::vector<std::pair<std::string, std::string>> take_up_kept_stops();
};

// Where the owed stops are kept.
inline constexpr std::string_view kKeptStopsFile = "/mnt/sdcard/.station_stops.json";

// The kept stops as JSON: {"stops": [{"uuid", "at_us", "db_file", "deleted"}]}, and back.
std::string kept_stops_json(const std::map<Uuid, LoggedStop>& stopped);
std::expected<std::map<Uuid, LoggedStop>, std::string> read_kept_stops(std::string_view text);

// The command that a project close stopped, and the error it then ends with (empty: the
// executor's own sentence for a close).
struct ProjectClosedCommand {
  std::uint32_t id = 0;
  std::string reason;
};

// What is said to what needs the open project's settings while settings_pending holds.
inline constexpr std::string_view kSettingsStillRead =
    "The project is still being read: its settings have not come from its database yet. Try again in a moment.";

// What is said to what needs the open project's settings while settings_missing holds.
inline constexpr std::string_view kSettingsMissing =
    "The open project's settings are missing from its database: enter them in the settings form and save them "
    "first.";

// A rename of the open project whose settings record with the new name has not been read
// back from its database (`db_file`) yet: until then the settings read from it get the new
// name. Once the record is read the rename is whole on the card. A rename cut short by a
// restart is finished by logging that record again (`log_again`). The note on the card is
// this rename's until a later rename writes its own over it (`owns_note`): only its owner
// removes it.
struct RenameOwed {
  std::string db_file;
  std::string old_name;
  std::string new_name;
  bool log_again = false;
  bool owns_note = true;
};

// The open project's database file and settings; live keys "current_db_file",
// "project_settings" and "project_settings_missing".
struct PersistentSurveyState {
  ChangeTracker<std::string> current_db_file{std::string("<temp>")};
  ChangeTracker<ProjectSettings> project_settings{ProjectSettings::no_project()};
  // The open project was taken up at start-up, as the logger records it, and its settings
  // have not been read back from its database yet: the no-project settings stand in.
  bool settings_pending = false;
  std::optional<RenameOwed> rename_owed;
  // The open project was loaded with stations but without a settings record in its
  // database (its creation was cut short before the record was stored): the no-project
  // settings stand in, with settings_pending, until the operator gives it its settings.
  ChangeTracker<bool> settings_missing{false};

  // The open project's settings are the ones shown (or no project is open).
  void settings_known() {
    settings_pending = false;
    if (settings_missing.get()) settings_missing.set(false);
  }

  // The files the open project was renamed from since it was opened, and the change count of
  // "current_db_file" after the last of those renames: once another project is opened (or
  // none) the count has moved on and the files are no longer the open project's.
  std::vector<std::string> renamed_from;
  std::uint64_t renamed_at = 0;

  // The open project is renamed to the file `path`.
  void rename_to(std::string path);

  // A change made for the project a client showed ("current_db_file" as the client had it,
  // by its path or by its bare file name as the project list has it), checked once the change
  // holds the project switch: the sentence refusing it when another project is open now, or
  // when the open one has been renamed since (nothing is stored then); nothing when it is the
  // open one under its present name.
  std::optional<std::string> changed_from(std::string_view shown) const;
  // The same for a change of one station: a station keeps its project through renames, so its
  // change is taken for the open project also when the client showed it under a name the open
  // project had before a rename since it was opened.
  std::optional<std::string> station_changed_from(std::string_view shown) const;
  // Whether `shown` names a file the open project was renamed from since it was opened.
  bool renamed_from_shown(std::string_view shown) const;

  // "<temp>" and the no-project settings, counts 999.
  static PersistentSurveyState make();

  // A stop logged now, at `at`, into the open database.
  LoggedStop logged_stop(std::chrono::system_clock::time_point at, bool deleted = false) const {
    return LoggedStop{at, current_db_file.get(), current_db_file.count(), deleted};
  }
};

}  // namespace panelhost
