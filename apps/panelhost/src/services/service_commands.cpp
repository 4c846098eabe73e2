#include "panelhost/services/service_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "panelhost/core/push_delivery.hpp"

namespace panelhost::services {

namespace {

using namespace std::chrono_literals;
using kvr_interface::cmd_interface::Duration;

// How a command is sent.
struct Style {
  enum class Kind { Once, Window, Retries } kind = Kind::Once;
  Duration total{};        // Once: the time-out; Window: the connection window
  Duration per_attempt{};  // Window: the reply time-out; Retries: the attempt length
  std::uint32_t retries = 0;
};

constexpr Style once(Duration t) { return Style{Style::Kind::Once, t, {}, 0}; }
constexpr Style window(Duration w, Duration reply) { return Style{Style::Kind::Window, w, reply, 0}; }
constexpr Style retries(Duration total, Duration per_attempt, std::uint32_t n) {
  return Style{Style::Kind::Retries, total, per_attempt, n};
}

// The time-outs of the catalogue, in one place.
constexpr Style kShort = once(2s);
constexpr Style kQuery = window(2s, 60s);
constexpr Style kAfterRestart = once(15s);
constexpr Style kStationStartWrite = retries(2s, 300ms, 3);
constexpr Style kStationWriteDb = retries(10s, 5s, 3);
constexpr Style kFlush = once(15s);
constexpr Style kBeforeProjectChange = once(5s);
constexpr Style kRenameDb = once(30s);
constexpr Style kSamplesOn = retries(1s, 300ms, 3);
constexpr Style kSamplesOff = retries(1s, 200ms, 3);
constexpr Style kStepMotor = once(20s);
constexpr Style kTide = once(4s);
constexpr Style kDrift = once(10s);

// The raw payload of one command in the given style.
std::expected<Bytes, CommandError> send_raw(CommandInterface& ci, std::string_view name,
                                            const std::vector<SerdesValue>& args, const Style& s) {
  switch (s.kind) {
    case Style::Kind::Window: return ci.run_command_timeout(name, args, s.total, s.per_attempt);
    case Style::Kind::Retries: return ci.run_command_retries(name, args, s.total, s.per_attempt, s.retries);
    case Style::Kind::Once: break;
  }
  return ci.run_command(name, args, s.total);
}

// The reply as decoded, for callers that tell a reply of another type than a List apart.
std::expected<SerdesValue, CommandError> send_value(CommandInterface& ci, std::string_view name,
                                                    const std::vector<SerdesValue>& args, const Style& s) {
  if (s.kind == Style::Kind::Once) return ci.run(name, args, s.total);
  auto raw = send_raw(ci, name, args, s);
  if (!raw) return std::unexpected(raw.error());
  serdesbuf::DesBuf d(*raw);
  return d.pop_all_values_typed();
}

// The reply decoded as one List (every style answers the same payload form).
std::expected<SerdesValue::List, CommandError> send(CommandInterface& ci, std::string_view name,
                                                    const std::vector<SerdesValue>& args, const Style& s) {
  auto r = send_value(ci, name, args, s);
  if (!r) return std::unexpected(r.error());
  auto l = std::move(*r).into_list();
  if (!l) return SerdesValue::List{};
  return std::move(*l);
}

Done done(std::expected<SerdesValue::List, CommandError> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

Done send_done(CommandInterface& ci, std::string_view name, const std::vector<SerdesValue>& args, const Style& s) {
  return done(send(ci, name, args, s));
}

// One command under the named lock, released at once.
template <typename T, typename F>
auto locked(const Mutex<T>& m, F&& f) {
  auto ci = m.lock_p();
  return f(*ci);
}

SerdesValue list_value(SerdesValue::List l) { return SerdesValue::list(std::move(l)); }

std::expected<calib::CalibReport, CommandError> calib_poll(const Connection& calib_server, std::string_view name) {
  auto r = locked(calib_server, [&](CommandInterface& ci) { return send_value(ci, name, {}, kShort); });
  if (!r) return std::unexpected(r.error());
  return calib::read_report(*r);
}

}  // namespace

std::vector<SerdesValue> set_parameter_args(std::string_view group, std::string_view member, const SerdesValue& value) {
  return {SerdesValue::str(group), SerdesValue::nest(), SerdesValue::str(member), value, SerdesValue::denest()};
}

namespace logger {

namespace {
template <typename F>
Done on_logger(const Connection& logger_server, F&& f) {
  return locked(logger_server, std::forward<F>(f));
}

// A write the logger carried out makes durable every record the log push had proven stored
// on the same logger opening before it was sent: the ledger keeps those no longer.
Done write(CommandInterface& ci, std::string_view name, const Style& s) {
  const auto mark = push_delivery().before_write();
  auto r = send_done(ci, name, {}, s);
  if (r) push_delivery().wrote(mark);
  return r;
}
}  // namespace

std::expected<std::vector<StreamFormat>, CommandError> get_messages(const Connection& logger_query_server) {
  auto r = locked(logger_query_server, [](CommandInterface& ci) { return send(ci, "get_messages", {}, kShort); });
  if (!r) return std::unexpected(r.error());
  std::vector<StreamFormat> out;
  out.reserve(r->size());
  for (const auto& entry : *r) {
    auto pair = entry.into_list();
    if (pair && pair->size() == 2) {
      auto id = (*pair)[0].into_u32();
      auto text = (*pair)[1].into_string();
      if (id && text) {
        out.push_back(StreamFormat{*id, std::move(*text)});
        continue;
      }
    }
    return std::unexpected(CommandError::command_failed("unexpected reply to get_messages: " + entry.debug_string()));
  }
  return out;
}

Done get_messages_after_restart(CommandInterface& ci) { return send_done(ci, "get_messages", {}, kAfterRestart); }
Done get_messages_after_restart(const Connection& logger_server) {
  return on_logger(logger_server, [](CommandInterface& ci) { return get_messages_after_restart(ci); });
}

std::vector<SerdesValue> query_args(std::span<const StreamQuery> streams) {
  std::vector<SerdesValue> args;
  for (const auto& s : streams) {
    args.push_back(SerdesValue::nest());
    args.push_back(SerdesValue::uint32(s.id));
    args.push_back(SerdesValue::uint64(s.first));
    args.push_back(SerdesValue::uint64(s.last));
    args.push_back(SerdesValue::nest());
    for (auto c : s.columns) args.push_back(SerdesValue::uint16(c));
    args.push_back(SerdesValue::denest());
    args.push_back(SerdesValue::denest());
  }
  return args;
}

std::expected<Bytes, CommandError> query_float(CommandInterface& ci, std::span<const StreamQuery> streams) {
  return send_raw(ci, "query_float", query_args(streams), kQuery);
}
std::expected<Bytes, CommandError> query(CommandInterface& ci, std::span<const StreamQuery> streams) {
  return send_raw(ci, "query", query_args(streams), kQuery);
}
std::expected<Bytes, CommandError> query_float(const Connection& logger_query_server,
                                               std::span<const StreamQuery> streams) {
  return locked(logger_query_server, [&](CommandInterface& ci) { return query_float(ci, streams); });
}
std::expected<Bytes, CommandError> query(const Connection& logger_query_server, std::span<const StreamQuery> streams) {
  return locked(logger_query_server, [&](CommandInterface& ci) { return query(ci, streams); });
}

Done start_write(CommandInterface& ci) { return write(ci, "start_write", kShort); }
Done start_write(const Connection& logger_server) {
  return on_logger(logger_server, [](CommandInterface& ci) { return start_write(ci); });
}

Done start_write_with_retries(CommandInterface& ci) { return write(ci, "start_write", kStationStartWrite); }
Done start_write_with_retries(const Connection& logger_server) {
  return on_logger(logger_server, [](CommandInterface& ci) { return start_write_with_retries(ci); });
}

Done write_db_after_station(CommandInterface& ci) { return write(ci, "write_db", kStationWriteDb); }
Done write_db_after_station(const Connection& logger_server) {
  return on_logger(logger_server, [](CommandInterface& ci) { return write_db_after_station(ci); });
}

Done write_db_flush(CommandInterface& ci) { return write(ci, "write_db", kFlush); }
Done write_db_flush(const Connection& logger_server) {
  return on_logger(logger_server, [](CommandInterface& ci) { return write_db_flush(ci); });
}

Done write_db_before_project_change(CommandInterface& ci) {
  return write(ci, "write_db", kBeforeProjectChange);
}
Done write_db_before_project_change(const Connection& logger_server) {
  return on_logger(logger_server, [](CommandInterface& ci) { return write_db_before_project_change(ci); });
}

namespace {

// The caller's record was logged for the logger opening `made_for`; another has opened since.
// When that is another project's, the ledger keeps the record on the card for its own: the
// sentence that says so. Nothing when the same project is open again (the record goes into it
// as ever), or when nothing is kept for that project: the push delivered the record into it,
// and the write before its close wrote it out, before the close.
std::optional<std::string> kept_for_its_project(const PushDelivery& delivery, std::uint64_t made_for) {
  const std::string made = delivery.project_of(made_for);
  if (made.empty() || made == delivery.project_of(delivery.logger_stops())) return std::nullopt;
  if (const auto ledger = delivery.ledger(); ledger && !ledger->holds(made)) return std::nullopt;
  if (made == "<temp>") {
    return "Not stored yet: a project was opened before the logger took the record, which was made while no project "
           "was open. panelhost keeps it on the card and stores it once no project is open again";
  }
  const auto name = std::filesystem::path(made).filename().string();
  return fmt::format(
      "Not stored in {0} yet: that project was closed before the logger took the record. panelhost keeps it on the "
      "card and stores it into {0} when that project is open again",
      name);
}

// Why a write failed, in the operator's words.
std::string write_failure(const CommandError& e) {
  switch (e.kind()) {
    case CommandError::Kind::CommandTimeout: return "it did not answer in time";
    case CommandError::Kind::ConnectionError: return "it could not be reached";
    case CommandError::Kind::CommandFailed: break;
  }
  return "it refused the write";
}

}  // namespace

std::expected<void, NotStored> store_on_card(const Connection& logger_server, const PushDelivery::Made& made,
                                             Done (*write)(const Connection&), std::chrono::milliseconds limit) {
  auto& delivery = push_delivery();
  const auto ledger = delivery.ledger();
  // The records (made.after, settled.last] are the caller's, with those logged beside them.
  RecordLedger::Settled settled{.taken = true, .stored = true};
  if (ledger) {
    const auto ask = ledger->ask();
    settled = ledger->wait_settled(ask, made.after, [&delivery] { return delivery.open_project(); }, limit);
  }
  const auto promised = [&] {
    if (ledger) ledger->promise(made.after, settled.last);
  };
  if (!settled.taken) {
    return std::unexpected(NotStored{
        "Not stored yet: the record was not yet on the card when panelhost answered. It is stored once the card and "
        "the logger take records again, unless the card has no room for it or panelhost stops first"});
  }
  if (settled.turned_away) {
    return std::unexpected(NotStored{
        fmt::format("Not stored and not kept: the card already holds {} log records that the logger has not written "
                    "out, as many as panelhost keeps, so the record was turned away. Enter it again once the logger "
                    "takes records again",
                    ledger->bound()),
        true});
  }
  if (!settled.stored) {
    if (!settled.on_card) {
      return std::unexpected(NotStored{
          "Not stored yet: the router has not confirmed it, and panelhost could not keep the record on the card. It "
          "is sent once the logger takes records again, unless panelhost stops first"});
    }
    promised();
    return std::unexpected(NotStored{
        "Not stored yet: the router has not confirmed it. panelhost keeps the record on the card and stores it once "
        "the logger takes records again"});
  }
  // Another project was opened before the push took the record up: the ledger keeps it on
  // the card for its own (the write below would reach the other project's logger).
  if (delivery.logger_stops() != made.opening) {
    if (auto kept_for = kept_for_its_project(delivery, made.opening)) {
      promised();
      return std::unexpected(NotStored{std::move(*kept_for)});
    }
  }
  // Kept until the write has made them durable: not let go to make room while it is under way.
  if (settled.on_card) promised();
  if (auto r = write(logger_server); !r) {
    return std::unexpected(NotStored{fmt::format(
        "Stored, but the logger did not write it out to the card: {}. {}", write_failure(r.error()),
        settled.on_card ? "panelhost keeps the record on the card until it is written"
                        : "panelhost could not keep the record on the card, and sends it again until it is written")});
  }
  return {};
}

Done rename_db(CommandInterface& ci, std::string_view new_path) {
  return send_done(ci, "rename_db", {SerdesValue::str(new_path)}, kRenameDb);
}

Done stop_write(CommandInterface& ci) { return send_done(ci, "stop_write", {}, kShort); }
Done stop_write(const Connection& logger_server) {
  return on_logger(logger_server, [](CommandInterface& ci) { return stop_write(ci); });
}

Done start_temp_highrate_data(CommandInterface& ci) { return send_done(ci, "start_temp_highrate_data", {}, kShort); }
Done start_temp_highrate_data(const Connection& logger_server) {
  return on_logger(logger_server, [](CommandInterface& ci) { return start_temp_highrate_data(ci); });
}

Done stop_temp_highrate_data(CommandInterface& ci) { return send_done(ci, "stop_temp_highrate_data", {}, kShort); }
Done stop_temp_highrate_data(const Connection& logger_server) {
  return on_logger(logger_server, [](CommandInterface& ci) { return stop_temp_highrate_data(ci); });
}

std::expected<SerdesValue::List, CommandError> get_parameters(const Connection& logger_server) {
  return locked(logger_server, [](CommandInterface& ci) { return send(ci, "get_parameters", {}, kShort); });
}

std::expected<Reply<bool>, CommandError> is_writing(const Connection& logger_server) {
  auto r = locked(logger_server, [](CommandInterface& ci) { return send(ci, "is_writing", {}, kShort); });
  if (!r) return std::unexpected(r.error());
  Reply<bool> out;
  if (!r->empty()) {
    if (auto b = (*r)[0].into_bool()) out.value = *b;
  }
  out.raw = list_value(std::move(*r));
  return out;
}

Done set_parameter(const Connection& logger_server, std::string_view group, std::string_view member,
                   const SerdesValue& value) {
  return locked(logger_server, [&](CommandInterface& ci) {
    return send_done(ci, "set_parameters", set_parameter_args(group, member, value), kShort);
  });
}

}  // namespace logger

namespace drtu {

std::expected<SerdesValue::List, CommandError> get_parameters(const Connection& drtu_server) {
  return locked(drtu_server, [](CommandInterface& ci) { return send(ci, "get_parameters", {}, kShort); });
}

Done set_parameter(CommandInterface& ci, std::string_view group, std::string_view member, const SerdesValue& value) {
  return send_done(ci, "set_parameters", set_parameter_args(group, member, value), kShort);
}
Done set_parameter(const Connection& drtu_server, std::string_view group, std::string_view member,
                   const SerdesValue& value) {
  return locked(drtu_server, [&](CommandInterface& ci) { return set_parameter(ci, group, member, value); });
}

Done save_parameters(const Connection& drtu_server) {
  return locked(drtu_server, [](CommandInterface& ci) { return send_done(ci, "save_parameters", {}, kShort); });
}

Done set_log_samples(const Connection& drtu_server, bool on) {
  return set_parameter(drtu_server, "DRTU_LOG_PARAMS", "log_samples", SerdesValue::boolean(on));
}

Done set_log_samples_with_retries(const Connection& drtu_server, bool on) {
  return locked(drtu_server, [&](CommandInterface& ci) {
    return send_done(ci, "set_parameters",
                     set_parameter_args("DRTU_LOG_PARAMS", "log_samples", SerdesValue::boolean(on)),
                     on ? kSamplesOn : kSamplesOff);
  });
}

}  // namespace drtu

namespace tilt {

std::expected<SerdesValue::List, CommandError> get_parameters(const Connection& tilt_server) {
  return locked(tilt_server, [](CommandInterface& ci) { return send(ci, "get_parameters", {}, kShort); });
}

Done set_parameter(const Connection& tilt_server, std::string_view group, std::string_view member,
                   const SerdesValue& value) {
  return locked(tilt_server, [&](CommandInterface& ci) {
    return send_done(ci, "set_parameters", set_parameter_args(group, member, value), kShort);
  });
}

Done start_level(const Connection& tilt_server) {
  return locked(tilt_server, [](CommandInterface& ci) { return send_done(ci, "start_level", {}, kShort); });
}

Done stop_level(const Connection& tilt_server) {
  return locked(tilt_server, [](CommandInterface& ci) { return send_done(ci, "stop_level", {}, kShort); });
}

LevelProgress level_progress(const SerdesValue& reply) {
  const auto values = reply.into_list();
  if (!values) return LevelProgress::Unexpected;
  return values->size() == 2 ? LevelProgress::Finished : LevelProgress::Running;
}

std::expected<LevelProgress, CommandError> poll_level(const Connection& tilt_server) {
  auto r = locked(tilt_server, [](CommandInterface& ci) { return send_value(ci, "poll_level", {}, kShort); });
  if (!r) return std::unexpected(r.error());
  return level_progress(*r);
}

Done step_motor(const Connection& tilt_server, Axis axis, float amount) {
  const std::string_view name = axis == Axis::X ? "step_motor_x" : "step_motor_y";
  return locked(tilt_server,
                [&](CommandInterface& ci) { return send_done(ci, name, {SerdesValue::float32(amount)}, kStepMotor); });
}

}  // namespace tilt

namespace pwr {

std::expected<SerdesValue::List, CommandError> get_parameters(const Connection& power_server) {
  return locked(power_server, [](CommandInterface& ci) { return send(ci, "get_parameters", {}, kShort); });
}

Done storage_status(const Connection& power_server, std::uint8_t mode) {
  return locked(power_server, [&](CommandInterface& ci) {
    return send_done(ci, "storage_status", {SerdesValue::uint8(mode)}, kShort);
  });
}

}  // namespace pwr

namespace calib {

CalibReport read_report(const SerdesValue& reply) {
  CalibReport out;
  const auto values = reply.into_list();
  if (!values) {
    out.kind = CalibReport::Kind::Unexpected;
    return out;
  }
  if (values->empty()) return out;
  auto text = (*values)[0].into_string();
  if (!text) {
    out.kind = CalibReport::Kind::Unexpected;
    return out;
  }
  out.kind = CalibReport::Kind::Report;
  out.json = std::move(*text);
  return out;
}

std::expected<Reply<double>, CommandError> calculate_tide_correction(const Connection& calib_server, double latitude,
                                                                     double longitude, double elevation,
                                                                     double mid_time_s) {
  const std::vector<SerdesValue> args{SerdesValue::float64(latitude), SerdesValue::float64(longitude),
                                      SerdesValue::float64(elevation), SerdesValue::float64(mid_time_s)};
  auto r =
      locked(calib_server, [&](CommandInterface& ci) { return send(ci, "calculate_tide_correction", args, kTide); });
  if (!r) return std::unexpected(r.error());
  Reply<double> out;
  if (!r->empty()) {
    if (auto v = (*r)[0].into_f64()) out.value = *v;
  }
  out.raw = list_value(std::move(*r));
  return out;
}

Done start_tilt_calib(const Connection& calib_server, float tilt_station_time) {
  return locked(calib_server, [&](CommandInterface& ci) {
    return send_done(ci, "start_tilt_calib", {SerdesValue::float32(tilt_station_time)}, kShort);
  });
}

Done start_nl_calib(const Connection& calib_server) {
  return locked(calib_server, [](CommandInterface& ci) { return send_done(ci, "start_nl_calib", {}, kShort); });
}

Done start_phase_calib(const Connection& calib_server, float step_time, float angle_step) {
  return locked(calib_server, [&](CommandInterface& ci) {
    return send_done(ci, "start_phase_calib", {SerdesValue::float32(step_time), SerdesValue::float32(angle_step)},
                     kShort);
  });
}

std::expected<CalibReport, CommandError> poll_tilt_calib(const Connection& calib_server) {
  return calib_poll(calib_server, "poll_tilt_calib");
}
std::expected<CalibReport, CommandError> poll_nl_calib(const Connection& calib_server) {
  return calib_poll(calib_server, "poll_nl_calib");
}
std::expected<CalibReport, CommandError> poll_phase_calib(const Connection& calib_server) {
  return calib_poll(calib_server, "poll_phase_calib");
}

Done stop_tilt_calib(const Connection& calib_server) {
  return locked(calib_server, [](CommandInterface& ci) { return send_done(ci, "stop_tilt_calib", {}, kShort); });
}
Done stop_nl_calib(const Connection& calib_server) {
  return locked(calib_server, [](CommandInterface& ci) { return send_done(ci, "stop_nl_calib", {}, kShort); });
}
Done stop_phase_calib(const Connection& calib_server) {
  return locked(calib_server, [](CommandInterface& ci) { return send_done(ci, "stop_phase_calib", {}, kShort); });
}

std::expected<Reply<std::string>, CommandError> calculate_drift_correction(const Connection& calib_server,
                                                                           std::span<const DriftRow> rows) {
  std::vector<SerdesValue> args;
  args.reserve(rows.size() * 3 + 6);
  for (auto member : {&DriftRow::mid_time, &DriftRow::gravity, &DriftRow::temperature}) {
    args.push_back(SerdesValue::nest());
    for (const auto& row : rows) args.push_back(SerdesValue::float64(row.*member));
    args.push_back(SerdesValue::denest());
  }
  auto r =
      locked(calib_server, [&](CommandInterface& ci) { return send(ci, "calculate_drift_correction", args, kDrift); });
  if (!r) return std::unexpected(r.error());
  Reply<std::string> out;
  if (!r->empty()) {
    if (auto t = (*r)[0].into_string()) out.value = std::move(*t);
  }
  out.raw = list_value(std::move(*r));
  return out;
}

}  // namespace calib

}  // namespace panelhost::services
