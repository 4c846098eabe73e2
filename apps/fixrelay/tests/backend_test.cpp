/*
 * Tests command line and environment parsing, the choice of backend, and the JSON form of
 * ConfigureOutcome. The option tests share a fixture that clears the variables before each test
 * and a helper that supplies the program name, so a case lists only its arguments. The
 * ConfigureOutcome tests convert in both directions and pin the exact error texts, including which
 * fault is named when an input has several.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixrelay/backend.hpp"

namespace fixrelay {
namespace {

using nlohmann::json;

// Clears the service's variables for the test and restores nothing: each test runs in a
// process of its own under ctest.
class FixrelayOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"KVR_GPS_RPC_PORT", "KVR_GPS_PORT", "KVR_GPS_BAUD", "KVR_GPS_BACKEND", "KVR_GPS_SIMULATE",
                          "KVR_GPS_PARAM_FILE", "KVR_ROOT"})
      ::unsetenv(v);
  }
  static ParseOutcome parse(std::vector<const char*> argv) {
    // parse_args() takes a main-style argument list, so the program name goes in front. The vector
    // is a copy, which leaves the caller's list as it was.
    argv.insert(argv.begin(), "fixrelay");
    return parse_args(static_cast<int>(argv.size()), argv.data());
  }
};

TEST_F(FixrelayOptions, Defaults) {
  const auto out = parse({});
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(out.args);
  const Args& a = *out.args;
  EXPECT_EQ(a.listen, 5761);
  EXPECT_FALSE(a.remote);
  EXPECT_EQ(a.port, "/dev/ttyS2");
  // No baud rate is filled in, so an absent one can be told from a given one.
  EXPECT_FALSE(a.baud);
  EXPECT_EQ(a.backend, BackendKind::Zedf9p);
  EXPECT_FALSE(a.simulate);
  EXPECT_EQ(a.param_file, "/mnt/config/gps/parameters.json");
  EXPECT_EQ(a.verbose, 0);
  // The second argument is a text that may ask for simulation; null asks for nothing, so the
  // backend from the arguments stands.
  EXPECT_EQ(choose_backend(a, nullptr), BackendKind::Zedf9p);
}

// Mixes separate values, `=` values and short flags in one call. The verbosity is a count: -vv
// gives 2, and so does -v followed by --verbose.
TEST_F(FixrelayOptions, LongShortAndEqualsForms) {
  const auto out = parse(
      {"-l", "6000", "-r", "--port=/dev/ttyUSB0", "-b", "115200", "--backend", "nmea", "-c", "/tmp/p.json", "-vv"});
  ASSERT_TRUE(out.args);
  EXPECT_EQ(out.args->listen, 6000);
  EXPECT_TRUE(out.args->remote);
  EXPECT_EQ(out.args->port, "/dev/ttyUSB0");
  EXPECT_EQ(out.args->baud, 115200u);
  EXPECT_EQ(out.args->backend, BackendKind::Nmea);
  EXPECT_EQ(out.args->param_file, "/tmp/p.json");
  EXPECT_EQ(out.args->verbose, 2);
  EXPECT_EQ(parse({"--listen=7000", "-v", "--verbose"}).args->verbose, 2);
}

TEST_F(FixrelayOptions, EnvironmentFallbacksLoseToTheCommandLine) {
  ::setenv("KVR_GPS_RPC_PORT", "6001", 1);
  ::setenv("KVR_GPS_PORT", "/dev/ttyAMA0", 1);
  ::setenv("KVR_GPS_BAUD", "9600", 1);
  ::setenv("KVR_GPS_BACKEND", "simulate", 1);
  ::setenv("KVR_GPS_PARAM_FILE", "/tmp/env.json", 1);
  auto out = parse({});
  ASSERT_TRUE(out.args);
  EXPECT_EQ(out.args->listen, 6001);
  EXPECT_EQ(out.args->port, "/dev/ttyAMA0");
  EXPECT_EQ(out.args->baud, 9600u);
  EXPECT_EQ(out.args->backend, BackendKind::Simulate);
  EXPECT_EQ(out.args->param_file, "/tmp/env.json");
  // The variables are still set during this second parse, so the results show that the command
  // line wins over them.
  out = parse({"-l", "6002", "--backend", "zedf9p", "-c", "/tmp/cli.json"});
  EXPECT_EQ(out.args->listen, 6002);
  EXPECT_EQ(out.args->backend, BackendKind::Zedf9p);
  EXPECT_EQ(out.args->param_file, "/tmp/cli.json");
}

// The root is put in front of the built-in default path only; a path given with -c is used as
// written.
TEST_F(FixrelayOptions, FixedPathDefaultsFollowTheBoardRoot) {
  ::setenv("KVR_ROOT", "/tmp/board", 1);
  const auto out = parse({});
  EXPECT_EQ(out.args->param_file, "/tmp/board/mnt/config/gps/parameters.json");
  EXPECT_EQ(parse({"-c", "/abs/p.json"}).args->param_file, "/abs/p.json");
}

// Covers a port above 65535, an unknown backend, an unknown option, a stray argument, a baud rate
// that is not a number, and an option without its value. Each must give no arguments, status 2 and
// text for stderr.
TEST_F(FixrelayOptions, ErrorsEndWithStatusTwo) {
  for (auto argv : std::vector<std::vector<const char*>>{
           {"-l", "70000"}, {"--backend", "gpsd"}, {"--no-such-option"}, {"extra"}, {"-b", "fast"}, {"-l"}}) {
    const auto out = parse(argv);
    EXPECT_FALSE(out.args) << argv[0];
    EXPECT_EQ(out.exit_code, 2) << argv[0];
    EXPECT_TRUE(out.to_stderr);
    // rfind with start 0 can match only at the beginning, so this checks the prefix.
    EXPECT_EQ(out.output.rfind("error: ", 0), 0u) << out.output;
  }
  ::setenv("KVR_GPS_RPC_PORT", "70000", 1);
  // A value from the environment gets the same range check as one from the command line.
  EXPECT_EQ(parse({}).exit_code, 2);
}

// Ending early is not an error here: there are no arguments to run with, but the status is 0 and
// the help goes to stdout.
TEST_F(FixrelayOptions, HelpAndVersionEndWithStatusZero) {
  auto out = parse({"--version"});
  EXPECT_FALSE(out.args);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, "fixrelay 0.1.0\n");
  out = parse({"-h"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(out.to_stderr);
  // Looks for fragments, so the layout of the help can change. The last text ends in a newline,
  // which requires that long description to stand unwrapped on one line.
  for (const char* text :
       {"GNSS RPC server", "RPC port to listen on", "LISTEN", "PARAM_FILE", "KVR_GPS_BAUD",
        "Listen on every interface rather than localhost only", "No receiver at all; the fix comes from a test harness",
        "Which receiver is on the port. Set by whatever brings the server up, which is what knows "
        "the board\n"})
    EXPECT_NE(out.output.find(text), std::string::npos) << text;
}

// The flag overrides the chosen backend. Without it, the text must be exactly "true", "yes" or
// "1": case counts and spaces are not trimmed, so "YES" and "true " leave the Nmea backend in
// place.
TEST_F(FixrelayOptions, SimulateChoice) {
  Args a;
  a.backend = BackendKind::Nmea;
  a.simulate = true;
  EXPECT_EQ(choose_backend(a, nullptr), BackendKind::Simulate);
  a.simulate = false;
  for (const char* yes : {"true", "yes", "1"}) EXPECT_EQ(choose_backend(a, yes), BackendKind::Simulate) << yes;
  for (const char* no : {"True", "on", "YES", "", "0", "true "})
    EXPECT_EQ(choose_backend(a, no), BackendKind::Nmea) << no;
}

TEST(ConfigureOutcome, JsonBothWays) {
  const ConfigureOutcome o{52, {"CFG-SIGNAL-GPS_L5_ENA", "CFG-X"}, "ram", "L1/L2"};
  // Pins the member order too. Plain nlohmann::json would sort the names and put "bands" first, so
  // to_json() has to return a type that keeps the order; the next check converts it to plain json
  // before reading.
  EXPECT_EQ(o.to_json().dump(),
            R"({"applied":52,"rejected":["CFG-SIGNAL-GPS_L5_ENA","CFG-X"],"layers":"ram","bands":"L1/L2"})");
  EXPECT_EQ(ConfigureOutcome::from_json(json(o.to_json())), o);
  // Members may come in any order, and an unknown one such as "extra" is ignored.
  EXPECT_EQ(ConfigureOutcome::from_json(json::parse(R"({"bands":"L1/L2","layers":"ram","extra":1,
      "rejected":["CFG-SIGNAL-GPS_L5_ENA","CFG-X"],"applied":52})")),
            o);
  // An array is accepted as well, with the values matched by position.
  EXPECT_EQ(ConfigureOutcome::from_json(json::parse(R"([52,["CFG-SIGNAL-GPS_L5_ENA","CFG-X"],"ram","L1/L2"])")), o);
}

// The texts are all valid JSON, so the refusal comes from from_json() and not from the parser. An
// array one element short and one too long both fail on length, before its elements matter. A
// negative count is a wrong value, while a number among the rejected names is a wrong type.
TEST(ConfigureOutcome, MalformedShapesNameWhatWasExpected) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("text")", "invalid type: string \"text\", expected struct ConfigureOutcome"},
      {R"([1,[],"ram"])", "invalid length 3, expected struct ConfigureOutcome with 4 elements"},
      {R"([1,[],"ram","L1/L2",5])", "invalid length 5, expected struct ConfigureOutcome with 4 elements"},
      {R"({"applied":1,"rejected":[],"layers":"ram"})", "missing field `bands`"},
      {R"({"applied":-1,"rejected":[],"layers":"ram","bands":"x"})", "invalid value: integer `-1`, expected usize"},
      {R"({"applied":1,"rejected":[2],"layers":"ram","bands":"x"})", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& [text, error] : cases) {
    auto r = ConfigureOutcome::from_json(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
}

// Missing members are named before any value is looked at, each in the list's order; then
// the values are read in that order.
TEST(ConfigureOutcome, RefusalsInTheListsOrder) {
  // In the second case "applied" has the wrong type, yet the missing "rejected" is reported. In
  // the fifth both "rejected" and "layers" are wrong, and "rejected" is named because it comes
  // first.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"bands":"x"})", "missing field `applied`"},
      {R"({"applied":"x","bands":5})", "missing field `rejected`"},
      {R"({"applied":"x","rejected":[],"layers":"ram","bands":"x"})", "invalid type: string \"x\", expected usize"},
      {R"({"applied":1.5,"rejected":[],"layers":"ram","bands":"x"})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"applied":1,"rejected":"a","layers":5,"bands":"x"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"applied":1,"rejected":[],"layers":null,"bands":"x"})", "invalid type: null, expected a string"},
      {R"([1,[],"ram",false])", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& [text, error] : cases) {
    auto r = ConfigureOutcome::from_json(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // A default outcome still writes all four members; empty ones are not left out, so from_json()
  // would find each of them.
  EXPECT_EQ(ConfigureOutcome{}.to_json().dump(), R"({"applied":0,"rejected":[],"layers":"","bands":""})");
}

}  // namespace
}  // namespace fixrelay
