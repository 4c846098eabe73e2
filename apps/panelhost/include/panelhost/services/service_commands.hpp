// One typed call per command that panelhost sends to the instrument services "logger",
// "drtu", "tilt", "pwr" and "calib". Each call knows its command name, argument layout,
// time-out and call style (one attempt, a connection window with a reply time-out, or
// time-out retries), so procedures, pollers and routes never spell any of them.
//
// Two forms:
//  - `f(connection, ...)` takes the service connection's named lock for that one command;
//  - `f(ci, ...)` runs on an interface whose lock the caller already holds (for steps
//    that keep the lock across a log line or a second command).
// Replies are checked against the layout the callers rely on; a layout that differs is
// not a command error but a value the caller words itself (Reply::value empty, or
// CalibReport::Kind::Unexpected), since each caller has its own text for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvr_interface/cmd_interface.hpp"
#include "panelhost/core/lock_p.hpp"
#include "panelhost/core/push_delivery.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace panelhost::services {

using kvr_interface::CommandError;
using kvr_interface::CommandInterface;

// A connection to one service behind its named lock, as the shared state holds each of them.
using Connection = lock_p::Mutex<CommandInterface>;
using serdesbuf::Bytes;
using serdesbuf::SerdesValue;

// A command whose reply carries nothing the caller uses.
using Done = std::expected<void, CommandError>;

// A reply whose layout the caller checks: `value` when the reply had the layout, and the
// reply itself (a List) for the caller's message when it did not.
template <typename T>
struct Reply {
  std::optional<T> value;
  SerdesValue raw;
};

// The arguments of "set_parameters" for one member: group, Nest, member, value, Denest.
std::vector<SerdesValue> set_parameter_args(std::string_view group, std::string_view member, const SerdesValue& value);

namespace logger {

// One stream of the open project database, as "get_messages" lists it.
struct StreamFormat {
  std::uint32_t id = 0;
  std::string format;  // the stored format text; invalid UTF-8 replaced
};

// One stream asked for in a "query_float" or "query" request.
struct StreamQuery {
  std::uint32_t id = 0;
  std::uint64_t first = 0;  // first row time, inclusive (µs since 1970)
  std::uint64_t last = 0;   // last row time (µs since 1970); the largest u64 for "to the end"
  std::vector<std::uint16_t> columns;
};

// "get_messages" on the query connection ("logger_query_server", 2 s). A reply that is
// not a list of [Uint32, Bytes] pairs is a CommandFailed naming the command.
std::expected<std::vector<StreamFormat>, CommandError> get_messages(const Connection& logger_query_server);
// "get_messages" on "logger_server" with 15 s: the look that a restarted logger serves
// again; the listing itself is not used.
Done get_messages_after_restart(const Connection& logger_server);
Done get_messages_after_restart(CommandInterface& logger_server);

// The argument list of a stream query (each stream: Nest, id, first, last, Nest,
// columns, Denest, Denest); no stream gives no arguments.
std::vector<SerdesValue> query_args(std::span<const StreamQuery> streams);
// "query_float" / "query" on "logger_query_server": failed connection attempts retried
// for 2 s, the reply awaited up to 60 s; the raw reply payload.
std::expected<Bytes, CommandError> query_float(const Connection& logger_query_server,
                                               std::span<const StreamQuery> streams);
std::expected<Bytes, CommandError> query(const Connection& logger_query_server, std::span<const StreamQuery> streams);
std::expected<Bytes, CommandError> query_float(CommandInterface& logger_query_server,
                                               std::span<const StreamQuery> streams);
std::expected<Bytes, CommandError> query(CommandInterface& logger_query_server, std::span<const StreamQuery> streams);

// "start_write" (2 s, one attempt): the log goes into the open project database.
Done start_write(const Connection& logger_server);
Done start_write(CommandInterface& logger_server);
// "start_write" as a station reading sends it: 2 s in all, 300 ms per attempt, 3 time-outs retried.
Done start_write_with_retries(const Connection& logger_server);
Done start_write_with_retries(CommandInterface& logger_server);

// "write_db" after a station: 10 s in all, 5 s per attempt, 3 time-outs retried.
Done write_db_after_station(const Connection& logger_server);
Done write_db_after_station(CommandInterface& logger_server);
// "write_db" flushing the log to the card (15 s, one attempt).
Done write_db_flush(const Connection& logger_server);
Done write_db_flush(CommandInterface& logger_server);
// "write_db" before the open project changes (5 s, one attempt).
Done write_db_before_project_change(const Connection& logger_server);
Done write_db_before_project_change(CommandInterface& logger_server);
// Why an operator's records are not (yet) stored and written out, in the operator's words.
struct NotStored {
  std::string text;
  bool turned_away = false;  // the card had no room: nothing of them is stored or kept
  // The answer's status: accepted (kept, or on its way), or refused.
  int status() const { return turned_away ? 503 : 202; }
};
// An operator's record logged just before: waits up to `limit` until it is kept on the card
// and the log push has had it stored, then has the logger write it out with `write`
// ("start_write" by default, which also turns writing back on when it was paused). The
// sentence, when that did not happen, says how far it got: turned away (the card's ledger at
// its bound), not yet on the card, not yet stored (kept on the card, or not, and sent once
// the router takes records again), stored and not yet written (kept until a write has made
// it durable), or kept on the card for its project, closed before the push delivered it.
// `made` is PushDelivery::made_now(), taken before the record was logged.
std::expected<void, NotStored> store_on_card(const Connection& logger_server, const PushDelivery::Made& made,
                                             Done (*write)(const Connection&) = start_write,
                                             std::chrono::milliseconds limit = std::chrono::seconds(15));
// "rename_db" (30 s, one attempt): the logger moves the open database to the new path.
Done rename_db(CommandInterface& logger_server, std::string_view new_path);

// "stop_write", "start_temp_highrate_data", "stop_temp_highrate_data" (2 s each).
Done stop_write(const Connection& logger_server);
Done stop_write(CommandInterface& logger_server);
Done start_temp_highrate_data(const Connection& logger_server);
Done start_temp_highrate_data(CommandInterface& logger_server);
Done stop_temp_highrate_data(const Connection& logger_server);
Done stop_temp_highrate_data(CommandInterface& logger_server);

// "get_parameters" (2 s): the parameter description list, for params::parse_param_vals.
std::expected<SerdesValue::List, CommandError> get_parameters(const Connection& logger_server);
// "is_writing" (2 s): value is the first element when the reply is a non-empty list
// starting with a Bool.
std::expected<Reply<bool>, CommandError> is_writing(const Connection& logger_server);
// "set_parameters" (2 s): group, Nest, member, value, Denest.
Done set_parameter(const Connection& logger_server, std::string_view group, std::string_view member,
                   const SerdesValue& value);

}  // namespace logger

namespace drtu {

// "get_parameters" (2 s): the parameter description list.
std::expected<SerdesValue::List, CommandError> get_parameters(const Connection& drtu_server);
// "set_parameters" (2 s, one attempt): group, Nest, member, value, Denest.
Done set_parameter(const Connection& drtu_server, std::string_view group, std::string_view member,
                   const SerdesValue& value);
Done set_parameter(CommandInterface& drtu_server, std::string_view group, std::string_view member,
                   const SerdesValue& value);
// "save_parameters" (2 s): the service saves its parameters.
Done save_parameters(const Connection& drtu_server);
// "DRTU_LOG_PARAMS"/"log_samples" through "set_parameters" (2 s, one attempt).
Done set_log_samples(const Connection& drtu_server, bool on);
// The same as a station reading sends it: 1 s in all, 300 ms per attempt when switching
// on and 200 ms when switching off, 3 time-outs retried.
Done set_log_samples_with_retries(const Connection& drtu_server, bool on);

}  // namespace drtu

namespace tilt {

// "get_parameters" (2 s): the parameter description list.
std::expected<SerdesValue::List, CommandError> get_parameters(const Connection& tilt_server);
// "set_parameters" (2 s): group, Nest, member, value, Denest.
Done set_parameter(const Connection& tilt_server, std::string_view group, std::string_view member,
                   const SerdesValue& value);
// "start_level", "stop_level" (2 s).
Done start_level(const Connection& tilt_server);
Done stop_level(const Connection& tilt_server);
// How levelling stands by a "poll_level" reply: a List of exactly two values once it has
// finished, any other List while it runs; a reply that is no List is of the wrong type.
enum class LevelProgress { Running, Finished, Unexpected };
LevelProgress level_progress(const SerdesValue& reply);
// "poll_level" (2 s).
std::expected<LevelProgress, CommandError> poll_level(const Connection& tilt_server);

enum class Axis { X, Y };
// "step_motor_x" / "step_motor_y" with one Float amount (20 s): answers after the move.
Done step_motor(const Connection& tilt_server, Axis axis, float amount);

}  // namespace tilt

namespace pwr {

// "get_parameters" (2 s): the parameter description list.
std::expected<SerdesValue::List, CommandError> get_parameters(const Connection& power_server);
// "storage_status" with the LED mode as one Uint8 (2 s).
Done storage_status(const Connection& power_server, std::uint8_t mode);

}  // namespace pwr

namespace calib {

// What a calibration poll answered.
struct CalibReport {
  enum class Kind {
    None,        // empty list: no report yet
    Report,      // first value Bytes: `json` holds the calibration state's JSON text
    Unexpected,  // no List, or first value not Bytes
  };
  Kind kind = Kind::None;
  std::string json;
};
// A calibration poll's reply read; one that is no List at all is Unexpected too.
CalibReport read_report(const SerdesValue& reply);

// "calculate_tide_correction" (4 s): value is the reply's first value as a number.
std::expected<Reply<double>, CommandError> calculate_tide_correction(const Connection& calib_server, double latitude,
                                                                     double longitude, double elevation,
                                                                     double mid_time_s);
// "start_tilt_calib" with one Float (2 s).
Done start_tilt_calib(const Connection& calib_server, float tilt_station_time);
// "start_nl_calib" (2 s).
Done start_nl_calib(const Connection& calib_server);
// "start_phase_calib" with two Floats (2 s).
Done start_phase_calib(const Connection& calib_server, float step_time, float angle_step);
// "poll_tilt_calib", "poll_nl_calib", "poll_phase_calib" (2 s).
std::expected<CalibReport, CommandError> poll_tilt_calib(const Connection& calib_server);
std::expected<CalibReport, CommandError> poll_nl_calib(const Connection& calib_server);
std::expected<CalibReport, CommandError> poll_phase_calib(const Connection& calib_server);
// "stop_tilt_calib", "stop_nl_calib", "stop_phase_calib" (2 s).
Done stop_tilt_calib(const Connection& calib_server);
Done stop_nl_calib(const Connection& calib_server);
Done stop_phase_calib(const Connection& calib_server);

// One row of the drift fit.
struct DriftRow {
  double mid_time = 0;  // s since 1970
  double gravity = 0;
  double temperature = 0;
};
// "calculate_drift_correction" (10 s): three nested lists of Doubles (mid-times,
// gravity values, temperatures, rows in order); value is the first value's text when
// it is Bytes (the drift calibration state's JSON).
std::expected<Reply<std::string>, CommandError> calculate_drift_correction(const Connection& calib_server,
                                                                           std::span<const DriftRow> rows);

}  // namespace calib

}  // namespace panelhost::services
