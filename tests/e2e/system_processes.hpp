// The whole system on loopback, for the end-to-end tests and the load runs: a board root
// of its own, free ports, and instrument-sim, fixrelay and panelhost as processes.
// The includer defines the program paths INSTRUMENT_SIM_BIN, FIXRELAY_BIN, PANELHOST_BIN
// (empty when not built), BOARD_SIM_DIR and SOURCE_DIR.
#pragma once

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "instrument_sim/testkit.hpp"
#include "kvr_interface/cmd_interface.hpp"

namespace e2e {

using namespace std::chrono_literals;
using namespace instrument_sim::testkit;
namespace tk = instrument_sim::testkit;

inline bool built(const char* path) { return path[0] != '\0' && std::filesystem::exists(path); }

class SystemProcesses {
 public:
  explicit SystemProcesses(const std::string& prefix = "kvr-e2e") : dir(prefix) {}
  SystemProcesses(const SystemProcesses&) = delete;
  SystemProcesses& operator=(const SystemProcesses&) = delete;

  // Lays out the board root and chooses the ports; "" when done, else what failed.
  std::string prepare() {
    auto r = tk::run({std::string(BOARD_SIM_DIR) + "/make-root", dir.str()});
    if (r.exit_code != 0) return "make-root failed: " + r.err;
    router_port = tk::free_port();
    router = "127.0.0.1:" + std::to_string(router_port);
    gps_port = tk::free_port();
    http_port = tk::free_port();
    env = {{"KVR_ROOT", dir.str()},
           {"SERIAL_LINK_ADDR", router},
           {"KVR_GPS_RPC_PORT", std::to_string(gps_port)},
           {"KVR_SIM_BIN", INSTRUMENT_SIM_BIN},
           {"PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH")},
           {"PANELHOST_ADDRESS", "127.0.0.1"},
           {"PANELHOST_PORT", std::to_string(http_port)},
           {"PANELHOST_WORKERS", "2"}};
    return {};
  }

  // How long a program may take to listen, and the stand-in to answer a control command: safety
  // nets only (each wait ends with the event), wide enough for a starved two-core machine.
  static constexpr auto kStartLimit = 60s;
  static constexpr auto kControlLimit = 30s;

  // Each starts one program and waits until it listens: "" then, else its error output.
  // `backend` chooses the receiver: the simulated one unless told otherwise.
  std::string start_fixrelay(const std::vector<std::string>& backend = {"--backend", "simulate"}) {
    std::vector<std::string> argv{FIXRELAY_BIN, "--listen", std::to_string(gps_port)};
    argv.insert(argv.end(), backend.begin(), backend.end());
    fixrelay = std::make_unique<tk::Child>(argv, env, dir.path(), "fixrelay");
    return listens(*fixrelay, gps_port) ? "" : "fixrelay: " + fixrelay->err();
  }
  std::string start_sim(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{INSTRUMENT_SIM_BIN, "--root", dir.str()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim = std::make_unique<tk::Child>(argv, env, dir.path(), "instrument-sim");
    return listens(*sim, router_port) ? "" : "instrument-sim: " + sim->err();
  }
  std::string start_panelhost() {
    panelhost =
        std::make_unique<tk::Child>(std::vector<std::string>{PANELHOST_BIN}, env, dir.path(), "panelhost", SOURCE_DIR);
    return listens(*panelhost, http_port) ? "" : "panelhost: " + panelhost->err();
  }

  // Whether the program listens on the port: waited for until it does or the program ends.
  static bool listens(tk::Child& program, unsigned short port) {
    const auto up = [&] { return tk::wait_for_port(port, 0ms); };
    tk::eventually([&] { return up() || !program.running(); }, kStartLimit);
    return up();
  }

  // One command on the stand-in's control channel: its reply text, or the error.
  std::expected<std::string, std::string> control(const std::string& verb, const std::vector<std::string>& args = {}) {
    kvr_interface::CommandInterface c(router, "sim");
    std::vector<serdesbuf::SerdesValue> a;
    for (const auto& s : args) a.push_back(serdesbuf::SerdesValue::str(s));
    auto r = c.run(verb, a, kControlLimit);
    if (!r) return std::unexpected(verb + ": " + r.error().display());
    auto l = r->into_list();
    return l && l->size() == 1 ? l->front().into_string().value_or("") : "";
  }

  tk::TempDir dir;
  std::string router;
  unsigned short router_port = 0, gps_port = 0, http_port = 0;
  tk::EnvChanges env;
  // Declared last: stopped first, before the board root goes.
  std::unique_ptr<tk::Child> fixrelay, sim, panelhost;
};

}  // namespace e2e
