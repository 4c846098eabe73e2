// instrument-sim: the stand-in for the instrument's services and their router.
//
//   instrument-sim [--listen HOST:PORT] [--gps HOST:PORT] [--no-gps] [--root DIR] ...
//   instrument-sim ctl VERB ARGS...      (one call on the control channel "sim"; "ctl help")
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <sstream>

#include <CLI/CLI.hpp>

#include "instrument_sim/simulator.hpp"
#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/stop_signals.hpp"

namespace {

// Printed as it stands by "ctl help". The raw string ends at the first closing parenthesis
// directly followed by a double quote, so that pair must not appear within the text.
constexpr const char* kCtlHelp = R"(instrument-sim ctl COMMAND [ARGUMENTS...]

Runs one command on the control channel "sim" of the instrument-sim at SERIAL_LINK_ADDR (or
--listen HOST:PORT given before "ctl"), prints the reply and exits 0, or prints the error and
exits 1. Every argument is passed as one text; quote JSON for the shell. A call waits up to
10 s for the instrument-sim to answer; with KVR_SIM_CTL_IF_RUNNING set it fails at once when
no instrument-sim is running.

Commands:
  help                       this text (answered here, nothing is sent)
  get_state                  the simulation state as JSON, with "led_mode", "logger", "held" (the
                             calls a delay or hang fault holds now, as "service/command") and "push"
                             ("dropped_without_logger": pushed records taken while no logger ran)
  set_state JSON             merge a JSON object into the state; prints the whole state
  fault JSON                 add a fault (below)
  clear_faults [SERVICE]     remove every fault and release hung calls; given a service, only
                             that service's faults and held calls
  get_calls [SERVICE]        the last 1000 calls the services received, as JSON
  clear_calls                forget the recorded calls
  emit SERVICE FORMAT ITEMS  store one log record now; FORMAT like "I:Text {}", ITEMS a JSON array
  unit VERB UNIT             service-manager verb (start, stop, restart, is-active) on "logger@NAME";
                             "logger@*" stops every logger
  logger_unit                the running logger's unit, "logger@NAME" (NAME the open project's
                             database file), or "none"
  reset                      default state, faults and calls cleared, noise seed restarted

Fault JSON, applied to matching calls in the order the faults were added:
  "service"  required: "logger", "drtu", "tilt", "pwr", "calib" or "*" (all of them); at the
             router also "push" (the log intake) with "down", "disconnect", "drop", "delay" or
             "hang", and "gps" (the GNSS redirect) with "down"
  "command"  a command name or "*" (default); a named service must have that command, and with
             "service" "*" some service must
  "count"    apply to the next N matching calls only (default: every one)
  "mode"     required, one of:
    error       "status" 1, 2 or 3 (default 3), "text" (default "Simulated failure")
    delay       "seconds" (required): wait, then answer normally
    hang        "seconds" (default 3600): answer nothing until cleared or that time has passed
                (for "push", whose "command" is a stored format text or "*": the intake holds
                such a record before it stores it, and with it what comes after it on that
                connection and the answer to a ping; "get_state" shows it held as
                "push/FORMAT")
    empty       answer success with an empty payload
    raw         "payload_hex" (required): answer success with these bytes
    down        router: refuse the service's connections and drop the open ones
    disconnect  router: drop the service's open connections once
    drop        log intake ("service" "push"): pushed records whose stored format text equals
                "command" ("*": every one) are dropped and counted, as if never sent
    hold_commit "service" "logger" only: the logger commits nothing (rows stay queryable but
                uncommitted; "write_db", "start_write", "stop_write", "rename_db" fail with
                "The commit is held"; a stop of the instance or of instrument-sim loses them)
  Example: instrument-sim ctl fault '{"service": "drtu", "command": "get_parameters", "mode": "error", "status": 1, "text": "Bad"}'
  Example: instrument-sim ctl fault '{"service": "push", "command": "I:ui:Project Settings: {}", "mode": "drop"}'

State JSON (set_state merges; every member optional; "ctl get_state" shows the current values):
  "noise" bool, "speed" number (time scale of procedures)
  "site"     {"g", "lat", "lon", "elevation"}
  "sensor"   {"f1_hz", "noise_g", "drift_per_day", "temp_sens", "pressure_sens", "freq_per_bar"}
  "tilt"     {"frame_x_deg", "frame_y_deg", "level_tau_s", "level": "normal" | "never_finishes" | "fail"}
  "thermal"  {"ambient_c", "warmup_s", "box_offset_c", "chip_offset_c"}
  "pressure" {"bar", "target_bar" (null or a number), "pump_bar_per_s", "leak_bar_per_h"}
  "power"    {"batt_a_pct", "batt_b_pct", "fan1_rpm", "fan2_rpm",
              "usb": "none" | "usb_c_1a5" | "pd_9v_3a" | "pd_no_power" | "sourcing",
              "air_temp_line": "temp_adc" | "ptc" | "both"}
  "emit"     {"drtu", "pwr", "uptime"}: bools, whether those services write their rows
  "logger"   {"read_only"}
  "calib"    {"poll": "normal" | "empty" | "bad_json" | "never_done", "fit_error": text}
  Example: instrument-sim ctl set_state '{"tilt": {"level": "fail"}, "power": {"usb": "none"}}'

Record example: instrument-sim ctl emit drtu 'I:Odd row {}' '["abc"]'
)";

// The control client logs nothing of its own: the reply or the error is its whole output.
class SilentLogger final : public kvr_interface::log::Logger {
 public:
  // There is no state to copy, so a new object serves as the clone.
  std::unique_ptr<Logger> clone_box() const override { return std::make_unique<SilentLogger>(); }
  void log(std::uint32_t, std::string_view, std::span<const kvr_interface::log::LogArg>) override {}
  void log_at(std::chrono::system_clock::time_point, std::uint32_t, std::string_view,
              std::span<const kvr_interface::log::LogArg>) override {}
  void log_sensor(kvr_interface::log::LogSensorRecord&) override {}
};

// A variable that is set but empty counts as unset: with SERIAL_LINK_ADDR="" the default address
// is used.
std::string env_or(const char* name, const std::string& dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : dflt;
}

// Makes one call and prints its outcome. Returns 0 for a reply, 1 for a call that failed and 2
// when no command was given; replies go to standard output and errors to standard error, so a
// script can capture the reply alone.
int run_ctl(const std::string& addr, const std::vector<std::string>& words) {
  if (words.empty()) {
    std::cerr << "ctl needs a command; \"instrument-sim ctl help\" lists them\n";
    return 2;
  }
  // Answered before an interface is made, so the help works with no instrument-sim running.
  if (words[0] == "help") {
    std::cout << kCtlHelp;
    return 0;
  }
  // Set before the interface is constructed, so that nothing logged from there on can mix with the
  // reply.
  kvr_interface::log::set_logger(std::make_unique<SilentLogger>());
  kvr_interface::CommandInterface ci(addr, "sim");
  std::vector<serdesbuf::SerdesValue> args;
  // Starts at 1 because words[0] is the command. The arguments stay texts even when they look like
  // numbers or JSON; the control commands refuse other kinds and parse the JSON themselves.
  for (std::size_t i = 1; i < words.size(); ++i) args.push_back(serdesbuf::SerdesValue::str(words[i]));
  // With KVR_SIM_CTL_IF_RUNNING set the call is one attempt: a stand-in that is not running
  // (nothing takes the connection) is an answer at once, as a service manager that knows a
  // unit is down gives it. Otherwise the call waits for the stand-in like any command.
  const auto timeout = std::chrono::seconds(10);
  std::expected<serdesbuf::SerdesValue, kvr_interface::CommandError> r;
  // The variable's presence is what counts, so an empty value switches this on too, unlike the
  // variables read through env_or.
  if (std::getenv("KVR_SIM_CTL_IF_RUNNING") != nullptr) {
    // This call hands back the raw reply bytes, so they are decoded here into the same form that
    // run() gives below.
    auto bytes = ci.run_command_inner(words[0], args, timeout);
    if (bytes) {
      serdesbuf::DesBuf reader(*bytes);
      r = reader.pop_all_values_typed();
    } else {
      r = std::unexpected(bytes.error());
    }
  } else {
    r = ci.run(words[0], args, timeout);
  }
  if (!r) {
    std::cerr << r.error().display() << "\n";
    return 1;
  }
  auto list = r->into_list();
  // A reply of one text is printed bare, for example active and not a quoted or bracketed form, so
  // that scripts can compare it directly.
  if (list && list->size() == 1) {
    if (auto s = (*list)[0].into_string()) {
      std::cout << *s << "\n";
      return 0;
    }
  }
  // Any other reply is printed in debug form. An empty one, as "fault" gives on success, prints
  // nothing and still exits 0.
  if (list && !list->empty()) std::cout << serdesbuf::debug_string(*list) << "\n";
  return 0;
}

}  // namespace

// Reads the options, then either makes one control call or runs the simulator until a stop signal.
// The exit status is 2 for an option value refused here, 1 when the simulator cannot start and 0
// after a stop by signal; errors found by the option parser return the parser's own status. The
// values are checked before the Simulator is built, so a bad one leaves no directory or file
// behind.
int main(int argc, char** argv) {
  CLI::App app("Stand-in for the instrument's services and their router");
  // The environment gives the default and the option on the command line overrides it. The same
  // holds for the other env_or values below.
  std::string listen = env_or("SERIAL_LINK_ADDR", "127.0.0.1:6674");
  // Just the port comes from the environment; another host needs --gps.
  std::string gps = "127.0.0.1:" + env_or("KVR_GPS_RPC_PORT", "5761");
  bool no_gps = false;
  std::string root = env_or("KVR_ROOT", "/");
  std::string params;
  std::string logger_db = instrument_sim::kTempDb;
  std::string state_file;
  std::uint64_t seed = 1;
  double speed = 1.0;
  bool legacy = false;
  app.add_option("--listen", listen, "router address HOST:PORT");
  app.add_option("--gps", gps, "where the GNSS service listens, HOST:PORT");
  app.add_flag("--no-gps", no_gps, "no redirect for gps, no pull of its records");
  app.add_option("--root", root, "board root");
  app.add_option("--params", params, "directory of the services' parameter files");
  // The option object is kept because its count() tells whether the user gave a database; the
  // variable's value alone cannot, as it starts with a default.
  auto* logger_db_option = app.add_option(
      "--logger-db", logger_db, "database the logger opens at start (default: the one left running by the last run)");
  app.add_option("--state", state_file, "JSON file applied with set_state at start");
  app.add_option("--seed", seed, "noise seed");
  // A time scale of zero or less is refused by the parser, before the simulator sees it.
  app.add_option("--speed", speed, "time scale of procedures")->check(CLI::PositiveNumber);
  app.add_flag("--legacy-calib", legacy, "calibration parameters in the old places");
  auto* ctl = app.add_subcommand("ctl", "run one command on the control channel (\"ctl help\" lists them)");
  // The words go through untouched: parsed as an option, "[1,2]" would be split as a list.
  ctl->prefix_command();
  CLI11_PARSE(app, argc, argv);

  // For ctl the --listen value is the address to call, not one to listen on. The branch comes
  // before the checks below because a control call needs no gps address or state file.
  if (*ctl) return run_ctl(listen, ctl->remaining());

  auto hp = instrument_sim::split_host_port(listen);
  if (!hp) {
    std::cerr << "invalid --listen address: " << listen << "\n";
    return 2;
  }
  // Checked for its form and then passed on as text. The check is made with --no-gps too, so a
  // malformed address is an error in either case.
  if (!instrument_sim::split_host_port(gps)) {
    std::cerr << "invalid --gps address: " << gps << "\n";
    return 2;
  }
  instrument_sim::SimOptions opt;
  opt.listen_host = hp->first;
  opt.listen_port = hp->second;
  opt.gps = gps;
  opt.no_gps = no_gps;
  opt.root = root;
  opt.params_dir = params;
  // Left unset without the option, which makes the simulator reopen the database that was left
  // running. Passing the default here would always open the in-memory one.
  if (logger_db_option->count() > 0) opt.logger_db = logger_db;
  opt.seed = seed;
  opt.speed = speed;
  opt.legacy_calib = legacy;
  if (!state_file.empty()) {
    std::ifstream in(state_file);
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions off, a syntax error gives a discarded value, which is not an object. A
    // missing file, an empty one, broken JSON and a JSON array therefore end in the same message.
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!in || !j.is_object()) {
      std::cerr << "--state: not a JSON object: " << state_file << "\n";
      return 2;
    }
    // The simulator's constructor applies the state without checking it again, so a member of the
    // wrong kind has to be caught here.
    if (auto m = instrument_sim::misfit_state_member(j)) {
      std::cerr << "--state: member of the wrong kind: " << *m << "\n";
      return 2;
    }
    opt.state = j;
  }

  // Signals are taken by sigwait on this thread; block them before threads start. Started with
  // SIGINT ignored (by a script, as its background job), it leaves SIGINT ignored.
  sigset_t set;
  // The same set is used twice, to block the signals here and to wait for them below; a signal
  // that was waited for but not blocked could still end the process.
  sigemptyset(&set);
  for (int signal : kvr_interface::stop_signals()) sigaddset(&set, signal);
  // Threads inherit the mask of the thread that creates them, so the block must be in place before
  // the Simulator starts its own. Otherwise the kernel could deliver a stop signal to one of
  // those, past sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection that the peer has closed then returns an error to the writer instead
  // of ending the whole process.
  std::signal(SIGPIPE, SIG_IGN);

  instrument_sim::Simulator sim(opt);
  if (auto r = sim.start(); !r) {
    std::cerr << "instrument-sim: " << r.error() << "\n";
    return 1;
  }
  // std::endl flushes, so a script that waits for this line sees it at once even through a pipe.
  // address() takes the port from the HTTP server, not from the option.
  std::cout << "instrument-sim: router on " << sim.address() << ", board root " << root << std::endl;
  int sig = 0;
  // The main thread rests here while the simulator's threads do the work.
  sigwait(&set, &sig);
  // Stopped explicitly so that the logger is closed before main returns; the destructor calls
  // stop() again, which then does nothing.
  sim.stop();
  return 0;
}
