// Copies of the open project while the logger writes into it: each copy on the USB stick
// and each download from the page is a whole database holding every row committed before
// it was asked for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "instrument_sim/cut_commit.hpp"
#include "live_watch.hpp"
#include "system_fixture.hpp"
#include "test_http.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::built;
using namespace std::chrono_literals;

const std::string kFormType = "application/x-www-form-urlencoded";

// The answer of `sql` on the database at `file`, every value of every row joined by a
// line break; the error text when it cannot be run.
std::string query(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out = "cannot open: " + std::string(db ? sqlite3_errmsg(db) : "");
  } else {
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out = sqlite3_errmsg(db);
    } else {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          if (!out.empty()) out += '\n';
          const auto* t = sqlite3_column_text(st, i);
          out += t ? reinterpret_cast<const char*>(t) : "";
        }
      }
      if (rc != SQLITE_DONE) out += (out.empty() ? "" : "\n") + std::string(sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

long long row_count(const fs::path& file) {
  const std::string n = query(file, "SELECT count(*) FROM rows");
  return n.find_first_not_of("0123456789") == std::string::npos && !n.empty() ? std::stoll(n) : -1;
}

class ProjectCopies : public e2e::System {
 protected:
  fs::path card(const std::string& name) const { return dir.path() / "mnt/sdcard" / name; }
  fs::path stick(const std::string& name) const { return dir.path() / "mnt/data_usb_drive" / name; }

  // Waits until the live state shows another command than `after` ended; its state.
  nlohmann::json command_after(test_http::WsClient& ws, std::uint64_t after) {
    e2e::watch_live(
        dir.path(), ws, seen_,
        [&](const nlohmann::json& s) {
          return s.contains("command_state") && s["command_state"]["command_id"].get<std::uint64_t>() != after &&
                 s["command_state"]["state"] == "done";
        },
        120s);
    return seen_.value("command_state", nlohmann::json::object());
  }

  // Rows of a stream of its own, so that the database is several megabytes: a copy of it
  // to the stand-in stick at its set rate spans several of the logger's commits.
  static void fill(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::string sql =
        "BEGIN;"
        "INSERT INTO streams(id, format) SELECT coalesce(max(id), 0) + 1, 'I:test:filler {}' FROM streams;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
        "INSERT INTO rows(stream, ts, items) SELECT (SELECT max(id) FROM streams), i, "
        "json_array(printf('%080d', i)) FROM n;"
        "COMMIT;";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // A new project `name`, filled while no logger has it open and left closed: its file name.
  std::string filled_project(test_http::WsClient& ws, const std::string& name) {
    EXPECT_EQ(create_project(site_project_form(name), name).status, 200u) << diagnostics();
    EXPECT_TRUE(e2e::watch_live(dir.path(), ws, seen_, e2e::load_done, 60s)) << seen_.dump();
    const std::string path = seen_.value("current_db_file", "");
    const std::string file = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(test_http::request(http_port, "POST", "/api/close_project").status, 200u);
    fill(card(file));
    EXPECT_GT(fs::file_size(card(file)), 4'000'000u);
    return file;
  }

  // A new connection of the page that follows the command state and the open project.
  std::unique_ptr<test_http::WsClient> follow() {
    auto ws = std::make_unique<test_http::WsClient>(http_port, "/api/state_ws");
    ws->send(R"({"command_state": true, "current_db_file": true})");
    return ws;
  }

  // The page's copy of the card's `file` to the stick: the state of that command once ended.
  nlohmann::json copy_to_stick(test_http::WsClient& ws, const std::string& file) {
    const auto ended = seen_.value("command_state", nlohmann::json::object()).value("command_id", std::uint64_t{0});
    EXPECT_EQ(
        post_handing_over("copy_file_to", "/api/copy_file_to", kFormType, "target=" + file + "&destination=USB").status,
        200u);
    e2e::watch_live(
        dir.path(), ws, seen_,
        [&](const nlohmann::json& s) {
          return s.contains("command_state") && s["command_state"]["command_type"] == "copy" &&
                 s["command_state"]["command_id"].get<std::uint64_t>() != ended &&
                 s["command_state"]["state"] == "done";
        },
        120s);
    return seen_.value("command_state", nlohmann::json::object());
  }

  nlohmann::json seen_ = nlohmann::json::object();
};

TEST_F(ProjectCopies, EveryCopyDuringWritingIsAWholeDatabase) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  const auto ws = follow();

  // Filled while no logger has it open, then recorded into again.
  const std::string file = filled_project(*ws, "Copies");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(post_handing_over("load_project", "/api/load_project", kFormType, "name=" + file).status, 200u);
  const auto loaded = command_after(*ws, seen_["command_state"]["command_id"]);
  ASSERT_EQ(loaded["command_type"], "load") << loaded.dump();
  // The logger records the instrument's values into it every second.
  const long long at_load = row_count(card(file));
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return row_count(card(file)) > at_load; }, 30s))
      << diagnostics();

  // A stick that takes about two seconds for the file.
  std::ofstream(dir.path() / "dev/disk/by-path/platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1");
  std::ofstream(dir.path() / "var/lib/board-sim/cp_rate") << "2000000\n";
  for (int copy = 0; copy < 6; ++copy) {
    SCOPED_TRACE("copy " + std::to_string(copy + 1));
    const auto before = seen_["command_state"]["command_id"].get<std::uint64_t>();
    const long long committed = row_count(card(file));
    ASSERT_GT(committed, 0);
    ASSERT_EQ(post_handing_over("copy_file_to", "/api/copy_file_to", kFormType, "target=" + file + "&destination=USB")
                  .status,
              200u);
    const auto done = command_after(*ws, before);
    ASSERT_EQ(done["command"], "Copy") << done.dump();
    EXPECT_EQ(done["error"], "") << done.dump();
    EXPECT_EQ(query(stick(file), "PRAGMA integrity_check"), "ok");
    EXPECT_GE(row_count(stick(file)), committed);
    EXPECT_FALSE(fs::exists(stick(file + ".part")));
  }

  // The page's download of the same file during the same writing.
  for (int download = 0; download < 6; ++download) {
    SCOPED_TRACE("download " + std::to_string(download + 1));
    const long long committed = row_count(card(file));
    auto got = test_http::get(http_port, "/sdcard/" + file);
    ASSERT_EQ(got.status, 200u);
    const auto saved = dir.path() / "download.wdb";
    std::ofstream(saved, std::ios::binary | std::ios::trunc) << got.body;
    EXPECT_EQ(query(saved, "PRAGMA integrity_check"), "ok");
    EXPECT_GE(row_count(saved), committed);
  }
}

// A download, and a copy to a stick, is made from a snapshot taken on the card beside the
// project: the temporary folder (on a board a small RAM disk) is not written to at all,
// and a card without room for the snapshot is named as the reason, leaving nothing behind.
TEST_F(ProjectCopies, ADownloadOrACopyNeedsNoTemporaryFolderAndAFullCardIsNamed) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  const auto temporary = dir.path() / "temporary-folder";
  fs::create_directories(temporary);
  env["TMPDIR"] = temporary.string();
  start_sim();
  start_panelhost();
  const auto ws = follow();
  const std::string file = filled_project(*ws, "Big_Survey");
  ASSERT_FALSE(HasFailure());
  const auto size = fs::file_size(card(file));
  const auto card_names = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(card(""))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = card_names();

  const auto untouched = fs::last_write_time(temporary);
  auto got = test_http::get(http_port, "/sdcard/" + file);
  ASSERT_EQ(got.status, 200u) << got.body;
  // Not even a removed file was made there.
  EXPECT_EQ(fs::last_write_time(temporary), untouched);
  EXPECT_TRUE(fs::is_empty(temporary));
  const auto saved = dir.path() / "download.wdb";
  std::ofstream(saved, std::ios::binary | std::ios::trunc) << got.body;
  EXPECT_EQ(query(saved, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(row_count(saved), row_count(card(file)));
  EXPECT_EQ(card_names(), before);

  // The page's copy to a stick; the project is larger than SQLite keeps in memory.
  std::ofstream(dir.path() / "dev/disk/by-path/platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1");
  const auto copy = [&] { return copy_to_stick(*ws, file); };
  const auto copied = copy();
  EXPECT_EQ(copied["error"], "") << copied.dump();
  EXPECT_EQ(fs::last_write_time(temporary), untouched);
  EXPECT_EQ(query(stick(file), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(row_count(stick(file)), row_count(card(file)));
  EXPECT_EQ(card_names(), before);

  // A card with less room than the project: the answer names the card.
  std::ofstream(dir.path() / "var/lib/board-sim/card_space") << size - 1 << " 32000000000\n";
  auto full = test_http::get(http_port, "/sdcard/" + file);
  EXPECT_EQ(full.status, 507u);
  EXPECT_EQ(full.body, "The SD card has no room for the copy of " + file + " that a download is made from (" +
                           std::to_string((size + 999'999) / 1'000'000) +
                           " MB are needed): free some space on the card, then try again");
  EXPECT_EQ(card_names(), before);
  fs::remove(stick(file));
  const auto refused = copy();
  EXPECT_EQ(refused["error"], "The SD card has no room for the copy of " + file +
                                  " that is written to the USB drive (" + std::to_string((size + 999'999) / 1'000'000) +
                                  " MB are needed): free some space on the card, then try again")
      << refused.dump();
  EXPECT_FALSE(fs::exists(stick(file)));
  EXPECT_EQ(card_names(), before);
}

// A project whose logger was killed in the middle of a commit (a power cut) has the journal
// of that commit beside it: its download and its copy to a stick hold what the logger's next
// start keeps, the rows committed before, and the card is left as that start would leave it.
TEST_F(ProjectCopies, AProjectCutShortInACommitIsCopiedAsItsLastCommit) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  const auto ws = follow();
  const std::string file = filled_project(*ws, "Cut");
  ASSERT_FALSE(HasFailure());
  const long long committed = row_count(card(file));
  ASSERT_GT(committed, 0);
  const auto cut = [&] {
    ASSERT_EQ(instrument_sim::testkit::cut_short_in_a_commit(
                  card(file),
                  "UPDATE rows SET items = json_array(printf('%0200d', ts)); "
                  "INSERT INTO rows(stream, ts, items) SELECT stream, ts, items FROM rows;"),
              "");
  };

  cut();
  ASSERT_FALSE(HasFailure());
  auto got = test_http::get(http_port, "/sdcard/" + file);
  ASSERT_EQ(got.status, 200u) << got.body;
  const auto saved = dir.path() / "download.wdb";
  std::ofstream(saved, std::ios::binary | std::ios::trunc) << got.body;
  EXPECT_EQ(query(saved, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(row_count(saved), committed);
  EXPECT_FALSE(fs::exists(card(file + "-journal")));

  cut();
  ASSERT_FALSE(HasFailure());
  std::ofstream(dir.path() / "dev/disk/by-path/platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1");
  const auto copied = copy_to_stick(*ws, file);
  EXPECT_EQ(copied["command"], "Copy") << copied.dump();
  EXPECT_EQ(copied["error"], "") << copied.dump();
  EXPECT_EQ(query(stick(file), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(row_count(stick(file)), committed);
  EXPECT_FALSE(fs::exists(card(file + "-journal")));
  EXPECT_EQ(row_count(card(file)), committed);
}

// panelhost killed while a copy writes to the stick (held after its first written step by
// the stand-in stick): the restarted program removes the copy's partial file and nothing
// else on the stick, and unmounts the stick; a copy taken then is whole.
TEST_F(ProjectCopies, ACopyCutShortLeavesNothingOnTheStick) {
  if (!built(PANELHOST_BIN)) GTEST_SKIP() << "panelhost is not built";
  start_sim();
  start_panelhost();
  auto ws = follow();
  const std::string file = filled_project(*ws, "Large");
  ASSERT_FALSE(HasFailure());

  std::ofstream(dir.path() / "dev/disk/by-path/platform-musb-hdrc.0-usb-0:1:1.0-scsi-0:0:0:0-part1");
  fs::create_directories(stick(""));
  // What the stick holds of its own, partial names that are not a copy's among it.
  const std::vector<std::string> others = {"holiday.jpg", "notes.txt.part", "Survey.wdb.partial", "wdb.part"};
  for (const auto& name : others) std::ofstream(stick(name)) << "kept\n";
  fs::create_directories(stick("Folder.wdb.part"));
  std::ofstream(dir.path() / "var/lib/board-sim/delay/usb_write") << "600\n";
  const auto before = seen_["command_state"]["command_id"].get<std::uint64_t>();
  ASSERT_EQ(
      post_handing_over("copy_file_to", "/api/copy_file_to", kFormType, "target=" + file + "&destination=USB").status,
      200u);
  // Held after its first step: the progress is shown and part of the copy is on the stick.
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), *ws, seen_,
      [&](const nlohmann::json& s) {
        return s["command_state"]["command_id"].get<std::uint64_t>() != before &&
               s["command_state"]["command"].get<std::string>().starts_with("Copy ") &&
               s["command_state"]["state"] == "running";
      },
      60s))
      << seen_.dump();
  ASSERT_GT(fs::file_size(stick(file + ".part")), 0u);
  ws.reset();
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return !panelhost->running(); }, 10s))
      << "panelhost did not end after SIGKILL";
  fs::remove(dir.path() / "var/lib/board-sim/delay/usb_write");

  start_panelhost();
  EXPECT_FALSE(fs::exists(stick(file + ".part")));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(stick(name))) << name;
  EXPECT_TRUE(fs::is_directory(stick("Folder.wdb.part")));
  EXPECT_FALSE(fs::exists(dir.path() / "var/lib/board-sim/mounted_usb")) << "the stick is still mounted";
  const std::string said = "Removed " + file + ".part, left on the USB drive by a copy that did not finish";
  EXPECT_TRUE(
      instrument_sim::testkit::eventually([&] { return panelhost->out().find(said) != std::string::npos; }, 10s))
      << "the removal was not said\n"
      << diagnostics();

  ws = follow();
  seen_ = nlohmann::json::object();
  ASSERT_TRUE(e2e::watch_live(
      dir.path(), *ws, seen_, [](const nlohmann::json& s) { return s.contains("command_state"); }, 30s));
  const auto idle = seen_["command_state"]["command_id"].get<std::uint64_t>();
  ASSERT_EQ(
      post_handing_over("copy_file_to", "/api/copy_file_to", kFormType, "target=" + file + "&destination=USB").status,
      200u);
  const auto copied = command_after(*ws, idle);
  EXPECT_EQ(copied["error"], "") << copied.dump();
  EXPECT_EQ(query(stick(file), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(row_count(stick(file)), row_count(card(file)));
}

}  // namespace
