/*
 * Joins the instrument model, the logger and the injected faults behind one HTTP router, with an
 * RPC server per service and one more, "sim", for control. Records reach the logger from the clock
 * thread, from websocket clients that push them, from a thread that pulls them from the GNSS
 * service and from the control command "emit". The constructor loads parameters and registers
 * commands; start opens the logger, then the router, then the threads, and stop ends the threads
 * and the router before it closes the logger. The name of the running logger is kept in a file, so
 * a later run can reopen it.
 */
#include "instrument_sim/simulator.hpp"

#include "instrument_sim/clock.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "kvr_interface/params_commands.hpp"
#include "kvr_interface/websocket.hpp"

namespace instrument_sim {

namespace fs = std::filesystem;
namespace hs = kvr_interface::http_server;
namespace ws = kvr_interface::websocket;
using kvr_interface::ParameterStore;
using kvr_interface::rpc::CommandError;
using kvr_interface::rpc::CommandResult;
using kvr_interface::rpc::RpcServer;
using nlohmann::json;
using serdesbuf::Bytes;
using serdesbuf::DesBuf;
using serdesbuf::SerBuf;
using serdesbuf::SerdesValue;

namespace {

// The services that faults can name as RPC targets. "sim" is left out on purpose: its calls get no
// fault wrapper, so a fault cannot block the command that clears it.
const std::vector<std::string> kServices{"logger", "drtu", "tilt", "pwr", "calib"};

// Whether the fault can match anything: a service, all of them, or a router target.
bool fault_target_known(const Fault& f) {
  // The two modes bound to a single target are settled first; otherwise "*" would be accepted for
  // them by the general test below.
  if (f.mode == "drop") return f.service == "push";
  if (f.mode == "hold_commit") return f.service == "logger";
  if (f.service == "*" || std::find(kServices.begin(), kServices.end(), f.service) != kServices.end()) return true;
  if (f.service == "push") return f.mode == "down" || f.mode == "disconnect" || f.mode == "delay" || f.mode == "hang";
  return f.service == "gps" && f.mode == "down";
}

Bytes text_reply(const std::string& text) {
  SerBuf b;
  b.push_str_typed(text);
  return std::move(b).take();
}

// The command's arguments as texts; nothing when one is not a text.
std::optional<std::vector<std::string>> text_args(DesBuf& args) {
  auto all = args.pop_all_values_typed().into_list();
  if (!all) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *all) {
    auto s = v.into_string();
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

// The writer's name after the level: "S:Foo {}" becomes "S:drtu:Foo {}".
std::string with_source(const std::string& format, const std::string& source) {
  auto colon = format.find(':');
  // Without a level in front there is no place for the source, so the text is returned unchanged.
  // Just the first colon counts: "I:ui:Saved {}" from drtu becomes "I:drtu:ui:Saved {}".
  if (colon == std::string::npos) return format;
  return format.substr(0, colon) + ":" + source + ":" + format.substr(colon + 1);
}

}  // namespace

// Splits at the last colon, so a host that has colons itself stays whole: "[::1]:80" gives "[::1]"
// and 80. A missing host or port gives nothing.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  unsigned port = 0;
  const char* b = addr.data() + colon + 1;
  const char* e = addr.data() + addr.size();
  auto [p, ec] = std::from_chars(b, e, port);
  // The number has to reach the end of the text, which refuses "80x", and has to fit 16 bits
  // before the cast: 65535 passes, 65536 does not.
  if (ec != std::errc{} || p != e || port > 65535) return std::nullopt;
  return std::pair{addr.substr(0, colon), static_cast<std::uint16_t>(port)};
}

// Builds everything but starts no thread and opens no port. The order matters: parameters are
// declared, then loaded, then given to the instrument and the logger, and the commands are
// registered last, on services that exist by then.
Simulator::Simulator(SimOptions opt) : opt_(std::move(opt)) {
  if (opt_.params_dir.empty()) opt_.params_dir = board_path(opt_.root, "/var/lib/instrument-sim");
  // The error code form keeps a directory that cannot be made from throwing out of the
  // constructor.
  std::error_code ec;
  fs::create_directories(opt_.params_dir, ec);
  for (const char* s : {"logger", "drtu", "tilt", "pwr"}) {
    stores_.emplace(s, ParameterStore(opt_.params_dir / (std::string(s) + ".json")));
  }
  Instrument::add_drtu_params(stores_.at("drtu"), opt_.legacy_calib);
  Instrument::add_tilt_params(stores_.at("tilt"), opt_.legacy_calib);
  Instrument::add_pwr_params(stores_.at("pwr"));
  LoggerService::add_params(stores_.at("logger"));
  for (auto& [name, store] : stores_) {
    // A failed load is printed and not fatal, so a damaged parameter file does not keep the
    // simulator from coming up.
    if (auto r = store.load_parameters(); !r) {
      std::fprintf(stderr, "instrument-sim: parameters of %s: %s\n", name.c_str(), r.error().text().c_str());
    }
  }
  instrument_ = std::make_unique<Instrument>(InstrumentOptions{opt_.seed, opt_.speed, opt_.legacy_calib},
                                             stores_.at("drtu"), stores_.at("tilt"), stores_.at("pwr"));
  logger_ = std::make_unique<LoggerService>(opt_.root, stores_.at("logger"));
  // Lets the logger ask about a hold without knowing the fault list. Set here, before any database
  // is opened.
  logger_->commit_held = [this] { return faults_.commit_held(); };

  for (const auto& s : kServices) {
    auto& rpc = rpc_[s];
    rpc.set_call_wrapper(faults_.wrapper(s));
    // The logger is left out because its register_commands adds the parameter commands and
    // save_parameters itself.
    if (auto it = stores_.find(s); it != stores_.end() && s != "logger") {
      kvr_interface::params::add_commands(it->second, rpc);
      ParameterStore store = it->second;
      rpc.add_command("save_parameters", [store](DesBuf&) mutable -> CommandResult {
        if (auto r = store.save_parameters(); !r) return std::unexpected(r.error());
        return Bytes{};
      });
    }
  }
  // The calibration service keeps no parameters; saving them is a no-op there.
  rpc_["calib"].add_command("save_parameters", [](DesBuf&) -> CommandResult { return Bytes{}; });
  logger_->register_commands(rpc_["logger"]);
  instrument_->register_drtu(rpc_["drtu"]);
  instrument_->register_tilt(rpc_["tilt"]);
  instrument_->register_pwr(rpc_["pwr"]);
  instrument_->register_calib(rpc_["calib"]);
  register_control();
  // Applied without a check of its own, so the caller has to have tested the members, as main does
  // with misfit_state_member.
  if (opt_.state) instrument_->set_state(*opt_.state);
}

Simulator::~Simulator() { stop(); }

// The logger is opened first, so the router never takes a logger connection before the database is
// ready, and a database that cannot be opened ends the start before a port or thread exists.
std::expected<void, std::string> Simulator::start() {
  if (running_) return std::unexpected("already running");
  // An explicit choice wins, then the name left by the last run, then the in-memory database. A
  // remembered empty name is still a value, so value_or does not replace it, and the logger stays
  // stopped.
  const std::string db = opt_.logger_db ? *opt_.logger_db : remembered_logger_unit().value_or(kTempDb);
  // A unit that was stopped stays stopped.
  if (!db.empty()) {
    if (auto r = logger_->start(db, force_read_only()); !r) {
      return std::unexpected("cannot open the logger database: " + r.error());
    }
  }
  remember_logger_unit();
  hs::ServerOptions so;
  so.thread_name = "router";
  http_ = std::make_unique<hs::HttpServer>(opt_.listen_host, opt_.listen_port, so);
  if (auto r = http_->start([this](hs::Connection c, hs::Request q) { route(std::move(c), std::move(q)); }); !r) {
    return std::unexpected(r.error());
  }
  start_s_ = now_s();
  last_uptime_s_ = 0;
  // Set before the threads are created: both loops test it first and would end at once if it were
  // still false.
  running_ = true;
  clock_thread_ = std::thread([this] { clock_loop(); });
  if (!opt_.no_gps) pull_thread_ = std::thread([this] { pull_loop(); });
  return {};
}

// The exchange lets one caller through, so the second call, from the destructor, returns at once.
// Faults are cleared first because a held call would keep its thread waiting. The clock and pull
// threads and the router end before the logger closes, so records they have already taken are
// stored first.
void Simulator::stop() {
  if (!running_.exchange(false)) return;
  faults_.clear();
  if (clock_thread_.joinable()) clock_thread_.join();
  if (pull_thread_.joinable()) pull_thread_.join();
  if (http_) http_->stop();
  logger_->stop();
}

// Gives 0 until start has made the server.
std::uint16_t Simulator::port() const { return http_ ? http_->port() : 0; }
std::string Simulator::address() const { return opt_.listen_host + ":" + std::to_string(port()); }

namespace {
const char* const kLoggerUnitFile = "logger-unit";
}  // namespace

// Writes the name to a second file and renames it over the first, so a reader finds the old name
// or the new one, never half of one. A stopped logger is written as an empty line, which a later
// start tells apart from a missing file. The inner scope closes the stream before the rename.
void Simulator::remember_logger_unit() {
  const fs::path file = opt_.params_dir / kLoggerUnitFile;
  const fs::path tmp = opt_.params_dir / (std::string(kLoggerUnitFile) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << (logger_->running() ? logger_->instance() : std::string()) << "\n";
    // Flushed explicitly so that a full disk shows up here, while the old file is still in place.
    if (!out.flush()) {
      std::fprintf(stderr, "instrument-sim: cannot write %s\n", tmp.c_str());
      return;
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) std::fprintf(stderr, "instrument-sim: cannot write %s: %s\n", file.c_str(), ec.message().c_str());
}

// Nothing means there is no file or no line in it; an empty text means the logger was stopped.
// start() treats the two differently.
std::optional<std::string> Simulator::remembered_logger_unit() const {
  std::ifstream in(opt_.params_dir / kLoggerUnitFile);
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

// Reads the "read_only" setting from the simulated state, false if absent. It is consulted when a
// logger is opened, so a change does not affect a database that is already open.
bool Simulator::force_read_only() {
  auto s = instrument_->get_state();
  return s.contains("logger") && s["logger"].value("read_only", false);
}

json Simulator::get_state() {
  json s = instrument_->get_state();
  // Replaces the state's own "logger" member with the live status. Its "read_only" then tells how
  // the database is open, so the setting is added again as "read_only_switch"; the two can differ
  // until the next start.
  s["logger"] = logger_->status();
  s["logger"]["read_only_switch"] = force_read_only();
  s["held"] = faults_.held();
  s["push"] = {{"dropped_without_logger", pushed_without_logger_.load()}};
  return s;
}

// ---- router ---------------------------------------------------------------------------

void Simulator::route(hs::Connection conn, hs::Request req) {
  // Serves "/device/NAME/channel" for the services and "/debug/push" for the log intake; other
  // paths get 404. A known service that is down gets 503, so a client can tell "not available now"
  // from "no such service".
  const auto seg = hs::path_segments(req.path);
  if (seg.size() == 3 && seg[0] == "device" && seg[2] == "channel") {
    const std::string service(seg[1]);
    if (service == "sim") {
      // Handled before any fault is looked at, so the control channel stays reachable whatever
      // faults are set.
      rpc_.at("sim").serve_connection(std::move(conn), req);
      return;
    }
    if (service == "gps") {
      if (opt_.no_gps) {
        hs::error(std::move(conn), "404", "Not found");
      } else if (faults_.down("gps")) {
        hs::error(std::move(conn), "503", "Service unavailable");
      } else {
        // The client follows the redirect to the GNSS service's own RPC path.
        conn.write("HTTP/1.1 307 Temporary Redirect\r\nLocation: ws://" + opt_.gps +
                   "/device/rpc\r\nContent-Length: 0\r\n\r\n");
        conn.close();
      }
      return;
    }
    auto it = rpc_.find(service);
    if (it == rpc_.end()) {
      hs::error(std::move(conn), "404", "Not found");
      return;
    }
    // A logger without an open database looks the same from outside as a service that is down.
    if (faults_.down(service) || (service == "logger" && !logger_->running())) {
      hs::error(std::move(conn), "503", "Service unavailable");
      return;
    }
    it->second.serve_connection(std::move(conn), req);
    return;
  }
  if (seg.size() == 2 && seg[0] == "debug" && seg[1] == "push") {
    if (faults_.down("push")) {
      hs::error(std::move(conn), "503", "Service unavailable");
      return;
    }
    serve_push(std::move(conn), req);
    return;
  }
  hs::error(std::move(conn), "404", "Not found");
}

// Takes one record as a JSON object with a "string" (the format), a "timestamp" in seconds and,
// optionally, an "items" array. Returns false for a malformed record, which is counted as dropped.
// True means the record was well formed, not that it was stored: a drop fault or a stopped logger
// gives true as well.
bool Simulator::store_record(std::string_view text, bool pushed) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("string") || !j["string"].is_string() || !j.contains("timestamp") ||
      !j["timestamp"].is_number() || (j.contains("items") && !j["items"].is_array())) {
    logger_->count_dropped();
    return false;
  }
  const double ts = j["timestamp"].get<double>();
  // The time becomes an unsigned count of microseconds below, which has no place for a negative or
  // non-finite value.
  if (!std::isfinite(ts) || ts < 0) {
    logger_->count_dropped();
    return false;
  }
  // Waits on the connection's own thread while a fault holds this format, so the records behind it
  // on that connection wait too and the order is kept. It comes before the drop test and the
  // store, so a held record is not yet visible in the database.
  if (pushed) faults_.hold_pushed(j["string"].get<std::string>());
  if (pushed && faults_.take_drop(j["string"].get<std::string>())) {
    logger_->count_dropped();
    return true;
  }
  // A record sent again over a new connection, because its sender saw no proof that the
  // old one delivered it: stored only when it was not.
  const bool resent = pushed && j.contains("resent") && j["resent"] == true;
  // 1.5 s is stored as 1'500'000 us; rounding keeps a tiny binary error from taking off a
  // microsecond. A false result means no logger ran, which is counted separately for pushed
  // records.
  if (!logger_->store(j["string"].get<std::string>(), j.value("items", json::array()),
                     static_cast<std::uint64_t>(std::llround(ts * 1e6)), resent) &&
      pushed) {
    pushed_without_logger_.fetch_add(1);
  }
  return true;
}

// Runs for as long as the connection lives and stores its messages in the order they arrive.
void Simulator::serve_push(hs::Connection conn, const hs::Request& req) {
  hs::set_thread_name("push");
  auto sock = hs::do_websocket(std::move(conn), req);
  if (!sock) return;
  {
    std::lock_guard lk(push_mutex_);
    // Handles of ended connections are removed whenever a new one comes, so the list does not grow
    // with every reconnect. The new handle is added before the first read, so that a fault can end
    // a read that is already waiting.
    std::erase_if(push_conns_, [](const auto& h) { return h.expired(); });
    push_conns_.push_back(sock->handle());
  }
  for (;;) {
    auto m = sock->read();
    if (!m) break;
    // The result is not looked at: a malformed record is counted and the connection goes on.
    store_record(std::string_view(reinterpret_cast<const char*>(m->data.data()), m->data.size()), true);
  }
}

// Shutting a connection down makes its waiting read fail, and the loop in serve_push then ends on
// its own thread. The list can be emptied at once because nothing more is done with these handles.
void Simulator::close_push_connections() {
  std::lock_guard lk(push_mutex_);
  for (const auto& h : push_conns_) h.shutdown();
  push_conns_.clear();
}

// Cuts the connections that are open now. A "down" fault stays in the list and makes route refuse
// new ones, while "disconnect" is taken out at the end, since it acts once. The control channel is
// skipped, or the caller would lose the reply to its own command.
void Simulator::apply_connection_faults(const Fault& f) {
  if (f.mode != "down" && f.mode != "disconnect") return;
  for (auto& [name, rpc] : rpc_) {
    if (name == "sim") continue;
    if (f.service == "*" || f.service == name) rpc.close_connections();
  }
  if (f.service == "*" || f.service == "push") close_push_connections();
  if (f.mode == "disconnect") faults_.take_disconnect(f.service);
}

// ---- clock and pull ---------------------------------------------------------------------

void Simulator::emit_lines(double t) {
  // Rows go straight to the logger, not through store_record, so push faults do not touch them.
  // The high rate flag is read once per tick.
  instrument_->tick(
      t, [this](const std::string& format, json items, std::uint64_t ts) { logger_->store(format, items, ts); },
      logger_->highrate());
  const auto now_us = static_cast<std::uint64_t>(std::llround(t * 1e6));
  // Called after the instrument's rows are stored, so a commit that is due now includes them.
  logger_->tick(now_us);
  if (t - last_uptime_s_ >= 5.0) {
    // Moved on even when the row is switched off, so the state is looked at every 5 s and not on
    // each tick.
    last_uptime_s_ = t;
    auto st = instrument_->get_state();
    // A missing "emit" or "uptime" counts as on.
    if (!st.contains("emit") || st["emit"].value("uptime", true)) {
      double sys = 0;
      // The first number in that file is the seconds since boot; if it cannot be read, sys stays
      // 0. Started at 100.0, with t at 105.2 and 1234.9 in the file, the row holds 5 and 1234.
      std::ifstream("/proc/uptime") >> sys;
      logger_->store("D:Core uptime: {} {}", json::array({std::llround(t - start_s_), std::llround(std::floor(sys))}),
                     now_us);
    }
  }
}

// Ticks every 100 ms against a running deadline, so the time a tick takes does not add up as
// drift.
void Simulator::clock_loop() {
  hs::set_thread_name("clock");
  auto next = std::chrono::steady_clock::now();
  while (running_) {
    emit_lines(now_s());
    next += std::chrono::milliseconds(100);
    const auto now = std::chrono::steady_clock::now();
    // After an overrun the missed ticks are skipped, not made up in a burst. With a tick due at 0
    // that takes 250 ms, the next runs at 250 and the one after it at 350.
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

// Keeps one websocket to the GNSS service open and stores what it sends. A failed connection and a
// lost one both lead to a pause and a new attempt until running_ turns false.
void Simulator::pull_loop() {
  hs::set_thread_name("pull");
  const std::string url = "ws://" + opt_.gps + "/debug/pull";
  auto pause = [this] {
    // Waits 2 s in slices of 100 ms, so stop() does not have to sit out the whole pause when it
    // joins this thread.
    for (int i = 0; i < 20 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  while (running_) {
    auto c = ws::connect_with_config(url, std::nullopt, 3, ws::Clock::now() + std::chrono::seconds(2));
    if (!c) {
      pause();
      continue;
    }
    while (running_) {
      // The short deadline brings the loop back to test running_ when the peer is silent. Running
      // into it is no error, so the same connection is read again.
      auto m = c->connection.read(ws::Clock::now() + std::chrono::milliseconds(300));
      if (!m) {
        if (m.error().is_would_block()) continue;
        break;
      }
      if (m->kind == ws::MessageKind::Text || m->kind == ws::MessageKind::Binary) {
        // pulled_ counts well-formed records, since that is what store_record reports.
        if (store_record(std::string_view(reinterpret_cast<const char*>(m->payload.data()), m->payload.size()))) {
          ++pulled_;
        }
      } else if (m->kind == ws::MessageKind::Close) {
        break;
      }
    }
    c->connection.close();
    // Also reached after a connection that worked, so a peer that accepts and closes at once is
    // not called in a tight loop.
    pause();
  }
}

// ---- control --------------------------------------------------------------------------

void Simulator::register_control() {
  // This creates the entry that route looks up as "sim". No call wrapper is set on it, so control
  // calls are not subject to faults.
  auto& rpc = rpc_["sim"];
  auto bad = [](const char* text) { return CommandResult(std::unexpected(CommandError::wrong_arguments(text))); };
  rpc.add_command("unit", [this, bad](DesBuf& args) -> CommandResult {
    auto a = text_args(args);
    if (!a || a->size() != 2) return bad("Expected a verb and a unit");
    const auto& [verb, unit] = std::pair{(*a)[0], (*a)[1]};
    // Units other than the logger's are answered as inactive, not as an error.
    if (!unit.starts_with("logger@")) return text_reply("inactive");
    std::string bare = unit;
    if (bare.ends_with(".service")) bare.resize(bare.size() - 8);
    // Worked out before the verb runs: after a start the name would match in any case, and a real
    // start would look like no change.
    const bool unchanged =
        verb == "is-active" || (verb == "start" && logger_->running() && bare == "logger@" + logger_->instance());
    auto r = logger_->unit(verb, unit, force_read_only());
    if (!unchanged) {
      // Clients of the earlier instance are cut off so that they connect again to the one that
      // runs now. This and the file update come before the error check because a failed start or
      // restart may already have closed the old instance.
      rpc_.at("logger").close_connections();
      remember_logger_unit();
    }
    if (!r) return std::unexpected(CommandError::failed(r.error()));
    return text_reply(*r);
  });
  // The unit of the open project's logger, to name in "unit": "logger@NAME", or "none".
  rpc.add_command("logger_unit", [this](DesBuf&) -> CommandResult {
    return text_reply(logger_->running() ? "logger@" + logger_->instance() : std::string("none"));
  });
  rpc.add_command("set_state", [this, bad](DesBuf& args) -> CommandResult {
    auto a = text_args(args);
    if (!a || a->size() != 1) return bad("Expected one JSON object");
    json patch = json::parse((*a)[0], nullptr, false);
    if (!patch.is_object()) return bad("Expected one JSON object");
    // Tested before the merge, so a patch with a member of the wrong kind changes nothing.
    if (auto m = misfit_state_member(patch)) {
      return CommandResult(std::unexpected(CommandError::wrong_arguments("State member of the wrong kind: " + *m)));
    }
    instrument_->set_state(patch);
    // Replies with the whole state after the merge, not with the patch.
    return text_reply(get_state().dump());
  });
  rpc.add_command("get_state", [this](DesBuf&) -> CommandResult { return text_reply(get_state().dump()); });
  rpc.add_command("fault", [this, bad](DesBuf& args) -> CommandResult {
    auto a = text_args(args);
    if (!a || a->size() != 1) return bad("Expected one JSON object");
    const json j = json::parse((*a)[0], nullptr, false);
    // A fault that could match nothing is refused here, before it is added. JSON that does not
    // parse as a fault passes through these tests and gets its error from faults_.add below.
    // "push" has no RPC server, so its command, a format text, is not checked against command
    // names.
    if (auto parsed = parse_fault(j); parsed && !fault_target_known(*parsed)) {
      return std::unexpected(CommandError::wrong_arguments(
          "Unknown fault service: " + parsed->service +
          " (logger, drtu, tilt, pwr, calib or \"*\"; push and gps with down, push with disconnect, drop, delay or hang; "
          "logger alone with hold_commit)"));
    }
    // A call fault on a named service must name one of its commands, or it would match nothing.
    if (auto parsed = parse_fault(j); parsed && parsed->command != "*" && parsed->mode != "down" &&
                                      parsed->mode != "disconnect" && parsed->mode != "drop" &&
                                      parsed->mode != "hold_commit" && rpc_.contains(parsed->service) &&
                                      !rpc_.at(parsed->service).has_command(parsed->command)) {
      return std::unexpected(CommandError::wrong_arguments("Unknown fault command: " + parsed->command + " (the " +
                                                           parsed->service + " service has no such command)"));
    }
    // On every service ("*"), the command must be one that some service of the instrument has.
    if (auto parsed = parse_fault(j); parsed && parsed->service == "*" && parsed->command != "*" &&
                                      parsed->mode != "down" && parsed->mode != "disconnect" &&
                                      std::none_of(rpc_.begin(), rpc_.end(), [&](const auto& service) {
                                        // The control commands do not count: a fault on "*" cannot
                                        // reach them.
                                        return service.first != "sim" && service.second.has_command(parsed->command);
                                      })) {
      return std::unexpected(CommandError::wrong_arguments("Unknown fault command: " + parsed->command +
                                                           " (no service has such a command)"));
    }
    auto f = faults_.add(j);
    if (!f) return std::unexpected(CommandError::wrong_arguments(f.error()));
    // Done after the fault is in the list, so with "down" a client that reconnects at once already
    // finds the service refused.
    apply_connection_faults(*f);
    return Bytes{};
  });
  rpc.add_command("clear_faults", [this, bad](DesBuf& args) -> CommandResult {
    auto a = text_args(args);
    if (!a || a->size() > 1) return bad("Expected at most a service name");
    // With no argument all faults go; a name limits it to that service.
    faults_.clear(a->empty() ? std::nullopt : std::optional((*a)[0]));
    return Bytes{};
  });
  rpc.add_command("get_calls", [this, bad](DesBuf& args) -> CommandResult {
    auto a = text_args(args);
    if (!a || a->size() > 1) return bad("Expected at most a service name");
    return text_reply(faults_.calls(a->empty() ? std::nullopt : std::optional((*a)[0])).dump());
  });
  rpc.add_command("clear_calls", [this](DesBuf&) -> CommandResult {
    faults_.clear_calls();
    return Bytes{};
  });
  rpc.add_command("emit", [this, bad](DesBuf& args) -> CommandResult {
    auto a = text_args(args);
    if (!a || a->size() != 3) return bad("Expected a service, a format and the items as a JSON array");
    json items = json::parse((*a)[2], nullptr, false);
    if (!items.is_array()) return bad("Expected a service, a format and the items as a JSON array");
    // Asked first, because the store would otherwise drop the record and the caller would still
    // get a success.
    if (!logger_->running()) return std::unexpected(CommandError::failed("The logger is not running"));
    // The source goes into the format as it does for a service's own rows: drtu with "I:Odd row
    // {}" stores "I:drtu:Odd row {}". The time is that of the call.
    logger_->store(with_source((*a)[1], (*a)[0]), items, static_cast<std::uint64_t>(std::llround(now_s() * 1e6)));
    return Bytes{};
  });
  // Puts faults, recorded calls and the instrument back; the open database and its rows are left
  // alone.
  rpc.add_command("reset", [this](DesBuf&) -> CommandResult {
    faults_.clear();
    faults_.clear_calls();
    instrument_->reset();
    return Bytes{};
  });
}

}  // namespace instrument_sim
