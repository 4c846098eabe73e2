// The calibration log's entry files and in-memory log: the file form, loading what can be
// read, ordering, ids, trimming, a store that cannot be written, and a writer killed part-way.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "kvr_interface/log.hpp"
#include "panelhost/calibration_log/exchange.hpp"
#include "panelhost/calibration_log/store.hpp"
#include "state_test_support.hpp"

namespace panelhost {
namespace {

namespace fs = std::filesystem;
namespace cl = calibration_log;
using nlohmann::json;

// Reads the raw bytes, so a comparison with the expected text is exact down to line endings. A
// file that can't be opened gives an empty string, which then fails the comparison.
std::string read_log_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Leaves the id unset: either append assigns it or the test sets it by hand before writing the
// file itself. Time, calibration keys and device are parameters because ordering and trimming
// depend on them.
CalibrationLogEntry calib_entry(double ts, std::vector<std::string> calibrations = {"bias"},
                                DeviceIdentity device = {}) {
  CalibrationLogEntry e;
  e.timestamp = ts;
  e.operator_name = "ann";
  e.source = "manual";
  e.description = "d";
  e.changes = {CalibrationChange{"drtu/CHIP_CALIB_PARAMS/bias", "Bias", "mGal", 0.0, 1.5}};
  e.calibrations = std::move(calibrations);
  e.device = std::move(device);
  return e;
}

// Keeps the log's own order, so one comparison checks both which entries are present and how they
// are sorted.
std::vector<std::uint64_t> ids(const CalibrationLog& log) {
  std::vector<std::uint64_t> out;
  for (const auto& e : log.entries) out.push_back(e.id);
  return out;
}

class CalibrationLogStore : public ::testing::Test {
 protected:
  // Only names the path and creates nothing, so a test can begin with no directory at all.
  fs::path dir() const { return root_.config("ui/calibration_log"); }
  // Writes around the store, which lets a test plant malformed or foreign files. The temporary
  // stream closes at the end of the statement, so the text is on disk before any load.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  // The caller must set the id first, since it becomes the file name. A failed ASSERT here leaves
  // only this helper, not the calling test.
  void put_entry(CalibrationLogEntry e) {
    auto text = cl::entry_text(e);
    ASSERT_TRUE(text);
    put(fs::path(cl::entry_path(e.id)).filename(), *text);
  }
  testing::BoardRoot root_;
};

TEST_F(CalibrationLogStore, EntryFileIsPrettyInDeclaredOrderAndLoadsBack) {
  CalibrationLog log;
  auto e = calib_entry(100.25);
  e.snapshot = json{{"z", 1}, {"a", 2.0}};
  e.device = {"1042", "C7"};
  // Starting away from 1 shows that append takes its id from next_id and then moves it on.
  log.next_id = 7;
  auto id = log.append(e);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 7u);
  EXPECT_EQ(log.next_id, 8u);
  EXPECT_EQ(cl::entry_path(7), (dir() / "00000007.json").string());
  // Ids are padded to eight digits, but a longer one is written in full, not cut.
  EXPECT_EQ(cl::entry_path(123456789), (dir() / "123456789.json").string());
  const std::string text = read_log_file(dir() / "00000007.json");
  // Struct fields come out in declared order, while the snapshot's keys are sorted: it was built
  // as z, a and is written as a, z.
  EXPECT_EQ(text, R"({
  "id": 7,
  "timestamp": 100.25,
  "operator": "ann",
  "source": "manual",
  "description": "d",
  "changes": [
    {
      "path": "drtu/CHIP_CALIB_PARAMS/bias",
      "label": "Bias",
      "unit": "mGal",
      "old_value": 0.0,
      "new_value": 1.5
    }
  ],
  "snapshot": {
    "a": 2.0,
    "z": 1
  },
  "restored_from": null,
  "calibrations": [
    "bias"
  ],
  "device": {
    "core_id": "1042",
    "chip_id": "C7"
  },
  "reset": false,
  "imported_from": ""
})");
  EXPECT_FALSE(fs::exists(dir() / "00000007.json.tmp"));
  CalibrationLog loaded;
  EXPECT_TRUE(testing::logged_lines([&] { loaded = CalibrationLog::load(); }).empty());
  ASSERT_EQ(loaded.entries.size(), 1u);
  // The local entry needs the assigned id before it can equal the one read back.
  e.id = 7;
  EXPECT_EQ(loaded.entries[0], e);
  EXPECT_EQ(loaded.next_id, 8u);
}

TEST_F(CalibrationLogStore, LoadKeepsWhatItCanReadInTimeThenIdOrder) {
  CalibrationLog none;
  EXPECT_TRUE(testing::logged_lines([&] { none = CalibrationLog::load(); }).empty());  // no directory: silent
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.next_id, 1u);

  // Entries 9 and 2 share a timestamp so that the id has to break the tie, and 17 is the oldest of
  // the three despite its high id.
  auto a = calib_entry(100.0);
  a.id = 9;
  auto b = calib_entry(100.0);
  b.id = 2;
  auto c = calib_entry(50.0);
  c.id = 17;
  for (const auto& e : {a, b, c}) put_entry(e);
  put("notes.txt", "hello");
  // Cut-off JSON under a .tmp name: parsing it would fail and add a log line, so the count of
  // three below shows that load passes it by.
  put("00000003.json.tmp", "{\"id\": 3, \"half");
  // Refused because "source" is missing.
  put("00000004.json",
      R"({"id": 4, "timestamp": 1, "operator": "", "description": "", "changes": [], "calibrations": []})");
  // Refused for the null "imported_from", which must be a string if present. The extra key is not
  // the reason, as entry 6 has one too and loads.
  put("00000005.json", R"({"id": 5, "timestamp": 1, "operator": "", "source": "", "description": "", "changes": [],
                           "calibrations": [], "extra": [1], "imported_from": null})");
  put("00000006.json", R"({"id": 6, "timestamp": 2, "operator": "", "source": "s", "description": "", "changes": [],
                           "calibrations": [], "extra": {"x": 1}})");
  // Refused because the id is not an integer.
  put("00000008.json", R"({"id": 8.5, "timestamp": 2, "operator": "", "source": "s", "description": "", "changes": [],
                           "calibrations": []})");
  put(".json", "{}");  // a name whose only dot leads it has no extension
  CalibrationLog log;
  const auto lines = testing::logged_lines([&] { log = CalibrationLog::load(); });
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("E:Skipping unreadable calibration log entry ")) << l;
  const auto names = ::testing::PrintToString(lines);
  for (const char* bad : {"00000004.json", "00000005.json", "00000008.json"}) {
    EXPECT_NE(names.find(bad), std::string::npos) << bad;
  }
  // Unknown keys pass; a missing "reset" reads false.
  EXPECT_EQ(ids(log), (std::vector<std::uint64_t>{6, 17, 2, 9}));
  EXPECT_FALSE(log.entries[0].reset);
  // One past the highest id read, 17, and not one past the last entry in time order, which is 9.
  EXPECT_EQ(log.next_id, 18u);
  auto next = log.append(calib_entry(200.0));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 18u);
  EXPECT_TRUE(fs::exists(dir() / "00000018.json"));
}

// The limit is 200 entries. Above it the oldest go first, but the newest entry for each pair of
// calibration and instrument is passed over, even if that leaves the log too long.
TEST_F(CalibrationLogStore, TrimKeepsTheNewestOfEachCalibrationAndInstrument) {
  struct Case {
    std::string what;
    std::size_t count;
    // Runs before ids are assigned, so it may reshape or replace the list. Ids then follow
    // position, and id 1 is the oldest entry.
    std::function<void(std::vector<CalibrationLogEntry>&)> shape;
    std::vector<std::uint64_t> removed;
  };
  // The two share a core id and differ only in chip id, so the chip id alone must be enough to
  // tell instruments apart.
  const DeviceIdentity one{"0001", "A"}, two{"0001", "B"};
  const std::vector<Case> cases = {
      {"exactly the limit", 200, [](auto&) {}, {}},
      {"one over: the oldest goes", 201, [](auto&) {}, {1}},
      {"the oldest is the only gimbal entry", 201, [](auto& es) { es[0].calibrations = {"gimbal"}; }, {2}},
      {"the oldest is the newest tilt entry of another instrument",
       202,
       [&](auto& es) {
         // With 202 entries two must go. Entry 1 is the only tilt entry of its instrument and
         // stays, so 2 and 3 are removed instead.
         es[0].device = two;
         es[0].calibrations = {"tilt"};
       },
       {2, 3}},
      {"nothing unprotected: stays over",
       201,
       [&](auto& es) {
         const char* keys[] = {"tilt",        "drift",    "bias", "scale_factor", "alpha_factor",
                               "temperature", "pressure", "nl",   "phase",        "gimbal"};
         es.resize(0);
         // Each entry gets a core id of its own, which makes it the newest of its calibration
         // there. None can be removed, and all 201 stay.
         for (std::uint64_t i = 0; i < 201; ++i) {
           auto e = calib_entry(static_cast<double>(i), {keys[i % 10]}, DeviceIdentity{std::to_string(i), ""});
           es.push_back(std::move(e));
         }
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one root, so files left by the previous case would otherwise be loaded too.
    fs::remove_all(dir());
    std::vector<CalibrationLogEntry> es;
    for (std::size_t i = 0; i < c.count; ++i) es.push_back(calib_entry(static_cast<double>(i), {"tilt"}, one));
    c.shape(es);
    for (std::size_t i = 0; i < es.size(); ++i) {
      es[i].id = i + 1;
      put_entry(es[i]);
    }
    CalibrationLog log;
    testing::logged_lines([&] { log = CalibrationLog::load(); });
    EXPECT_EQ(log.entries.size(), es.size() - c.removed.size());
    const auto kept = ids(log);
    for (auto id : c.removed) {
      EXPECT_FALSE(fs::exists(cl::entry_path(id))) << id;
      EXPECT_EQ(std::count(kept.begin(), kept.end(), id), 0) << id;
    }
    // The directory must hold exactly one file per kept entry, which also rules out leftovers
    // under other names.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir()), fs::directory_iterator())),
              log.entries.size());
  }
}

TEST_F(CalibrationLogStore, AnEntryOlderThanAFullLogIsTrimmedAtOnceWithItsFile) {
  CalibrationLog log;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(log.append(calib_entry(1000.0 + i, {"tilt"})));
  // This entry gets id 201 and is at once the oldest of 201, with newer tilt entries to cover it,
  // so it is the one trimmed. Append still reports success and returns the id.
  auto old = log.append(calib_entry(1.0, {"tilt"}));
  ASSERT_TRUE(old);
  EXPECT_EQ(log.entries.size(), 200u);
  EXPECT_EQ(ids(log).front(), 1u);  // the first appended one is still the oldest kept
  EXPECT_FALSE(fs::exists(cl::entry_path(*old)));
  // Removing a file by hand before trim reaches it is silent.
  fs::remove(cl::entry_path(1));
  // The log is full again with this append, so trim drops entry 1, whose file is already gone.
  std::vector<std::string> lines =
      testing::logged_lines([&] { ASSERT_TRUE(log.append(calib_entry(2000.0, {"tilt"}))); });
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(ids(log).front(), 2u);
}

TEST_F(CalibrationLogStore, AnEntryThatCannotBeStoredIsRefusedAndUsesNoId) {
  // Only the parent is created, so that a plain file can take the directory's own name and block
  // its creation.
  fs::create_directories(dir().parent_path());
  std::ofstream(dir()) << "a file where the directory belongs";
  CalibrationLog log;
  // A default-constructed expected holds a value, so the check for failure below passes only if
  // append returned an error.
  std::expected<std::uint64_t, std::string> id;
  const auto lines = testing::logged_lines([&] { id = log.append(calib_entry(1.0)); });
  EXPECT_FALSE(id);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(log.next_id, 1u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("E:Could not create the calibration log directory: ")) << lines[0];
  // With the obstacle gone the same log object works again and hands out id 1, which the failed
  // attempt did not use up.
  fs::remove(dir());
  id = log.append(calib_entry(1.0));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
}

TEST_F(CalibrationLogStore, AWriterKilledPartWayLeavesAReadableLog) {
  fs::create_directories(dir());
  // A program of its own rewrites entries as fast as it can until it is killed: a child forked
  // from this process, whose other threads may hold the allocator's lock at the fork, could
  // hang before it wrote anything.
  const char* argv[] = {CALIBRATION_LOG_REWRITER_BIN, nullptr};
  pid_t child = 0;
  // posix_spawn returns the error number itself, so 0 means success. The program gets no
  // arguments, but inherits this process's environment and working directory.
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  // Kill it once a few files are there, whatever it is doing.
  for (int i = 0; i < 2000; ++i) {
    // Waits at most about ten seconds (2000 steps of 5 ms). If the file never appears, the loop
    // just ends and the entry count below fails.
    if (fs::exists(dir() / "00000005.json")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives the writer time to be in the middle of rewriting when the signal arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(child, SIGKILL);
  // Waiting reaps the child and also ensures that it can no longer change files while the log is
  // loaded.
  int status = 0;
  ::waitpid(child, &status, 0);
  // A writer that exited by itself was not interrupted, and the checks below would then prove
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
  CalibrationLog log;
  const auto lines = testing::logged_lines([&] { log = CalibrationLog::load(); });
  // A half-written .json file would show up here as a skipped entry. A leftover .tmp file would
  // not, since load ignores those.
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(log.entries.size(), 5u);
  EXPECT_EQ(log.next_id, 6u);
}

// The exported document of a full and a sparse log, and the reader's refusals.
TEST(CalibrationLogDocument, TextAndRefusals) {
  CalibrationLogEntry e = calib_entry(1700000000.5, {"bias"}, {"0042", "c1"});
  e.id = 3;
  // The quotes check escaping, and the restored_from value below checks the number form where the
  // other tests see null.
  e.description = "d \"q\"";
  e.restored_from = 2;
  const cl::CalibrationLogFile full{"kvr-calibration-log", 1, 1700000100.25, {"0042", "c1"}, "grav-07", {e}};
  // Empty values are still written out: the time as 0.0 and the entries as [] on one line.
  const cl::CalibrationLogFile sparse{"kvr-calibration-log", 1, 0, {}, "", {}};
  const std::pair<cl::CalibrationLogFile, std::string> cases[] = {
      {full, R"({
  "format": "kvr-calibration-log",
  "version": 1,
  "exported_at": 1700000100.25,
  "device": {
    "core_id": "0042",
    "chip_id": "c1"
  },
  "device_name": "grav-07",
  "entries": [
    {
      "id": 3,
      "timestamp": 1700000000.5,
      "operator": "ann",
      "source": "manual",
      "description": "d \"q\"",
      "changes": [
        {
          "path": "drtu/CHIP_CALIB_PARAMS/bias",
          "label": "Bias",
          "unit": "mGal",
          "old_value": 0.0,
          "new_value": 1.5
        }
      ],
      "snapshot": null,
      "restored_from": 2,
      "calibrations": [
        "bias"
      ],
      "device": {
        "core_id": "0042",
        "chip_id": "c1"
      },
      "reset": false,
      "imported_from": ""
    }
  ]
})"},
      {sparse, R"({
  "format": "kvr-calibration-log",
  "version": 1,
  "exported_at": 0.0,
  "device": {
    "core_id": "",
    "chip_id": ""
  },
  "device_name": "",
  "entries": []
})"},
  };
  for (const auto& [file, want] : cases) {
    const auto text = cl::document_text(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, want);
    const auto back = cl::CalibrationLogFile::from_json(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->entries, file.entries);
    // Writing the parsed document again must give the same text, which also covers the fields
    // outside the entries.
    EXPECT_EQ(cl::document_text(*back), text);
  }
  // The array form.
  const auto arr = cl::CalibrationLogFile::from_json(R"(["f", 1, 2.5, ["a", "b"], "n", []])");
  ASSERT_TRUE(arr) << arr.error().display();
  // Without keys, values are matched by position in declared order, and the nested device may take
  // the array form as well.
  EXPECT_EQ(arr->device, (DeviceIdentity{"a", "b"}));

  // Messages are compared word for word. The case without entries also lacks exported_at, device
  // and device_name, yet only entries is reported. In the last case the 5 is the position of
  // entries, counted from 0, and not the length of the array, which is 2.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"version": 1, "entries": []})", "missing field `format`"},
      {R"({"format": "f", "version": 1})", "missing field `entries`"},
      {R"({"format": "f", "version": 1, "version": 1, "entries": []})", "duplicate field `version`"},
      {R"({"format": "f", "version": 1, "exported_at": "x", "entries": []})",
       "invalid type: string \"x\", expected f64"},
      {R"({"format": "f", "version": 1, "device": [], "entries": []})",
       "invalid length 0, expected struct DeviceIdentity with 2 elements"},
      {R"({"format": "f", "version": -1, "entries": []})", "invalid value: integer `-1`, expected u64"},
      {R"({"format": "f", "version": 1, "entries": {}})", "invalid type: map, expected a sequence"},
      {R"(["f", 1])", "invalid length 5, expected struct CalibrationLogFile with 6 elements"},
  };
  for (const auto& [text, message] : refused) {
    const auto r = cl::CalibrationLogFile::from_json(text);
    // Must be an ASSERT, because error() may only be read when there is no value.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

// The JSON library's own == treats 1 and 1.0 as equal, so these types need a stricter comparison
// to notice a value whose number type has changed.
TEST(CalibrationLogValues, IntegersNeverEqualFloats) {
  CalibrationChange a{"p", "l", "u", json(1), json(2.5)};
  CalibrationChange b = a;
  EXPECT_EQ(a, b);
  b.old_value = json(1.0);
  EXPECT_NE(a, b);
  b.old_value = json(1u);  // unsigned and signed integers of one value are equal
  EXPECT_EQ(a, b);
  // The rule holds at depth too: here the difference is inside an array within an object.
  EXPECT_FALSE(json_values_equal(json{{"k", {1, 2}}}, json{{"k", {1, 2.0}}}));
  EXPECT_TRUE(json_values_equal(json{{"k", {1, "x"}}}, json{{"k", {1, "x"}}}));
  CalibrationLogEntry e = calib_entry(1.0), f = calib_entry(1.0);
  // Entries compare their snapshots by the same strict rule, so 3 and 3.0 make them differ.
  e.snapshot = json(3);
  f.snapshot = json(3.0);
  EXPECT_NE(e, f);
}

}  // namespace
}  // namespace panelhost
