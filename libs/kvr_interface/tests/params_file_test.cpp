#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/params.hpp"

namespace kvr_interface::params {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ParamFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvr-params-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    file = dir / "parameters.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  ParameterStore make_store() const {
    ParameterStore store(file);
    store.add_param_struct(
        "QA_PARAMS", ParamStruct("Quality",
                                 {{"hf_stddev_warn_limit", ParamMember("Noise limit", SerdesValue::float32(0.1f))},
                                  {"fan_rpm_error_limit", ParamMember("Fan limit", SerdesValue::uint16(1200))},
                                  {"operator", ParamMember("Operator", SerdesValue::str(""))}},
                                 2));
    store.add_param_struct("CALIB_PARAMS",
                           ParamStruct("Calibration",
                                       {{"tilt_station_time", ParamMember("Station time", SerdesValue::uint32(60))},
                                        {"auto_level", ParamMember("Auto level", SerdesValue::boolean(false))},
                                        {"gain", ParamMember("Gain", SerdesValue::float64(1.0))},
                                        {"offset", ParamMember("Offset", SerdesValue::int16(0))},
                                        {"count", ParamMember("Count", SerdesValue::uint8(1))},
                                        {"big", ParamMember("Big", SerdesValue::uint64(0))},
                                        {"delta", ParamMember("Delta", SerdesValue::int64(0))},
                                        {"shift", ParamMember("Shift", SerdesValue::int32(0))}},
                                       2));
    store.add_param_struct("FACTORY", ParamStruct("Fixed", {{"serial", ParamMember("", SerdesValue::uint32(1))}}, 1));
    return store;
  }

  std::string read_file() const {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_file(const std::string& text) const { std::ofstream(file) << text; }

  std::uint8_t marker(ParameterStore& store, const char* g, const char* m) {
    return store.lock()->groups().find(g)->members.find(m)->save_marker;
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".atomicwrite")) out.push_back(e.path().string());
    }
    return out;
  }

  // Loads on a thread of its own and returns the messages it logged.
  std::vector<std::string> load_logged(ParameterStore& store, Result& result) {
    log::AsyncLogger logger;
    auto rx = logger.listener();
    log::set_logger(logger.clone_box());
    std::thread([&] { result = store.load_parameters(); }).join();
    std::vector<std::string> out;
    while (auto r = rx.try_recv()) out.push_back(std::get<log::LogEntry>(*r).message);
    return out;
  }

  fs::path dir;
  fs::path file;
};

TEST_F(ParamFileTest, DefaultsSaveAnEmptyObject) {
  auto store = make_store();
  ASSERT_TRUE(store.save_parameters());
  EXPECT_EQ(read_file(), "{}");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ParamFileTest, ChangedMembersAreSavedSortedAndIndented) {
  auto store = make_store();
  ASSERT_TRUE(store.set_parameter("QA_PARAMS", "operator", SerdesValue::str("Ann")));
  ASSERT_TRUE(store.set_parameter("QA_PARAMS", "hf_stddev_warn_limit", SerdesValue::float32(0.1f)));
  ASSERT_TRUE(store.set_parameter("CALIB_PARAMS", "tilt_station_time", SerdesValue::uint32(90)));
  ASSERT_TRUE(store.save_parameters());
  EXPECT_EQ(read_file(),
            "{\n"
            "  \"CALIB_PARAMS\": {\n"
            "    \"tilt_station_time\": 90\n"
            "  },\n"
            "  \"QA_PARAMS\": {\n"
            "    \"hf_stddev_warn_limit\": 0.10000000149011612,\n"
            "    \"operator\": \"Ann\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(marker(store, "CALIB_PARAMS", "tilt_station_time"), kMarkerSaved);
  EXPECT_EQ(marker(store, "CALIB_PARAMS", "gain"), kMarkerDefault);
}

TEST_F(ParamFileTest, SavedValueComesBackAfterARestart) {
  {
    auto store = make_store();
    ASSERT_TRUE(store.set_parameter("CALIB_PARAMS", "tilt_station_time", SerdesValue::uint32(90)));
    ASSERT_TRUE(store.save_parameters());
  }
  auto store = make_store();
  Result result;
  auto logged = load_logged(store, result);
  ASSERT_TRUE(result);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(store.get_param_val<std::uint32_t>("CALIB_PARAMS", "tilt_station_time"), 90u);
  EXPECT_EQ(marker(store, "CALIB_PARAMS", "tilt_station_time"), kMarkerSaved);
  EXPECT_EQ(marker(store, "CALIB_PARAMS", "gain"), kMarkerDefault);
}

TEST_F(ParamFileTest, AcceptedValuesOfEachType) {
  write_file(R"({"CALIB_PARAMS": {"tilt_station_time": 4294967295, "auto_level": true, "gain": 2,
      "offset": -32768, "count": 255, "big": 18446744073709551615, "delta": -9223372036854775808,
      "shift": 2147483647}, "QA_PARAMS": {"hf_stddev_warn_limit": 3, "operator": "B\u00f6"}})");
  auto store = make_store();
  Result result;
  auto logged = load_logged(store, result);
  ASSERT_TRUE(result);
  EXPECT_TRUE(logged.empty()) << logged[0];
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "tilt_station_time"), SerdesValue::uint32(4294967295u));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "auto_level"), SerdesValue::boolean(true));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "gain"), SerdesValue::float64(2.0));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "offset"), SerdesValue::int16(-32768));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "count"), SerdesValue::uint8(255));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "big"), SerdesValue::uint64(18446744073709551615ull));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "delta"), SerdesValue::int64(INT64_MIN));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "shift"), SerdesValue::int32(2147483647));
  EXPECT_EQ(store.get_parameter("QA_PARAMS", "hf_stddev_warn_limit"), SerdesValue::float32(3.0f));
  EXPECT_EQ(store.get_param_val<std::string>("QA_PARAMS", "operator"), "B\xC3\xB6");
}

TEST_F(ParamFileTest, WrongTypesAreLoggedAndKeepTheDefault) {
  struct Case {
    const char* member;
    const char* json;
    const char* is;
    const char* expected;
  };
  const Case cases[] = {
      {"tilt_station_time", "1.5", "Uint32(60)", "Number(1.5)"},
      {"tilt_station_time", "1e3", "Uint32(60)", "Number(1000.0)"},
      {"gain", "\"abc\"", "Double(1.0)", "String(\"abc\")"},
      {"auto_level", "1", "Bool(false)", "Number(1)"},
      {"count", "-1", "Uint8(1)", "Number(-1)"},
      // Out of range: narrowing would store 4464, another setting altogether.
      {"count", "256", "Uint8(1)", "Number(256)"},
      {"offset", "40000", "Int16(0)", "Number(40000)"},
      {"shift", "-2147483649", "Int32(0)", "Number(-2147483649)"},
      {"delta", "9223372036854775808", "Int64(0)", "Number(9223372036854775808)"},
      {"tilt_station_time", "null", "Uint32(60)", "Null"},
  };
  for (const auto& c : cases) {
    write_file(std::string("{\"CALIB_PARAMS\": {\"") + c.member + "\": " + c.json + "}}");
    auto store = make_store();
    auto before = store.get_parameter("CALIB_PARAMS", c.member);
    Result result;
    auto logged = load_logged(store, result);
    ASSERT_TRUE(result) << c.json;
    ASSERT_EQ(logged.size(), 1u) << c.json;
    EXPECT_EQ(logged[0], std::string("W:Failed to load option CALIB_PARAMS/") + c.member + ": Wrong type (is " + c.is +
                             ", expected " + c.expected + ")");
    EXPECT_EQ(store.get_parameter("CALIB_PARAMS", c.member), before) << c.json;
    EXPECT_EQ(marker(store, "CALIB_PARAMS", c.member), kMarkerSaved);
  }
}

TEST_F(ParamFileTest, OutOfRangeUint16IsRefusedAndTheDefaultWrittenBack) {
  write_file(R"({"QA_PARAMS": {"fan_rpm_error_limit": 70000}})");
  auto store = make_store();
  Result result;
  auto logged = load_logged(store, result);
  ASSERT_TRUE(result);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(
      logged[0],
      "W:Failed to load option QA_PARAMS/fan_rpm_error_limit: Wrong type (is Uint16(1200), expected Number(70000))");
  EXPECT_EQ(store.get_parameter("QA_PARAMS", "fan_rpm_error_limit"), SerdesValue::uint16(1200));
  ASSERT_TRUE(store.save_parameters());
  EXPECT_EQ(nlohmann::json::parse(read_file()),
            nlohmann::json::parse(R"({"QA_PARAMS": {"fan_rpm_error_limit": 1200}})"));
}

TEST_F(ParamFileTest, FloatsTheFileCouldNotGiveBackAreRefusedAtLoadAndSet) {
  // Loaded: a warning, the default kept, and the default (never null) written back.
  struct LoadCase {
    const char* member;
    const char* json;
    const char* is;
    const char* expected;
  };
  const LoadCase loads[] = {
      {"hf_stddev_warn_limit", "1e300", "Float(0.1)", "Number(1e+300)"},
      {"hf_stddev_warn_limit", "-3.5e38", "Float(0.1)", "Number(-3.5e+38)"},
      {"hf_stddev_warn_limit", "3.4028236e38", "Float(0.1)", "Number(3.4028236e+38)"},
  };
  for (const auto& c : loads) {
    const char* group = "QA_PARAMS";
    write_file(std::string("{\"") + group + "\": {\"" + c.member + "\": " + c.json + "}}");
    auto store = make_store();
    auto before = store.get_parameter(group, c.member);
    Result result;
    auto logged = load_logged(store, result);
    ASSERT_TRUE(result) << c.json;
    ASSERT_EQ(logged.size(), 1u) << c.json;
    EXPECT_EQ(logged[0], std::string("W:Failed to load option ") + group + "/" + c.member + ": Wrong type (is " + c.is +
                             ", expected " + c.expected + ")");
    EXPECT_EQ(store.get_parameter(group, c.member), before) << c.json;
    ASSERT_TRUE(store.save_parameters());
    const auto saved = nlohmann::json::parse(read_file())[group][c.member];
    EXPECT_TRUE(saved.is_number()) << c.json << " saved as " << saved.dump();
  }
  // The largest float and the smallest magnitudes load as they are.
  write_file(R"({"QA_PARAMS": {"hf_stddev_warn_limit": 3.4028234663852886e38}, "CALIB_PARAMS": {"gain": -1e300}})");
  {
    auto store = make_store();
    Result result;
    auto logged = load_logged(store, result);
    ASSERT_TRUE(result);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(store.get_parameter("QA_PARAMS", "hf_stddev_warn_limit"),
              SerdesValue::float32(std::numeric_limits<float>::max()));
    EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "gain"), SerdesValue::float64(-1e300));
  }

  // Set: refused before anything changes.
  const double inf = std::numeric_limits<double>::infinity();
  struct SetCase {
    const char* group;
    const char* member;
    SerdesValue value;
    const char* refusal;  // nullptr: accepted
  };
  const SetCase sets[] = {
      {"QA_PARAMS", "hf_stddev_warn_limit", SerdesValue::float32(std::numeric_limits<float>::infinity()),
       "Parameter QA_PARAMS/hf_stddev_warn_limit must be a finite number"},
      {"QA_PARAMS", "hf_stddev_warn_limit", SerdesValue::float32(std::nanf("")),
       "Parameter QA_PARAMS/hf_stddev_warn_limit must be a finite number"},
      {"QA_PARAMS", "hf_stddev_warn_limit", SerdesValue::float64(1e300),
       "Parameter QA_PARAMS/hf_stddev_warn_limit is beyond the range of a 32-bit float"},
      {"CALIB_PARAMS", "gain", SerdesValue::float64(-inf), "Parameter CALIB_PARAMS/gain must be a finite number"},
      {"CALIB_PARAMS", "tilt_station_time", SerdesValue::float64(std::nan("")),
       "Parameter CALIB_PARAMS/tilt_station_time must be a finite number"},
      {"QA_PARAMS", "hf_stddev_warn_limit", SerdesValue::float64(1e30), nullptr},
      {"CALIB_PARAMS", "gain", SerdesValue::float64(1e300), nullptr},
  };
  for (const auto& c : sets) {
    auto store = make_store();
    auto before = store.get_parameter(c.group, c.member);
    auto set = store.set_parameter(c.group, c.member, c.value);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(set) << c.member << " " << c.value.debug_string();
      continue;
    }
    ASSERT_FALSE(set) << c.member << " " << c.value.debug_string();
    EXPECT_EQ(set.error(), rpc::CommandError::wrong_arguments(c.refusal));
    EXPECT_EQ(store.get_parameter(c.group, c.member), before);
    EXPECT_EQ(marker(store, c.group, c.member), kMarkerDefault);
  }
}

TEST_F(ParamFileTest, SetMembersChangesAllOrNothing) {
  auto store = make_store();
  auto refused = store.set_members(
      "CALIB_PARAMS", {{"tilt_station_time", SerdesValue::uint32(5)}, {"gain", SerdesValue::float64(std::nan(""))}});
  ASSERT_FALSE(refused);
  auto unknown = store.set_members("CALIB_PARAMS",
                                   {{"tilt_station_time", SerdesValue::uint32(5)}, {"nope", SerdesValue::uint8(1)}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), rpc::CommandError::failed("Unknown param member: CALIB_PARAMS/nope"));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "tilt_station_time"), SerdesValue::uint32(60));
  EXPECT_EQ(marker(store, "CALIB_PARAMS", "tilt_station_time"), kMarkerDefault);

  ASSERT_TRUE(store.set_members("CALIB_PARAMS",
                                {{"tilt_station_time", SerdesValue::uint32(5)}, {"gain", SerdesValue::float64(2.5)}}));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "tilt_station_time"), SerdesValue::uint32(5));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "gain"), SerdesValue::float64(2.5));
  EXPECT_EQ(marker(store, "CALIB_PARAMS", "gain"), kMarkerChanged);
}

TEST_F(ParamFileTest, LoadRemovesOnlyTheWritersOwnLeftoverDirectories) {
  auto make_dir = [&](const std::string& name, std::vector<std::string> files) {
    fs::create_directory(dir / name);
    for (const auto& f : files) std::ofstream(dir / name / f) << "{\"secret\": 1}";
  };
  make_dir(".atomicwriteAb3dE9", {"tmpfile.tmp"});
  make_dir(".atomicwrite000000", {});
  // Not the writer's: kept as they are.
  make_dir(".atomicwriteAb3dE", {"tmpfile.tmp"});    // too short
  make_dir(".atomicwriteAb3dE9x", {"tmpfile.tmp"});  // too long
  make_dir(".atomicwriteAb3d-9", {"tmpfile.tmp"});   // not a letter or digit
  make_dir(".atomicwriteKeepMe", {"tmpfile.tmp", "notes.txt"});
  std::ofstream(dir / ".atomicwriteFILE00") << "a file, not a directory";
  fs::create_directory(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "tmpfile.tmp") << "x";
  fs::create_directory_symlink(dir / "elsewhere", dir / ".atomicwriteLINK00");

  write_file(R"({"CALIB_PARAMS": {"count": 3}})");
  auto store = make_store();
  ASSERT_TRUE(store.load_parameters());
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "count"), SerdesValue::uint8(3));
  auto left = leftovers();
  std::sort(left.begin(), left.end());
  std::vector<std::string> want;
  for (const char* n : {".atomicwriteAb3d-9", ".atomicwriteAb3dE", ".atomicwriteAb3dE9x", ".atomicwriteFILE00",
                        ".atomicwriteKeepMe", ".atomicwriteLINK00"})
    want.push_back((dir / n).string());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "tmpfile.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".atomicwriteKeepMe" / "tmpfile.tmp"));

  // Also when there is no parameter file yet.
  make_dir(".atomicwriteZz9Zz9", {"tmpfile.tmp"});
  fs::remove(file);
  ASSERT_TRUE(make_store().load_parameters());
  EXPECT_FALSE(fs::exists(dir / ".atomicwriteZz9Zz9"));
}

TEST_F(ParamFileTest, WrongTypeLogCarriesFourTextArguments) {
  write_file(R"({"QA_PARAMS": {"operator": 5}})");
  auto store = make_store();
  log::AsyncLogger logger;
  auto rx = logger.listener();
  log::set_logger(logger.clone_box());
  std::thread([&] { ASSERT_TRUE(store.load_parameters()); }).join();
  auto rec = rx.try_recv();
  ASSERT_TRUE(rec);
  const auto& e = std::get<log::LogEntry>(*rec);
  EXPECT_EQ(e.level, log::kWarn);
  EXPECT_EQ(e.tmpl(), "W:Failed to load option {}/{}: Wrong type (is {}, expected {})");
  EXPECT_EQ(e.args(), (std::vector<nlohmann::json>{"QA_PARAMS", "operator", "Bytes([])", "Number(5)"}));
}

TEST_F(ParamFileTest, UnknownGroupsAndMembersAreLoggedAndSkipped) {
  write_file(R"({"GONE": {"a": 1, "b": 2}, "EMPTY": {}, "QA_PARAMS": {"nope": 1, "operator": "x"}})");
  auto store = make_store();
  Result result;
  auto logged = load_logged(store, result);
  ASSERT_TRUE(result);
  EXPECT_EQ(logged, (std::vector<std::string>{"W:Could not load struct: Unknown Param struct GONE",
                                              "W:Could not load struct: Unknown Param struct GONE",
                                              "W:Could not load struct: Unknown param member: QA_PARAMS/nope"}));
  EXPECT_EQ(store.get_param_val<std::string>("QA_PARAMS", "operator"), "x");
}

TEST_F(ParamFileTest, GroupThatIsNotAnObjectStopsTheLoadThere) {
  write_file(R"({"CALIB_PARAMS": {"count": 9}, "QA_PARAMS": 5, "ZZZ": {"x": 1}})");
  auto store = make_store();
  Result result;
  load_logged(store, result);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), rpc::CommandError::failed("Expected object in struct values QA_PARAMS"));
  EXPECT_EQ(store.get_parameter("CALIB_PARAMS", "count"), SerdesValue::uint8(9)) << "groups before it stay loaded";
}

TEST_F(ParamFileTest, NoLoadGroupsAreNeverChangedByALoad) {
  write_file(R"({"FACTORY": {"serial": 99}})");
  auto store = make_store();
  Result result;
  auto logged = load_logged(store, result);
  ASSERT_TRUE(result);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(store.get_parameter("FACTORY", "serial"), SerdesValue::uint32(1));
  EXPECT_EQ(marker(store, "FACTORY", "serial"), kMarkerDefault);
}

TEST_F(ParamFileTest, UnreadableFilesFailBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::string text;
    std::string prefix;
  };
  const Case cases[] = {
      {"malformed", "{\"QA_PARAMS\": ", "Failed to read parameters file: "},
      {"empty", "", "Failed to read parameters file: "},
      {"array", "[1, 2]", "Expected object in parameters file"},
      {"nested far too deep", "{\"QA_PARAMS\": {\"a\": " + std::string(20000, '[') + std::string(20000, ']') + "}}",
       "Failed to read parameters file: nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    auto store = make_store();
    Result result;
    load_logged(store, result);
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().text().starts_with(c.prefix)) << c.what << ": " << result.error().text();
  }
  fs::remove(file);
  fs::create_directory(file);
  auto store = make_store();
  auto dir_result = store.load_parameters();
  ASSERT_FALSE(dir_result);
  EXPECT_EQ(dir_result.error().text(), "Failed to read parameters file: Is a directory");
}

TEST_F(ParamFileTest, StoreWithoutAPathLivesInMemory) {
  ParameterStore store("");
  store.add_param_struct("G", ParamStruct("", {{"m", ParamMember("", SerdesValue::uint8(1))}}, 2));
  ASSERT_TRUE(store.set_parameter("G", "m", SerdesValue::uint8(2)));
  ASSERT_TRUE(store.save_parameters());
  ASSERT_TRUE(store.load_parameters());
  EXPECT_EQ(store.get_parameter("G", "m"), SerdesValue::uint8(2));
  EXPECT_EQ(store.lock()->groups().find("G")->members.find("m")->save_marker, kMarkerSaved);
}

TEST_F(ParamFileTest, MissingFileIsNoError) {
  auto store = make_store();
  ASSERT_TRUE(store.load_parameters());
  EXPECT_EQ(marker(store, "QA_PARAMS", "operator"), kMarkerDefault);
}

TEST_F(ParamFileTest, FailedSavesKeepTheOldFileAndTheMarkers) {
  ParameterStore nowhere(dir / "missing" / "parameters.json");
  nowhere.add_param_struct("G", ParamStruct("", {{"m", ParamMember("", SerdesValue::uint8(1))}}, 2));
  ASSERT_TRUE(nowhere.set_parameter("G", "m", SerdesValue::uint8(2)));
  auto missing = nowhere.save_parameters();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), rpc::CommandError::failed("Failed to write parameter file: No such file or directory"));
  EXPECT_EQ(nowhere.lock()->groups().find("G")->members.find("m")->save_marker, kMarkerChanged);

  // The target is a directory: the rename fails and the temporary directory goes.
  fs::create_directory(file);
  auto store = make_store();
  ASSERT_TRUE(store.set_parameter("QA_PARAMS", "operator", SerdesValue::str("x")));
  auto blocked = store.save_parameters();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("Failed to write parameter file: ")) << blocked.error().text();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(marker(store, "QA_PARAMS", "operator"), kMarkerChanged);
}

TEST_F(ParamFileTest, WriterKilledHalfWayLeavesAWholeFile) {
  // A child saves big files in a loop and is killed at random moments; the file is
  // always one whole version.
  auto big = [](int version) { return SerdesValue::str(std::string(200000, static_cast<char>('a' + version % 26))); };
  std::mt19937 rng(42);
  for (int round = 0; round < 8; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = make_store();
      for (int v = 0;; ++v) {
        (void)store.set_parameter("QA_PARAMS", "operator", big(v));
        (void)store.save_parameters();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!fs::exists(file)) continue;  // killed before its first rename
    auto doc = nlohmann::json::parse(read_file(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "round " << round;
    const auto& text = doc["QA_PARAMS"]["operator"].get_ref<const std::string&>();
    ASSERT_EQ(text.size(), 200000u);
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
  }
  // The survivor loads and saves as usual; the killed writers' directories are gone.
  auto store = make_store();
  ASSERT_TRUE(store.load_parameters());
  EXPECT_TRUE(leftovers().empty());
  ASSERT_TRUE(store.save_parameters());
}

TEST_F(ParamFileTest, ConcurrentSavesEachWriteAWholeFile) {
  auto store = make_store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(store.set_parameter("CALIB_PARAMS", "tilt_station_time", SerdesValue::uint32(t * 100 + i)));
        EXPECT_TRUE(store.save_parameters());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto doc = nlohmann::json::parse(read_file());
  EXPECT_TRUE(doc["CALIB_PARAMS"]["tilt_station_time"].is_number_unsigned());
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kvr_interface::params
