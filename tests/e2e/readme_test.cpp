// The README's command blocks run as written (scripts/check-readme --quick): the programs started
// by hand record a new project through the board's service manager, the stand-in's control
// examples and the USB stick's commands work on that system, and everything the blocks started
// is stopped and removed afterwards. On ports of the test's own.
#include <gtest/gtest.h>

#include "system_processes.hpp"

namespace {

using namespace std::chrono_literals;
namespace tk = instrument_sim::testkit;

TEST(Readme, BlocksRunAsWritten) {
  if (!e2e::built(PANELHOST_BIN) || !e2e::built(FIXRELAY_BIN)) GTEST_SKIP() << "panelhost or fixrelay is not built";
  tk::TempDir tmp("readme");
  const std::string router = "127.0.0.1:" + std::to_string(tk::free_port());
  auto r = tk::run({std::string(SOURCE_DIR) + "/scripts/check-readme", "--quick", BUILD_DIR},
                   {{"SERIAL_LINK_ADDR", router},
                    {"KVR_GPS_RPC_PORT", std::to_string(tk::free_port())},
                    {"PANELHOST_PORT", std::to_string(tk::free_port())},
                    {"TMPDIR", tmp.str()}},
                   SOURCE_DIR, 170s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
