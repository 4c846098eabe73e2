// The logger service runs as one instance of a template unit per project database
// ("logger@<file name>"). These operations switch it to another database and keep the
// symbolic links that project renames leave beside the databases in "/mnt/sdcard/".
// Their diagnostics go to standard output.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace panelhost::platform {

// A text as the service manager writes it into a unit's instance name: "/" becomes "-";
// "-", "\" and every byte other than ASCII letters, digits, ":", "_" and "." become
// "\xNN"; so does a leading ".".
std::string escape_unit_instance(std::string_view text);

// The logger's unit for a database file name: "logger@" and the escaped name.
std::string logger_unit(std::string_view file_name);
// Whether that unit's name, with its ".service", is within the service manager's limit of
// 255 characters.
bool logger_unit_fits(std::string_view file_name);

// The database file name of the logger instance that the service manager runs now
// ("<temp>" included), from the list of its active "logger@" units; none when no instance
// is active, the list cannot be had, or it names more than one. The inverse of
// escape_unit_instance is applied to the instance name.
std::optional<std::string> logger_database_in_service();

// Whether the service manager runs a logger unit (any instance, "<temp>" included); none when
// its list cannot be had.
std::optional<bool> logger_running_in_service();

// Whether the service manager lists a logger unit that is being stopped ("deactivating"):
// a stop whose caller ended before it did.
bool logger_being_stopped();

// The operator's own stop of the logger ("/stop_logger"), kept until a logger is started
// again: a logger that is silent after it was stopped, not lost.
void note_logger_stopped_by_operator(std::chrono::system_clock::time_point at);
// When the operator stopped the logger, if no logger was started since.
std::optional<std::chrono::system_clock::time_point> logger_stopped_by_operator();

// Why a restart of the logger did not happen, with a text for the operator.
struct RestartFailure {
  enum class Step {
    Stop,   // nothing was stopped, or the stop was refused: the instances run as before
    Start,  // every instance was stopped, and the new one was not started
  };
  Step step;
  std::string text;
};

// Stops every logger instance, removes the rename links in "/mnt/sdcard/" and starts the
// instance for the database's file name (the last component of `database_path`; the
// whole text when it has no directory part). A stop or start that the service manager
// refuses (a status other than 0, or no answer within two minutes) ends it with the
// manager's own words; so does a service-control program that cannot be run, and a path
// without a file name fails before anything is stopped.
std::expected<void, RestartFailure> restart_database(std::string_view database_path);

// Runs the service-control program (SYSTEMCTL_PATH as given, else the board's systemctl)
// with the verb and the unit as its two arguments, and waits up to two minutes for it. A
// program that cannot be run, does not finish or reports failure gives the operator's text.
std::expected<void, std::string> control_unit(std::string_view verb, std::string_view unit);

// Removes a symbolic link at `path`; anything else there is left alone.
void drop_rename_link(std::string_view path);

// After the logger moved the open database from `old_path` to `new_path`: leaves a link
// at the old path whose target is the new file name, so that the old path still leads to
// the file until the next restart.
void note_database_renamed(std::string_view old_path, std::string_view new_path);

// Whether `path` is a link left by a rename. Such a link keeps the renamed project's old
// name only for the logger that was started under it (the service manager names the unit
// after the file): to the operator the old name is no project, and free to take again.
bool is_rename_link(std::string_view path);

// The file name (in the same folder) that the rename link at `path` leads to, through the
// links of later renames; nothing when `path` is no rename link.
std::optional<std::string> rename_link_target(std::string_view path);

}  // namespace panelhost::platform
