// The three processes of the system on loopback with a board root of their own:
// instrument-sim as the router and the instrument, fixrelay with its simulated receiver,
// panelhost. Each test starts the ones it needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "instrument_sim/testkit.hpp"
#include "kvr_interface/cmd_interface.hpp"

namespace e2e {

using namespace std::chrono_literals;
using namespace instrument_sim::testkit;

inline bool built(const char* path) { return path[0] != '\0' && std::filesystem::exists(path); }

// Decompresses with the system's gzip, which reads every member of a multi-member file.
inline std::string gunzip_file(const std::filesystem::path& dir, const std::string& bytes) {
  const auto file = dir / "download.gz";
  std::ofstream(file, std::ios::binary) << bytes;
  auto r = instrument_sim::testkit::run({"/bin/gzip", "-dc", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

class System : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run({std::string(BOARD_SIM_DIR) + "/make-root", dir.str()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    router = "127.0.0.1:" + std::to_string(free_port());
    gps_port = free_port();
    http_port = free_port();
    env = {{"KVR_ROOT", dir.str()},
           {"SERIAL_LINK_ADDR", router},
           {"KVR_GPS_RPC_PORT", std::to_string(gps_port)},
           {"KVR_SIM_BIN", INSTRUMENT_SIM_BIN},
           {"PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH")},
           {"PANELHOST_ADDRESS", "127.0.0.1"},
           {"PANELHOST_PORT", std::to_string(http_port)},
           {"PANELHOST_WORKERS", "2"}};
  }

  void start_fixrelay() {
    fixrelay = std::make_unique<Child>(
        std::vector<std::string>{FIXRELAY_BIN, "--backend", "simulate", "--listen", std::to_string(gps_port)}, env,
        dir.path(), "fixrelay");
    ASSERT_TRUE(wait_for_port(gps_port, 15s)) << fixrelay->err();
  }
  void start_sim() {
    sim = std::make_unique<Child>(std::vector<std::string>{INSTRUMENT_SIM_BIN, "--root", dir.str()}, env,
                                  dir.path(), "instrument-sim");
    ASSERT_TRUE(wait_for_port(static_cast<unsigned short>(std::stoi(router.substr(10))), 15s)) << sim->err();
  }
  void start_panelhost() {
    panelhost = std::make_unique<Child>(std::vector<std::string>{PANELHOST_BIN}, env, dir.path(), "panelhost",
                                        SOURCE_DIR);
    ASSERT_TRUE(wait_for_port(http_port, 20s)) << panelhost->err();
  }
  std::string ctl(const std::string& verb, std::vector<std::string> args = {}) {
    kvr_interface::CommandInterface c(router, "sim");
    std::vector<serdesbuf::SerdesValue> a;
    for (auto& s : args) a.push_back(serdesbuf::SerdesValue::str(s));
    auto r = c.run(verb, a, 10s);
    EXPECT_TRUE(r) << verb;
    if (!r) return {};
    auto l = r->into_list();
    return l && l->size() == 1 ? l->front().into_string().value_or("") : "";
  }

  TempDir dir{"kvr-e2e"};
  std::string router;
  unsigned short gps_port = 0, http_port = 0;
  EnvChanges env;
  // Declared last: stopped first, before the board root goes.
  std::unique_ptr<Child> fixrelay, sim, panelhost;
};

}  // namespace e2e
