// fixrelay as a process on a free loopback port: RPC over WebSocket, the simulator commands,
// the status records of the log stream, the parameter file and the exit statuses.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvr_interface/cmd_interface.hpp"
#include "kvr_interface/params.hpp"
#include "kvr_interface/websocket.hpp"
#include "test_util.hpp"

extern char** environ;

namespace fixrelay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using serdesbuf::SerdesValue;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program with its standard output and error in files; killed when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::filesystem::path& out_dir,
        const std::map<std::string, std::string>& env = {}) {
    out_ = out_dir / "stdout.txt";
    err_ = out_dir / "stderr.txt";
    std::vector<std::string> argv_s{FIXRELAY_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.rfind("KVR_", 0) == 0) continue;  // the test decides the service's variables
      env_s.push_back(kv);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Started with SIGINT and SIGQUIT at their defaults, as from a terminal, also when this test
    // program runs with them ignored (a script's background job).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  // The exit status once the program ends by itself within the limit; -1 otherwise.
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    const auto st = wait_status(limit);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }
  // Sends the signal and waits for the end; the signal that ended the program, or -1 when it
  // exited or did not end within the limit.
  int end_by(int sig, std::chrono::milliseconds limit = 10s) {
    if (pid_ <= 0 || exited_) return -1;
    ::kill(pid_, sig);
    const auto st = wait_status(limit);
    return st && WIFSIGNALED(*st) ? WTERMSIG(*st) : -1;
  }
  // Ends the program at once, as a power cut or the OOM killer would.
  void kill_now() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exited_ = true;
  }
  bool running() {
    int st = 0;
    return !exited_ && ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  // The wait status once the program ends within the limit.
  std::optional<int> wait_status(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return st;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::filesystem::path out_, err_;
};

// One text message of the log stream per record.
class LogStream {
 public:
  explicit LogStream(std::uint16_t port) {
    auto c = kvr_interface::websocket::connect_with_config("ws://127.0.0.1:" + std::to_string(port) + "/debug/pull",
                                                           std::nullopt, 0, std::chrono::steady_clock::now() + 10s);
    if (c) conn_.emplace(std::move(c->connection));
  }
  bool ok() const { return conn_.has_value(); }
  // Records until one satisfies the condition (or the time is up).
  std::vector<json> read_until(const std::function<bool(const json&)>& done, std::chrono::milliseconds limit = 10s) {
    std::vector<json> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (conn_ && std::chrono::steady_clock::now() < end) {
      auto m = conn_->read(end);
      if (!m) break;
      if (m->kind != kvr_interface::websocket::MessageKind::Text) continue;
      got.push_back(json::parse(std::string(m->payload.begin(), m->payload.end())));
      if (done(got.back())) break;
    }
    return got;
  }
  std::vector<json> read_until(const std::string& tpl, std::chrono::milliseconds limit = 10s) {
    return read_until([&](const json& r) { return r["string"] == tpl; }, limit);
  }

 private:
  std::optional<kvr_interface::websocket::Connection> conn_;
};

class FixrelayProcess : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    port = test::free_port();
    param_file = dir.path() / "config" / "gps" / "parameters.json";
    std::vector<std::string> args{"--backend", "simulate", "-l", std::to_string(port), "-c", param_file.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(args, dir.path(), env);
    ASSERT_TRUE(test::eventually([&] {
      kvr_interface::CommandInterface probe("127.0.0.1:" + std::to_string(port), "rpc");
      return probe.run("sim_get_state", {}, 2s).has_value();
    })) << child->out()
        << child->err();
    rpc = std::make_unique<kvr_interface::CommandInterface>("127.0.0.1:" + std::to_string(port), "rpc");
  }

  std::expected<SerdesValue, kvr_interface::CommandError> call(std::string_view name,
                                                               const std::vector<SerdesValue>& args = {}) {
    return rpc->run(name, args, 5s);
  }

  // The reply's one typed string as JSON.
  json call_json(std::string_view name, const std::vector<SerdesValue>& args = {}) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().display());
    if (!r) return nullptr;
    auto list = r->into_list();
    if (!list || list->empty()) return nullptr;
    return json::parse(*(*list)[0].into_string());
  }

  std::string call_error(std::string_view name, const std::vector<SerdesValue>& args = {}) {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name;
    return r ? std::string() : r.error().display();
  }

  test::TempDir dir;
  std::uint16_t port = 0;
  std::filesystem::path param_file;
  std::unique_ptr<Child> child;
  std::unique_ptr<kvr_interface::CommandInterface> rpc;
};

TEST_F(FixrelayProcess, StatusRecordsOnTheLogStream) {
  start();
  // A still simulated receiver, so the records are the same every second.
  call_json("sim_set_state", {SerdesValue::str(R"({"wander_m":0,"ntrip_rate_bps":0,"time_offset_s":0})")});
  LogStream stream(port);
  ASSERT_TRUE(stream.ok());
  const std::string receiver_tpl =
      "S:gps:GNSS receiver: hardware: {} software: {} firmware: {} protocol: {} module: {}";
  // Lines that are written on change: lose the receiver, then bring it back with errors.
  call_json("sim_set_connected", {SerdesValue::boolean(false)});
  stream.read_until([&](const json& r) { return r["string"] == receiver_tpl && r["items"][0] == ""; });
  call_json("sim_set_state",
            {SerdesValue::str(R"({"connected":true,"last_error":"antenna short","ntrip_error":"caster down"})")});
  // The error lines are restated now and then: wait for the round that carries the new ones.
  auto records = stream.read_until(
      [](const json& r) { return r["string"] == "S:gps:GNSS correction error: {}" && r["items"][0] == "caster down"; });
  std::map<std::string, json> by_template;
  for (const auto& r : records) {
    EXPECT_EQ(r["source_id"], "gps");
    EXPECT_EQ(r["timestamp"], r["raw_timestamp"]);
    EXPECT_TRUE(r["raw_timestamp"].is_number_float());
    by_template[r["string"].get<std::string>()] = r["items"];
  }
  const std::vector<std::pair<std::string, std::string>> golden = {
      {"S:gps:GNSS solution: connected: {} configured: {} simulated: {} quality: {} fix_type: {} fix_ok: {} "
       "differential: {} carrier: {} sv: {}",
       "[true,true,true,4,3,true,true,2,28]"},
      {"S:gps:GNSS position: lat: {} lon: {} height: {} msl: {} h_acc: {} v_acc: {}",
       "[52.205338,0.121817,20.0,-25.5,0.014,0.021]"},
      {"S:gps:GNSS satellites: used: {} tracked: {} corrected: {}", "[28,34,24]"},
      {"S:gps:GNSS dop: pdop: {} hdop: {} vdop: {}", "[1.2,0.7,1.0]"},
      {"S:gps:GNSS corrections: configured: {} enabled: {} running: {} bytes: {} frames: {} rejected: {} received: "
       "{} used: {} station: {} data_age: {} age_min: {} age_max: {} supported: {}",
       "[true,true,true,0,0,0,0,0,4321.0,0.4,1.0,2.0,true]"},
      {"S:gps:GNSS receiver: hardware: {} software: {} firmware: {} protocol: {} module: {}",
       R"x(["00190000","EXT CORE 1.00 (a59682)","HPG 1.32","27.31","ZED-F9P-01B"])x"},
      {"S:gps:GNSS error: {}", R"(["antenna short"])"},
      {"S:gps:GNSS correction error: {}", R"(["caster down"])"},
  };
  for (const auto& [tpl, items] : golden) {
    ASSERT_TRUE(by_template.count(tpl)) << tpl;
    EXPECT_EQ(by_template[tpl].dump(), items) << tpl;
  }
  const json time = by_template.at("S:gps:GNSS time: utc: {} age: {} offset: {}");
  ASSERT_EQ(time.size(), 3u);
  EXPECT_NEAR(time[0].get<double>(),
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 30.0);
  EXPECT_EQ(time[1], 0.2);
  EXPECT_NEAR(time[2].get<double>(), 0.0, 1e-3);
  // The simulator has no baseline, link or raw bytes; the RPC server's own records stay out.
  for (const auto& [tpl, items] : by_template) {
    EXPECT_EQ(tpl.find("baseline"), std::string::npos);
    EXPECT_NE(tpl, "I:gps:Got command {}");
  }
  // Status records never reach the console.
  EXPECT_EQ(child->out().find("GNSS solution"), std::string::npos);
  EXPECT_NE(child->out().find("INFO   I:Starting the GNSS simulator (no receiver will be opened)"), std::string::npos);
  EXPECT_NE(child->out().find("INFO   I:GNSS server listening on port " + std::to_string(port)), std::string::npos);
}

// Stopped by the service manager or Ctrl-C, the service prints every record logged until then
// before it ends by that signal: the console's lines of the last commands are not lost. The
// same when this test program runs with SIGINT ignored (started as a script's background job):
// the service it starts takes Ctrl-C as from a terminal.
TEST_F(FixrelayProcess, AStopSignalEndsTheServiceAfterItsConsoleIsWritten) {
  for (const auto& [sig, test_ignores_sigint] :
       {std::pair{SIGTERM, false}, std::pair{SIGINT, false}, std::pair{SIGINT, true}}) {
    SCOPED_TRACE(::testing::Message() << "signal " << sig << (test_ignores_sigint ? ", SIGINT ignored here" : ""));
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    if (test_ignores_sigint) ::sigaction(SIGINT, &ignore, &before);
    start();
    if (test_ignores_sigint) ::sigaction(SIGINT, &before, nullptr);
    constexpr int kCommands = 50;
    for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(call("get_gnss_time")) << i;
    ASSERT_EQ(child->end_by(sig), sig);
    const auto out = child->out();
    int got = 0, finished = 0;
    for (std::size_t at = 0; (at = out.find("I:Got command get_gnss_time\n", at)) != std::string::npos; ++at) ++got;
    for (std::size_t at = 0; (at = out.find("I:Finished command get_gnss_time\n", at)) != std::string::npos; ++at)
      ++finished;
    EXPECT_EQ(got, kCommands);
    EXPECT_EQ(finished, kCommands) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    rpc.reset();
    child.reset();
  }
}

TEST_F(FixrelayProcess, SimulatorCommandsAndArgumentErrors) {
  start();
  json state = call_json("sim_get_state");
  EXPECT_EQ(state["quality"], "fixed");
  state = call_json("sim_set_quality", {SerdesValue::str("float")});
  EXPECT_EQ(state["h_acc_m"], 0.35);
  state =
      call_json("sim_set_position", {SerdesValue::float64(48.1), SerdesValue::float32(11.5f), SerdesValue::int16(500)});
  EXPECT_EQ(state["lat_deg"], 48.1);
  EXPECT_EQ(state["height_m"], 500.0);
  state = call_json("sim_set_connected", {SerdesValue::boolean(false)});
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(call_error("get_gnss_time"), "Command failed: there is no GNSS fix to set the clock from");
  EXPECT_EQ(call_error("configure_gnss"), "Command failed: the receiver is not connected");
  auto reset = call("sim_reset");
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->into_list()->empty());

  const json t = call_json("get_gnss_time");
  EXPECT_NEAR(t["offset_s"].get<double>(), 0.0, 1e-3);
  EXPECT_EQ(t["seconds_since_fix"], 0.2);
  const json outcome = call_json("configure_gnss");
  EXPECT_EQ(outcome.dump(), R"({"applied":64,"bands":"L1/L2","layers":"ram+bbr+flash","rejected":[]})");

  EXPECT_EQ(call_error("sim_set_position", {SerdesValue::int64(1), SerdesValue::float64(1), SerdesValue::float64(1)}),
            "Command failed: lat_deg must be a number");
  EXPECT_EQ(call_error("sim_set_connected"), "Command failed: connected must be a bool");
  EXPECT_EQ(call_error("sim_set_state", {SerdesValue::str("{\"quality\":")}),
            "Command failed: not valid JSON: EOF while parsing a value at line 1 column 11");
  EXPECT_EQ(call_error("set_ntrip", {SerdesValue::uint16(3)}), "Command failed: url must be a string");
  EXPECT_EQ(call_error("no_such_command"), "Command failed: Unknown command: no_such_command");
  EXPECT_EQ(call_error("set_parameters", {SerdesValue::str("NTRIP_PARAMS")}),
            "Command failed: Wrong number of paired arguments");
  EXPECT_EQ(call_json("sim_get_state")["quality"], "fixed");  // the service is still there
}

TEST_F(FixrelayProcess, CasterSettingsPasswordAndParameterFile) {
  start();
  LogStream stream(port);
  ASSERT_TRUE(stream.ok());
  const json described = call_json("set_ntrip", {SerdesValue::str("ntrip://rover:pa:ss@caster.example:2101/MOUNT")});
  EXPECT_EQ(described, "ntrip://rover@caster.example:2101/MOUNT");

  // The file and its directory are the service's alone.
  struct stat st {};
  ASSERT_EQ(::stat(param_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(param_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  const json saved = json::parse(read_file(param_file));
  EXPECT_EQ(saved["NTRIP_PARAMS"]["password"], "pa:ss");
  EXPECT_EQ(saved["NTRIP_PARAMS"]["mountpoint"], "MOUNT");

  // The web server reads the stored password back to rebuild the caster address.
  auto listing = call("get_parameters");
  ASSERT_TRUE(listing);
  auto groups = kvr_interface::params::parse_param_vals(*listing->into_list());
  ASSERT_TRUE(groups);
  EXPECT_EQ(kvr_interface::params::get_param<std::string>(*groups, "NTRIP_PARAMS", "password"), "pa:ss");

  // "set_parameters" of the password is logged redacted.
  ASSERT_TRUE(
      call("set_parameters", {SerdesValue::str("NTRIP_PARAMS"), SerdesValue::nest(), SerdesValue::str("password"),
                              SerdesValue::str("n3w-s3cret"), SerdesValue::denest()}));
  EXPECT_EQ(json::parse(read_file(param_file))["NTRIP_PARAMS"]["password"], "n3w-s3cret");
  auto records = stream.read_until("I:gps:Setting parameter {}/{} to {:?}");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["items"].dump(), R"(["NTRIP_PARAMS","password","<redacted>"])");

  // start_ntrip persists the enabled flag; the simulator picked the caster up on reload.
  ASSERT_TRUE(call("start_ntrip"));
  EXPECT_EQ(json::parse(read_file(param_file))["NTRIP_PARAMS"]["enabled"], true);
  EXPECT_EQ(call_json("sim_get_state")["ntrip_running"], true);
  ASSERT_TRUE(call("stop_ntrip"));
  EXPECT_EQ(json::parse(read_file(param_file))["NTRIP_PARAMS"]["enabled"], false);

  // "apply_parameters" configures the simulated receiver.
  call_json("sim_set_state", {SerdesValue::str(R"({"configured":false})")});
  ASSERT_TRUE(call("apply_parameters"));
  EXPECT_EQ(call_json("sim_get_state")["configured"], true);

  // Stopped, the service has printed all it logged.
  ASSERT_EQ(child->end_by(SIGTERM), SIGTERM);
  EXPECT_EQ(child->out().find("pa:ss"), std::string::npos);
  EXPECT_EQ(child->out().find("n3w-s3cret"), std::string::npos);
  EXPECT_NE(child->out().find("INFO   I:Setting parameter NTRIP_PARAMS/password to <redacted>"), std::string::npos);
}

TEST_F(FixrelayProcess, SetNtripKilledAtRandomMomentsLeavesOneCallersWholeSettings) {
  struct Caster {
    std::string url, host, mountpoint, username, password;
    std::uint32_t port;
  };
  const Caster casters[] = {
      {"ntrip://alice:pw-a@a.example:2101/MA", "a.example", "MA", "alice", "pw-a", 2101},
      {"ntrip://bob:pw-b@b.example:2102/MB", "b.example", "MB", "bob", "pw-b", 2102},
  };
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(param_file.parent_path()))
      if (e.path().filename().string().starts_with(".atomicwrite")) out.push_back(e.path().filename());
    return out;
  };
  std::mt19937 rng(2024);
  int checked = 0;
  for (int round = 0; round < 10; ++round) {
    start();
    // What the last kill left half-written is gone once the service is up.
    EXPECT_TRUE(leftovers().empty()) << "round " << round;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (const auto& c : casters) {
      callers.emplace_back([&, url = c.url] {
        kvr_interface::CommandInterface ci("127.0.0.1:" + std::to_string(port), "rpc");
        while (!stop.load()) (void)ci.run("set_ntrip", {SerdesValue::str(url)}, 500ms);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 250));
    child->kill_now();
    stop = true;
    for (auto& t : callers) t.join();
    if (!std::filesystem::exists(param_file)) continue;
    const json ntrip = json::parse(read_file(param_file))["NTRIP_PARAMS"];
    if (!ntrip.contains("host")) continue;  // killed before the first caster was stored
    ++checked;
    bool whole = false;
    for (const auto& c : casters) {
      whole = whole || (ntrip["host"] == c.host && ntrip["port"] == c.port && ntrip["mountpoint"] == c.mountpoint &&
                        ntrip["username"] == c.username && ntrip["password"] == c.password);
    }
    EXPECT_TRUE(whole) << "round " << round << ": " << ntrip.dump();
  }
  EXPECT_GT(checked, 0);
}

TEST_F(FixrelayProcess, ParameterFileThatIsNotJsonLeavesTheDefaults) {
  std::filesystem::create_directories(dir.path() / "config" / "gps");
  std::ofstream(dir.path() / "config" / "gps" / "parameters.json") << "{ this is not json";
  start();
  EXPECT_TRUE(test::eventually([&] { return child->out().find("WARN   W:Could not load ") != std::string::npos; }))
      << child->out();
  auto listing = call("get_parameters");
  ASSERT_TRUE(listing);
  auto groups = kvr_interface::params::parse_param_vals(*listing->into_list());
  ASSERT_TRUE(groups);
  EXPECT_EQ(kvr_interface::params::get_param<std::uint32_t>(*groups, "NTRIP_PARAMS", "port"), 2101u);
  EXPECT_EQ(kvr_interface::params::get_param<std::string>(*groups, "GNSS_PARAMS", "bands"), "auto");
}

TEST_F(FixrelayProcess, MissingFileIsNoFailure) {
  start();
  EXPECT_TRUE(std::filesystem::is_directory(param_file.parent_path()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(child->out().find("Could not load"), std::string::npos) << child->out();
}

TEST_F(FixrelayProcess, EnvironmentSelectsTheSimulator) {
  port = test::free_port();
  param_file = dir.path() / "p.json";
  child = std::make_unique<Child>(std::vector<std::string>{"--backend", "nmea"}, dir.path(),
                                  std::map<std::string, std::string>{{"KVR_GPS_SIMULATE", "yes"},
                                                                     {"KVR_GPS_RPC_PORT", std::to_string(port)},
                                                                     {"KVR_GPS_PARAM_FILE", param_file.string()}});
  ASSERT_TRUE(test::eventually([&] {
    kvr_interface::CommandInterface probe("127.0.0.1:" + std::to_string(port), "default");
    return probe.run("sim_get_state", {}, 2s).has_value();
  })) << child->out()
      << child->err();
}

TEST(FixrelayExit, VersionHelpAndBadOptions) {
  test::TempDir dir;
  {
    Child c({"--version"}, dir.path());
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(c.out(), "fixrelay 0.1.0\n");
  }
  {
    Child c({"--help"}, dir.path());
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_NE(c.out().find("GNSS RPC server"), std::string::npos);
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"-l", "70000"}, {"--backend", "gpsd"}, {"--bogus"}}) {
    Child c(args, dir.path());
    EXPECT_EQ(c.wait_exit(), 2) << args[0];
    EXPECT_NE(c.err().find("error: "), std::string::npos);
  }
}

TEST(FixrelayNmea, ApplyParametersIsRefusedWithAWarning) {
  test::TempDir dir;
  const auto port = test::free_port();
  Child c({"--backend", "nmea", "-p", (dir.path() / "no-such-tty").string(), "-b", "9600", "-l", std::to_string(port),
           "-c", (dir.path() / "p.json").string()},
          dir.path());
  kvr_interface::CommandInterface rpc("127.0.0.1:" + std::to_string(port), "rpc");
  ASSERT_TRUE(test::eventually([&] { return rpc.run("apply_parameters", {}, 2s).has_value(); })) << c.out() << c.err();
  EXPECT_TRUE(test::eventually([&] {
    return c.out().find("WARN   W:Could not apply GNSS parameters: the receiver is read only") != std::string::npos;
  })) << c.out();
  auto r = rpc.run("configure_gnss", {}, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Command failed: the receiver is read only: this build talks plain NMEA to a module it cannot configure");
  r = rpc.run("sim_get_state", {}, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Command failed: Unknown command: sim_get_state");
  EXPECT_TRUE(
      test::eventually([&] { return c.out().find("WARN   W:Could not open the receiver: ") != std::string::npos; }));
}

}  // namespace
}  // namespace fixrelay
