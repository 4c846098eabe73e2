// The error log on a stand-in board: entries recorded with the stand-in journal, read
// back, listed, downloaded and archived over HTTP; ids, trimming, the recorders and the
// "--record-error" start of the program; a card that is not mounted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "board_fixture.hpp"
#include "instrument_sim/testkit.hpp"
#include "panelhost/error_log/reading.hpp"
#include "panelhost/error_log/recorders.hpp"
#include "panelhost/error_log/routes.hpp"
#include "panelhost/error_log/secrets.hpp"
#include "panelhost/error_log/store.hpp"
#include "panelhost/util/redact.hpp"
#include "panelhost/util/safe_name.hpp"
#include "panelhost/util/unicode_text.hpp"
#include "state_test_support.hpp"
#include "test_http.hpp"

using namespace panelhost;
using namespace panelhost::error_log;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using panelhost::testing::eventually;
using panelhost::testing::put_file;
using panelhost::testing::slurp;

namespace {

// The line of 78 dashes that follows each section title in an excerpt.
const std::string kRule(78, '-');
// The password from the fixture's GPS parameters stands here twice, once plain and once escaped
// inside JSON. The kernel line does not belong to the logger unit, so it is expected only in the
// section for the whole system.
const std::string kJournal =
    "Dec 14 08:02:11.123456 grav-07 logger@2024_05_01_grav-07_North.wdb[812]: opened with caster pass s3cr\"t!\n"
    "Dec 14 08:02:12.000001 grav-07 systemd[1]: logger@2024_05_01_grav-07_North.wdb.service: Failed.\n"
    "Dec 14 08:02:13.000002 grav-07 kernel: usb 1-1: new device {\"password\":\"s3cr\\\"t!\"}\n";

// A report as a failed user command would give it. Only trigger, unit and error vary; the service
// fields stay empty.
ErrorReport report(std::string trigger, std::string unit = {}, std::string error = {}) {
  return ErrorReport{.trigger = std::move(trigger),
                     .project = "2024_05_01_grav-07_North.wdb",
                     .unit = std::move(unit),
                     .service_result = {},
                     .exit_code = {},
                     .exit_status = {},
                     .command = {},
                     .command_type = {},
                     .error = std::move(error),
                     .source = std::string(kUserCommand)};
}

// The default time stamp and time_utc name the same second, with the half second dropped from the
// text. A caller that passes another timestamp still gets this time_utc.
ErrorLogEntry error_entry(std::uint64_t id, std::string source = std::string(kUserCommand), std::string unit = {},
                          double timestamp = 1709647629.5) {
  ErrorLogEntry e;
  e.id = id;
  e.timestamp = timestamp;
  e.time_utc = "2024-03-05 14:07:09 UTC";
  e.source = std::move(source);
  e.unit = std::move(unit);
  e.trigger = "Entry " + std::to_string(id);
  return e;
}

// A board whose journal and GPS parameters share one password, so that recording has something to
// redact.
class ErrorLogBoard : public panelhost::testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    put_file(at("var/log/journal.txt"), kJournal);
    put_file(at("mnt/config/gps/parameters.json"), R"({"NTRIP_PARAMS": {"password": "s3cr\"t!", "user": "ops"}})");
  }
  void TearDown() override {
    // The link exists under this name only after unmount_card(). The plain directory has to go
    // first, since a link cannot be renamed over a directory, and the base fixture then finds the
    // card in its usual place.
    if (fs::is_symlink(at("mnt/sdcard.card"))) {
      fs::remove_all(at("mnt/sdcard"));
      fs::rename(at("mnt/sdcard.card"), at("mnt/sdcard"));
    }
    BoardFixture::TearDown();
  }
  // The card taken out: "/mnt/sdcard" is a plain directory of the root's file system.
  void unmount_card() {
    fs::rename(at("mnt/sdcard"), at("mnt/sdcard.card"));
    fs::create_directory(at("mnt/sdcard"));
  }
  fs::path log_dir() const { return at("mnt/sdcard/error_logs"); }
  // Puts a summary (and an excerpt of `excerpt` bytes) in place as a writer would leave it.
  void put_entry(const ErrorLogEntry& e, std::size_t excerpt = 0) {
    // The folder does not exist until something is recorded, so the helper makes it.
    fs::create_directories(log_dir());
    put_file(summary_path(e.id), summary_text(e));
    // Plain bytes rather than gzip: the size on disk is then exactly `excerpt`, which the byte
    // budget test counts on. With 0 there is no excerpt file at all.
    if (excerpt) put_file(detail_path(e.id), std::string(excerpt, 'x'));
  }
  // Keeps the order of read_summaries(), which the tests expect to be by ascending id.
  std::vector<std::uint64_t> ids() {
    std::vector<std::uint64_t> out;
    for (const auto& e : read_summaries()) out.push_back(e.id);
    return out;
  }
};

}  // namespace

TEST_F(ErrorLogBoard, RecordsAnEntryWithTheJournalAndNoSecret) {
  ::testing::internal::CaptureStderr();
  // The error has two lines, to show that the excerpt keeps both. Standard error is captured
  // around the call, so that its messages stay out of the test's output.
  auto id = record(report("Levelling failed: tilt out of range", "logger@2024_05_01_grav-07_North.wdb.service",
                          "Error levelling: tilt out of range\nsecond line"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(id, 1u);
  EXPECT_TRUE(fs::exists(log_dir() / "00000001.json"));
  EXPECT_TRUE(fs::exists(log_dir() / "00000001.log.gz"));
  // Exactly the summary and the excerpt: a leftover working file would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(log_dir()), {}), 2) << "no temporary file is left";

  const auto entries = read_summaries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.source, "user_command");
  EXPECT_EQ(e.project, "2024_05_01_grav-07_North.wdb");
  EXPECT_EQ(e.os_build, "kvr-os 2024.05.1 (build 512)");
  // The text is made from the whole second: the fraction is floored away before the time is
  // converted, so 29.9 s is written as 29 and not as 30.
  EXPECT_EQ(
      e.time_utc,
      format_time(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(std::floor(e.timestamp))))));
  // One byte less than the buffer is offered, so the array ends in a zero even if the name is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(e.hostname, host);

  const std::string packed = slurp(detail_path(1));
  // stored_bytes is the packed size on disk; detail_bytes, below, is the size of the unpacked
  // text.
  EXPECT_EQ(e.stored_bytes, packed.size());
  // A gzip member starts with the bytes 1f 8b. Byte 3 holds the flags and bytes 4 to 7 the
  // modification time; with both zero, packing the same text twice gives the same bytes, which the
  // archive test relies on.
  EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(packed[3], 0) << "no name, comment or extra field";
  EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0')) << "no modification time";
  const std::string text = gunzip(packed).value();
  EXPECT_EQ(e.detail_bytes, text.size());
  // The unit's section: the two logger lines of kJournal with the password replaced. The section
  // for the whole system repeats them and adds the kernel line.
  const std::string redacted =
      "Dec 14 08:02:11.123456 grav-07 logger@2024_05_01_grav-07_North.wdb[812]: opened with caster pass [redacted]\n"
      "Dec 14 08:02:12.000001 grav-07 systemd[1]: logger@2024_05_01_grav-07_North.wdb.service: Failed.\n";
  // Stops just before the start time, which differs from run to run; the check of the ending picks
  // up after it at " UTC".
  const std::string head = "TRIGGER\n" + kRule + "\nLevelling failed: tilt out of range\n\nERROR\n" + kRule +
                           "\nError levelling: tilt out of range\nsecond line\n\n"
                           "JOURNAL \u2014 logger@2024_05_01_grav-07_North.wdb.service, last 2000 lines\n" +
                           kRule + "\n" + redacted + "\nJOURNAL \u2014 whole system since ";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_TRUE(
      text.ends_with(" UTC\n" + kRule + "\n" + redacted +
                     "Dec 14 08:02:13.000002 grav-07 kernel: usb 1-1: new device {\"password\":\"[redacted]\"}\n"))
      << text;
  // Looks for a fragment that has no character needing an escape, so the plain and the escaped
  // form would both be found.
  EXPECT_EQ(text.find("s3cr"), std::string::npos);

  // The journal was asked for the unit's 2000 lines and the system's 4000 since 600 s ago.
  const auto asked = calls("journalctl");
  ASSERT_EQ(asked.size(), 2u);
  // The call for the unit has two arguments more than the one for the system, the last of them
  // being the unit's name.
  EXPECT_EQ(asked[0].size(), 9u);
  EXPECT_EQ(asked[0][6], "2000");
  EXPECT_EQ(asked[0][8], "logger@2024_05_01_grav-07_North.wdb.service");
  EXPECT_EQ(asked[1].size(), 7u);
  EXPECT_EQ(asked[1][6], "4000");
  // The title quotes the very start time that was passed to journalctl, so the heading cannot
  // drift from what was asked.
  EXPECT_TRUE(text.find("whole system since " + asked[1][4]) != std::string::npos);

  // No unit, no error: only the trigger and the whole system; a journal that cannot be run
  // is said in its section and the entry is written all the same.
  fail("journalctl", 1);
  // With the program gone, starting it fails, which is a different case from a program that runs
  // and returns an error; the text checked below is "Failed to run".
  fs::remove(at("usr/bin/journalctl"));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(record(report("Plain")), 2u);
  ::testing::internal::GetCapturedStderr();
  const std::string plain = gunzip(slurp(detail_path(2))).value();
  // The whole-system section follows the trigger directly, so neither an ERROR section nor one for
  // a unit was written.
  EXPECT_TRUE(plain.starts_with("TRIGGER\n" + kRule + "\nPlain\n\nJOURNAL \u2014 whole system since ")) << plain;
  EXPECT_NE(plain.find("\ncould not be read: Failed to run "), std::string::npos) << plain;
  EXPECT_TRUE(plain.ends_with("\n")) << plain;
}

TEST_F(ErrorLogBoard, IdsSkipReservationsAndAbandonedOnesAreTrimmed) {
  for (std::uint64_t id = 1; id <= 6; ++id) put_entry(error_entry(id));
  // An empty summary file holds an id while its writer is still working. It is not an entry yet,
  // so the listing passes over it with a message, but its number is taken.
  put_file(summary_path(7), "");  // a writer's reservation
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  const std::string skipped = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(skipped.find("Skipping unreadable error log entry " + summary_path(7) + ": "), std::string::npos)
      << skipped;
  ::testing::internal::CaptureStderr();
  // 8 and not 7: the reservation does not count as readable, yet its file keeps the number from
  // being handed out twice.
  EXPECT_EQ(record(report("next")), 8u);

  // A fresh reservation is left to its writer; one that has lain for long is removed with
  // its excerpt, so its id and bytes come free.
  put_file(detail_path(7), "partial excerpt");
  // The first pass finds a reservation made moments ago and has to leave it, or a slow writer
  // would lose its id.
  trim();
  EXPECT_TRUE(fs::exists(summary_path(7)));
  // The age is read from the file's modification time, which is set a minute beyond the limit so
  // that the running time of the test cannot matter.
  const auto old = fs::file_time_type::clock::now() - kAbandonedAfter - 1min;
  fs::last_write_time(summary_path(7), old);
  trim();
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(summary_path(7)));
  // The partial excerpt goes along with its reservation; left behind, it would still take up bytes
  // that belong to no entry.
  EXPECT_FALSE(fs::exists(detail_path(7)));
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 8}));

  // Damaged and foreign files are skipped; the next id follows the highest readable one.
  put_file(log_dir() / "00000009.json", "{\"id\": 9}");
  put_file(log_dir() / "active_project", "x\n");
  // A working file with a complete summary inside: only the name keeps it out of the listing.
  put_file(log_dir() / "00000010.json.writing", summary_text(error_entry(10)));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 8}));
  // The highest readable id is 8, but the damaged 00000009.json still occupies 9. The ".writing"
  // file occupies nothing, so 10 is free.
  EXPECT_EQ(record(report("after")), 10u);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ErrorLogBoard, ConcurrentWritersGetDistinctIds) {
  std::vector<std::thread> writers;
  // One slot per thread, sized beforehand, so the writers need no lock and the vector never moves.
  std::vector<std::optional<std::uint64_t>> got(4);
  ::testing::internal::CaptureStderr();
  // `i` is captured by value because the loop goes on changing it while the threads run; `got` is
  // shared by reference.
  for (int i = 0; i < 4; ++i) writers.emplace_back([&, i] { got[i] = record(report("writer " + std::to_string(i))); });
  // Joined before the capture ends and before `got` is read: standard error belongs to the whole
  // process, and the slots are complete only once the threads have finished.
  for (auto& t : writers) t.join();
  ::testing::internal::GetCapturedStderr();
  std::set<std::uint64_t> distinct;
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    distinct.insert(*g);
  }
  // A set drops duplicates, so four members show that no id was given twice, and the values show
  // that none was skipped.
  EXPECT_EQ(distinct, (std::set<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(ids().size(), 4u);
}

TEST_F(ErrorLogBoard, TrimKeepsTheNewestWithinCountAndBytes) {
  // Fills the log to its limit of 500 without recording, so that the next record() is the first to
  // go over it.
  for (std::uint64_t id = 1; id <= 500; ++id) put_entry(error_entry(id));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(record(report("the 501st")), 501u);
  ::testing::internal::GetCapturedStderr();
  auto kept = ids();
  ASSERT_EQ(kept.size(), 500u);
  // The 501st entry pushed out entry 1 only, so the kept ids run from 2 to 501.
  EXPECT_EQ(kept.front(), 2u);
  EXPECT_FALSE(fs::exists(summary_path(1)));

  // Over the byte budget: the oldest go until the rest fits.
  for (auto id : kept) {
    // Empties the log by hand, so that the second half can start again at id 1.
    fs::remove(summary_path(id));
    fs::remove(detail_path(id));
  }
  // Seven excerpts make 70'000'000 bytes against a budget of 52'428'800. Six would still be too
  // much at 60'000'000; five, with their small summaries, fit, so entries 1 and 2 go.
  for (std::uint64_t id = 1; id <= 7; ++id) put_entry(error_entry(id), 10'000'000);
  trim();
  kept = ids();
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));
  std::uint64_t total = 0;
  for (auto id : kept) total += entry_bytes(id);
  EXPECT_LE(total, kBudgetBytes);
  // An entry is dropped with both of its files; the excerpt is the part that frees the space.
  EXPECT_FALSE(fs::exists(detail_path(2)));
}

TEST_F(ErrorLogBoard, ACardThatIsNotMountedSkipsWithALine) {
  // The folder is still there after this, but no longer a mount, so a check that the path exists
  // would not be enough.
  unmount_card();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(record(report("lost")));
  // Noting the project must hold back as well; otherwise it would create the log folder on the
  // root's file system.
  note_active_project("/mnt/sdcard/p.wdb");
  ::setenv("SERVICE_RESULT", "exit-code", 1);
  // The service result comes from the environment, so it is set just for this call. An entry that
  // cannot be written makes the status 1.
  EXPECT_EQ(record_service_exit("logger@p.wdb.service"), 1);
  ::unsetenv("SERVICE_RESULT");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Not recording an error: the sdcard the error log lives on is not mounted\n"), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(log_dir())) << "no folder is made on the root's file system";
  // The mount is checked before the journal is read, so no time goes into an excerpt that has
  // nowhere to go.
  EXPECT_TRUE(calls("journalctl").empty());
}

TEST(ErrorLogExcerpt, TruncatesAtACharacterBoundaryWithTheNote) {
  const std::string note = "\n-- excerpt truncated to fit the error log budget --\n";
  // Pins the length of the note, which the sizes below and in the unpacking test add as 53.
  ASSERT_EQ(note.size(), 53u);
  // Exactly at the limit nothing is cut and no note is added.
  EXPECT_EQ(truncate_excerpt(std::string(kMaxExcerptBytes, 'a')).size(), kMaxExcerptBytes);
  // One byte over: the text is cut to the limit and the note comes on top, so a cut excerpt is 53
  // bytes longer than the limit.
  const auto cut = truncate_excerpt(std::string(kMaxExcerptBytes + 1, 'a'));
  EXPECT_EQ(cut, std::string(kMaxExcerptBytes, 'a') + note);
  // A three-byte character straddling the limit is dropped whole.
  const auto straddle = truncate_excerpt(std::string(kMaxExcerptBytes - 1, 'a') + "\u20ac" + "tail");
  // The character begins at the last byte that fits, leaving room for one of its three bytes. The
  // cut moves back to its start, so no broken UTF-8 is stored, and "tail" goes as well.
  EXPECT_EQ(straddle, std::string(kMaxExcerptBytes - 1, 'a') + note);
  EXPECT_EQ(straddle.size(), kMaxExcerptBytes - 1 + 53);
}

// An excerpt file comes from the removable card: one that unpacks to more than the error log
// ever writes is refused rather than unpacked whole.
TEST(ErrorLogExcerpt, UnpackingStopsPastTheLongestExcerpt) {
  const std::string longest(kMaxExcerptBytes + 53, 'a');  // the note included
  // The bound for unpacking is the limit plus 64 bytes, so the longest excerpt with its 53-byte
  // note still passes.
  EXPECT_EQ(gunzip(gzip(longest)).value(), longest);
  // 64 times the longest excerpt of zeros, as 64 members (one packed, repeated), so that
  // the test does not pack a quarter of a gigabyte.
  const std::string member = gzip(std::string(kMaxExcerptBytes, '\0'));
  // Gzip members placed one after another form a valid stream. Each member is within the bound by
  // itself, so this is refused only if the size is counted across members.
  std::string packed;
  for (int i = 0; i < 64; ++i) packed += member;
  const auto bomb = gunzip(packed);
  // Checked fatally, because error() below may be read only when there is no value.
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(),
            "it unpacks to more than the " + std::to_string(kMaxExcerptBytes + 64) + " bytes of the longest excerpt");
}

TEST(ErrorLogSummary, ReadsStrictlyAndRoundTrips) {
  auto e = error_entry(42, "service_crash", "ui.service");
  e.hostname = "grav-07";
  e.os_build = "kvr-os";
  e.detail_bytes = 10;
  e.stored_bytes = 7;
  const std::string text = summary_text(e);
  // The summary is written with its keys in a fixed order, indented by two spaces, and ends at the
  // brace without a newline.
  EXPECT_TRUE(text.starts_with("{\n  \"id\": 42,\n  \"timestamp\": 1709647629.5,\n  \"time_utc\": ")) << text;
  EXPECT_TRUE(text.ends_with("  \"stored_bytes\": 7\n}")) << text;
  EXPECT_EQ(parse_summary(text), e);

  auto j = nlohmann::json::parse(text);
  // nlohmann::json keeps its keys sorted, so dumping `j` also puts the fields in another order
  // than the writer's.
  j["extra"] = 1;  // unknown keys are ignored, order does not matter
  EXPECT_EQ(parse_summary(j.dump()), e);
  struct Case {
    std::string what;
    std::string text;
  };
  // Each bad text starts from the good one and has a single thing wrong, so a refusal can have
  // only that cause. The extra key stays in, having just been shown to do no harm.
  auto without = j;
  without.erase("os_build");
  auto wrong = j;
  wrong["detail_bytes"] = "10";
  auto negative = j;
  negative["id"] = -1;
  // The repeated key is written as raw text, since a JSON object in memory cannot hold the same
  // key twice.
  const std::vector<Case> bad = {
      {"missing key", without.dump()},           {"wrong type", wrong.dump()}, {"negative id", negative.dump()},
      {"repeated key", R"({"id": 1, "id": 2})"}, {"empty reservation", ""},    {"not JSON", "{"},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_summary(c.text)) << c.what;
}

// The whole summary text of a full and a sparse entry (broken UTF-8 from outside kept with
// replacements), and the reader's exact refusals.
TEST(ErrorLogSummary, WrittenBytesAndExactRefusals) {
  // Filled by position, so the values follow the order in which ErrorLogEntry declares its fields.
  // 1e16 brings out the exponent form, and \xff\xfe are two bytes that are never valid UTF-8.
  ErrorLogEntry full{
      7,   1e16,     "2024-03-05 14:07:09 UTC", "North \"rim\"", "service_crash", "t",       "u.service", "exit-code",
      "3", "failed", "cmd \xff\xfe end",        "user",          "err\n\tline",   "grav-07", "kvr-os",    100,
      90};
  // Exact texts: 1e16 is written as 1e+16 and zero as 0.0, so a time stamp always reads back as a
  // floating-point number. Each of the two broken bytes gets a replacement character of its own.
  const std::pair<ErrorLogEntry, std::string> cases[] = {
      {full,
       "{\n  \"id\": 7,\n  \"timestamp\": 1e+16,\n  \"time_utc\": \"2024-03-05 14:07:09 UTC\",\n"
       "  \"project\": \"North \\\"rim\\\"\",\n  \"source\": \"service_crash\",\n  \"trigger\": \"t\",\n"
       "  \"unit\": \"u.service\",\n  \"service_result\": \"exit-code\",\n  \"exit_code\": \"3\",\n"
       "  \"exit_status\": \"failed\",\n  \"command\": \"cmd \xEF\xBF\xBD\xEF\xBF\xBD end\",\n"
       "  \"command_type\": \"user\",\n  \"error\": \"err\\n\\tline\",\n  \"hostname\": \"grav-07\",\n"
       "  \"os_build\": \"kvr-os\",\n  \"detail_bytes\": 100,\n  \"stored_bytes\": 90\n}"},
      {ErrorLogEntry{},
       "{\n  \"id\": 0,\n  \"timestamp\": 0.0,\n  \"time_utc\": \"\",\n  \"project\": \"\",\n  \"source\": \"\",\n"
       "  \"trigger\": \"\",\n  \"unit\": \"\",\n  \"service_result\": \"\",\n  \"exit_code\": \"\",\n"
       "  \"exit_status\": \"\",\n  \"command\": \"\",\n  \"command_type\": \"\",\n  \"error\": \"\",\n"
       "  \"hostname\": \"\",\n  \"os_build\": \"\",\n  \"detail_bytes\": 0,\n  \"stored_bytes\": 0\n}"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(summary_text(e), want);
  // Only the sparse entry is read back for comparison; in the full one the replacements have
  // changed the command, so it could not come back equal.
  EXPECT_EQ(parse_summary(summary_text(ErrorLogEntry{})), ErrorLogEntry{});

  // ordered_json keeps the order of the text it read, and dump() writes it on one line. The
  // columns in the messages below depend on both.
  auto j = nlohmann::ordered_json::parse(summary_text(error_entry(3)));
  // Works on a copy, so the changes do not add up. Assigning to an existing key leaves it in its
  // place.
  auto changed = [&](const char* key, nlohmann::ordered_json v) {
    auto c = j;
    c[key] = std::move(v);
    return c.dump();
  };
  auto without = j;
  without.erase("stored_bytes");
  // The column is where reading stopped. In {"id":3,"timestamp":"now" the bad value ends at
  // character 25; in the repeated-key text, character 15 is the colon after the second "id".
  const std::pair<std::string, std::string> refused[] = {
      {without.dump(), "missing field `stored_bytes` at line 1 column 276"},
      {R"({"id": 1, "id": 2})", "duplicate field `id` at line 1 column 15"},
      {changed("timestamp", "now"), "invalid type: string \"now\", expected f64 at line 1 column 25"},
      {changed("detail_bytes", -1), "invalid value: integer `-1`, expected u64 at line 1 column 276"},
      {changed("project", nullptr), "invalid type: null, expected a string at line 1 column 84"},
      {"[1]", "invalid length 1, expected struct ErrorLogEntry with 17 elements at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : refused) {
    const auto r = parse_summary(text);
    // Fatal, since error() on a successful result must not be read.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(ErrorLogText, HeaderRowsAndNames) {
  auto e = error_entry(7);
  // The title takes this text, while the row named "trigger" shows the source, here user_command.
  e.trigger = "ui.service failed (signal)";
  e.service_result = "signal";
  e.os_build = "kvr-os 2024.05.1 (build 512)";
  const std::string rule(78, '=');
  // The unix time has three decimals, so the half second lost in the UTC row can be seen here. The
  // missing project is said in words, whereas the empty unit and error get no row. The closing
  // blank line sets the header apart from the excerpt.
  EXPECT_EQ(header_text(e), rule + "\nOlvex error log entry 00000007  \u2014  ui.service failed (signal)\n" + rule +
                                "\n"
                                "recorded:       2024-03-05 14:07:09 UTC\n"
                                "unix time:      1709647629.500\n"
                                "trigger:        user_command\n"
                                "project:        (none open)\n"
                                "os build:       kvr-os 2024.05.1 (build 512)\n"
                                "service result: signal\n"
                                "\n");

  // Letters, digits, "-" and "_" are kept, and another character becomes one "_". The two UTF-8
  // bytes of the umlaut give a single "_", so characters are replaced and not bytes.
  const std::pair<std::string, std::string> names[] = {
      {"", "olvex"}, {"survey 7", "survey_7"}, {"a_b-C9", "a_b-C9"}, {"gr\u00e4v", "gr_v"}, {"__", "__"}};
  for (const auto& [in, out] : names) EXPECT_EQ(safe_name(in), out) << in;
  // The time is written with underscores in place of the space and the colons: 14:07:09 becomes
  // 14_07_09.
  EXPECT_EQ(archive_file_name("survey-7", std::chrono::system_clock::from_time_t(1709647629)),
            "olvex_error_log_survey-7_2024-03-05_14_07_09_UTC.txt.gz");
}

TEST(ErrorLogSecrets, RedactsEveryFormOfAKnownSecret) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  // The second case holds the secret in its JSON-escaped form. The third has one secret inside
  // another: the longer must be replaced first, or "long-[redacted]" would give part of it away,
  // whatever the order of the list.
  const std::vector<Case> cases = {
      {"pass=hunter2 again hunter2", {"hunter2"}, "pass=[redacted] again [redacted]"},
      {R"({"psk":"a\"b\\c"})", {"a\"b\\c"}, R"({"psk":"[redacted]"})"},
      {"long-secret and secret", {"secret", "long-secret"}, "[redacted] and [redacted]"},
      {"nothing here", {""}, "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.secrets), c.want) << c.text;
}

TEST(ErrorLogRecorders, LabelsAndHeadlines) {
  // The label is the last named component, with a trailing "/" or "/." passed over. A path that
  // has no such name is kept as it is, the scratch database has no label, and a broken byte
  // becomes U+FFFD.
  const std::pair<std::string, std::string> labels[] = {
      {"", ""},
      {"<temp>", ""},
      {"/mnt/sdcard/2024_05_01_grav-07_North ridge.wdb", "2024_05_01_grav-07_North ridge.wdb"},
      {"/mnt/sdcard/x.wdb/", "x.wdb"},
      {"/mnt/sdcard/x.wdb/.", "x.wdb"},
      {"/", "/"},
      {"/mnt/..", "/mnt/.."},
      {"p\xff.wdb", "p\uFFFD.wdb"},
  };
  for (const auto& [path, label] : labels) EXPECT_EQ(project_label(path), label) << path;

  const std::string l120(120, 'x');
  // The headline is the first line that is not blank, trimmed and held to 120 characters before
  // the dots. 119 letters, a space and "y" make 121: the cut leaves the space at the end, and it
  // is dropped before "..." is added.
  const std::pair<std::string, std::string> headlines[] = {
      {"\n  \r\n\tFirst line  \r\nsecond", "First line"},
      {" \n\t\n", ""},
      {l120, l120},
      {l120 + "y", l120 + "..."},
      {std::string(119, 'x') + " y", std::string(119, 'x') + "..."},
      {std::string(121, 'e').replace(0, 121,
                                     [] {
                                       // Replaces the whole 121-byte string with 121 two-byte
                                       // characters, so the case is one character over the limit.
                                       // Counting bytes would cut it after 60.
                                       std::string s;
                                       for (int i = 0; i < 121; ++i) s += "\u00e9";
                                       return s;
                                     }()),
       [] {
         // The expected line keeps 120 characters, which are 240 bytes, and then the dots.
         std::string s;
         for (int i = 0; i < 120; ++i) s += "\u00e9";
         return s + "...";
       }()},
  };
  for (const auto& [error, line] : headlines) EXPECT_EQ(headline(error), line) << error;
}

TEST_F(ErrorLogBoard, RecordersRateLimitAndWriteOnTheirOwnThread) {
  // A command failure with an empty command and blank error lines.
  record_command_failure("", "Level", "p.wdb", "  \n \n");
  // The recorder returns before its thread has written. The summary first appears as an empty
  // reservation, so the wait is for content and not just for the file.
  ASSERT_TRUE(eventually([&] { return fs::exists(summary_path(1)) && fs::file_size(summary_path(1)) > 0; }));
  auto e = read_summaries().at(0);
  // The error has no line with text, so the headline is empty and nothing follows the colon.
  EXPECT_EQ(e.trigger, "A command failed: ");
  EXPECT_EQ(e.command, "A command");
  EXPECT_EQ(e.command_type, "Level");
  EXPECT_EQ(e.source, "user_command");

  // Logger time-outs: with no project open at most one in 600 s; each close of a project is
  // said, in the surveyor's words, at the time it was made (a query left unanswered holds the
  // close for its minute).
  ::testing::internal::CaptureStderr();
  const auto noon = std::chrono::system_clock::from_time_t(1781870400);  // 2026-06-19 12:00:00 UTC
  // An outage from a last answer at noon, closed `closed_s` seconds later.
  const auto outage = [&](LoggerSilence how, std::string db_file, int closed_s, std::string left_closed = {}) {
    // Leaves stopped_at empty; the case of a stop from the page fills it in afterwards.
    return LoggerOutage{.how = how,
                        .db_file = std::move(db_file),
                        .last_answer = noon,
                        .stopped_at = {},
                        .left_closed = std::move(left_closed),
                        .closed_at = noon + std::chrono::seconds(closed_s)};
  };
  // The `n`-th entry, once it is recorded: its unit, project, trigger and error.
  const auto entry_says = [&](std::size_t n, const std::string& unit, const std::string& project,
                              const std::string& trigger, const std::string& error) {
    // Waits for the count, since entries are written on another thread; entry n is then at index n
    // - 1. A fatal check inside a lambda leaves only the lambda, so the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(eventually([&] { return read_summaries().size() == n; }));
    const auto got = read_summaries().at(n - 1);
    EXPECT_EQ(got.unit, unit);
    EXPECT_EQ(got.project, project);
    EXPECT_EQ(got.trigger, trigger);
    EXPECT_EQ(got.error, error);
  };
  // 61 seconds after noon, which the entry gives both as a duration and as the restart at
  // 12:01:01.
  record_logger_timeout(outage(LoggerSilence::NoAnswer, "<temp>", 61));
  ASSERT_NO_FATAL_FAILURE(
      entry_says(2, "", "", "The logger stopped responding: it gave no answer for 61 seconds",
                 "The logger gave no answer from 2026-06-19 12:00:00 UTC on, with no project open, so the logger was "
                 "restarted at 2026-06-19 12:01:01 UTC."));
  ::testing::internal::CaptureStdout();
  // Held back although the logger was silent in another way this time: with no project open, the
  // limit covers both kinds together. The notice is printed before the call returns, so no wait is
  // needed.
  record_logger_timeout(outage(LoggerSilence::Refused, "<temp>", 16));
  const std::string notice = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(notice,
            "Not recording another timeout for the scratch database: one was recorded less than 600 seconds ago\n");
  // Stopped at 12:00:01, last answer at 12:00:02, closed at 12:00:17. The entry names the stop and
  // the close, not the later answer.
  LoggerOutage stopped = outage(LoggerSilence::StoppedByOperator, "/mnt/sdcard/p.wdb", 17);
  stopped.last_answer = noon + std::chrono::seconds(2);
  stopped.stopped_at = noon + std::chrono::seconds(1);
  // The second argument is the reason the restart failed, and it is put at the end of the error
  // text.
  record_logger_timeout(stopped, "The service manager could not start it: no answer in 120 s");
  ASSERT_NO_FATAL_FAILURE(entry_says(
      3, "logger@p.wdb.service", "p.wdb", "The logger was stopped from the page: nothing was recorded after its stop",
      "The logger was stopped from the page (Stop logger) at 2026-06-19 12:00:01 UTC, and nothing was recorded "
      "after that, so the project was closed at 2026-06-19 12:00:17 UTC and the logger restarted without a "
      "project. Load the project again to carry on recording in it. The logger could not be restarted: The "
      "service manager could not start it: no answer in 120 s"));
  // The project loaded again and closed again within 600 s: a close of its own.
  record_logger_timeout(stopped);
  ASSERT_TRUE(eventually([&] { return read_summaries().size() == 4; }));
  // The outage going on with no project open after it closed p.wdb is p.wdb's: not said again
  // within 600 s, and said of that project after.
  LoggerOutage goes_on = outage(LoggerSilence::Refused, "<temp>", 16, "/mnt/sdcard/p.wdb");
  ::testing::internal::CaptureStdout();
  // The scratch database is open, but left_closed makes this p.wdb's outage, and entries 3 and 4
  // for that unit are moments old.
  record_logger_timeout(goes_on);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Not recording another timeout for logger@p.wdb.service: one was recorded less than 600 seconds ago\n");
  // No entry exists for q.wdb yet, so the same outage is recorded under its name. Unit and project
  // both come from left_closed.
  goes_on.left_closed = "/mnt/sdcard/q.wdb";
  record_logger_timeout(goes_on);
  ASSERT_NO_FATAL_FAILURE(entry_says(
      5, "logger@q.wdb.service", "q.wdb",
      "The logger could not be reached: the instrument refused every connection to it for 16 seconds",
      "The instrument refused every connection to the logger from 2026-06-19 12:00:00 UTC on, though its logger "
      "ran, and q.wdb stays closed since then, so the logger was restarted again without a project. Load the "
      "project again to carry on recording in it."));
  ::testing::internal::GetCapturedStderr();

  // An entry dated in the future holds nothing back.
  EXPECT_TRUE(recorded_just_now(kLoggerTimeout, "logger@p.wdb.service", 600));
  // The same entry with a window of 0 seconds no longer counts as recent.
  EXPECT_FALSE(recorded_just_now(kLoggerTimeout, "logger@p.wdb.service", 0));
  // Its age is negative. If that passed as "less than 60 seconds", a clock once set wrong would
  // silence this unit until 2100.
  put_entry(error_entry(9, std::string(kServiceCrash), "ui.service", 4102444800.0));  // 2100
  EXPECT_FALSE(recorded_just_now(kServiceCrash, "ui.service", 60));

  // The open project is noted for the record process.
  note_active_project("/mnt/sdcard/2024_05_01_grav-07_North.wdb");
  // The file holds the label and not the path. The scratch database writes an empty line over it,
  // so a later crash is not put down to a project that was closed.
  EXPECT_EQ(slurp(log_dir() / "active_project"), "2024_05_01_grav-07_North.wdb\n");
  note_active_project("<temp>");
  EXPECT_EQ(slurp(log_dir() / "active_project"), "\n");
}

namespace {

// The built program as a "--record-error" process (KVR_ROOT is set by the fixture); its
// exit status and standard error.
std::pair<int, std::string> run_record(std::vector<std::string> args, std::vector<std::string> env) {
  // The link leads to the running test binary, so the program has to be built into the same
  // folder.
  const auto binary = fs::read_symlink("/proc/self/exe").parent_path() / "panelhost";
  args.insert(args.begin(), binary.string());
  // The three service variables start out empty, so values from the environment of the test run
  // cannot slip in; those in `env` then replace them.
  instrument_sim::testkit::EnvChanges changes{{"SERVICE_RESULT", ""}, {"EXIT_CODE", ""}, {"EXIT_STATUS", ""}};
  // Splits at the first "=", so a value may contain more of them, and "EXIT_STATUS=" gives an
  // empty value.
  for (const auto& e : env) changes[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  auto r = instrument_sim::testkit::run(args, changes);
  return {r.exit_code, r.err};
}

}  // namespace

TEST_F(ErrorLogBoard, RecordErrorStartWritesOneEntry) {
  // Blanks around the name check that it is trimmed when read; the entry below carries the bare
  // name.
  put_file(at("mnt/sdcard/error_logs/active_project"), "  2024_05_01_grav-07_North.wdb \n");
  const std::vector<std::string> failed = {"SERVICE_RESULT=exit-code", "EXIT_CODE=exited", "EXIT_STATUS=1"};
  auto [status, err] = run_record({"--record-error", "logger@2024_05_01_grav-07_North.wdb.service"}, failed);
  EXPECT_EQ(status, 0) << err;
  // The whole of standard error is compared, so the process may say nothing besides this line.
  EXPECT_EQ(err, "Recorded error log entry 00000001 for logger@2024_05_01_grav-07_North.wdb.service\n");
  auto entries = read_summaries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].trigger, "logger@2024_05_01_grav-07_North.wdb.service exited with status 1");
  EXPECT_EQ(entries[0].project, "2024_05_01_grav-07_North.wdb");
  EXPECT_EQ(entries[0].service_result, "exit-code");
  EXPECT_EQ(entries[0].exit_code, "exited");
  EXPECT_EQ(entries[0].exit_status, "1");
  EXPECT_EQ(entries[0].source, "service_crash");

  // The same unit again within 60 s: nothing, status 0; another unit is recorded.
  std::tie(status, err) = run_record({"--record-error", "logger@2024_05_01_grav-07_North.wdb.service"}, failed);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err,
            "Not recording another error for logger@2024_05_01_grav-07_North.wdb.service: it was recorded less than "
            "60 seconds ago\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string trigger;  // empty: no entry
  };
  // A killed service is described by its signal. Without an exit status the text falls back to the
  // service result, and without a unit the sentence starts at the blank. A successful result, or
  // none, records nothing.
  const std::vector<Case> cases = {
      {{"--record-error", "ui.service"},
       {"SERVICE_RESULT=signal", "EXIT_CODE=killed", "EXIT_STATUS=SEGV"},
       "ui.service was killed by signal SEGV"},
      {{"--record-error", "fixrelay.service"},
       {"SERVICE_RESULT=exit-code", "EXIT_CODE=exited", "EXIT_STATUS="},
       "fixrelay.service failed (exit-code)"},
      {{"--verbose", "--record-error"}, {"SERVICE_RESULT=timeout"}, " failed (timeout)"},
      {{"--record-error", "a.service"}, {"SERVICE_RESULT=success"}, ""},
      {{"--record-error", "b.service"}, {}, ""},
  };
  for (const auto& c : cases) {
    // Entries of the earlier cases stay on the card, so the checks go by the change in number and
    // by the newest entry.
    const auto before = read_summaries().size();
    auto [st, e] = run_record(c.args, c.env);
    // The status is 0 in the cases without an entry too: having nothing to record is not a
    // failure.
    EXPECT_EQ(st, 0) << e;
    const auto now = read_summaries();
    if (c.trigger.empty()) {
      EXPECT_EQ(now.size(), before) << c.args.back();
      continue;
    }
    ASSERT_EQ(now.size(), before + 1) << e;
    EXPECT_EQ(now.back().trigger, c.trigger);
  }
  // The last case without a unit had no unit journal to read.
  const auto no_unit = gunzip(slurp(detail_path(4))).value();
  // Entry 4 is the case without a unit: the logger, ui and fixrelay took 1 to 3, and the run that
  // was held back used no id.
  EXPECT_EQ(no_unit.find("last 2000 lines"), std::string::npos);
}

namespace {

// Adds a UI state and an HTTP server on top of the board, so the routes read the same files that
// record() and the helpers write.
class ErrorLogRoutes : public ErrorLogBoard {
 protected:
  void SetUp() override {
    ErrorLogBoard::SetUp();
    auto [ctx, crx] = channels::bounded<Command>(0);
    auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
    // Kept as members so that the receiving ends live as long as the state that holds the senders.
    command_rx_ = std::make_unique<CommandReceiver>(std::move(crx));
    wake_rx_ = std::make_unique<channels::WakeReceiver>(std::move(wrx));
    state_ = UIState::make(std::move(ctx), std::move(wtx));
    // The server reports its port through port_, which the requests of the test then use.
    server_ = panelhost::testing::serve_api(state_, routes(state_->live_data), &port_);
  }
  void TearDown() override {
    // The server goes first, since its routes work on the state's live data; the board's files go
    // last.
    server_.reset();
    state_.reset();
    ErrorLogBoard::TearDown();
  }
  // The lock is a temporary and is released at the end of the statement, so the next request does
  // not wait for it.
  void set_device(std::string name) { state_->live_data.lock_p()->hostname.set(std::move(name)); }

  std::unique_ptr<CommandReceiver> command_rx_;
  std::unique_ptr<channels::WakeReceiver> wake_rx_;
  std::shared_ptr<UIState> state_;
  std::unique_ptr<webserver::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(ErrorLogRoutes, ListReadDownloadAndArchive) {
  // Nothing recorded yet: an empty listing, 404s, an archive of the summary line only.
  set_device("");
  auto empty = test_http::get(port_, "/api/error_log");
  ASSERT_EQ(empty.status, 200u);
  auto j = nlohmann::json::parse(empty.body);
  // A log folder that does not exist yet gives an empty listing with status 200, not an error.
  EXPECT_EQ(j["entry_count"], 0);
  EXPECT_EQ(j["stored_bytes"], 0);
  EXPECT_EQ(test_http::get(port_, "/api/error_log/entry/1").status, 404u);
  auto bare = test_http::get(port_, "/api/error_log/archive");
  ASSERT_EQ(bare.status, 200u);
  EXPECT_EQ(gunzip(bare.body).value(), "Olvex error log \u2014 0 entries from an unnamed device\n\n");
  // Without a device name the file name falls back on a fixed word, while the summary line says
  // "an unnamed device".
  EXPECT_NE(bare.header("Content-Disposition")->find("filename=\"olvex_error_log_olvex_"), std::string::npos);

  ::testing::internal::CaptureStderr();
  ASSERT_EQ(record(report("First", "logger@2024_05_01_grav-07_North.wdb.service", "boom")), 1u);
  ASSERT_EQ(record(report("Second")), 2u);
  ASSERT_EQ(record(report("Third")), 3u);
  ::testing::internal::GetCapturedStderr();

  auto list = test_http::get(port_, "/api/error_log");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.header("Content-Type"), "application/json");
  j = nlohmann::json::parse(list.body);
  // The keys come out in alphabetical order, so the start of the body is known: the budget, then
  // the entries, each beginning with its command.
  EXPECT_TRUE(list.body.starts_with(R"({"budget_bytes":52428800,"entries":[{"command":"","command_type":"",)"))
      << list.body;
  EXPECT_EQ(j["entry_count"], 3);
  EXPECT_EQ(j["max_entries"], 500);
  EXPECT_EQ(j["entries"].size(), 3u);
  EXPECT_EQ(j["entries"][0]["id"], 3);  // newest first
  // An entry is listed with its full 17 fields, those left empty included.
  EXPECT_EQ(j["entries"][0].size(), 17u);
  // The sum covers summaries and excerpts as they lie on disk.
  EXPECT_EQ(j["stored_bytes"], entry_bytes(1) + entry_bytes(2) + entry_bytes(3));
  EXPECT_GT(j["now"].get<double>(), 1.7e9);
  // "abc" and "-1" are no valid limit and are ignored, which lists everything; "+1" is read as 1.
  // entry_count stays at 3, so a page can tell that its list was shortened.
  for (auto [query, count] : {std::pair<const char*, std::size_t>{"?limit=0", 0},
                              {"?limit=2", 2},
                              {"?limit=99", 3},
                              {"?limit=abc", 3},
                              {"?limit=-1", 3},
                              {"?limit=+1", 1}}) {
    auto r = nlohmann::json::parse(test_http::get(port_, std::string("/api/error_log") + query).body);
    EXPECT_EQ(r["entries"].size(), count) << query;
    EXPECT_EQ(r["entry_count"], 3) << query;
  }

  const auto entry = test_http::get(port_, "/api/error_log/entry/1");
  ASSERT_EQ(entry.status, 200u);
  EXPECT_EQ(entry.header("Content-Type"), "text/plain; charset=utf-8");
  // read_summaries() starts with the oldest, so index 0 is entry 1, whereas the listing above
  // starts with entry 3.
  const auto stored = read_summaries().at(0);
  EXPECT_EQ(entry.body, header_text(stored) + gunzip(slurp(detail_path(1))).value());
  EXPECT_NE(entry.body.find("project:        2024_05_01_grav-07_North.wdb\n"), std::string::npos);
  EXPECT_EQ(test_http::get(port_, "/api/error_log/entry/+1").body, entry.body);
  // A segment that is not a number gives 422, while a well-formed id without an entry gives 404.
  // The encoded slashes do not split the path, so the third request also ends as a bad number and
  // never becomes a file path.
  EXPECT_EQ(test_http::get(port_, "/api/error_log/entry/one").status, 422u);
  EXPECT_EQ(test_http::get(port_, "/api/error_log/entry/..%2F..%2Fetc").status, 422u);
  EXPECT_EQ(test_http::get(port_, "/api/error_log/entry/7").status, 404u);
  auto download = test_http::get(port_, "/api/error_log/download/2");
  ASSERT_EQ(download.status, 200u);
  // The file name carries the id padded to eight digits, as on the card.
  EXPECT_EQ(download.header("Content-Disposition"), "attachment; filename=\"olvex_error_00000002.txt\"");
  EXPECT_TRUE(download.body.starts_with(std::string(78, '=') + "\nOlvex error log entry 00000002  \u2014  Second\n"));

  // A missing and a damaged excerpt are said in the text form; the archive passes the
  // stored bytes on as they are.
  fs::remove(detail_path(2));
  // Twenty bytes hold the gzip header and only the beginning of the data, so the file looks like
  // an excerpt but cannot be unpacked.
  const std::string damaged = slurp(detail_path(3)).substr(0, 20);
  put_file(detail_path(3), damaged);
  EXPECT_NE(test_http::get(port_, "/api/error_log/entry/2").body.find("-- the stored excerpt is missing: "),
            std::string::npos);
  EXPECT_NE(test_http::get(port_, "/api/error_log/entry/3").body.find("-- the stored excerpt could not be read: "),
            std::string::npos);

  // With a space in it, to show the two uses apart: the file name has "survey_7", the summary line
  // "survey 7".
  set_device("survey 7");
  auto archive = test_http::get(port_, "/api/error_log/archive");
  ASSERT_EQ(archive.status, 200u);
  EXPECT_EQ(archive.header("Content-Type"), "application/gzip");
  const auto disposition = *archive.header("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"olvex_error_log_survey_7_")) << disposition;
  EXPECT_TRUE(disposition.ends_with("_UTC.txt.gz\"")) << disposition;
  // The archive is sent piece by piece, so it is never held in memory as a whole: one piece for
  // the summary line and three for the entries.
  EXPECT_EQ(archive.chunks.size(), 4u) << "one piece for the summary line, one per entry";
  // Member by member: the summary line, then header and excerpt per entry in id order.
  const auto entries = read_summaries();
  // The expected archive is a chain of gzip members. It can be compared byte for byte because
  // packing the same text gives the same bytes.
  std::string want = gzip("Olvex error log \u2014 3 entries from survey 7\n\n");
  want += gzip(header_text(entries[0])) + slurp(detail_path(1));
  // The note takes the place of the missing excerpt as a member of its own, which keeps the chain
  // readable.
  want += gzip(header_text(entries[1])) + gzip("-- the stored excerpt is missing: No such file or directory --\n\n");
  // The damaged bytes are passed on unchanged. They belong to the last entry, so nothing that
  // follows is spoilt by them.
  want += gzip(header_text(entries[2])) + damaged;
  EXPECT_EQ(archive.body, want);
  // Cutting the damaged tail leaves whole members only, and these unpack in one go to the plain
  // text of the log.
  const auto readable = archive.body.substr(0, archive.body.size() - damaged.size());
  EXPECT_EQ(gunzip(readable).value(), "Olvex error log \u2014 3 entries from survey 7\n\n" + header_text(entries[0]) +
                                          gunzip(slurp(detail_path(1))).value() + header_text(entries[1]) +
                                          "-- the stored excerpt is missing: No such file or directory --\n\n" +
                                          header_text(entries[2]));
}
