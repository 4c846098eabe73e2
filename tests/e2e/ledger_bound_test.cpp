// The card's ledger at its bound, as an operator meets it: the card already holds as many log
// records as panelhost keeps, all for a project that is not open (so none may be let go). What
// the operator records then is refused with a sentence that says it was neither stored nor
// kept, never answered as stored; the error log says so at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kvr_interface/read_file.hpp"
#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// As many records as panelhost keeps (its bound), each for the project Bravo, which is not open.
void fill_the_ledger(const fs::path& file) {
  std::ofstream out(file);
  for (int n = 1; n <= 20000; ++n) {
    json record;
    record["items"] = json::array({n});
    record["string"] = "I:ui:kept {}";
    json line;
    line["n"] = n;
    line["p"] = "/mnt/sdcard/Bravo.wdb";
    line["e"] = true;
    line["r"] = record.dump();
    out << line.dump() << "\n";
  }
}

class LedgerAtItsBound : public e2e::WholeSystem {
 protected:
  void before_panelhost() override { fill_the_ledger(dir.path() / "mnt/sdcard/.record_ledger"); }
};

TEST_F(LedgerAtItsBound, ANoteIsRefusedAsNotKeptAndTheErrorLogSaysSo) {
  ASSERT_EQ(create_project(site_project_form("Ridge"), "Ridge").status, 200u) << diagnostics();
  {
    test_http::WsClient ws(http_port, "/api/state_ws");
    ws.send(R"({"current_db_file": true, "command_state": true, "project_settings": true})");
    json seen;
    ASSERT_TRUE(e2e::watch_live(dir.path(), ws, seen, e2e::load_done, 60s)) << seen.dump() << "\n" << diagnostics();
  }
  const auto note = test_http::request(
      http_port, "POST", "/api/modify_station_notes", {{"Content-Type", "text/plain"}},
      json{{"station_uuid", "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b"}, {"notes", "turned away"}}.dump(), 60s);
  EXPECT_EQ(note.status, 503u) << note.body;
  EXPECT_TRUE(note.body.starts_with("Not stored and not kept: the card already holds 20000 log records")) << note.body;

  // A settings save: refused alike, and the settings shown stay those before it.
  std::string form = site_project_form("Ridge");
  form.replace(form.find("elevation=-25.5"), 15, "elevation=8004.45");
  const auto save = test_http::request(http_port, "POST", "/api/update_project_settings",
                                       {{"Content-Type", "application/x-www-form-urlencoded"}}, form, 60s);
  EXPECT_EQ(save.status, 503u) << save.body;
  {
    test_http::WsClient ws(http_port, "/api/state_ws");
    ws.send(R"({"project_settings": true})");
    json seen;
    ASSERT_TRUE(e2e::watch_live(
        dir.path(), ws, seen, [](const json& s) { return s.contains("project_settings"); }, 30s));
    EXPECT_NE(seen["project_settings"].value("elevation", 0.0), 8004.45) << seen.dump();
  }

  const auto log = test_http::get(http_port, "/api/error_log").body;
  EXPECT_NE(log.find("new records are turned away, neither stored nor kept"), std::string::npos) << log;
  const auto ledger = kvr_interface::read_file(dir.path() / "mnt/sdcard/.record_ledger").value_or("");
  EXPECT_EQ(ledger.find("turned away"), std::string::npos) << "the refused note is on the card all the same";
  EXPECT_NE(ledger.find("Bravo.wdb"), std::string::npos) << "what was kept for Bravo was lost";
}

}  // namespace
