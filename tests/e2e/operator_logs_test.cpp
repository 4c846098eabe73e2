// What the operator's browser sees of the error log and the export configurations over
// HTTP, with the real programs: a service failure recorded by "panelhost --record-error"
// as the service manager runs it, listed, read, downloaded and archived; export
// configurations posted, refused and pushed on the live state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::built;
using e2e::gunzip_file;
using e2e::System;
using namespace instrument_sim::testkit;

// The failure is laid down as files first, then recorded by a one-shot run beside the live
// panelhost, and only then read over HTTP. The later requests rely on that order, as they all
// expect a log holding exactly one entry, number 1.
TEST_F(System, AServiceFailureIsRecordedAndReadOverHttp) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  // The login line carries the same password as the GNSS parameters written next, so the entry can
  // pass the redaction checks below only if it was replaced. Each temporary stream closes at the
  // end of its statement, so both files are complete before any program starts.
  std::ofstream(dir.path() / "var/log/journal.txt")
      << "Dec 14 08:02:11.123456 grav-07 fixrelay[77]: caster login with Kx9-secret\n"
         "Dec 14 08:02:12.000001 grav-07 systemd[1]: fixrelay.service: Main process exited, code=exited, status=1\n";
  std::ofstream(dir.path() / "mnt/config/gps/parameters.json") << R"({"NTRIP_PARAMS": {"password": "Kx9-secret"}})";
  start_sim();
  start_panelhost();

  // The service manager starts the program a second time after the unit failed.
  auto record_env = env;
  // These are the variables systemd hands to a unit's stop commands. "exited" with status 1 should
  // come back as the trigger "fixrelay.service exited with status 1".
  record_env["SERVICE_RESULT"] = "exit-code";
  record_env["EXIT_CODE"] = "exited";
  record_env["EXIT_STATUS"] = "1";
  auto recorded = run({PANELHOST_BIN, "--record-error", "fixrelay.service"}, record_env, dir.path());
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  // Entry numbers are padded to eight digits in messages and file names, while the routes below
  // take the plain 1.
  EXPECT_EQ(recorded.err, "Recorded error log entry 00000001 for fixrelay.service\n");

  auto list = test_http::get(http_port, "/api/error_log?limit=5");
  ASSERT_EQ(list.status, 200u);
  auto listing = nlohmann::json::parse(list.body);
  EXPECT_EQ(listing["entry_count"], 1);
  // 50 MiB: 50 * 1024 * 1024 = 52428800.
  EXPECT_EQ(listing["budget_bytes"], 52428800);
  ASSERT_EQ(listing["entries"].size(), 1u);
  EXPECT_EQ(listing["entries"][0]["trigger"], "fixrelay.service exited with status 1");
  EXPECT_EQ(listing["entries"][0]["os_build"], "kvr-os 2024.05.1 (build 512)");

  auto entry = test_http::get(http_port, "/api/error_log/entry/1");
  ASSERT_EQ(entry.status, 200u);
  EXPECT_EQ(entry.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(entry.body.starts_with(
      std::string(78, '=') + "\nOlvex error log entry 00000001  \u2014  fixrelay.service exited with status 1\n"))
      << entry.body;
  EXPECT_NE(entry.body.find("unit:           fixrelay.service\n"), std::string::npos) << entry.body;
  EXPECT_NE(entry.body.find("JOURNAL \u2014 fixrelay.service, last 2000 lines\n"), std::string::npos);
  // The line itself must stay with only the password replaced; an entry that dropped the whole
  // line would pass the next check but not this one.
  EXPECT_NE(entry.body.find("fixrelay[77]: caster login with [redacted]\n"), std::string::npos) << entry.body;
  EXPECT_EQ(entry.body.find("Kx9-secret"), std::string::npos) << "the caster password is never stored";
  // A well-formed number without an entry is 404; text that is no number is 422.
  EXPECT_EQ(test_http::get(http_port, "/api/error_log/entry/2").status, 404u);
  EXPECT_EQ(test_http::get(http_port, "/api/error_log/entry/first").status, 422u);

  auto download = test_http::get(http_port, "/api/error_log/download/1");
  EXPECT_EQ(download.header("Content-Disposition"), "attachment; filename=\"olvex_error_00000001.txt\"");
  EXPECT_EQ(download.body, entry.body);

  auto archive = test_http::get(http_port, "/api/error_log/archive");
  ASSERT_EQ(archive.status, 200u);
  EXPECT_EQ(archive.header("Content-Type"), "application/gzip");
  EXPECT_TRUE(archive.header("Content-Disposition")->starts_with("attachment; filename=\"olvex_error_log_"));
  const std::string text = gunzip_file(dir.path(), archive.body);
  EXPECT_TRUE(text.starts_with("Olvex error log \u2014 1 entries from ")) << text;
  // With a single entry, the archive is its heading followed by the same text the entry route
  // gave, and nothing after it.
  EXPECT_TRUE(text.ends_with(entry.body)) << text;
}

TEST_F(System, ExportConfigurationsAreStoredAndPushedLive) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  test_http::WsClient ws(http_port, "/api/state_ws");
  ws.send(R"({"export_configs": true})");
  // Each call takes one message off the socket, so calls are not repeatable: the one below uses up
  // the first message before anything is posted.
  auto live = [&] { return nlohmann::json::parse(gunzip_file(dir.path(), ws.recv().payload)); };
  auto first = live();
  ASSERT_TRUE(first.contains("export_configs")) << first.dump();

  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  auto refused =
      test_http::request(http_port, "POST", "/api/export_configs", json,
                         R"({"configs": [{"id": "a", "name": "Ridge", "format": "xlsx", "columns": [{"key": "g"}]}]})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "xlsx is not an export format");

  // No format is given here and the list is still accepted, so only an unknown one is refused. The
  // blanks around the name must be gone in the pushed copy.
  auto stored =
      test_http::request(http_port, "POST", "/api/export_configs", json,
                         R"({"configs": [{"id": "a", "name": " Ridge ", "columns": [{"key": "g", "width": 9}]}]})");
  ASSERT_EQ(stored.status, 200u) << stored.body;
  // The parameter poll publishes the stored list as well; read on to the message with ours.
  auto pushed = live();
  // At most six messages are read in all. The key is tested first because indexing a mutable json
  // object with an absent key would insert a null.
  for (int i = 0; i < 5 && !(pushed.contains("export_configs") && !pushed["export_configs"]["configs"].empty()); ++i) {
    pushed = live();
  }
  ASSERT_TRUE(pushed.contains("export_configs")) << pushed.dump();
  EXPECT_EQ(pushed["export_configs"]["known"], true);
  EXPECT_EQ(pushed["export_configs"]["configs"][0]["name"], "Ridge");
  EXPECT_EQ(pushed["export_configs"]["configs"][0]["columns"][0]["width"], 9);
  std::ifstream in(dir.path() / "mnt/config/ui/export_configs.json");
  // The empty braces become a default-constructed iterator, which marks the end of the stream, so
  // the whole file is read.
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(file.starts_with("{\n  \"version\": 1,\n  \"configs\": [\n")) << file;
}

}  // namespace
