// Export configurations: the file form and its loading, the checks of a posted list, and
// POST "/api/export_configs" against a real UIState and server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kvr_interface/log.hpp"
#include "panelhost/export_config/routes.hpp"
#include "panelhost/export_config/store.hpp"
#include "panelhost/live_state/module_parts.hpp"
#include "state_test_support.hpp"
#include "test_http.hpp"
#include "webserver/webserver.hpp"

using namespace panelhost;
using namespace panelhost::export_config;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Small builders make records that tests alter in one respect, so that an expected sentence or
// text can be put down to that alteration. The file tests put text on disk through
// ExportConfigStore::save or as raw bytes, and read it back with load_logged, which also returns
// what was logged. The route tests post JSON to a running server and compare three places that
// must agree: the store in the UIState, the live value with its change count, and the file.
// read_export_file reads in binary mode, so these comparisons are exact, and a file that cannot be
// opened gives an empty string.
std::string read_export_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The arguments follow the member order of ExportMetaRow, so row("k", "", "", v) sets the key and
// the value and leaves label and units empty.
ExportMetaRow row(std::string key, std::string label = "", std::string units = "", std::string value = "") {
  return ExportMetaRow{std::move(key), std::move(label), std::move(units), std::move(value)};
}

// Gives a record that validate accepts unchanged, with one column 12 wide. Header rows stay
// absent, which is not the same as an empty list, and members not set here keep their defaults,
// such as format "csv".
ExportConfig config(std::string id, std::string name) {
  ExportConfig c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.columns = {ExportColumn{.key = "gravity", .header = "Gravity", .units = "mGal", .width = 12, .value = ""}};
  return c;
}

// Log lines of a load, which runs on a thread of its own: a thread keeps the first logger
// it logged through.
std::pair<ExportConfigStore, std::vector<std::string>> load_logged() {
  kvr_interface::log::AsyncLogger logger;
  // The listener is taken before the load starts, so that the lines of the load are there to
  // collect afterwards.
  auto rx = logger.listener();
  // The global logger is a copy while the listener belongs to the original, so collecting lines
  // here relies on copies delivering to the same listeners.
  kvr_interface::log::set_logger(std::make_unique<kvr_interface::log::AsyncLogger>(logger));
  ExportConfigStore store;
  // The thread assigns to the local store by reference. It is joined before the logger is taken
  // away and before the store is read.
  std::thread([&] { store = ExportConfigStore::load(); }).join();
  kvr_interface::log::set_logger(nullptr);
  std::vector<std::string> lines;
  // Ends at the first empty answer. Records that are not a LogEntry are passed over, so the
  // callers count log lines only.
  while (auto r = rx.try_recv()) {
    if (const auto* e = std::get_if<kvr_interface::log::LogEntry>(&*r)) lines.push_back(e->message);
  }
  return {std::move(store), std::move(lines)};
}

// The root is a member, and gtest builds a new fixture object for each test. save() and load()
// take no path: they meet file() only because both resolve to the same place under this root.
class ExportConfigFile : public ::testing::Test {
 protected:
  fs::path file() const { return root_.config("ui/export_configs.json"); }
  // Puts down text that save() would not produce. The folder is made first because an ofstream
  // does not create one, and the unnamed stream closes at the end of its statement, so the text is
  // on disk before a load.
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  panelhost::testing::BoardRoot root_;
};

}  // namespace

// The three configurations cover the three states of the header rows: filled, empty and absent.
// The file has to keep them apart, since the loaded list is compared with the original at the end.
TEST_F(ExportConfigFile, SavedTextIsExactAndLoadsBack) {
  ExportConfig a = config("a", "Survey");
  a.metadata = std::vector<ExportMetaRow>{{.key = "site", .label = "Site", .units = "", .value = "ridge"}};
  ExportConfig b = config("b", "Empty rows");
  b.metadata = std::vector<ExportMetaRow>{};
  ExportConfig c = config("c", "No rows");  // metadata absent: left out
  c.format = "tsv";
  c.custom_header = "line one\nline\ttwo";
  ExportConfigStore store{.configs = {a, b, c}};
  ASSERT_TRUE(store.save());

  const std::string text = read_export_file(file());
  // Members stand in alphabetical order, not in declaration order, with two blanks per level. The
  // text stops after the comma behind the first configuration, so it fixes the layout without
  // spelling out all three.
  const std::string first = R"({
  "version": 1,
  "configs": [
    {
      "columns": [
        {
          "header": "Gravity",
          "key": "gravity",
          "units": "mGal",
          "value": "",
          "width": 12
        }
      ],
      "custom_header": "",
      "date_format": "YYYY/MM/DD",
      "extension": "",
      "format": "csv",
      "header_metadata": false,
      "header_start": "#",
      "header_titles": true,
      "id": "a",
      "include_deleted": false,
      "metadata": [
        {
          "key": "site",
          "label": "Site",
          "units": "",
          "value": "ridge"
        }
      ],
      "name": "Survey",
      "space_after_delimiter": true
    },
)";
  EXPECT_TRUE(text.starts_with(first)) << text;
  // This can only come from configuration b: a has a row in its list, and c leaves the member out.
  EXPECT_NE(text.find("\"metadata\": [],"), std::string::npos);
  // There is no line break after the last brace, and a comparison by bytes would notice one.
  EXPECT_TRUE(text.ends_with("      \"space_after_delimiter\": true\n    }\n  ]\n}")) << text;
  // Saving goes through this neighbouring name, as SaveFailuresLeaveTheFileAsItWas shows by
  // blocking it. After a success nothing may be left there.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

  auto [loaded, lines] = load_logged();
  EXPECT_TRUE(lines.empty());
  // Also proves that line breaks and tabs in the custom header survive being escaped, and that an
  // absent list does not come back as an empty one.
  EXPECT_EQ(loaded.configs, store.configs);

  ExportConfigStore none;
  ASSERT_TRUE(none.save());
  // Saving an empty store writes a complete document with an empty array; it does not remove the
  // file.
  EXPECT_EQ(read_export_file(file()), "{\n  \"version\": 1,\n  \"configs\": []\n}");
}

// Loading is more lenient than a POST. An unreadable entry costs that entry and one log line,
// while a fault in the outer object or in the text itself costs the whole list, again with one
// line. The limits and the check for duplicate ids that validate applies do not apply here, so a
// stored list is not lost to them.
TEST_F(ExportConfigFile, LoadKeepsWhatItCanRead) {
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> ids;
    // Expected lines in order. The two characters "E:" are cut off before comparing, so the
    // severity is not checked, and "E:Could not skip" is a marker for the sentence about a skipped
    // entry.
    std::vector<std::string> log;
  };
  const std::string col = R"("columns": [{"key": "g"}])";
  // In the broken-entry case four entries go in: "a" is read, the one without an id and the one
  // whose name is a number are skipped, and ["d", "D"] is read in array form. That leaves the ids
  // a and d and two log lines.
  const std::vector<Case> cases = {
      {"another version, repeated key inside a configuration (the last counts)",
       R"({"version": 7, "configs": [{"id": "x", "id": "a", "name": "A", )" + col + "}]}",
       {"a"},
       {}},
      {"one broken entry",
       R"({"configs": [{"id": "a", "name": "A"}, {"name": "no id"}, {"id": "c", "name": 5}, ["d", "D"]]})",
       {"a", "d"},
       {"E:Could not skip", "E:Could not skip"}},
      {"duplicate ids and more than a POST may hold",
       [&] {
         // Builds 120 entries with one id, which breaks two rules of a posted list at once: at
         // most 100 configurations, and no shared ids. The comma is left out before the first
         // entry only.
         std::string t = R"({"configs": [)";
         for (int i = 0; i < 120; ++i) t += std::string(i ? "," : "") + R"({"id": "same", "name": "n"})";
         return t + "]}";
       }(),
       std::vector<std::string>(120, "same"),
       {}},
      {"repeated top-level key", R"({"configs": [], "configs": []})", {}, {"E:Could not parse"}},
      {"version not unsigned", R"({"version": -1, "configs": []})", {}, {"E:Could not parse"}},
      {"configs not an array", R"({"configs": {}})", {}, {"E:Could not parse"}},
      {"not JSON", "{", {}, {"E:Could not parse"}},
      {"not UTF-8", "{\"configs\": [\"\xff\"]}", {}, {"E:Could not read"}},
  };
  // Each round overwrites the same file and loads it into a new store, so nothing carries over
  // from the case before.
  for (const auto& c : cases) {
    write(c.text);
    auto [store, lines] = load_logged();
    std::vector<std::string> ids;
    for (const auto& cfg : store.configs) ids.push_back(cfg.id);
    EXPECT_EQ(ids, c.ids) << c.what;
    // Stops the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(lines.size(), c.log.size()) << c.what;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool skip = c.log[i] == "E:Could not skip";
      // For "E:Could not parse" this looks for "Could not parse". Only a part of the line has to
      // match, so the reason that follows may change freely.
      const std::string want = skip ? "Skipping an unreadable export configuration: " : c.log[i].substr(2);
      EXPECT_NE(lines[i].find(want), std::string::npos) << c.what << ": " << lines[i];
    }
  }
  // A file that does not exist is the ordinary state of a new unit: the list is empty and nothing
  // is logged, unlike a file that is there but cannot be read.
  fs::remove(file());
  auto [store, lines] = load_logged();
  EXPECT_TRUE(store.configs.empty());
  EXPECT_TRUE(lines.empty());
}

// Covers two ways to fail, at the size check and at the temporary file. The text read before them
// must still be there afterwards, byte for byte.
TEST_F(ExportConfigFile, SaveFailuresLeaveTheFileAsItWas) {
  ExportConfigStore store{.configs = {config("a", "A")}};
  ASSERT_TRUE(store.save());
  const std::string before = read_export_file(file());

  // A list whose text is over the limit.
  ExportConfigStore big;
  // The custom headers alone come to 100 * 2000 = 200,000 bytes, still under 262,144. The 1000
  // columns, each spread over seven indented lines, take the text over the limit. So a list can
  // keep to the count of 100 and the 2000 characters per header and still be too large to store.
  for (int i = 0; i < 100; ++i) {
    auto c = config(std::to_string(i), "N");
    c.custom_header = std::string(2000, 'h');
    c.columns.resize(10, c.columns.front());
    big.configs.push_back(c);
  }
  auto r = big.save();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the export configurations are ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" bytes, more than the 262144 that can be stored")) << r.error();
  EXPECT_EQ(read_export_file(file()), before);

  // The temporary file cannot be made.
  fs::create_directory(file().string() + ".tmp");
  // An empty list is small and well formed, so only the directory standing at the temporary name
  // can make this save fail.
  EXPECT_FALSE(ExportConfigStore{.configs = {}}.save());
  EXPECT_EQ(read_export_file(file()), before);
}

// Each case breaks a valid configuration and expects the exact sentence, which the route passes on
// to the client as its answer. Limits are tried one past the edge, such as a width of 201 against
// 200. Format and extension are compared as given: neither case nor surrounding blanks are
// forgiven.
TEST(ExportConfigValidate, RefusesTheFirstRuleThatFails) {
  struct Case {
    std::string what;
    std::function<void(ExportConfig&)> change;
    std::string sentence;
  };
  const std::string long_id(65, 'i');
  const std::vector<Case> cases = {
      {"blank id", [](ExportConfig& c) { c.id = "   "; }, "an export configuration has no id"},
      {"long id before a blank name",
       [&](ExportConfig& c) {
         // Both members are wrong, and the sentence about the id must win. It quotes the name as
         // the single blank it was given, hence three blanks in a row, so the length of the id is
         // judged before the name is trimmed.
         c.id = long_id;
         c.name = " ";
       },
       "the id of   is too long"},
      {"blank name", [](ExportConfig& c) { c.name = "\t \u3000"; }, "an export configuration has no name"},
      {"81 characters", [](ExportConfig& c) { c.name = std::string(81, 'n'); },
       std::string(81, 'n') + " is longer than the 80 characters a name can be"},
      {"tab in name", [](ExportConfig& c) { c.name = " a\tb "; }, "a\tb cannot contain line breaks"},
      {"format in upper case", [](ExportConfig& c) { c.format = "CSV"; }, "CSV is not an export format"},
      {"format with blanks", [](ExportConfig& c) { c.format = " csv"; }, " csv is not an export format"},
      {"no columns", [](ExportConfig& c) { c.columns.clear(); }, "N has no columns"},
      {"201 columns", [](ExportConfig& c) { c.columns.resize(201, c.columns[0]); },
       "N has more columns than can be stored"},
      {"blank column key", [](ExportConfig& c) { c.columns[0].key = " "; }, "N has a column that is not a column name"},
      {"long column key", [](ExportConfig& c) { c.columns[0].key = std::string(65, 'k'); },
       "N has a column that is not a column name"},
      {"long units", [](ExportConfig& c) { c.columns[0].units = std::string(65, 'u'); },
       "N has a column measured in nothing there is"},
      {"long heading", [](ExportConfig& c) { c.columns[0].header = std::string(81, 'h'); },
       "N heads a column with more than the 80 characters a heading can be"},
      {"control in units", [](ExportConfig& c) { c.columns[0].units = "m\x7fGal"; },
       "N has a column heading that is not one line"},
      {"control in heading", [](ExportConfig& c) { c.columns[0].header = "a\nb"; },
       "N has a column heading that is not one line"},
      {"width 201", [](ExportConfig& c) { c.columns[0].width = 201; },
       "N has a column wider than the 200 characters one can be"},
      {"long value", [](ExportConfig& c) { c.columns[0].value = std::string(201, 'v'); },
       "N fills a column with more than the 200 characters one can hold"},
      {"C1 control in value", [](ExportConfig& c) { c.columns[0].value = "a\u0085b"; },
       "N has a column value that is not one line"},
      {"201 header rows", [](ExportConfig& c) { c.metadata = std::vector<ExportMetaRow>(201, row("k")); },
       "N has more header rows than can be stored"},
      {"blank row key", [](ExportConfig& c) { c.metadata = std::vector<ExportMetaRow>{row("")}; },
       "N has a header row that is not one"},
      {"long row value",
       [](ExportConfig& c) { c.metadata = std::vector<ExportMetaRow>{row("k", "", "", std::string(201, 'v'))}; },
       "N has a header row that is too long"},
      {"control in row label", [](ExportConfig& c) { c.metadata = std::vector<ExportMetaRow>{row("k", "a\tb")}; },
       "N has a header row that is not one line"},
      {"long custom header", [](ExportConfig& c) { c.custom_header = std::string(2001, 'c'); },
       "N starts its file with more than the 2000 characters it can"},
      {"carriage return in custom header", [](ExportConfig& c) { c.custom_header = "a\r\nb"; },
       "N file header has control characters"},
      {"long header start", [](ExportConfig& c) { c.header_start = "#########"; },
       "N starts its headers with more than the 8 characters it can"},
      {"line break in header start", [](ExportConfig& c) { c.header_start = "#\n"; },
       "N cannot start its headers with a line break"},
      {"blank date format", [](ExportConfig& c) { c.date_format = "  "; }, "   is not a way of writing a date"},
      {"long date format", [](ExportConfig& c) { c.date_format = std::string(33, 'Y'); },
       std::string(33, 'Y') + " is not a way of writing a date"},
      {"extension with a dot", [](ExportConfig& c) { c.extension = ".csv"; }, ".csv is not a file extension"},
      {"long extension", [](ExportConfig& c) { c.extension = "abcdefghijk"; }, "abcdefghijk is not a file extension"},
      {"non-ASCII extension", [](ExportConfig& c) { c.extension = "d\u00e4t"; }, "d\u00e4t is not a file extension"},
  };
  for (const auto& c : cases) {
    // The blanks around the name are deliberate: the sentences that begin with "N" show that the
    // name is trimmed before the later checks quote it.
    ExportConfig cfg = config("x", " N ");
    c.change(cfg);
    // The altered configuration stands behind a valid one, so a check that looked only at the
    // first entry would be noticed.
    auto r = validate({config("first", "First"), cfg});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.sentence) << c.what;
  }

  // Each of the two is valid by itself; only the comparison across the list can refuse them.
  auto dup = validate({config("a", "One"), config("a", "Two")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "two export configurations share the id a");
  // These 101 copies also share one id. The sentence about the number is expected, so the count
  // has to be checked before duplicates are looked for.
  std::vector<ExportConfig> many(101, config("x", "N"));
  EXPECT_EQ(validate(many).error(), "101 export configurations is more than the 100 a unit can store");
}

// The counterpart of the refusals: values at a limit or close to a forbidden form that must pass.
// Tightening a rule by one should fail here.
TEST(ExportConfigValidate, AcceptsTheEdges) {
  std::vector<ExportConfig> hundred;
  // The ids run from "0" to "99" because equal ones would be refused as duplicates before the
  // count of 100 was proved acceptable.
  for (int i = 0; i < 100; ++i) hundred.push_back(config(std::to_string(i), "N"));
  EXPECT_TRUE(validate(hundred));
  EXPECT_TRUE(validate({}));

  // The line break at the end of the name is allowed because trimming removes it before the check
  // for control characters; one inside the name would be refused.
  ExportConfig edge = config(" a ", "  Ridge survey \n");
  edge.format = "fixed";
  // A width of 200 is the largest allowed, and a column may leave its heading and units empty.
  edge.columns.push_back(ExportColumn{"x", "", "", 200, ""});
  // Tabs and line feeds are allowed in the custom header, while a carriage return is refused.
  edge.custom_header = "first\tline\nsecond";
  edge.header_start = "";
  edge.extension = "";
  edge.metadata = std::vector<ExportMetaRow>{};
  std::string eighty;
  // Makes 80 characters in 160 bytes, so a limit counted in bytes would wrongly refuse the name.
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";  // two bytes each
  ExportConfig multibyte = config("a", eighty);
  // Hyphens, underscores and digits are accepted in an extension; a dot is not.
  multibyte.extension = "tar-gz_1";
  auto r = validate({edge, multibyte});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0].name, "Ridge survey");  // trimmed; everything else unchanged
  EXPECT_EQ((*r)[0].id, " a ");             // ids keep their blanks and differ from "a"
  EXPECT_EQ((*r)[0].custom_header, edge.custom_header);
  EXPECT_EQ((*r)[1].name, multibyte.name);
}

TEST(ExportConfigRecords, ReadsObjectsAndArrays) {
  // Unknown members are skipped even when they hold nested values, and a null list of header rows
  // reads as absent. Only id and name have to be given; the checks below pin the defaults for the
  // rest.
  auto full = ExportConfig::from_json(R"({"id": "a", "name": "A", "extra": [1, {"x": 2}], "metadata": null})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->format, "csv");
  EXPECT_EQ(full->date_format, "YYYY/MM/DD");
  EXPECT_EQ(full->header_start, "#");
  EXPECT_TRUE(full->header_titles);
  EXPECT_TRUE(full->space_after_delimiter);
  EXPECT_FALSE(full->metadata);
  // In array form the position decides: id, name, format, columns, and the members after them take
  // their defaults. The column is read the same way as key, header, units and width, so the 3 in
  // fourth place becomes the width.
  auto arr = ExportConfig::from_json(R"(["a", "A", "json", [["k", "K", "u", 3]]])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr->format, "json");
  EXPECT_EQ(arr->columns.at(0).width, 3u);

  // In turn: no name, a repeated member, an array too short to reach the name, a negative width,
  // and a text where a boolean belongs.
  for (const char* bad : {R"({"id": "a"})", R"({"id": "a", "name": "A", "name": "B"})", R"(["a"])",
                          R"({"id": "a", "name": "A", "columns": [{"key": "k", "width": -1}]})",
                          R"({"id": "a", "name": "A", "header_titles": "yes"})"}) {
    EXPECT_FALSE(ExportConfig::from_json(bad)) << bad;
  }
  auto missing = ExportConfigRequest::from_json("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `configs`");
}

// The compact text of the live value: declaration order, an absent list of header rows left
// out, an empty one written; the reader takes it back and refuses with the exact texts.
TEST(ExportConfigRecords, WrittenBytesAndExactRefusals) {
  // The quotation marks in the name make sure that escaping is covered in both directions.
  ExportConfig full = config("a", "Ridge \"N\"");
  full.format = "tsv";
  full.columns.push_back(ExportColumn{.key = "t", .header = "", .units = "s", .width = 0, .value = "x"});
  full.header_titles = false;
  full.header_metadata = true;
  full.header_start = "//";
  full.space_after_delimiter = false;
  full.metadata = std::vector<ExportMetaRow>{row("site", "Site", "", "ridge")};
  full.custom_header = "one\ttwo";
  full.date_format = "DD.MM.YYYY";
  full.extension = "txt";
  full.include_deleted = true;
  ExportConfig empty_rows = config("b", "B");
  empty_rows.metadata = std::vector<ExportMetaRow>{};
  const std::string col = R"({"key":"gravity","header":"Gravity","units":"mGal","width":12,"value":""})";
  // The first record changes every member that has a default, so a member that is dropped or
  // swapped shows up. The second keeps the defaults, and the third differs from it by an empty
  // list of header rows, which belongs between space_after_delimiter and custom_header.
  const std::pair<ExportConfig, std::string> cases[] = {
      {full, R"({"id":"a","name":"Ridge \"N\"","format":"tsv","columns":[)" + col +
                 R"(,{"key":"t","header":"","units":"s","width":0,"value":"x"}],"header_titles":false,)"
                 R"("header_metadata":true,"header_start":"//","space_after_delimiter":false,)"
                 R"("metadata":[{"key":"site","label":"Site","units":"","value":"ridge"}],"custom_header":"one\ttwo",)"
                 R"("date_format":"DD.MM.YYYY","extension":"txt","include_deleted":true})"},
      {config("c", "C"), R"({"id":"c","name":"C","format":"csv","columns":[)" + col +
                             R"(],"header_titles":true,"header_metadata":false,"header_start":"#",)"
                             R"("space_after_delimiter":true,"custom_header":"","date_format":"YYYY/MM/DD",)"
                             R"("extension":"","include_deleted":false})"},
      {empty_rows, R"({"id":"b","name":"B","format":"csv","columns":[)" + col +
                       R"(],"header_titles":true,"header_metadata":false,"header_start":"#",)"
                       R"("space_after_delimiter":true,"metadata":[],"custom_header":"","date_format":"YYYY/MM/DD",)"
                       R"("extension":"","include_deleted":false})"},
  };
  for (const auto& [c, want] : cases) {
    EXPECT_EQ(to_json_text(c), want);
    // Reading the expected text, not the text just written, keeps an error made alike in writer
    // and reader from cancelling itself out.
    EXPECT_EQ(ExportConfig::from_json(want), c) << want;
  }
  EXPECT_EQ(to_json_text(ExportConfigState{.known = true, .configs = {}}), R"({"known":true,"configs":[]})");
  // The file form of the same records: sorted members, indented, the absent rows left out.
  EXPECT_EQ(ExportConfigStore::file_text({full, config("c", "C")}), R"({
  "version": 1,
  "configs": [
    {
      "columns": [
        {
          "header": "Gravity",
          "key": "gravity",
          "units": "mGal",
          "value": "",
          "width": 12
        },
        {
          "header": "",
          "key": "t",
          "units": "s",
          "value": "x",
          "width": 0
        }
      ],
      "custom_header": "one\ttwo",
      "date_format": "DD.MM.YYYY",
      "extension": "txt",
      "format": "tsv",
      "header_metadata": true,
      "header_start": "//",
      "header_titles": false,
      "id": "a",
      "include_deleted": true,
      "metadata": [
        {
          "key": "site",
          "label": "Site",
          "units": "",
          "value": "ridge"
        }
      ],
      "name": "Ridge \"N\"",
      "space_after_delimiter": false
    },
    {
      "columns": [
        {
          "header": "Gravity",
          "key": "gravity",
          "units": "mGal",
          "value": "",
          "width": 12
        }
      ],
      "custom_header": "",
      "date_format": "YYYY/MM/DD",
      "extension": "",
      "format": "csv",
      "header_metadata": false,
      "header_start": "#",
      "header_titles": true,
      "id": "c",
      "include_deleted": false,
      "name": "C",
      "space_after_delimiter": true
    }
  ]
})");

  // The sentences come from the reader, before validate sees anything. An array of one element is
  // refused by its length, and the 13 in that sentence is the number of members in ExportConfig,
  // so adding a member changes the text.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"name":"A"})", "missing field `id`"},
      {R"({"id":"a","name":"A","format":"csv","format":"tsv"})", "duplicate field `format`"},
      {R"({"id":"a","name":"A","columns":[{"header":"H"}]})", "missing field `key`"},
      {R"({"id":"a","name":"A","columns":[{"key":"k","width":1,"width":2}]})", "duplicate field `width`"},
      {R"({"id":"a","name":"A","columns":[{"key":"k","width":-1}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","name":"A","metadata":[{"label":"L"}]})", "missing field `key`"},
      {R"({"id":"a","name":"A","metadata":[{"key":"k","value":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","name":"A","metadata":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a","name":"A","include_deleted":1})", "invalid type: integer `1`, expected a boolean"},
      {R"(["a"])", "invalid length 1, expected struct ExportConfig with 13 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct ExportConfig"},
  };
  for (const auto& [text, message] : refused) {
    const auto r = ExportConfig::from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  const auto twice = ExportConfigRequest::from_json(R"({"configs":[],"configs":[]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `configs`");
}

namespace {

// The server is started by start() and not during set-up, so a test can work on the state without
// one. TearDown drops the server while the state is still alive, since the members of the base
// class are destroyed later.
class ExportConfigRoute : public panelhost::testing::StateFixture {
 protected:
  void TearDown() override { server_.reset(); }
  void start() {
    server_ = panelhost::testing::serve_api(state_, {set_export_configs(export_config_parts(*state_))}, &port_);
  }
  test_http::Reply post(const std::string& body) {
    return test_http::request(port_, "POST", "/api/export_configs", {{"Content-Type", "application/json"}}, body);
  }
  // Takes the text and the change count under one lock, so that both belong to the same moment.
  std::pair<std::string, std::uint64_t> live() {
    auto l = state_->live_data.lock_p();
    return {to_json_text(l->export_configs.get()), l->export_configs.count()};
  }
  std::unique_ptr<webserver::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(ExportConfigRoute, ReplacesStoresAndPublishesTheList) {
  start();
  const std::string list = R"({"configs": [{"id": "a", "name": " Ridge ", "columns": [{"key": "g"}]}]})";
  auto r = post(list);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(r.body.empty());
  {
    // The lock is confined to this block so that it is free again when the next post replaces the
    // list.
    auto store = state_->export_configs.lock_p();
    ASSERT_EQ(store->configs.size(), 1u);
    EXPECT_EQ(store->configs[0].name, "Ridge");
  }
  auto [text, count] = live();
  EXPECT_TRUE(text.starts_with(R"({"known":true,"configs":[{"id":"a","name":"Ridge","format":"csv",)")) << text;
  const std::string file = read_export_file(root_.config("ui/export_configs.json"));
  EXPECT_NE(file.find("\"name\": \"Ridge\""), std::string::npos);

  // The same list again: the file is rewritten, but the live value does not count a change.
  ASSERT_EQ(post(list).status, 200u);
  EXPECT_EQ(live().second, count);
  // Publishing by hand does not count either: the count follows a change of the value, not the
  // number of publishes.
  publish(export_config_parts(*state_));
  EXPECT_EQ(live().second, count);

  // Refusals change nothing.
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Broken JSON answers 400, JSON that does not fit the record answers 422, and a record that
  // breaks a rule of validate answers 400 with its sentence. An empty answer means that the body
  // is not compared.
  const std::vector<Case> cases = {
      {R"({"configs": [{"id": "b", "name": "B", "columns": []}]})", 400, "B has no columns"},
      {R"({"configs": [{"id": "b", "name": "B"}], "configs": []})", 422, ""},
      {R"({"configs": [{"name": "B"}]})", 422, ""},
      {R"({"configs": [{"id": "b", "name": "B", "columns": [{"key": "k", "width": "9"}]}]})", 422, ""},
      {R"({})", 422, ""},
      {R"({"configs": [)", 400, ""},
  };
  for (const auto& c : cases) {
    auto rr = post(c.body);
    EXPECT_EQ(rr.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(rr.body, c.answer);
    }
  }
  EXPECT_EQ(read_export_file(root_.config("ui/export_configs.json")), file);
  EXPECT_EQ(live().second, count);

  // A list that cannot be stored: the previous one stays in force.
  fs::create_directory(root_.config("ui/export_configs.json.tmp"));
  // An empty list breaks no rule, so this 400 can only come from storing it.
  auto failed = post(R"({"configs": []})");
  EXPECT_EQ(failed.status, 400u);
  EXPECT_TRUE(failed.body.starts_with("Could not store the export configurations: ")) << failed.body;
  // The list in memory may change only once the file is written; otherwise a restart would bring
  // back a different list from the one in use.
  EXPECT_EQ(state_->export_configs.lock_p()->configs.size(), 1u);
  EXPECT_EQ(live().second, count);
  // Frees the temporary name, without which the next post would fail in the same way.
  fs::remove(root_.config("ui/export_configs.json.tmp"));

  ASSERT_EQ(post(R"({"configs": []})").status, 200u);
  EXPECT_EQ(live().first, R"({"known":true,"configs":[]})");
  EXPECT_EQ(read_export_file(root_.config("ui/export_configs.json")), "{\n  \"version\": 1,\n  \"configs\": []\n}");
}

TEST_F(ExportConfigRoute, UIStateStartsFromTheStoredFile) {
  ExportConfigStore stored{.configs = {config("kept", "Kept")}};
  // The file has to be there before build(), because the state reads it while it is being made.
  ASSERT_TRUE(stored.save());
  build();
  EXPECT_EQ(state_->export_configs.lock_p()->configs, stored.configs);
  // The live value stays unknown until the first publish.
  EXPECT_EQ(live().first, R"({"known":false,"configs":[]})");
  publish(export_config_parts(*state_));
  EXPECT_TRUE(live().first.starts_with(R"({"known":true,"configs":[{"id":"kept")"));
}
