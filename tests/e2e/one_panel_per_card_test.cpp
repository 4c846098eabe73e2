// One panelhost per card: a second one started on the same board (on another port, or on the
// port the first listens on) says which process holds the card and ends, having written
// nothing to it; the first goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "system_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tk = instrument_sim::testkit;

class OnePanelPerCard : public e2e::WholeSystem {
 protected:
  // Every file panelhost keeps on the card, with its bytes. The project databases are the
  // stand-in logger's to write, and are left out.
  std::map<std::string, std::string> card_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "mnt/sdcard")) {
      const auto name = e.path().filename().string();
      if (!e.is_regular_file() || name.find(".wdb") != std::string::npos) continue;
      out[fs::relative(e.path(), dir.path()).string()] = tk::read_file(e.path());
    }
    return out;
  }
};

TEST_F(OnePanelPerCard, ASecondPanelhostSaysWhoHoldsTheCardAndEndsWithoutWriting) {
  // The first is held still, so that every change on the card would be the second's.
  const int first = panelhost->pid();
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  const auto before = card_files();
  struct Case {
    const char* what;
    unsigned short port;
  };
  for (const Case& c : {Case{"on another port", tk::free_port()}, Case{"on the same port", http_port}}) {
    SCOPED_TRACE(c.what);
    auto second_env = env;
    second_env["PANELHOST_PORT"] = std::to_string(c.port);
    // A second that starts beside the first runs until it is killed at the safety net.
    const auto second = tk::run({PANELHOST_BIN}, second_env, SOURCE_DIR, 60s);
    EXPECT_FALSE(second.timed_out) << "the second panelhost did not end";
    EXPECT_EQ(second.exit_code, 101) << second.err;
    EXPECT_NE(second.err.find("Another panelhost (process " + std::to_string(first) + ") uses the card"),
              std::string::npos)
        << second.err;
    std::string changed;
    const auto after = card_files();
    for (const auto& [name, bytes] : after) {
      if (auto was = before.find(name); was == before.end() || was->second != bytes) changed += " " + name;
    }
    for (const auto& [name, bytes] : before) {
      if (!after.contains(name)) changed += " " + name;
    }
    EXPECT_EQ(changed, "") << "the second panelhost wrote to the card";
  }
  ASSERT_EQ(::kill(first, SIGCONT), 0);
  EXPECT_EQ(test_http::get(http_port, "/api/get_trash").status, 200u) << diagnostics();
  EXPECT_TRUE(panelhost->running());
}

}  // namespace
