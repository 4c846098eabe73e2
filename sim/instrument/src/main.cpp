// instrument-sim: the stand-in for the instrument's services and their router.
//
//   instrument-sim [--listen HOST:PORT] [--gps HOST:PORT] [--no-gps] [--root DIR] ...
//   instrument-sim ctl VERB ARGS...      (one call on the control channel "sim")
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "instrument_sim/simulator.hpp"
#include "kvr_interface/cmd_interface.hpp"

namespace {

std::string env_or(const char* name, const std::string& dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : dflt;
}

int run_ctl(const std::string& addr, const std::vector<std::string>& words) {
  if (words.empty()) {
    std::cerr << "ctl needs a command\n";
    return 2;
  }
  kvr_interface::CommandInterface ci(addr, "sim");
  std::vector<serdesbuf::SerdesValue> args;
  for (std::size_t i = 1; i < words.size(); ++i) args.push_back(serdesbuf::SerdesValue::str(words[i]));
  auto r = ci.run(words[0], args, std::chrono::seconds(10));
  if (!r) {
    std::cerr << r.error().display() << "\n";
    return 1;
  }
  auto list = r->into_list();
  if (list && list->size() == 1) {
    if (auto s = (*list)[0].into_string()) {
      std::cout << *s << "\n";
      return 0;
    }
  }
  if (list && !list->empty()) std::cout << serdesbuf::debug_string(*list) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Stand-in for the instrument's services and their router");
  std::string listen = env_or("SERIAL_LINK_ADDR", "127.0.0.1:6674");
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
  app.add_option("--logger-db", logger_db, "database the logger opens at start");
  app.add_option("--state", state_file, "JSON file applied with set_state at start");
  app.add_option("--seed", seed, "noise seed");
  app.add_option("--speed", speed, "time scale of procedures")->check(CLI::PositiveNumber);
  app.add_flag("--legacy-calib", legacy, "calibration parameters in the old places");
  auto* ctl = app.add_subcommand("ctl", "run one command on the control channel");
  std::vector<std::string> words;
  ctl->add_option("words", words, "command and its arguments")->required();
  ctl->allow_extras(false);
  CLI11_PARSE(app, argc, argv);

  if (*ctl) return run_ctl(listen, words);

  auto hp = instrument_sim::split_host_port(listen);
  if (!hp) {
    std::cerr << "invalid --listen address: " << listen << "\n";
    return 2;
  }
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
  opt.logger_db = logger_db;
  opt.seed = seed;
  opt.speed = speed;
  opt.legacy_calib = legacy;
  if (!state_file.empty()) {
    std::ifstream in(state_file);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!in || !j.is_object()) {
      std::cerr << "--state: not a JSON object: " << state_file << "\n";
      return 2;
    }
    if (auto m = instrument_sim::misfit_state_member(j)) {
      std::cerr << "--state: member of the wrong kind: " << *m << "\n";
      return 2;
    }
    opt.state = j;
  }

  // Signals are taken by sigwait on this thread; block them before threads start.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  instrument_sim::Simulator sim(opt);
  if (auto r = sim.start(); !r) {
    std::cerr << "instrument-sim: " << r.error() << "\n";
    return 1;
  }
  std::cout << "instrument-sim: router on " << sim.address() << ", board root " << root << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  sim.stop();
  return 0;
}
