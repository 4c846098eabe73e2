// The three processes of the system on loopback with a board root of their own:
// instrument-sim as the router and the instrument, fixrelay with its simulated receiver,
// panelhost. Each test starts the ones it needs.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvr_interface/read_file.hpp"
#include "panelhost/core/record_ledger.hpp"
#include "system_processes.hpp"
#include "test_http.hpp"

namespace e2e {

// Decompresses with the system's gzip, which reads every member of a multi-member file.
inline std::string gunzip_file(const std::filesystem::path& dir, const std::string& bytes) {
  const auto file = dir / "download.gz";
  std::ofstream(file, std::ios::binary) << bytes;
  auto r = instrument_sim::testkit::run({"/bin/gzip", "-dc", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

class System : public ::testing::Test, protected SystemProcesses {
 protected:
  void SetUp() override { ASSERT_EQ(prepare(), ""); }

  void start_fixrelay(const std::vector<std::string>& backend = {"--backend", "simulate"}) {
    ASSERT_EQ(SystemProcesses::start_fixrelay(backend), "");
  }
  // Every station starts by levelling, which the stand-in takes ten seconds over at its
  // default pace; here it levels within a second (no test looks at how long that takes).
  void start_sim(std::vector<std::string> extra = {}) {
    ASSERT_EQ(SystemProcesses::start_sim(std::move(extra)), "");
    ctl("set_state", {R"({"tilt": {"level_tau_s": 0.1}})"});
  }
  void start_panelhost() { ASSERT_EQ(SystemProcesses::start_panelhost(), ""); }
  // The power goes: panelhost, the stand-in instrument and fixrelay end at once with SIGKILL
  // (each with the helpers it started), and all three start again on the same board, whose
  // card keeps what was on it.
  void power_cut() {
    ASSERT_TRUE(panelhost && sim && fixrelay) << "a power cut is of the whole system";
    for (auto* program : {panelhost.get(), sim.get(), fixrelay.get()}) ASSERT_EQ(::kill(-program->pid(), SIGKILL), 0);
    ASSERT_TRUE(instrument_sim::testkit::eventually(
        [&] { return !panelhost->running() && !sim->running() && !fixrelay->running(); }, 10s));
    start_fixrelay();
    start_sim();
    start_panelhost();
  }
  // The reply text of a control command; a failure fails the test.
  std::string ctl(const std::string& verb, std::vector<std::string> args = {}) {
    auto r = control(verb, args);
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
  }

  // The stand-in service manager holds every unit start back until this is dropped or let go.
  struct HeldStarts {
    std::filesystem::path file;
    explicit HeldStarts(std::filesystem::path f) : file(std::move(f)) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file).flush();
    }
    HeldStarts(const HeldStarts&) = delete;
    HeldStarts& operator=(const HeldStarts&) = delete;
    ~HeldStarts() { let_go(); }
    bool held() const { return std::filesystem::exists(file); }
    void let_go() {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
  };
  std::unique_ptr<HeldStarts> hold_starts() const {
    return std::make_unique<HeldStarts>(dir.path() / "var/lib/board-sim/hold/systemctl.start");
  }

  // The stand-in service manager refuses its next `verb` of a logger unit with `words`.
  void refuse_next(const std::string& verb, const std::string& words) const {
    std::filesystem::create_directories(dir.path() / "var/lib/board-sim/fail");
    std::ofstream(dir.path() / "var/lib/board-sim/fail" / ("systemctl." + verb + ".once")) << "1\n" << words << "\n";
  }

  // What panelhost keeps on the card for its projects, as its text: the station stops owed to
  // them, then each log record its ledger holds (as a restart reads it back), its project and
  // its payload on a line.
  std::string kept_on_card() const {
    const auto card = dir.path() / "mnt/sdcard";
    std::string out = kvr_interface::read_file(card / ".station_stops.json").value_or("") + "\n";
    const auto ledger = panelhost::read_ledger(kvr_interface::read_file(card / ".record_ledger").value_or(""));
    for (const auto& [n, r] : ledger.records) out += r.project + " " + r.payload + "\n";
    return out;
  }

  // What the programs wrote so far, for a failure's message.
  std::string diagnostics() const {
    std::string out;
    if (panelhost) out += "panelhost:\n" + panelhost->out() + panelhost->err();
    if (sim) out += "\nsim:\n" + sim->err();
    if (fixrelay) out += "\nfixrelay:\n" + fixrelay->out() + fixrelay->err();
    return out;
  }

  // The answer of a route whose hand-over of a command to the executor was refused. The
  // executor takes a command only while it waits in one of its one-second receives, so one
  // offered in the instant between two of them is refused like one offered while a command
  // runs.
  static constexpr std::string_view kBusy = "Another command is running: stop it or wait until it ends, then try again";
  static bool hand_over_refused(const test_http::Reply& r) { return r.status == 500 && r.body == kBusy; }
  // The safety net of a project change's answer, which comes once the service manager has
  // switched the logger (seconds more where the stand-in holds a start back): on a loaded
  // machine well past the usual receive wait, and still well inside a test's time limit.
  static constexpr std::chrono::seconds kChangeWait{90};
  // A POST whose route hands a command over, sent again while the hand-over is refused
  // between two of the executor's waits; the last answer.
  test_http::Reply post_handing_over(const std::string& /*route*/, const std::string& target, const std::string& type,
                                     const std::string& body) {
    test_http::Reply r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = test_http::request(http_port, "POST", target, {{"Content-Type", type}}, body, kChangeWait);
      if (!hand_over_refused(r)) break;
    }
    return r;
  }
  // Starts a station series of `repeats` stations named `name`, as the page does; the answer.
  test_http::Reply start_station(const std::string& name, int repeats = 1) {
    return post_handing_over("start_station", "/api/start_station", "text/plain",
                             nlohmann::json{{"station_name", name}, {"repeats", repeats}}.dump());
  }
  // A POST whose route answers a refused hand-over itself (400 with the text `refusal`)
  // rather than failing: sent again while so refused; the last answer. Only for an idle
  // executor, where a refusal is the instant between two of its waits.
  test_http::Reply post_until_taken(const std::string& target, const std::string& type, const std::string& body,
                                    const std::string& refusal) {
    test_http::Reply r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = test_http::request(http_port, "POST", target, {{"Content-Type", type}}, body);
      if (r.status != 400 || r.body != refusal) break;
    }
    return r;
  }
  // The new-project form of a survey named `name` at the stand-in instrument's site, so that
  // the tide it adds is the one taken out.
  static std::string site_project_form(const std::string& name) {
    return "name=" + name +
           "&read_time=3&project_type=survey&csv_data=&numberofstations=1&numberofrepeats=1"
           "&latitude=52.205338&longitude=0.121817&elevation=-25.5";
  }
  // Creates a project from the new-project form. The route switches to the new project
  // before it hands the project's load over; when the executor refuses that hand-over (an
  // idle executor pausing the log on a slow logger does), the project is loaded as an
  // operator would, so that its load runs.
  // The answer of the creation, or of that load.
  test_http::Reply create_project(const std::string& form, const std::string& name) {
    auto r = test_http::request(http_port, "POST", "/api/new_project",
                                {{"Content-Type", "application/x-www-form-urlencoded"}}, form, kChangeWait);
    if (!hand_over_refused(r)) return r;
    const auto files = nlohmann::json::parse(test_http::get(http_port, "/api/get_sdcard_downloads").body);
    for (const auto& f : files) {
      const std::string file = f[0];
      if (file.ends_with("_" + name + ".wdb")) {
        return post_handing_over("load_project", "/api/load_project", "application/x-www-form-urlencoded",
                                 "name=" + file);
      }
    }
    return r;
  }
};

// The whole system started before each test: fixrelay with its simulated receiver,
// instrument-sim and panelhost.
class WholeSystem : public System {
 protected:
  void SetUp() override {
    if (!built(PANELHOST_BIN) || !built(FIXRELAY_BIN)) GTEST_SKIP() << "panelhost or fixrelay is not built";
    System::SetUp();
    start_fixrelay();
    start_sim();
    before_panelhost();
    start_panelhost();
  }
  // What a test puts on the board root before panelhost first starts on it.
  virtual void before_panelhost() {}
};

}  // namespace e2e
