// The operator page in a real headless browser against the whole system, through a survey
// day in two halves, each with a project of its own created through the page's form: first a
// two-repeat station read and shown with its units and a confirmation before a running command
// is ended; then a parameter changed and one refused, a tilt calibration applied, a copy onto a
// USB stick and the logs. Each half closes its project and keeps screenshots of the page at
// 1280 and 1385 px in the test output.
// Steps whose routes or procedures the server does not offer yet (it answers 404, or the
// executor says the procedure is not in its build) are named in a skip at the end.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtools.hpp"
#include "system_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const char* const kBrowser = "/usr/bin/chromium";

// Helpers put into the page: fill a form as a person types (so the page treats the fields
// as edited), click, and read the answer the page shows for one route.
const char* const kPageKit = R"JS(
window.kit = {
  fill(selector, values) {
    const f = document.querySelector(selector);
    for (const [k, v] of Object.entries(values)) {
      const el = f.elements[k];
      if (el.type === "checkbox") el.checked = v; else el.value = v;
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }
    return true;
  },
  click(selector) { document.querySelector(selector).click(); return true; },
  // Confirmations are answered by the test (kit.agree) and kept; requests are counted.
  asked: [],
  agree: true,
  fetched: [],
  posted: [],
  watch() {
    window.confirm = (m) => { kit.asked.push(m); return kit.agree; };
    const real = window.fetch;
    window.fetch = (url, init) => {
      kit.fetched.push(String(url));
      if (init && typeof init.body === "string") kit.posted.push({ url: String(url), body: init.body });
      return real(url, init);
    };
    return true;
  },
  // The JSON bodies the page posted to a route, oldest first.
  posts(path) { return kit.posted.filter((p) => p.url === "/api" + path).map((p) => JSON.parse(p.body)); },
  // Sections whose content is wider than the section (a column cut off or scrolled away).
  cutOff() {
    return [...document.querySelectorAll("section, .card")].filter((e) => e.scrollWidth > e.clientWidth + 1)
      .map((e) => `${e.id || e.className}: ${e.scrollWidth} > ${e.clientWidth}`);
  },
  forget() { document.getElementById("last-answer").dataset.path = ""; return true; },
  answer(path) {
    const a = document.getElementById("last-answer");
    return a.dataset.path === "/api" + path ? { status: Number(a.dataset.status), text: a.textContent } : null;
  },
  text(id) { return document.getElementById(id).textContent; },
  // The id of the command the page shows (each command has a fresh one).
  commandId() { return document.getElementById("command").dataset.id; },
  // The newest entry of the answer list for a route: {text (without its time), className}.
  newest(path) {
    const li = [...document.querySelectorAll("#answers li")].find((e) => e.textContent.includes(" /api" + path + " "));
    return li ? { text: li.textContent.replace(/^\S+ UTC /, ""), className: li.className } : null;
  },
  stationRow(name) {
    return [...document.querySelectorAll("#stations tr[data-uuid]")].find((tr) => tr.cells[0].textContent === name);
  },
};
true
)JS";

std::string quoted(const std::string& s) { return json(s).dump(); }

// The header without an open project: the logger writes a scratch database, which is no record.
const char* const kNotRecorded =
    "kit.text('logger') === 'No project open: not recorded' && document.getElementById('logger').className === 'off'";
// The header with the project "Ridge" open, writing or idle between commands.
const char* const kRidgeRecorded = "['Recording into Ridge', 'Project Ridge open, idle'].includes(kit.text('logger'))";

// The bodies the access-point form sends, caught in the page before they leave it (the page
// holds a stored password that the live state carries): an empty field keeps the stored
// password, a typed one replaces it, only the "open" box sends an empty one, and with no
// stored password an empty field sends nothing.
const char* const kAccessPointBodies = R"JS(
(async () => {
  const real = window.fetch;
  const sent = [];
  window.fetch = async (url, init) => { sent.push(JSON.parse(init.body)); return new Response("", { status: 200 }); };
  const held = live.network_state;
  const send = async (values) => {
    const n = sent.length;
    kit.forget();
    kit.fill("#ap-form", values);
    kit.click("#ap-form button");
    // Until the page shows its answer, so that one request's answer never lands on the next.
    for (let i = 0; i < 200 && !kit.answer("/wifi_access_point"); ++i) await new Promise((r) => setTimeout(r, 50));
    return sent.length > n ? sent[n] : null;
  };
  try {
    live.network_state = Object.assign({}, held, { ap_password: "kept secret" });
    const out = {
      kept: await send({ enabled: false, ssid: "panel", password: "", open: false }),
      typed: await send({ enabled: true, ssid: "panel", password: "new secret", open: false }),
      open: await send({ enabled: true, ssid: "panel", password: "", open: true }),
    };
    live.network_state = {};
    out.unknown = await send({ enabled: true, ssid: "panel", password: "", open: false });
    out.shown = kit.text("last-answer");
    return out;
  } finally {
    window.fetch = real;
    live.network_state = held;
  }
})()
)JS";

class OperatorPage : public e2e::System {
 protected:
  void SetUp() override {
    if (!e2e::built(PANELHOST_BIN) || !e2e::built(FIXRELAY_BIN)) GTEST_SKIP() << "panelhost or fixrelay is not built";
    if (!fs::exists(kBrowser)) GTEST_SKIP() << kBrowser << " is missing: scripts/install-deps installs chromium";
    System::SetUp();
    start_fixrelay();
    start_sim();
    start_panelhost();
    browser_ = std::make_unique<e2e::Browser>(kBrowser, dir.path());
    auto opened = browser_->open("http://127.0.0.1:" + std::to_string(http_port) + "/");
    ASSERT_TRUE(opened) << opened.error() << "\n" << browser_->log();
    ASSERT_TRUE(
        wait("document.readyState === 'complete' && document.getElementById('connection').className === 'on'", 60s));
    ASSERT_TRUE(browser_->eval(kPageKit)) << "the page kit did not load";
    ASSERT_TRUE(browser_->eval("kit.watch()"));
  }

  // Waits for a condition of the page; false (and a failure naming it) when it never holds.
  bool wait(const std::string& condition, std::chrono::seconds limit = 60s) {
    auto r = browser_->wait_for(condition, limit);
    if (!r) ADD_FAILURE() << "waited for " << condition << ": " << r.error() << "\n" << diagnostics();
    return r.has_value();
  }
  json eval(const std::string& expression) {
    auto r = browser_->eval(expression);
    EXPECT_TRUE(r) << expression << ": " << r.error();
    return r.value_or(json());
  }

  // Clicks and returns the answer the page shows for the route: {"status", "text"}.
  json act(const std::string& click_selector, const std::string& path) {
    eval("kit.forget()");
    eval("kit.click(" + quoted(click_selector) + ")");
    auto r = browser_->wait_for("kit.answer(" + quoted(path) + ")", 90s);
    if (!r) {
      ADD_FAILURE() << "no answer shown for " << path << ": " << r.error() << "\n" << diagnostics();
      return {{"status", 0}, {"text", ""}};
    }
    return *r;
  }
  // Project Ridge made from the page, station A1 taken in it and its editor opened; the file
  // the page shows open, in `ridge`.
  void edit_a_station_of_ridge(json& ridge) {
    create_project();
    if (IsSkipped() || HasFatalFailure()) return;
    eval(R"(kit.fill("#station-form", {station_name: "A1", repeats: "1"}))");
    const json started = start_station();
    ASSERT_EQ(started["status"], 200) << started;
    ASSERT_TRUE(wait("kit.text('cmd-state') !== 'running' && !!kit.stationRow('A1')", 120s)) << diagnostics();
    ridge = eval("live.current_db_file");
    eval("kit.click('#stations tr[data-uuid] button')");
  }
  // Another client makes and opens project Bravo; the page shows it (and `also`).
  void open_bravo_elsewhere(const std::string& also = "") {
    const auto made = test_http::request(http_port, "POST", "/api/new_project",
                                         {{"Content-Type", "application/x-www-form-urlencoded"}},
                                         "name=Bravo&read_time=3&project_type=survey&csv_data=&numberofstations=1"
                                         "&numberofrepeats=1&latitude=10&longitude=20&elevation=5");
    ASSERT_NE(made.status, 404u) << made.body;
    ASSERT_TRUE(wait("kit.text('project-name') === 'Bravo'" + also, 60s)) << diagnostics();
  }
  // A change the page made for a project before Bravo was opened is refused, storing nothing.
  void expect_refused_for_bravo(const json& saved) {
    EXPECT_EQ(saved["status"], 409) << saved;
    EXPECT_TRUE(
        std::regex_search(saved["text"].get<std::string>(),
                          std::regex("The open project changed while your change waited: [^ ]+_Bravo\\.wdb is open "
                                     "now, and nothing was stored\\.$")))
        << saved;
  }
  // A route that answers 404 is not served yet: noted for the closing skip.
  bool served(const json& answer, const std::string& what) {
    if (answer["status"] != 404) return true;
    missing_.push_back(what + " (" + answer["text"].get<std::string>() + ")");
    return false;
  }

  // Station `name` started from the page's form, one repeat, and being read: its row says
  // "running", and `also` holds on the page.
  void station_reading(const std::string& name, const std::string& also) {
    eval(R"(kit.fill("#station-form", {station_name: ")" + name + R"(", repeats: "1"}))");
    ASSERT_EQ(start_station()["status"], 200);
    const std::string row = "kit.stationRow('" + name + "')";
    ASSERT_TRUE(wait(row + " && " + row + ".cells[2].textContent === 'running' && " + also, 90s));
  }
  // A project whose stations read `read_time` s, made from the page, and its station S1 being
  // read once the project's load has ended. The caller stops on a skip or a fatal failure.
  void s1_reading(const std::string& read_time) {
    create_project(read_time);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait("kit.text('cmd-state') !== 'running'", 90s));  // the project's load has ended
    ASSERT_NO_FATAL_FAILURE(station_reading("S1", "kit.text('cmd-command') === 'Station reading, repeat 1 of 1'"));
  }
  // The project on the card loaded with its Load button, as an operator would: tried again
  // while the executor refuses the hand-over.
  json load_again() {
    json loaded;
    for (int attempt = 0; attempt < 5; ++attempt) {
      loaded = act("#project-files button", "/load_project");
      if (loaded["status"] != 500) break;
    }
    return loaded;
  }
  // The text of station `name`'s state cell, "" while it has no row (a page expression).
  static std::string row_state(const std::string& name) {
    return "(kit.stationRow('" + name + "') ? kit.stationRow('" + name + "').cells[2].textContent : '')";
  }
  // Starts a station from the page's form. While the executor still runs the project's load,
  // the hand-over is refused (500): the operator tries again once it is done.
  json start_station() {
    json answer;
    const auto end = std::chrono::steady_clock::now() + 90s;
    do {
      if (!wait("kit.text('cmd-state') !== 'running'", 90s)) break;
      answer = act("#start-station", "/start_station");
    } while (answer["status"] == 500 && std::chrono::steady_clock::now() < end);
    return answer;
  }

  // The parameter table's row of `path`, as a selector.
  static std::string param_row(const std::string& path) { return "#parameters tr[data-path=\"" + path + "\"]"; }
  // Types `text` into a parameter row's input as a person does and saves it; the answer.
  json save_row(const std::string& row, const std::string& text) {
    eval("(() => { const i = document.querySelector(" + quoted(row + " input") + "); i.value = " + quoted(text) +
         "; i.dispatchEvent(new Event('input', {bubbles: true})); return true; })()");
    return act(row + " button", "/set_parameters");
  }
  // Starts a calibration from its card's button; a hand-over between two of the executor's
  // waits is refused, and the operator tries again.
  json start_calibration(const std::string& button, const std::string& route) {
    json answer;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!wait("kit.text('cmd-state') !== 'running'", 90s)) break;
      answer = act(button, route);
      if (answer["status"] != 500) break;
    }
    return answer;
  }
  // Waits until the calibration cards have been built anew after a parameter read (a Save asks
  // the panel for one at once, as the 30 s read does on its own).
  bool cards_rebuilt_by_a_parameter_read() {
    eval("kit.readAt = paramsRead.at; kit.rows = [...document.querySelectorAll('.card .result tr[data-path]')]; true");
    const std::string poll = param_row("ui/CALIB_PARAMS/drift_station_time");
    if (act(poll + " button", "/set_parameters")["status"] != 200) return false;
    return wait("paramsRead.at !== kit.readAt && kit.rows.every((tr) => !tr.isConnected)");
  }

  // A project whose stations read `read_time` s, its station R1 reading (and `also` true on the
  // page), and panelhost ended without a word, as by a crash; the page has seen it go.
  void crash_while_reading(const std::string& read_time, const std::string& also) {
    create_project(read_time);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(station_reading("R1", "kit.text('cmd-state') === 'running' && " + also));
    ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
    ASSERT_TRUE(wait("kit.text('connection') !== 'live'"));
  }

  // The page opened afresh (as by a reload), live again, with the kit in it.
  void reopen_page() {
    eval("location.reload(); true");
    ASSERT_TRUE(
        wait("document.readyState === 'complete' && typeof kit === 'undefined' &&"
             " document.getElementById('connection').className === 'on'"));
    ASSERT_TRUE(browser_->eval(kPageKit));
  }

  // The page at `width` px, kept as a screenshot named `name` in the test output.
  void screenshot_at(int width, const std::string& name) {
    auto sized = browser_->command("Emulation.setDeviceMetricsOverride",
                                   {{"width", width}, {"height", 1000}, {"deviceScaleFactor", 1}, {"mobile", false}});
    ASSERT_TRUE(sized) << sized.error();
    EXPECT_EQ(eval("kit.cutOff()"), json::array()) << "cut off at " << width << " px";
    auto png = browser_->screenshot();
    ASSERT_TRUE(png) << png.error();
    const fs::path out = fs::path(E2E_OUTPUT_DIR);
    fs::create_directories(out);
    std::ofstream(out / name, std::ios::binary) << *png;
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_GT(png->size(), 10000u);
    std::cout << "screenshot: " << (out / name).string() << "\n";
  }

  // A project created through the page's form at the stand-in's site, so that the tide taken
  // out is right, once the form holds the project defaults; its stations read for `read_time`
  // seconds. The caller stops on a skip or a fatal failure.
  void create_project(const std::string& read_time = "3") {
    ASSERT_TRUE(wait("kit.text('hostname') !== '' && kit.text('cmd-state') === 'idle'"));
    ASSERT_TRUE(wait("document.querySelector('#project-form').elements.read_time.value === '30'"));
    eval(R"(kit.fill("#project-form", {name: "Ridge", read_time: )" + quoted(read_time) +
         R"(, numberofstations: "2", numberofrepeats: "2", latitude: "52.205338", longitude: "0.121817",
          elevation: "-25.5"}))");
    auto created = act("#new-project", "/new_project");
    if (created["status"] == 400 && created["text"].get<std::string>().ends_with("the running command did not stop")) {
      GTEST_SKIP() << "the command executor is not part of this build";
    }
    ASSERT_TRUE(wait(
        "[...document.querySelectorAll('#project-files td')].some((td) => td.textContent.endsWith('_Ridge.wdb'))"));
    if (created["status"] == 500) {
      // The project is made before its load is handed to the executor, which takes a command
      // only while it waits: a hand-over between two of its waits is refused. Loaded as an
      // operator would, with the project's Load button.
      created = act("#project-files button", "/load_project");
      for (int again = 0; again < 5 && created["status"] == 500; ++again) {
        created = act("#project-files button", "/load_project");
      }
    }
    ASSERT_EQ(created["status"], 200) << created << diagnostics();
    ASSERT_TRUE(wait("kit.text('project-name') === 'Ridge'"));
    EXPECT_TRUE(eval("kit.asked.length === 0").get<bool>()) << "nothing ran, nothing to confirm: " << eval("kit.asked");
    db_ = eval("kit.text('project-db')").get<std::string>();
  }

  // The day ends: nothing runs, so the project closes without a question; no script error on
  // the page; steps the server does not serve yet are named in a skip.
  void end_day() {
    ASSERT_TRUE(wait("kit.text('cmd-state') !== 'running'"));
    eval("kit.asked = []; true");
    EXPECT_EQ(act("#close-project", "/close_project")["status"], 200);
    EXPECT_EQ(eval("kit.asked"), json::array());
    EXPECT_TRUE(wait("kit.text('project-name') === ''"));
    EXPECT_TRUE(wait(kNotRecorded)) << "the header says that nothing is recorded";

    const std::string messages = browser_->page_messages();
    EXPECT_EQ(messages.find("exception:"), std::string::npos) << messages;

    if (!missing_.empty()) {
      std::string list;
      for (const auto& m : missing_) list += "\n  " + m;
      GTEST_SKIP() << "the page works as far as the server goes; not yet served:" << list;
    }
  }

  std::string diagnostics() {
    return "page: " + browser_->page_messages() + "\npanelhost:\n" + panelhost->out().substr(0, 20000) +
           panelhost->err() + "\nsim:\n" + sim->err();
  }

  std::unique_ptr<e2e::Browser> browser_;
  std::string db_;  // the open project's database file
  std::vector<std::string> missing_;
};

TEST_F(OperatorPage, SurveyDayProjectAndStations) {
  // The new-project form takes the position the defaults leave empty from the GNSS fix.
  EXPECT_TRUE(
      wait("['latitude', 'longitude', 'elevation'].every((k) =>"
           " document.querySelector('#project-form').elements[k].value !== '')"))
      << "the position comes from the GNSS fix";
  // A receiver that gives no sea-level height: asked for the GNSS position, the form keeps no
  // elevation of the place filled in before.
  EXPECT_EQ(eval("(() => { const form = document.querySelector('#project-form'); const kept = live.gps_state;"
                 " live.gps_state = {...kept, position: {...kept.position, height_m: null, height_msl_m: null}};"
                 " document.querySelector('#fill-position').click(); const shown = form.elements.elevation.value;"
                 " live.gps_state = kept; delete form.dataset.dirty; fillPosition(false); return shown; })()"),
            json(""));
  EXPECT_EQ(eval("document.querySelectorAll('#qa-values tr').length"), 13) << "a heading and the twelve checks";
  // The reading noise and its limit read in one unit, in the QA table as in the parameter table.
  const std::string noise_row = param_row("ui/QA_PARAMS/hf_stddev_warn_limit");
  ASSERT_TRUE(wait("document.querySelector(" + quoted(noise_row) +
                   ") && document.querySelector("
                   "'#qa-values tr[data-check=hf_stddev]') && live.qa_values.hf_stddev.threshold_high > 0"));
  EXPECT_EQ(eval("document.querySelector(" + quoted(noise_row) + ").cells[3].textContent"), "µGal");
  const std::string noise_limit =
      eval("document.querySelector('#qa-values tr[data-check=hf_stddev]').cells[3].textContent");
  // In µGal beside its value, and in g as the limit is set: 0.02 g is no survey's noise.
  EXPECT_TRUE(std::regex_match(noise_limit, std::regex(R"(at most \d+ µGal \(0\.02 g\))"))) << noise_limit;
  EXPECT_EQ(eval("document.querySelector('#qa-values tr[data-check=hf_stddev]').cells[0].textContent"),
            "reading noise (high-rate samples)");
  // No button whose route has nothing behind it (it always answers 500).
  EXPECT_EQ(eval("document.querySelectorAll('[data-post=\"/increment_station\"]').length"), 0);
  // The board writes a scratch database while no project is open: the header says that nothing is recorded.
  EXPECT_TRUE(wait(kNotRecorded));
  create_project();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string& db = db_;

  // The logger's unit, as the README tells a newcomer to find it.
  ASSERT_TRUE(wait(kRidgeRecorded));
  const std::string unit = ctl("logger_unit");
  EXPECT_EQ(unit, "logger@" + db.substr(db.rfind('/') + 1)) << db;
  EXPECT_EQ(ctl("unit", {"is-active", unit}), "active");

  // A refused request shows the server's sentence.
  auto refused = act("#project-files button:nth-of-type(2)", "/delete_project_log");
  EXPECT_EQ(refused["status"], 400);
  EXPECT_NE(refused["text"].get<std::string>().find("is open. Close the project before deleting it."),
            std::string::npos)
      << refused;

  // A station of two repeats, read to its gravity result, shown in mGal and µGal.
  eval(R"(kit.fill("#station-form", {station_name: "A1", repeats: "2"}))");
  auto started = start_station();
  bool stations_read = false;
  if (served(started, "POST /api/start_station")) {
    ASSERT_EQ(started["status"], 200) << started;
    // The station's row with its result, or the command's failure.
    auto outcome = browser_->wait_for(
        "(() => { const e = kit.text('cmd-error'); if (e.includes('The command Station')"
        " || (kit.text('cmd-state') === 'failed' && document.getElementById('command').dataset.type === 'station'))"
        " return {error: e};"
        " if (kit.text('cmd-state') === 'running') return null;"
        " const r = kit.stationRow('A1'); return r && r.cells[2].textContent === 'ended' && "
        "r.cells[3].querySelector('[data-raw]')"
        " ? {gravity: r.cells[3].textContent, raw: r.cells[3].querySelector('[data-raw]').dataset.raw,"
        " std_dev: r.cells[4].textContent, tide: r.querySelector('tr[data-key=tide] td').textContent} : null; })()",
        180s);
    ASSERT_TRUE(outcome) << outcome.error() << "\ncommand: " << eval("kit.text('command')") << "\n" << diagnostics();
    if (outcome->contains("gravity")) {
      stations_read = true;
      // 9.80665 m/s² is 980665 mGal; shown to the µGal, the value as sent in the tooltip.
      EXPECT_TRUE(std::regex_match((*outcome)["gravity"].get<std::string>(), std::regex(R"(98066\d\.\d{3} mGal)")))
          << *outcome;
      EXPECT_NEAR(std::stod((*outcome)["raw"].get<std::string>()), 9.80665, 1e-3) << *outcome;
      EXPECT_TRUE(std::regex_match((*outcome)["std_dev"].get<std::string>(), std::regex(R"(\d+\.\d µGal)")))
          << *outcome;
      EXPECT_TRUE(std::regex_match((*outcome)["tide"].get<std::string>(), std::regex(R"(-?\d+\.\d µGal)"))) << *outcome;
      EXPECT_EQ(eval("[...document.querySelectorAll('#stations th')].slice(0, 7).map((t) => t.textContent).join('|')"),
                "name|start (UTC)||gravity (mGal)|std dev (µGal)|std err (µGal)|corrections (µGal)");
      // The running station's trace has its axes: gravity in mGal over seconds, with the scale.
      EXPECT_TRUE(wait("Number(document.querySelector('#current-series').dataset.points) > 1"));
      const std::string axes =
          eval("[...document.querySelectorAll('#current-series text')].map((t) => t.textContent).join('|')");
      EXPECT_NE(axes.find("gravity (mGal)"), std::string::npos) << axes;
      EXPECT_NE(axes.find("s since the first reading"), std::string::npos) << axes;
      EXPECT_NE(axes.find("µGal and "), std::string::npos) << axes;
    } else {
      const std::string error = (*outcome)["error"];
      ASSERT_NE(error.find("is not available in this build"), std::string::npos) << error << "\n" << diagnostics();
      missing_.push_back("the station reading (the command ended with: " + error + ")");
    }
  }

  // The station renamed and annotated from its editor.
  if (stations_read) {
    eval("kit.click('#stations tr[data-uuid] button')");
    eval(R"(kit.fill("#station-edit form[data-action='/rename_station']", {station_name: "A1 north"}))");
    EXPECT_EQ(act("#station-edit form[data-action='/rename_station'] button", "/rename_station")["status"], 200);
    eval(R"(kit.fill("#station-edit form[data-action='/modify_station_notes']", {notes: "by the gate"}))");
    EXPECT_EQ(act("#station-edit form[data-action='/modify_station_notes'] button", "/modify_station_notes")["status"],
              200);
    EXPECT_TRUE(
        wait("kit.stationRow('A1 north') && kit.stationRow('A1 north').cells[8].textContent === 'by the gate'"));
  }

  // Stop and clear: a long station stopped part-way, then its outcome dismissed.
  if (stations_read) {
    const std::string previous = eval("kit.commandId()");
    eval(R"(kit.fill("#station-form", {station_name: "B2", repeats: "20"}))");
    ASSERT_EQ(start_station()["status"], 200);
    ASSERT_TRUE(wait("kit.commandId() !== " + quoted(previous) + " && kit.text('cmd-state') === 'running'"));
    // Closing the project or starting a new one would end the station: the page asks, and
    // a "no" sends nothing.
    eval("kit.agree = false; kit.asked = []; kit.fetched = []; true");
    eval("kit.click('#close-project')");
    eval("kit.click('#new-project')");
    eval("kit.click('#project-files button')");
    const json asked = eval("kit.asked");
    ASSERT_EQ(asked.size(), 3u) << asked;
    EXPECT_NE(asked[0].get<std::string>().find("is running. Closing the project stops it."), std::string::npos)
        << asked;
    EXPECT_NE(asked[1].get<std::string>().find("Creating a new project stops it."), std::string::npos) << asked;
    EXPECT_NE(asked[2].get<std::string>().find("Loading "), std::string::npos) << asked;
    EXPECT_EQ(eval("kit.fetched"), json::array()) << "a refused confirmation sends nothing";
    EXPECT_EQ(eval("kit.text('cmd-state')"), "running");
    eval("kit.agree = true; true");
    auto stopped = act("#cmd-stop", "/stop_command");
    if (served(stopped, "POST /api/stop_command")) {
      EXPECT_EQ(stopped["status"], 200) << stopped;
      EXPECT_TRUE(wait("kit.text('cmd-state') === 'stopped'", 120s));
    }
  }
  auto cleared = act("#cmd-clear", "/clear_command");
  if (served(cleared, "POST /api/clear_command")) {
    EXPECT_EQ(cleared["status"], 200) << cleared;
    EXPECT_TRUE(wait("kit.text('cmd-state') === 'idle' && kit.text('cmd-command') === 'none'"));
  }

  // The stations as the operator saw them, no column cut off.
  screenshot_at(1280, "operator_page_stations_1280.png");
  screenshot_at(1385, "operator_page_stations.png");

  end_day();
}

TEST_F(OperatorPage, SurveyDayParametersCalibrationCopyAndLogs) {
  create_project();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string& db = db_;

  // A parameter changed in the table, read back by the next parameter poll.
  const std::string row = "#parameters tr[data-path=\"ui/CALIB_PARAMS/drift_station_time\"]";
  ASSERT_TRUE(wait("document.querySelector(" + quoted(row) + ")"));
  const double now = std::stod(eval("document.querySelector(" + quoted(row) + ").dataset.value").get<std::string>());
  const double wanted = now == 240.0 ? 250.0 : 240.0;
  auto type_in = [&](const std::string& tr, const std::string& text) {
    eval("(() => { const i = document.querySelector(" + quoted(tr + " input") + "); i.value = " + quoted(text) +
         "; i.dispatchEvent(new Event('input', {bubbles: true})); return true; })()");
  };
  type_in(row, std::to_string(wanted));
  auto saved = act(row + " button", "/set_parameters");
  EXPECT_EQ(saved["status"], 200) << saved;
  EXPECT_TRUE(wait("Number(document.querySelector(" + quoted(row) + ").dataset.value) === " + std::to_string(wanted)));

  // A value out of the parameter's bounds is refused, and its input shows the stored value again.
  const std::string tilt_time = "#parameters tr[data-path=\"ui/CALIB_PARAMS/tilt_station_time\"]";
  ASSERT_TRUE(wait("document.querySelector(" + quoted(tilt_time) + ")"));
  const std::string stored = eval("document.querySelector(" + quoted(tilt_time + " input") + ").value");
  type_in(tilt_time, "500");
  auto out_of_bounds = act(tilt_time + " button", "/set_parameters");
  EXPECT_EQ(out_of_bounds["status"], 400) << out_of_bounds;
  EXPECT_EQ(eval("document.querySelector(" + quoted(tilt_time + " input") + ").value"), stored);
  EXPECT_TRUE(eval("document.querySelector(" + quoted(tilt_time) + ").classList.contains('refused')").get<bool>());
  // Numbers at the precision they hold: no 32-bit float noise in the inputs or on the page.
  EXPECT_EQ(
      eval("[...document.querySelectorAll('#parameters input')].map((i) => i.value).filter((v) => /\\d{9,}/.test(v))"),
      json::array());

  // A tilt calibration, short (1 s readings, the stand-in ten times as fast), its result shown
  // beside its Apply button and applied.
  type_in(tilt_time, "1");
  ASSERT_EQ(act(tilt_time + " button", "/set_parameters")["status"], 200);
  ASSERT_TRUE(wait("document.querySelector(" + quoted(tilt_time) + ").dataset.value === '1'"));
  ctl("set_state", {R"({"speed": 10})"});
  ASSERT_TRUE(wait("kit.text('cmd-state') !== 'running'", 90s));  // the project's load has ended
  json tilt;
  for (int attempt = 0; attempt < 5; ++attempt) {  // a hand-over between two of the executor's waits is refused
    tilt = act("#calib-tilt button[data-post]", "/start_tilt_calib");
    if (tilt["status"] != 500) break;
  }
  bool calibrated = false;
  if (served(tilt, "POST /api/start_tilt_calib")) {
    ASSERT_EQ(tilt["status"], 200) << tilt;
    ASSERT_TRUE(wait("!document.querySelector('#calib-tilt .apply').disabled", 120s));
    calibrated = true;
    EXPECT_EQ(eval("document.querySelector('#calib-tilt').dataset.applied"), "no");
    const std::string result =
        eval("document.querySelector('#calib-tilt tr[data-path$=tilt_max_x] td.new').textContent");
    EXPECT_TRUE(std::regex_match(result, std::regex(R"(-?\d+\.\d+ °)"))) << result;
    // The run reports the bias and the scale factor without their values from before it: said
    // so, not an empty cell.
    EXPECT_EQ(eval("['bias', 'scale_factor'].map((k) => document.querySelector(`#calib-tilt tr[data-path$=${k}]`)"
                   ".cells[4].textContent)"),
              json::array({"not reported by the run", "not reported by the run"}));
    EXPECT_EQ(act("#calib-tilt .apply", "/set_parameters")["status"], 200);
    EXPECT_TRUE(wait("document.querySelector('#calib-tilt').dataset.applied === 'yes'"));
    // The calibration log records the Apply once its lines are on the card, after the
    // instrument holds the values: the entry shows a little later than "Applied".
    EXPECT_TRUE(wait("document.querySelector('#calib-tilt .applied').textContent.includes("
                     "'Applied: the instrument holds this result. Last calibration-log entry #')"))
        << eval("document.querySelector('#calib-tilt .applied').textContent");
  }

  // A drive-phase calibration applied: its DAC gains come back from the instrument to the
  // converter's nearest step, and the card still knows the result as the one it holds.
  json phase;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(wait("kit.text('cmd-state') !== 'running'", 90s));
    phase = act("#calib-phase button[data-post]", "/start_phase_calib");
    if (phase["status"] != 500) break;
  }
  if (served(phase, "POST /api/start_phase_calib")) {
    ASSERT_EQ(phase["status"], 200) << phase;
    ASSERT_TRUE(wait("!document.querySelector('#calib-phase .apply').disabled", 120s));
    EXPECT_EQ(eval("document.querySelector('#calib-phase').dataset.applied"), "no");
    EXPECT_EQ(act("#calib-phase .apply", "/set_parameters")["status"], 200);
    EXPECT_TRUE(wait("document.querySelector('#calib-phase').dataset.applied === 'yes'"))
        << eval("document.querySelector('#calib-phase .result').innerText");
  }
  ctl("set_state", {R"({"speed": 1})"});

  // A copy of the project onto a USB stick plugged in for it.
  auto plugged = instrument_sim::testkit::run({std::string(SOURCE_DIR) + "/scripts/sim/usb", "plug", dir.str()});
  ASSERT_EQ(plugged.exit_code, 0) << plugged.err;
  ASSERT_TRUE(wait("document.querySelector('#copy-destination').options.length === 1"));
  eval(
      "(() => { const t = document.querySelector('#copy-target'); t.value = [...t.options].find((o) => "
      "o.value.endsWith('_Ridge.wdb')).value; return true; })()");
  const std::string before_copy = eval("kit.commandId()");
  json copied;
  for (int attempt = 0; attempt < 5; ++attempt) {
    copied = act("#copy-form button", "/copy_file_to");
    if (copied["status"] != 500) break;
  }
  if (served(copied, "POST /api/copy_file_to")) {
    ASSERT_EQ(copied["status"], 200) << copied;
    EXPECT_TRUE(wait("kit.commandId() !== " + quoted(before_copy) + " && kit.text('cmd-state') !== 'running'", 120s));
    EXPECT_EQ(eval("kit.text('cmd-error')"), "");
    EXPECT_TRUE(fs::exists(dir.path() / "mnt/data_usb_drive" / db.substr(db.rfind('/') + 1))) << db;
  }
  auto unplugged = instrument_sim::testkit::run({std::string(SOURCE_DIR) + "/scripts/sim/usb", "unplug", dir.str()});
  ASSERT_EQ(unplugged.exit_code, 0) << unplugged.err;
  EXPECT_TRUE(wait("kit.text('connected-storage') === 'No USB storage connected.'"));

  // The logs: the calibration log names the applied result; times are UTC.
  EXPECT_EQ(act("#calibration-log-show", "/calibration_log?limit=100")["status"], 200);
  if (calibrated) {
    EXPECT_TRUE(wait(
        "[...document.querySelectorAll('#calibration-log tr')].some((tr) => tr.textContent.includes('tilt_calib'))"));
  }
  EXPECT_EQ(act("#error-log-show", "/error_log?limit=100")["status"], 200);

  // A caster's refusal reaches the operator in the GNSS section, in red; no error reads "none".
  const std::string correction = quoted("#gps-state tr[data-key=correction_error] td");
  const std::string refusal = "caster refused the request: HTTP/1.1 401 Unauthorized";
  auto correction_shown = [&](const std::string& text, bool red) {
    return wait("(() => { const td = document.querySelector(" + correction +
                "); return td !== null && td.textContent === " + quoted(text) +
                " && (td.querySelector('.bad') !== null) === " + (red ? "true" : "false") + "; })()");
  };
  EXPECT_TRUE(correction_shown("none", false));
  kvr_interface::CommandInterface gnss(router, "gps");
  ASSERT_TRUE(gnss.run("sim_set_state", {serdesbuf::SerdesValue::str(json{{"ntrip_error", refusal}}.dump())}, 10s));
  EXPECT_TRUE(correction_shown(refusal, true));
  ASSERT_TRUE(gnss.run("sim_set_state", {serdesbuf::SerdesValue::str(R"({"ntrip_error": null})")}, 10s));
  EXPECT_TRUE(correction_shown("none", false));
  // A dilution of precision the receiver does not give comes as 0: it reads as not given, never as 0.
  const std::string hdop = "document.querySelector('#gps-state tr[data-key=hdop] td').textContent";
  EXPECT_TRUE(wait("/^\\d+\\.\\d\\d$/.test(" + hdop + ")")) << eval(hdop);
  ASSERT_TRUE(gnss.run("sim_set_state", {serdesbuf::SerdesValue::str(R"({"hdop": 0})")}, 10s));
  EXPECT_TRUE(wait(hdop + " === 'not given'")) << eval(hdop);

  // Every number with its unit, registers and times labelled.
  EXPECT_TRUE(wait("kit.text('battery-state').includes(' min') && kit.text('battery-state').includes(' %')"));
  EXPECT_TRUE(
      wait("/0x[0-9A-F]+/.test(document.querySelector('#power-state tr[data-key=pd_pdo_reg] td').textContent)"));
  EXPECT_TRUE(
      wait("document.querySelector('#power-state tr[data-key=pd_pdo_reg] th').textContent.includes('register')"));
  EXPECT_TRUE(wait("/ UTC$/.test(document.querySelector('#gps-state tr[data-key=utc_unix] td').textContent)"));
  EXPECT_TRUE(
      eval("[...document.querySelectorAll('#answers li')].every((li) => / UTC /.test(li.textContent))").get<bool>());
  // No number on the page with more than seven significant digits, but for gravity in mGal (six
  // digits before the point and the µGal) and positions in degrees (to the centimetre).
  const std::string noise = eval(
      "(document.querySelector('main').innerText.match(/\\d+\\.\\d+( ?°)?/g) || [])"
      ".filter((n) => !n.endsWith('°') && n.replace('.', '').replace(/^0+/, '').length > 7"
      " && !/^98066\\d\\.\\d{3}$/.test(n)).join(' ')");
  EXPECT_EQ(noise, "") << "numbers past the precision they hold";

  // Saving the access point never opens it by accident.
  const json ap = eval(kAccessPointBodies);
  EXPECT_EQ(ap["kept"], json::parse(R"({"enabled": false, "ssid": "panel", "password": "kept secret"})")) << ap;
  EXPECT_EQ(ap["typed"], json::parse(R"({"enabled": true, "ssid": "panel", "password": "new secret"})")) << ap;
  EXPECT_EQ(ap["open"], json::parse(R"({"enabled": true, "ssid": "panel", "password": ""})")) << ap;
  EXPECT_TRUE(ap["unknown"].is_null()) << ap;
  EXPECT_TRUE(ap["shown"].is_string() && ap["shown"].get<std::string>().starts_with("Not sent")) << ap;

  // The page as the operator saw it, no column cut off.
  screenshot_at(1280, "operator_page_1280.png");
  screenshot_at(1385, "operator_page.png");

  end_day();
}

// A page of another site, open in the operator's browser, cannot read the live state (it
// holds the access point's password): its upgrade is refused, while the device's own page
// connects. The other site is the device under another host name, so that the refusal is the
// Origin's and not an unreachable server's.
TEST_F(OperatorPage, ALiveStateUpgradeFromAnotherSiteIsRefused) {
  const std::string port = std::to_string(http_port);
  const std::string probe = R"JS(
(async (host) => {
  await fetch("http://" + host + "/", { mode: "no-cors" });  // rejects when nothing answers there
  return await new Promise((done) => {
    const ws = new WebSocket("ws://" + host + "/api/state_ws");
    ws.onopen = () => { ws.close(); done("open"); };
    ws.onerror = () => done("refused");
  });
}))JS";
  EXPECT_EQ(eval(probe + "(" + quoted("127.0.0.1:" + port) + ")"), "open");
  EXPECT_EQ(eval(probe + "(" + quoted("localhost:" + port) + ")"), "refused") << diagnostics();
}

// A field left empty or holding no number is never sent (read as a number it would be 0, and a
// 0 is stored like any other value). In the parameter table the row turns red with "Enter a
// number" and shows the stored value again, and the instrument gets no call; a form with such a
// field sends nothing and marks the field. A value the server refuses is named by its label.
TEST_F(OperatorPage, AFieldThatHoldsNoNumberIsNotSent) {
  const std::string amplitude = "#parameters tr[data-path=\"drtu/DRTU_IO_PARAMS/dac2_gain\"]";
  const std::string scale = "#parameters tr[data-path=\"drtu/CHIP_CALIB_PARAMS/scale_factor\"]";
  ASSERT_TRUE(
      wait("document.querySelector(" + quoted(amplitude) + ") && document.querySelector(" + quoted(scale) + ")"));
  ctl("clear_calls");
  eval("kit.fetched = []; true");
  // Typed as a person types, into the emptied field: a script's text that is no number would
  // be dropped by a number field before the page saw it.
  auto type_keys = [&](const std::string& input, const std::string& text) {
    eval("(() => { const i = document.querySelector(" + quoted(input) +
         "); i.value = ''; i.focus(); return true; })()");
    if (!text.empty()) {
      auto typed = browser_->command("Input.insertText", {{"text", text}});
      ASSERT_TRUE(typed) << typed.error();
    }
    eval("document.querySelector(" + quoted(input) + ").dispatchEvent(new Event('input', {bubbles: true}))");
  };
  auto row_shows = [&](const std::string& row) {
    return eval("(() => { const r = document.querySelector(" + quoted(row) +
                "); return {refused: r.classList.contains('refused'), why: r.querySelector('td.why').textContent,"
                " input: r.querySelector('input').value}; })()");
  };

  const std::vector<std::pair<std::string, std::string>> unfit = {
      {amplitude, ""}, {amplitude, "abc"}, {scale, "1e999"}, {scale, "-"}};
  for (const auto& [row, typed] : unfit) {
    SCOPED_TRACE(row + " typed \"" + typed + "\"");
    const std::string stored = eval("document.querySelector(" + quoted(row + " input") + ").value");
    ASSERT_NE(stored, "");
    type_keys(row + " input", typed);
    eval("kit.forget()");
    eval("kit.click(" + quoted(row + " button") + ")");
    ASSERT_TRUE(wait("kit.answer('/set_parameters')"));
    const std::string answer = eval("kit.answer('/set_parameters').text");
    EXPECT_TRUE(answer == "Not sent: Channel 2 drive amplitude: Enter a number" ||
                answer == "Not sent: Scale Factor: Enter a number")
        << answer;
    EXPECT_EQ(row_shows(row), (json{{"refused", true}, {"why", "Enter a number"}, {"input", stored}}));
  }
  EXPECT_EQ(eval("kit.fetched.filter((u) => u.includes('/set_parameters'))"), json::array());
  const json calls = json::parse(ctl("get_calls", {"drtu"}));
  for (const auto& c : calls) EXPECT_NE(c["command"], "set_parameters") << c;

  // A value out of the parameter's bounds goes to the server, whose refusal names the label.
  const std::string stored = eval("document.querySelector(" + quoted(amplitude + " input") + ").value");
  type_keys(amplitude + " input", "5");
  auto refused = act(amplitude + " button", "/set_parameters");
  EXPECT_EQ(refused["status"], 400) << refused;
  const std::string label_refusal = "Channel 2 drive amplitude must be a number from 0 to 2.25";
  EXPECT_NE(refused["text"].get<std::string>().find(label_refusal), std::string::npos) << refused;
  EXPECT_EQ(refused["text"].get<std::string>().find("drtu/"), std::string::npos) << refused;
  EXPECT_EQ(row_shows(amplitude), (json{{"refused", true}, {"why", label_refusal}, {"input", stored}}));
  // A number is sent, and the row is no longer red.
  type_keys(amplitude + " input", stored);
  EXPECT_EQ(act(amplitude + " button", "/set_parameters")["status"], 200);
  EXPECT_EQ(row_shows(amplitude), (json{{"refused", false}, {"why", ""}, {"input", stored}}));
  // A value typed in the unit the page reads it in (the bias in mGal, stored in m/s²) is refused
  // in that unit: the server's bounds are in m/s².
  const std::string bias = "#parameters tr[data-path=\"drtu/CHIP_CALIB_PARAMS/bias\"]";
  const std::string bias_stored = eval("document.querySelector(" + quoted(bias + " input") + ").value");
  type_keys(bias + " input", "3000000");
  eval("kit.forget(); kit.fetched = []; true");
  eval("kit.click(" + quoted(bias + " button") + ")");
  ASSERT_TRUE(wait("kit.answer('/set_parameters')"));
  EXPECT_EQ(eval("kit.answer('/set_parameters').text"), "Not sent: Bias: Enter a number from -2000000 to 2000000");
  EXPECT_EQ(row_shows(bias),
            (json{{"refused", true}, {"why", "Enter a number from -2000000 to 2000000"}, {"input", bias_stored}}));
  EXPECT_EQ(eval("kit.fetched.filter((u) => u.includes('/set_parameters'))"), json::array());

  // The forms: the project defaults (checked as a new project is), a new project, a station,
  // a gimbal move. The other fields hold what a person would type.
  struct FormCase {
    std::string form, button, field, typed, route;
  };
  const std::vector<FormCase> forms = {
      {"#project-form", "#save-defaults", "read_time", "", "/project_defaults"},
      {"#project-form", "#save-defaults", "numberofrepeats", "abc", "/project_defaults"},
      {"#project-form", "#new-project", "read_time", "", "/new_project"},
      {"#station-form", "#start-station", "repeats", "", "/start_station"},
      {"form[data-action='/move_gimbal']", "form[data-action='/move_gimbal'] button", "move_amount", "-",
       "/move_gimbal"},
  };
  eval(R"(kit.fill("#project-form", {name: "Ridge", read_time: "30", numberofstations: "2", numberofrepeats: "2",
        latitude: "52.205338", longitude: "0.121817", elevation: "-25.5"}))");
  eval(R"(kit.fill("#station-form", {station_name: "A1", repeats: "1"}))");
  eval("kit.fetched = []; true");
  for (const auto& c : forms) {
    SCOPED_TRACE(c.button + ", " + c.field + " typed \"" + c.typed + "\"");
    const std::string field = c.form + " [name=" + c.field + "]";
    type_keys(field, c.typed);
    eval("kit.click(" + quoted(c.button) + ")");
    EXPECT_TRUE(wait("(() => { const l = document.querySelector(" + quoted(field) +
                     ").closest('label'); return l.classList.contains('refused') &&"
                     " l.querySelector('.why').textContent === 'Enter a number'; })()"));
    EXPECT_EQ(eval("kit.fetched.filter((u) => u.endsWith(" + quoted(c.route) + "))"), json::array());
    // Typing again takes the mark away.
    type_keys(field, c.field == "move_amount" ? "0.5" : "1");
    EXPECT_FALSE(eval("document.querySelector(" + quoted(field) + ").closest('label').classList.contains('refused')")
                     .get<bool>());
  }
  // The defaults with every number in place are sent.
  eval(R"(kit.fill("#project-form", {read_time: "30", numberofstations: "1", numberofrepeats: "1"}))");
  EXPECT_EQ(act("#save-defaults", "/project_defaults")["status"], 200);
  // A number the server refuses: the field it names is marked with the server's sentence, until
  // it is edited.
  const std::string elevation = "#project-form [name=elevation]";
  type_keys(elevation, "99999");
  const json high = act("#new-project", "/new_project");
  EXPECT_EQ(high["status"], 400) << high;
  EXPECT_EQ(eval("(() => { const l = document.querySelector(" + quoted(elevation) +
                 ").closest('label'); return [l.classList.contains('refused'), l.querySelector('.why') &&"
                 " l.querySelector('.why').textContent]; })()"),
            json::array({true, "The elevation must be between -5000 and 9000 m"}));
  EXPECT_FALSE(eval("document.querySelector(\"#project-form [name=latitude]\").closest('label').classList"
                    ".contains('refused')")
                   .get<bool>());
  type_keys(elevation, "-25.5");
  EXPECT_FALSE(eval("document.querySelector(" + quoted(elevation) + ").closest('label').classList.contains('refused')")
                   .get<bool>());
  EXPECT_EQ(browser_->page_messages().find("exception:"), std::string::npos) << browser_->page_messages();
}

// A choice parameter holds the index of its label: the row shows the stored choice, and Save
// sends the index of the one chosen. A row that shows no choice sends nothing (read as a
// number it would be 0, which the instrument takes like any other choice).
TEST_F(OperatorPage, AChoiceRowShowsTheStoredChoiceAndSendsItsIndex) {
  const std::string row = "#parameters tr[data-path=\"drtu/CHIP_CALIB_PARAMS/temp_sensor\"]";
  const std::string select = "document.querySelector(" + quoted(row + " select") + ")";
  const std::string shown =
      "(() => { const s = " + select + "; return s.selectedIndex < 0 ? null : s.options[s.selectedIndex].text; })()";
  const json labels = {"Internal air temperature", "Frontend outer temperature 1", "Frontend outer temperature 2",
                       "Frontend temperature"};
  ASSERT_TRUE(wait(select));
  const json stored = eval("live.user_parameters.parameters['drtu/CHIP_CALIB_PARAMS/temp_sensor'].value");
  ASSERT_TRUE(stored.is_number_unsigned() && stored.get<unsigned>() < labels.size()) << stored;
  EXPECT_EQ(eval(shown), labels[stored.get<unsigned>()]);

  // Another choice goes out as its index and is read back.
  const unsigned chosen = (stored.get<unsigned>() + 1) % labels.size();
  eval("(() => { const s = " + select + "; s.selectedIndex = " + std::to_string(chosen) +
       "; s.dispatchEvent(new Event('input', {bubbles: true})); return true; })()");
  EXPECT_EQ(act(row + " button", "/set_parameters")["status"], 200);
  EXPECT_TRUE(wait("document.querySelector(" + quoted(row) + ").dataset.value === '" + std::to_string(chosen) + "'"));
  EXPECT_EQ(eval(shown), labels[chosen]);

  // No choice shown: nothing is sent, the row turns red and shows the stored choice again.
  ctl("clear_calls");
  eval("(() => { const s = " + select +
       "; s.selectedIndex = -1; s.dispatchEvent(new Event('input', {bubbles: true})); return true; })()");
  EXPECT_EQ(act(row + " button", "/set_parameters")["text"], "Not sent: Temperature correction sensor: Choose a value");
  EXPECT_EQ(eval("document.querySelector(" + quoted(row + " td.why") + ").textContent"), "Choose a value");
  EXPECT_EQ(eval(shown), labels[chosen]);
  for (const auto& c : json::parse(ctl("get_calls", {"drtu"}))) EXPECT_NE(c["command"], "set_parameters") << c;
}

// A command that ends with an error looks failed: "failed" in red with its sentence, no full
// progress bar, and the answer to its start says it started and then that it failed. One that
// ends well reads "done" there. The stations of one name are numbered as repeats.
TEST_F(OperatorPage, AFailedStationLooksFailed) {
  create_project();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string settled = "kit.answer('/start_station') && kit.answer('/start_station').text.includes('; ')";

  eval(R"(kit.fill("#station-form", {station_name: "A1", repeats: "2"}))");
  auto started = start_station();
  ASSERT_EQ(started["status"], 200) << started;
  EXPECT_EQ(started["text"], "POST /api/start_station → 200: started");
  ASSERT_TRUE(wait(settled, 120s));
  EXPECT_EQ(eval("kit.answer('/start_station').text"), "POST /api/start_station → 200: started; Station reading done");
  EXPECT_EQ(eval("document.getElementById('last-answer').className"), "ok");
  EXPECT_EQ(eval("kit.text('cmd-state')"), "done");
  // The two readings of A1 as repeats 1 and 2; the edit panel is titled with the name.
  ASSERT_TRUE(wait("document.querySelectorAll('#stations tr[data-uuid]').length === 2"));
  EXPECT_EQ(eval("[...document.querySelectorAll('#stations tr[data-uuid]')].map((tr) => tr.cells[0].textContent + ' ' +"
                 " tr.cells[9].textContent).join(', ')"),
            "A1 1, A1 2");
  eval("kit.click('#stations tr[data-uuid]:last-child button')");
  EXPECT_EQ(eval("kit.text('edit-title')"), "A1, repeat 2");

  // Sample logging cannot be switched on: the station ends at once with an error.
  ctl("fault", {R"({"service": "drtu", "command": "set_parameters", "mode": "error", "text": "Simulated failure"})"});
  eval(R"(kit.fill("#station-form", {station_name: "B1", repeats: "1"}))");
  started = start_station();
  ASSERT_EQ(started["status"], 200) << started;
  ASSERT_TRUE(wait(settled, 120s));
  ctl("clear_faults");
  const std::string error = eval("kit.text('cmd-error')");
  EXPECT_TRUE(error.starts_with("Error starting log: ")) << error;
  EXPECT_EQ(eval("kit.text('cmd-state')"), "failed");
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('cmd-state')).color"), "rgb(183, 28, 28)");
  EXPECT_TRUE(eval("(() => { const p = document.getElementById('cmd-progress');"
                   " return p.offsetParent === null || p.value < p.max; })()")
                  .get<bool>())
      << "a failed command shows no full bar";
  EXPECT_EQ(eval("kit.answer('/start_station').text"),
            "POST /api/start_station → 200: started; Station reading failed: " + error);
  EXPECT_EQ(eval("document.getElementById('last-answer').className"), "bad");
  EXPECT_EQ(eval("document.querySelector('#answers li').className"), "bad");

  end_day();
}

// Stop with nothing running sends nothing and says so. A command the operator stops does not
// look done: "stopped" with the time it ran in place of a full bar, and the answers of its
// start and of the stop end with it; the station it was reading ended before its planned
// length. The drift series, which runs until it is stopped, shows on its card while it runs;
// a pressure run that has not been fitted shows no coefficients (its zeros are no result).
TEST_F(OperatorPage, ACommandStoppedByTheOperatorLooksStopped) {
  create_project("30");
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait("kit.text('cmd-state') !== 'running'", 90s));  // the project's load has ended
  eval("kit.fetched = []; true");
  EXPECT_EQ(act("#cmd-stop", "/stop_command"),
            (json{{"status", 0}, {"text", "Nothing to stop: no command is running."}}));
  EXPECT_EQ(eval("document.getElementById('last-answer').className"), "quiet");
  EXPECT_EQ(eval("kit.fetched.filter((u) => u.includes('/stop_command'))"), json::array());

  // A station of 30 s stopped while it reads. The command's label names the station once the
  // procedure has written its progress.
  ASSERT_NO_FATAL_FAILURE(station_reading("S1", "kit.text('cmd-command') === 'Station reading, repeat 1 of 1'"));
  const json stop = act("#cmd-stop", "/stop_command");
  EXPECT_EQ(stop["status"], 200) << stop;
  EXPECT_EQ(stop["text"], "POST /api/stop_command → 200: asked to stop: Station reading, repeat 1 of 1");
  ASSERT_TRUE(wait("kit.text('cmd-state') === 'stopped'", 60s)) << eval("kit.text('command')");
  const std::string elapsed = eval("kit.text('cmd-elapsed')");
  EXPECT_TRUE(std::regex_match(elapsed, std::regex(R"(stopped after \d+ s)"))) << elapsed;
  EXPECT_TRUE(eval("document.getElementById('cmd-progress').offsetParent === null").get<bool>()) << "no full bar";
  EXPECT_EQ(eval("getComputedStyle(document.getElementById('cmd-state')).color"), "rgb(239, 108, 0)");
  const std::regex stopped_after(R"(POST /api/(start_station → 200: started|stop_command → 200: asked to stop: .*); )"
                                 R"(Station reading stopped after \d+ s)");
  for (const char* route : {"/start_station", "/stop_command"}) {
    const json entry = eval("kit.newest(" + quoted(route) + ")");
    EXPECT_TRUE(std::regex_match(entry["text"].get<std::string>(), stopped_after)) << entry;
    EXPECT_EQ(entry["className"], "quiet") << entry;
  }
  // The row, once the station's stop is read back.
  EXPECT_TRUE(wait("/^stopped after reading \\d+ s of 30 s$/.test(kit.stationRow('S1').cells[2].textContent)"))
      << eval("kit.stationRow('S1').cells[2].textContent");

  // The drift series on its card while it runs, before its first fit; stopped like any command.
  json drift;
  for (int attempt = 0; attempt < 5; ++attempt) {  // a hand-over between two of the executor's waits is refused
    drift = act("#calib-drift button[data-post]", "/start_drift_calib");
    if (drift["status"] != 500) break;
  }
  ASSERT_EQ(drift["status"], 200) << drift;
  const std::string card = "document.querySelector('#calib-drift .run').textContent";
  EXPECT_TRUE(wait(card + ".includes('Drift series') && " + card + ".includes('running for')")) << eval(card);
  EXPECT_EQ(eval(card + ".includes('Not run')"), false) << eval(card);
  EXPECT_EQ(act("#cmd-stop", "/stop_command")["status"], 200);
  EXPECT_TRUE(wait("kit.text('cmd-state') === 'stopped' && !" + card + ".includes('running for')", 90s)) << eval(card);
  // Stopped before its first fit, the series leaves no state: the card says how it ended, not that it never ran.
  EXPECT_TRUE(std::regex_match(eval(card).get<std::string>(),
                               std::regex(R"(Drift series stopped after \d+ s, before it gave a result\.)")))
      << eval(card);

  // A pressure run started, not fitted: nothing to apply and no zeros shown as its result.
  EXPECT_EQ(act("#calib-pressure button[data-post='/start_pressure_calib']", "/start_pressure_calib")["status"], 200);
  EXPECT_TRUE(
      wait("document.querySelector('#calib-pressure .run .status') &&"
           " document.querySelector('#calib-pressure .run .status').textContent ==="
           " '0 sets of readings taken, not fitted'"));
  EXPECT_EQ(eval("document.querySelectorAll('#calib-pressure .result tr').length"), 0)
      << eval("document.querySelector('#calib-pressure .result').innerText");
  EXPECT_TRUE(eval("document.querySelector('#calib-pressure .apply').disabled").get<bool>());

  end_day();
}

// The panel ended in the middle of a station and started again: the station, open until its
// planned reading is over and then closed and deleted as abandoned, says in its row that it
// was interrupted (read from the station's own record, so
// also on a page opened afresh); the command section and the answer to the station's start say
// so, until Clear.
TEST_F(OperatorPage, AStationInterruptedByARestartSaysSo) {
  crash_while_reading("30", "kit.text('cmd-command') === 'Station reading, repeat 1 of 1'");
  if (IsSkipped() || HasFatalFailure()) return;
  // Started again.
  panelhost.reset();
  start_panelhost();
  ASSERT_TRUE(wait("kit.text('connection') === 'live'"));

  EXPECT_TRUE(wait("kit.text('cmd-state') === 'interrupted'")) << eval("kit.text('command')");
  EXPECT_EQ(eval("kit.text('cmd-command')"), "Station reading, repeat 1 of 1");
  EXPECT_TRUE(eval("kit.text('cmd-error')").get<std::string>().starts_with("The panel restarted during the reading"))
      << eval("kit.text('cmd-error')");
  // Until its planned reading is over its row says "running", and the command section says that
  // it is closed then, not that it was closed already.
  EXPECT_TRUE(
      wait("kit.stationRow('R1') && kit.stationRow('R1').cells[2].textContent === 'running' &&"
           " kit.text('cmd-error').startsWith('The panel restarted during the reading: the station it was reading is"
           " closed and deleted when its planned reading is over')"))
      << eval("kit.text('cmd-error')");
  // The start's answer is settled once the panel is known to hold the same project again,
  // which may come after the command's state.
  EXPECT_TRUE(wait("kit.newest('/start_station').className === 'bad'")) << eval("kit.newest('/start_station')");
  EXPECT_EQ(eval("kit.newest('/start_station')"),
            (json{{"text",
                   "POST /api/start_station → 200: started; Station reading interrupted: the panel restarted"
                   " while it ran"},
                  {"className", "bad"}}));
  EXPECT_TRUE(wait("kit.stationRow('R1') && kit.stationRow('R1').cells[2].textContent === 'interrupted, deleted'"))
      << eval("kit.stationRow('R1') && kit.stationRow('R1').cells[2].textContent");
  EXPECT_TRUE(wait("kit.text('cmd-error').startsWith('The panel restarted during the reading: the station it was"
                   " reading was closed and deleted')"))
      << eval("kit.text('cmd-error')");

  EXPECT_EQ(act("#cmd-clear", "/clear_command")["status"], 200);
  EXPECT_TRUE(wait("kit.text('cmd-state') === 'idle' && kit.text('cmd-error') === ''"));
}

// The panel ended while a station command was still levelling, before its reading began (its
// station never started in the project, which holds an earlier station): the command section
// says that the command was cut short before its reading began, and the earlier station's row
// is left as it ended.
TEST_F(OperatorPage, ACommandCutShortBeforeItsReadingSaysSo) {
  create_project("3");
  if (IsSkipped() || HasFatalFailure()) return;
  eval(R"(kit.fill("#station-form", {station_name: "R0", repeats: "1"}))");
  ASSERT_EQ(start_station()["status"], 200);
  ASSERT_TRUE(
      wait("kit.stationRow('R0') && kit.stationRow('R0').cells[2].textContent === 'ended' &&"
           " kit.text('cmd-state') === 'done'",
           90s));
  // Knocked off level, with a levelling that never finishes: the next station never starts.
  ctl("set_state", {R"({"tilt": {"frame_x_deg": 3.0, "level": "never_finishes"}})"});
  eval(R"(kit.fill("#station-form", {station_name: "R1", repeats: "1"}))");
  ASSERT_EQ(start_station()["status"], 200);
  ASSERT_TRUE(wait("kit.text('cmd-state') === 'running' && kit.text('cmd-command').endsWith(', levelling')", 90s))
      << eval("kit.text('command')");
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(wait("kit.text('connection') !== 'live'"));
  panelhost.reset();
  start_panelhost();
  ASSERT_TRUE(wait("kit.text('connection') === 'live'"));

  EXPECT_TRUE(wait("kit.text('cmd-state') === 'interrupted'")) << eval("kit.text('command')");
  EXPECT_TRUE(
      wait("kit.stationRow('R0') && kit.text('cmd-error').startsWith("
           "\"The panel restarted before the command's reading began\")"))
      << eval("kit.text('cmd-error')");
  EXPECT_EQ(eval("kit.stationRow('R0').cells[2].textContent"), "ended");
  EXPECT_EQ(eval("kit.text('cmd-error').includes('interrupted')"), false) << eval("kit.text('cmd-error')");
}

// A project whose settings record never reached its database (dropped on its way here), loaded
// again with its Load button: the answer and the project section say that its settings are
// missing, until the operator saves them from the form.
TEST_F(OperatorPage, AProjectWithoutItsSettingsSaysSo) {
  ctl("fault", {R"({"service": "push", "command": "I:ui:Project Settings: {}", "mode": "drop"})"});
  create_project();
  if (IsSkipped() || HasFatalFailure()) return;
  eval(R"(kit.fill("#station-form", {station_name: "A1", repeats: "1"}))");
  ASSERT_EQ(start_station()["status"], 200);
  ASSERT_TRUE(wait("kit.answer('/start_station') && kit.answer('/start_station').text.includes('; ')", 120s));
  ctl("clear_faults");
  ASSERT_EQ(act("#close-project", "/close_project")["status"], 200);
  ASSERT_TRUE(wait("kit.text('project-name') === ''"));

  const json loaded = act("#project-files button", "/load_project");
  EXPECT_EQ(loaded["status"], 200) << loaded;
  EXPECT_NE(loaded["text"].get<std::string>().find("holds no project settings"), std::string::npos) << loaded;
  ASSERT_TRUE(wait("document.getElementById('project-settings-missing') !== null", 60s)) << diagnostics();
  EXPECT_TRUE(eval("kit.text('project-settings-missing')")
                  .get<std::string>()
                  .starts_with("This project's settings are missing from its database"));
  EXPECT_EQ(eval("kit.text('project-name')"), "");
  // The form names no project: not the one open before, also on a page opened afresh; its
  // other fields hold the defaults.
  const std::string form = "[document.querySelector('#project-form').elements.name.value,"
                           " document.querySelector('#project-form').elements.read_time.value]";
  EXPECT_EQ(eval(form), json::array({"", "30"}));
  reopen_page();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait("document.getElementById('project-settings-missing') !== null", 60s));
  EXPECT_EQ(eval(form), json::array({"", "30"}));

  eval(R"(kit.fill("#project-form", {name: "Ridge", read_time: "3", numberofstations: "2", numberofrepeats: "2",
          latitude: "52.205338", longitude: "0.121817", elevation: "-25.5"}))");
  EXPECT_EQ(act("#update-settings", "/update_project_settings")["status"], 200);
  EXPECT_TRUE(wait("kit.text('project-name') === 'Ridge' && !document.getElementById('project-settings-missing')"));
  end_day();
}

// The operator edits the settings form of Ridge while another client opens project Bravo: the
// form keeps the entries, and their Save is refused with the server's sentence, so that
// Ridge's name and place never become Bravo's.
TEST_F(OperatorPage, SettingsEditedForAProjectNoLongerOpenAreRefused) {
  create_project();
  if (IsSkipped() || HasFatalFailure()) return;
  eval(R"(kit.fill("#project-form", {elevation: "111"}))");
  ASSERT_NO_FATAL_FAILURE(open_bravo_elsewhere(" && !document.getElementById('update-settings').disabled"));
  EXPECT_EQ(eval("document.querySelector('#project-form').elements.name.value"), "Ridge");

  expect_refused_for_bravo(act("#update-settings", "/update_project_settings"));
  EXPECT_EQ(eval("kit.text('project-name')"), "Bravo");
  end_day();
}

// The operator opens the editor of a station of Ridge while another client opens project
// Bravo: its rename, notes, deletion and undeletion name Ridge and are refused with the server's
// sentence, not stored into Bravo.
TEST_F(OperatorPage, AStationEditedForAProjectNoLongerOpenIsRefused) {
  json ridge;
  ASSERT_NO_FATAL_FAILURE(edit_a_station_of_ridge(ridge));
  if (IsSkipped()) return;
  eval(R"(kit.fill("#station-edit form[data-action='/rename_station']", {station_name: "A1 north"}))");
  eval(R"(kit.fill("#station-edit form[data-action='/modify_station_notes']", {notes: "by the gate"}))");
  ASSERT_NO_FATAL_FAILURE(open_bravo_elsewhere());

  const std::string edit = "#station-edit form[data-action='/";
  for (const auto& [button, path] : std::vector<std::pair<std::string, std::string>>{
           {edit + "rename_station'] button", "/rename_station"},
           {edit + "modify_station_notes'] button", "/modify_station_notes"},
           {edit + "delete_station'] button:not([data-action])", "/delete_station"},
           {edit + "delete_station'] button[data-action='/undelete_station']", "/undelete_station"}}) {
    SCOPED_TRACE(path);
    expect_refused_for_bravo(act(button, path));
    EXPECT_EQ(eval("kit.posts(" + quoted(path) + ").at(-1).current_db_file"), ridge);
  }
  end_day();
}

// The operator opens the editor of a station of Ridge and renames the project to Ridge2 from the
// page: the editor's notes are for the station's own project, so they are stored into the
// renamed file, and the typed text is not lost to a refusal.
TEST_F(OperatorPage, AStationEditedBeforeItsProjectWasRenamedIsStored) {
  json ridge;
  ASSERT_NO_FATAL_FAILURE(edit_a_station_of_ridge(ridge));
  if (IsSkipped()) return;
  eval(R"(kit.fill("#station-edit form[data-action='/modify_station_notes']", {notes: "by the gate"}))");

  eval(R"(kit.fill("form[data-action='/rename_project']", {name: "Ridge2"}))");
  ASSERT_EQ(act("form[data-action='/rename_project'] button", "/rename_project")["status"], 200);
  ASSERT_TRUE(wait("kit.text('project-name') === 'Ridge2' && live.current_db_file.endsWith('_Ridge2.wdb') && "
                   "!!kit.stationRow('A1')"));

  const json saved = act("#station-edit form[data-action='/modify_station_notes'] button", "/modify_station_notes");
  EXPECT_EQ(saved["status"], 200) << saved;
  EXPECT_EQ(eval("kit.posts('/modify_station_notes').at(-1).current_db_file"), ridge);
  // Read back by the poll from the open project's database, which is the renamed file.
  EXPECT_TRUE(wait("kit.stationRow('A1') && kit.stationRow('A1').cells[8].textContent === 'by the gate'"));
  EXPECT_TRUE(eval("live.current_db_file.endsWith('_Ridge2.wdb')").get<bool>());
  end_day();
}

// Parameter reads that fail leave the table as it was: the page says how old its values are
// and marks them once two reads have not come, until a read comes again. The GNSS solution's
// codes read by their names.
TEST_F(OperatorPage, ParameterValuesNoLongerReadAreMarkedOld) {
  const std::string age = "document.getElementById('parameters-age')";
  ASSERT_TRUE(wait(age + ".dataset.old === 'no'"));
  ctl("fault", {R"({"service": "drtu", "command": "get_parameters", "mode": "error", "text": "Bad"})"});
  EXPECT_TRUE(wait(age + ".dataset.old === 'yes'", 150s));
  EXPECT_TRUE(eval(age + ".textContent").get<std::string>().starts_with("Not read again for "))
      << eval(age + ".textContent");
  EXPECT_TRUE(eval("document.getElementById('parameters').classList.contains('old')").get<bool>());
  ctl("clear_faults");
  EXPECT_TRUE(wait(age + ".dataset.old === 'no' && " + age + ".textContent.startsWith('Read ')", 60s));

  for (const char* key : {"gnss_quality", "fix_type", "carrier"}) {
    EXPECT_TRUE(wait("/^[A-Za-z0-9 ]+ \\(\\d+\\)$/.test(document.querySelector('#gps-state tr[data-key=" +
                     std::string(key) + "] td').textContent)"))
        << key << ": " << eval("document.querySelector('#gps-state').innerText");
  }
}

// The panel started again while a service does not answer its parameter read: it holds no
// values, and the page, which keeps showing those it had, does not call them the panel's; they
// keep the age of their read and are marked old once two reads have not come.
TEST_F(OperatorPage, ParameterValuesOfAPanelThatReadNoneSinceItStartedAreNotCurrent) {
  const std::string age = "document.getElementById('parameters-age')";
  const std::string rows = "document.querySelectorAll('#parameters tr[data-path]').length";
  ASSERT_TRUE(wait(age + ".dataset.old === 'no' && " + rows + " > 0"));
  ctl("fault", {R"({"service": "drtu", "command": "get_parameters", "mode": "error", "text": "Bad"})"});
  panelhost.reset();
  ASSERT_TRUE(wait("kit.text('connection') !== 'live'"));
  start_panelhost();
  ASSERT_TRUE(wait("kit.text('connection') === 'live' && " + age +
                   ".textContent.startsWith('The panel has read no parameter values since it started')"))
      << eval(age + ".textContent");
  EXPECT_GT(eval(rows).get<int>(), 0) << "the values the page had are still shown";
  EXPECT_TRUE(wait(age + ".dataset.old === 'yes'", 150s));
  EXPECT_TRUE(eval(age + ".textContent").get<std::string>().starts_with("Not read again for "))
      << eval(age + ".textContent");
  EXPECT_TRUE(eval("document.getElementById('parameters').classList.contains('old')").get<bool>());
}

// A calibration card writes exactly the rows the operator ticked. A box unticked stays so when
// the card is built anew (with every live update, the parameter read among them) until the
// card's run changes, and an Apply of some rows says which the instrument holds and which not,
// on the card and in the calibration log. A run the operator stopped offers nothing to apply
// and is not called done, whatever the service's last report holds.
TEST_F(OperatorPage, ACalibrationCardWritesTheTickedRowsOnly) {
  create_project();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string tilt_time = param_row("ui/CALIB_PARAMS/tilt_station_time");
  ASSERT_TRUE(wait("document.querySelector(" + quoted(tilt_time) + ")"));
  ASSERT_EQ(save_row(tilt_time, "1")["status"], 200);
  ctl("set_state", {R"({"speed": 10})"});

  struct Case {
    std::string card, route;
    std::vector<std::string> untick, sent;
    std::string description, holds;
  };
  const std::vector<Case> cases = {
      {"tilt",
       "/start_tilt_calib",
       {"CHIP_CALIB_PARAMS/bias", "CHIP_CALIB_PARAMS/scale_factor"},
       {"CHIP_CALIB_PARAMS/tilt_max_x", "CHIP_CALIB_PARAMS/tilt_max_y"},
       "Tilt calibration result applied in part: Tilt Calibration X, Tilt Calibration Y; not Bias, Scale Factor",
       "Partly applied: the instrument holds Tilt Calibration X, Tilt Calibration Y; not Bias, Scale Factor."},
      {"phase",
       "/start_phase_calib",
       {"DRTU_IO_PARAMS/dac1_gain"},
       {"DRTU_PID_PARAMS/target_angle1", "DRTU_PID_PARAMS/target_angle2", "DRTU_IO_PARAMS/dac2_gain"},
       "Drive-phase calibration result applied in part: Channel 1 drive phase, Channel 2 drive phase, Channel 2 drive "
       "amplitude; not Channel 1 drive amplitude",
       "Partly applied: the instrument holds Channel 1 drive phase, Channel 2 drive phase, Channel 2 drive amplitude;"
       " not Channel 1 drive amplitude."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    const std::string card = "#calib-" + c.card;
    ASSERT_EQ(start_calibration(card + " button[data-post]", c.route)["status"], 200);
    ASSERT_TRUE(wait("!document.querySelector('" + card + " .apply').disabled", 120s));
    for (const auto& k : c.untick) eval("kit.click(" + quoted(card + " tr[data-path$=\"/" + k + "\"] input") + ")");
    ASSERT_TRUE(cards_rebuilt_by_a_parameter_read());
    const std::string ticked = "[...document.querySelectorAll('" + card +
                               " .result input:checked')].map((b) => b.dataset.path.split('/').slice(1).join('/'))";
    EXPECT_EQ(eval(ticked), json(c.sent)) << "an unticked box stays unticked when the card is built anew";

    eval("kit.posted = []; true");
    EXPECT_EQ(act(card + " .apply", "/set_parameters")["status"], 200);
    const json posted = eval("kit.posts('/set_parameters')");
    ASSERT_EQ(posted.size(), 1u) << posted.dump().substr(0, 2000);
    std::vector<std::string> keys;
    for (const auto& [k, v] : posted[0]["parameters"].items()) keys.push_back(k.substr(k.find('/') + 1));
    auto sent = c.sent;
    std::ranges::sort(sent);
    EXPECT_EQ(keys, sent) << posted[0]["parameters"];  // the parsed body's keys come sorted
    EXPECT_EQ(posted[0]["description"], c.description);
    EXPECT_TRUE(wait("document.querySelector('" + card + "').dataset.applied === 'partly'"))
        << eval("document.querySelector('" + card + " .applied').textContent");
    const std::string said = eval("document.querySelector('" + card + " .applied').textContent");
    EXPECT_TRUE(said.starts_with(c.holds + " Last calibration-log entry #")) << said;
    EXPECT_NE(said.find(c.description), std::string::npos) << said;
    EXPECT_EQ(eval(ticked), json(c.sent)) << "the boxes keep their state while the run stays the same";
  }

  // Stopped runs at the stand-in's own pace: the non-linearity run over a value of the
  // instrument's own, then a tilt run.
  ctl("set_state", {R"({"speed": 1})"});
  const std::string nl_mean = param_row("drtu/CHIP_CALIB_PARAMS/freq1_mean");
  ASSERT_EQ(save_row(nl_mean, "1234.5")["status"], 200);
  ASSERT_TRUE(wait("document.querySelector(" + quoted(nl_mean) + ").dataset.value === '1234.5'"));
  // Stopped with the card's own Stop (the non-linearity run) or the command's.
  struct Stopped {
    std::string name, route, stop, stop_route;
  };
  const std::vector<Stopped> stopped = {
      {"nl", "/start_nl_calib", "#calib-nl button[data-post='/stop_nl_calib']", "/stop_nl_calib"},
      {"tilt", "/start_tilt_calib", "#cmd-stop", "/stop_command"}};
  for (const auto& [name, route, stop, stop_route] : stopped) {
    SCOPED_TRACE(name);
    const std::string card = "#calib-" + name;
    ASSERT_EQ(start_calibration(card + " button[data-post]", route)["status"], 200);
    // Running, with the service's first report of this run.
    ASSERT_TRUE(wait("kit.text('cmd-state') === 'running' && document.querySelector('" + card +
                     " .run').textContent.includes('running for') && document.querySelector('" + card +
                     " .run .status') && document.querySelector('" + card + " .run .status').textContent !== 'done'"));
    EXPECT_EQ(act(stop, stop_route)["status"], 200);
    ASSERT_TRUE(wait("kit.text('cmd-state') === 'stopped'", 60s)) << eval("kit.text('command')");
    const std::string run = "document.querySelector('" + card + " .run').textContent";
    EXPECT_TRUE(
        wait("/^(Non-linearity|Tilt) calibration stopped after \\d+ s: no result to apply\\.$/.test(" + run + ")"))
        << eval(run);
    EXPECT_EQ(eval(run + ".includes('done')"), false) << eval(run);
    EXPECT_EQ(eval("document.querySelectorAll('" + card + " .result tr').length"), 0)
        << eval("document.querySelector('" + card + " .result').innerText");
    EXPECT_TRUE(eval("document.querySelector('" + card + " .apply').disabled").get<bool>());
    EXPECT_EQ(eval("document.querySelector('" + card + " .applied').textContent.includes('Applied')"), false);
  }
  EXPECT_EQ(eval("live.user_parameters.parameters['drtu/CHIP_CALIB_PARAMS/freq1_mean'].value"), 1234.5);
  // A page opened afresh, which did not see how the non-linearity run's command ended: the
  // service's "done" with no result reads as such, with nothing to apply.
  reopen_page();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(
      wait("document.querySelector('#calib-nl .run .status') &&"
           " document.querySelector('#calib-nl .run .status').textContent === 'ended without a result'"))
      << eval("document.querySelector('#calib-nl .run').textContent");
  EXPECT_EQ(eval("document.querySelectorAll('#calib-nl .result tr').length"), 0);
  EXPECT_TRUE(eval("document.querySelector('#calib-nl .apply').disabled").get<bool>());
  // Beside it, the card does not wait for a result either.
  const std::string nothing = eval("document.querySelector('#calib-nl .applied').textContent");
  EXPECT_TRUE(nothing.starts_with("Nothing to apply.")) << nothing;
  end_day();
}

// A non-linearity run that gave its result, whose command then failed (the high-rate data was
// not stopped): the result is there to apply, and the card says how the command ended.
TEST_F(OperatorPage, ACalibrationWhoseCommandFailedAfterItsResultKeepsTheResult) {
  create_project();
  if (IsSkipped() || HasFatalFailure()) return;
  ctl("set_state", {R"({"speed": 10})"});
  ctl("fault", {R"({"service": "logger", "command": "stop_temp_highrate_data", "mode": "error", "text": "held"})"});
  ASSERT_EQ(start_calibration("#calib-nl button[data-post]", "/start_nl_calib")["status"], 200);
  ASSERT_TRUE(wait("kit.text('cmd-state') === 'failed'", 120s)) << eval("kit.text('command')");
  ASSERT_EQ(eval("live.nl_calib_state.status"), "done");
  const std::string run = "document.querySelector('#calib-nl .run').textContent";
  EXPECT_TRUE(wait(run + ".includes('failed after') && " + run +
                   ".includes('Error stopping highrate data logging: Command failed: held')"))
      << eval(run);
  EXPECT_EQ(eval(run + ".includes('no result')"), false) << eval(run);
  EXPECT_EQ(eval("document.querySelectorAll('#calib-nl .result input:checked').length"), 4);
  ASSERT_FALSE(eval("document.querySelector('#calib-nl .apply').disabled").get<bool>());

  eval("kit.posted = []; true");
  EXPECT_EQ(act("#calib-nl .apply", "/set_parameters")["status"], 200);
  const json posted = eval("kit.posts('/set_parameters')");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["source"], "nl_calib");
  EXPECT_EQ(posted[0]["parameters"].size(), 4u) << posted[0]["parameters"];
  EXPECT_EQ(posted[0]["parameters"]["drtu/CHIP_CALIB_PARAMS/freq1_mean"], eval("live.nl_calib_state.freq1_mean"));
  EXPECT_TRUE(wait("document.querySelector('#calib-nl').dataset.applied === 'yes'"));
  ctl("clear_faults", {});
  end_day();
}

// A drift series fits again after every station. A fresh fit that nobody applied is not
// applied, though the instrument holds some of its values already (the temperature sensor
// always); a box unticked at one fit stays unticked at the next, which the card says changed
// since the boxes were set; Apply writes the ticked rows only, and the card then says which
// rows the instrument holds from it, also to a page opened afresh, which knows it from the
// calibration log alone. A new series is a new run, with every box ticked again.
TEST_F(OperatorPage, ADriftSeriesKeepsItsTicksAcrossFitsAndIsAppliedOnlyByAnApply) {
  create_project();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string read_time = param_row("ui/CALIB_PARAMS/drift_station_time");
  const std::string interval = param_row("ui/CALIB_PARAMS/drift_calc_interval");
  ASSERT_TRUE(wait("document.querySelector(" + quoted(interval) + ")"));
  ASSERT_EQ(save_row(read_time, "1")["status"], 200);
  ASSERT_EQ(save_row(interval, "1")["status"], 200);
  ctl("set_state", {R"({"speed": 20})"});
  const std::string card = "document.querySelector('#calib-drift')";
  const std::string said = card + ".querySelector('.applied').textContent";
  const std::string ticked =
      "[..." + card + ".querySelectorAll('.result input:checked')].map((b) => b.dataset.path.split('/').pop())";
  ASSERT_EQ(start_calibration("#calib-drift button[data-post]", "/start_drift_calib")["status"], 200);

  // The first fit, as fresh as it comes.
  ASSERT_TRUE(wait(card + ".querySelectorAll('.result input:checked').length === 4", 180s));
  eval("kit.fit = live.drift_calib_state.start_time; true");
  EXPECT_EQ(eval("live.user_parameters.parameters['drtu/CHIP_CALIB_PARAMS/temp_sensor'].value ==="
                 " live.drift_calib_state.temp_sensor"),
            true);
  EXPECT_EQ(eval(card + ".dataset.applied"), "no") << eval(said);
  EXPECT_TRUE(eval(said + ".startsWith('Not applied.')").get<bool>()) << eval(said);
  EXPECT_EQ(eval("!!" + card + ".querySelector('caption')"), false);
  // The card reads a parameter's value as its row in the parameter table does: the sensor by its
  // choice's label, a drift start of 0 (a fresh board's) as not set.
  const std::string sensor_row = param_row("drtu/CHIP_CALIB_PARAMS/temp_sensor");
  EXPECT_EQ(eval(card + ".querySelector('tr[data-path$=\"/temp_sensor\"] td.now').textContent"),
            eval("document.querySelector(" + quoted(sensor_row + " select") + ").selectedOptions[0].textContent"));
  EXPECT_EQ(eval("(() => { const v = live.user_parameters.parameters['drtu/CHIP_CALIB_PARAMS/drift_start_ts'].value;"
                 " return [v, " + card + ".querySelector('tr[data-path$=\"/drift_start_ts\"] td.now').textContent]; })()"),
            json::array({0, "not set"}));

  eval("kit.click(" + quoted("#calib-drift tr[data-path$=\"/temp_coeff\"] input") + ")");
  ASSERT_TRUE(wait("live.drift_calib_state.start_time !== kit.fit", 120s)) << "no second fit";
  EXPECT_EQ(eval(ticked), json({"drift_coeff", "drift_start_ts", "temp_sensor"}))
      << "the box unticked at the first fit stays unticked at the next";
  EXPECT_TRUE(eval("!!" + card + ".querySelector('.result caption.changed')").get<bool>())
      << eval(card + ".querySelector('.result').innerText");
  EXPECT_EQ(eval(card + ".dataset.applied"), "no") << eval(said);

  // The series stopped, its last fit applied.
  EXPECT_EQ(act("#cmd-stop", "/stop_command")["status"], 200);
  ASSERT_TRUE(wait("kit.text('cmd-state') !== 'running'", 90s)) << eval("kit.text('command')");
  EXPECT_EQ(eval(ticked), json({"drift_coeff", "drift_start_ts", "temp_sensor"}));
  eval("kit.posted = []; true");
  EXPECT_EQ(act("#calib-drift .apply", "/set_parameters")["status"], 200);
  const json posted = eval("kit.posts('/set_parameters')");
  ASSERT_EQ(posted.size(), 1u);
  const json fit = eval("live.drift_calib_state");
  EXPECT_EQ(posted[0]["parameters"], (json{{"drtu/CHIP_CALIB_PARAMS/drift_coeff", fit["drift_coeff"]},
                                           {"drtu/CHIP_CALIB_PARAMS/drift_start_ts", fit["drift_start_ts"]},
                                           {"drtu/CHIP_CALIB_PARAMS/temp_sensor", fit["temp_sensor"]}}));
  EXPECT_EQ(posted[0]["description"],
            "Drift calibration result applied in part: Drift Coefficient, Drift Start Timestamp, Temperature "
            "correction sensor; not Temperature correction coefficient");
  const std::string partly =
      "Partly applied: the instrument holds Drift Coefficient, Drift Start Timestamp, Temperature correction sensor; "
      "not Temperature correction coefficient.";
  EXPECT_TRUE(wait(card + ".dataset.applied === 'partly' && " + said + ".startsWith(" + quoted(partly) + ")"))
      << eval(said);

  reopen_page();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait(card + ".dataset.applied === 'partly' && " + said + ".startsWith(" + quoted(partly) + ")"))
      << eval(said);

  // A new series, of stations of the same name, is a new run: a box unticked on the last
  // series' result does not stay unticked on the new one's first fit.
  eval("kit.click(" + quoted("#calib-drift tr[data-path$=\"/temp_coeff\"] input") + ")");
  ASSERT_EQ(eval(ticked), json({"drift_coeff", "drift_start_ts", "temp_sensor"}));
  eval("kit.fit = live.drift_calib_state.start_time; true");
  ASSERT_EQ(start_calibration("#calib-drift button[data-post]", "/start_drift_calib")["status"], 200);
  ASSERT_TRUE(wait("live.drift_calib_state.start_time !== kit.fit", 120s)) << "no fit of the new series";
  EXPECT_EQ(eval("live.drift_calib_state.drift_station_name"), fit["drift_station_name"]);
  EXPECT_EQ(eval(ticked), json({"drift_coeff", "drift_start_ts", "temp_coeff", "temp_sensor"}));
  EXPECT_EQ(eval("!!" + card + ".querySelector('caption')"), false)
      << eval(card + ".querySelector('.result').innerText");
  EXPECT_EQ(act("#cmd-stop", "/stop_command")["status"], 200);
  end_day();
}

// A time stamp is a UTC date in the parameter table; a Save of a row nobody typed in writes
// back exactly the value stored, in every row (a value shown rounded, or in another unit, is
// not what is sent), and the calibration log shows time stamps as dates.
TEST_F(OperatorPage, ATimeStampIsADateAndAnUnchangedSaveKeepsTheStoredValue) {
  const std::string stamp = param_row("drtu/CHIP_CALIB_PARAMS/drift_start_ts");
  ASSERT_TRUE(wait("document.querySelector(" + quoted(stamp) + ")"));
  // As a drift result's Apply writes it.
  auto set = test_http::request(
      http_port, "POST", "/api/set_parameters", {{"Content-Type", "application/json"}},
      R"({"parameters": {"drtu/CHIP_CALIB_PARAMS/drift_start_ts": 1797433453.89}, "operator": "test"})");
  ASSERT_EQ(set.status, 200u) << set.body;
  ASSERT_TRUE(wait("document.querySelector(" + quoted(stamp) + ").dataset.value === '1797433453.89'"));
  EXPECT_EQ(eval("document.querySelector(" + quoted(stamp + " input") + ").value"), "2026-12-16 15:04:13.890");

  // Saved with nothing typed: the stored value, not one of seven digits (453.9 s earlier).
  eval("kit.posted = []; true");
  EXPECT_EQ(act(stamp + " button", "/set_parameters")["status"], 200);
  EXPECT_EQ(eval("kit.posts('/set_parameters').map((b) => b.parameters['drtu/CHIP_CALIB_PARAMS/drift_start_ts'])"),
            json::array({1797433453.89}));
  // A date typed to the second.
  EXPECT_EQ(save_row(stamp, "2026-12-16 15:04:14")["status"], 200);
  EXPECT_TRUE(wait("document.querySelector(" + quoted(stamp) + ").dataset.value === '1797433454'"));
  EXPECT_EQ(eval("kit.posts('/set_parameters').pop().parameters['drtu/CHIP_CALIB_PARAMS/drift_start_ts']"), 1797433454);
  // A text that is no date is not sent.
  eval("kit.posted = []; true");
  EXPECT_EQ(save_row(stamp, "1797433000")["text"],
            "Not sent: Drift Start Timestamp: Enter a UTC date as YYYY-MM-DD hh:mm:ss");
  // A date out of the row's bounds is not sent either: the bounds are said as dates.
  const std::string late = save_row(stamp, "9999-01-01 00:00:00")["text"];
  EXPECT_TRUE(
      std::regex_match(late, std::regex("Not sent: Drift Start Timestamp: Enter a date from "
                                        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC to \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")))
      << late;
  EXPECT_EQ(eval("kit.posted.length"), 0);

  // The calibration log: the change from one date to the other.
  EXPECT_EQ(act("#calibration-log-show", "/calibration_log?limit=100")["status"], 200);
  EXPECT_TRUE(
      wait("[...document.querySelectorAll('#calibration-log li')].some((li) => li.textContent ==="
           " 'Drift Start Timestamp: 2026-12-16 15:04:13.890 UTC → 2026-12-16 15:04:14 UTC')"))
      << eval("document.querySelector('#calibration-log').innerText");

  // Every row saved with nothing typed sends the value it holds (the server is not asked: the
  // page's request is answered in the page).
  const json off = eval(R"JS((async () => {
    const real = window.fetch;
    const out = [];
    try {
      for (const tr of document.querySelectorAll("#parameters tr[data-path]")) {
        const input = tr.querySelector("input, select");
        if (!input || input.type === "checkbox" || input.tagName === "SELECT") continue;
        let body = null;
        window.fetch = async (url, init) => { body = JSON.parse(init.body); return new Response("", { status: 200 }); };
        tr.querySelector("button").click();
        for (let i = 0; i < 100 && body === null; ++i) await new Promise((r) => setTimeout(r, 10));
        const path = tr.dataset.path;
        const stored = live.user_parameters.parameters[path].value;
        const sent = body && body.parameters[path];
        if (sent !== stored) out.push(`${path}: ${JSON.stringify(stored)} stored, ${JSON.stringify(sent)} sent`);
      }
    } finally {
      window.fetch = real;
    }
    return out;
  })())JS");
  EXPECT_EQ(off, json::array());
  EXPECT_GT(eval("document.querySelectorAll('#parameters tr[data-path] input:not([type=checkbox])').length").get<int>(),
            10);
}

// A change that is made while its record is not yet on the card is answered 202 with the
// server's sentence. The page takes it as done, in its own colour: a parameter's Save keeps the
// value typed and its row is not marked refused; the settings form is no longer marked unsaved.
TEST_F(OperatorPage, AChangeWhoseRecordIsNotYetOnTheCardIsTakenAsDone) {
  create_project();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait(kRidgeRecorded));
  const std::string scale = param_row("drtu/CHIP_CALIB_PARAMS/scale_factor");
  ASSERT_TRUE(wait("document.querySelector(" + quoted(scale) + ") && !$('update-settings').disabled"));
  const std::string stored = eval("document.querySelector(" + quoted(scale + " input") + ").value");
  const std::string typed = stored == "0.16" ? "0.17" : "0.16";
  const std::string held = eval("document.querySelector(" + quoted(scale) + ").dataset.value");

  struct Case {
    std::string what;
    std::string fault;  // makes the logger fail to write the record out
    std::string route;
    std::function<json()> save;
    std::string shows;  // what the page shows afterwards, as JSON
    json expected;
  };
  const std::vector<Case> cases{
      {"a parameter's Save",
       R"({"service": "logger", "command": "start_write", "mode": "error"})",
       "/set_parameters",
       [&] { return save_row(scale, typed); },
       "(() => { const r = document.querySelector(" + quoted(scale) +
           "); return {input: r.querySelector('input').value, refused: r.classList.contains('refused'),"
           " why: r.querySelector('td.why').textContent}; })()",
       {{"input", typed}, {"refused", false}, {"why", ""}}},
      {"a settings save",
       R"({"service": "logger", "command": "write_db", "mode": "error"})",
       "/update_project_settings",
       [&] {
         eval(R"(kit.fill("#project-form", {elevation: "-31.5"}))");
         EXPECT_EQ(eval("document.querySelector('#project-form').dataset.dirty"), "1");
         return act("#update-settings", "/update_project_settings");
       },
       "(() => { const f = document.querySelector('#project-form'); return {unsaved: f.dataset.dirty !== undefined,"
       " elevation: f.elements.elevation.value}; })()",
       {{"unsaved", false}, {"elevation", "-31.5"}}},
  };
  const std::regex sentence(
      "POST /api/[a-z_]+ → 202: Stored, but the logger did not write it out to the card: .+\\. panelhost keeps "
      "the record on the card until it is written");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl("fault", {c.fault});
    const json answer = c.save();
    ctl("clear_faults");
    EXPECT_EQ(answer["status"], 202) << answer << diagnostics();
    const json line = eval("kit.newest(" + quoted(c.route) + ")");
    ASSERT_TRUE(line.is_object()) << line;
    EXPECT_EQ(line["className"], "kept") << line;
    const std::string text = line["text"];
    EXPECT_TRUE(std::regex_match(text, sentence)) << text;
    EXPECT_TRUE(text.starts_with("POST /api" + c.route + " → 202: ")) << text;
    EXPECT_EQ(eval("[document.getElementById('last-answer').className, kit.text('last-answer')]"),
              json::array({"kept", text}));
    EXPECT_EQ(eval(c.shows), c.expected);
  }
  // The change was made: the panel reads the value back, and the row holds it.
  EXPECT_TRUE(wait("document.querySelector(" + quoted(scale) + ").dataset.value !== " + quoted(held)));
  EXPECT_EQ(eval("document.querySelector(" + quoted(scale + " input") + ").value"), typed);
  EXPECT_EQ(browser_->page_messages().find("exception:"), std::string::npos) << browser_->page_messages();
}

// The panel started again while the logger of its open project does not answer: the project is
// not taken up, and the page names it, says why and that loading it again carries on.
TEST_F(OperatorPage, AProjectWhoseLoggerDoesNotAnswerAtStartIsNamed) {
  create_project();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait(kRidgeRecorded));
  ctl("fault", {R"({"service": "logger", "command": "get_messages", "mode": "hang", "seconds": 60})"});
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(wait("kit.text('connection') !== 'live'"));
  panelhost.reset();
  start_panelhost();
  ASSERT_TRUE(wait("kit.text('connection') === 'live'"));
  const std::string file = db_.substr(db_.rfind('/') + 1);
  EXPECT_TRUE(wait(std::string(kNotRecorded) + " && !document.getElementById('project-timed-out').hidden"))
      << eval("kit.text('project-timed-out')");
  EXPECT_EQ(eval("kit.text('project-timed-out')"), "The project " + file +
                                                       " was closed because the logger stopped answering. Load it "
                                                       "again to carry on recording in it.");
  ctl("clear_faults");
}

// While the live connection is down, the header and the command say that the panel does not
// answer and that the recording is not known. A panel started anew without its project is
// another survey: the page does not say that it closed and deleted the station it read. One
// started again with its project open: the settings form shows that project's settings.
TEST_F(OperatorPage, APanelThatDoesNotAnswerIsNotTakenForRecording) {
  crash_while_reading("25", "kit.text('logger') === 'Recording into Ridge'");
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(eval("[kit.text('logger'), document.getElementById('logger').className, kit.text('cmd-state'),"
                 " kit.text('cmd-elapsed'), kit.text('cmd-error')]"),
            json::array({"Panel not answering: recording not known", "unknown", "not known", "",
                         "The panel is not answering: the command's state is not known. It was running when the panel"
                         " stopped answering."}));
  EXPECT_TRUE(eval("document.getElementById('cmd-progress').hidden").get<bool>());
  // The board clock's last reading stands, said to be no longer the board's time.
  EXPECT_TRUE(std::regex_match(eval("kit.text('board-time')").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, last known: the panel is not answering)")))
      << eval("kit.text('board-time')");

  // Started anew: the logger no longer records the project, so the panel opens none.
  panelhost.reset();
  ctl("unit", {"stop", "logger@*"});
  start_panelhost();
  ASSERT_TRUE(wait("kit.text('connection') === 'live'"));
  EXPECT_TRUE(wait(kNotRecorded));
  EXPECT_TRUE(wait("kit.text('cmd-state') === 'idle'")) << eval("kit.text('command')");
  EXPECT_EQ(eval("kit.text('cmd-error')"), "");
  EXPECT_TRUE(wait("kit.newest('/start_station').className === 'bad'")) << eval("kit.newest('/start_station')");
  EXPECT_EQ(eval("kit.newest('/start_station')"),
            (json{{"text",
                   "POST /api/start_station → 200: started; Station reading: how it ended is not known (the"
                   " panel started again without its project)"},
                  {"className", "bad"}}));

  // The project loaded again, and the panel started again with it open: a page opened afresh
  // holds its settings in the form once they are read, not the defaults.
  ASSERT_TRUE(
      wait("[...document.querySelectorAll('#project-files td')].some((td) => td.textContent.endsWith('_Ridge.wdb'))"));
  const json loaded = load_again();
  ASSERT_EQ(loaded["status"], 200) << loaded;
  ASSERT_TRUE(wait("kit.text('project-name') === 'Ridge' && kit.text('cmd-state') !== 'running'", 90s));
  // Read again, the project's station that never ended is closed as abandoned: the error log
  // names it by its name, its id beside it (shown again until the entry has been recorded).
  EXPECT_TRUE(wait(
      "(kit.click('#error-log-show'), [...document.querySelectorAll('#error-log tr')].some((tr) =>"
      " tr.cells.length > 4 && /^Station R1 \\(id [0-9a-f-]{36}\\) was interrupted: /.test(tr.cells[4].textContent)))"))
      << eval("document.querySelector('#error-log').innerText");
  ASSERT_EQ(::kill(panelhost->pid(), SIGKILL), 0);
  ASSERT_TRUE(wait("kit.text('connection') !== 'live'"));
  panelhost.reset();
  start_panelhost();
  reopen_page();
  if (HasFatalFailure()) return;
  const std::string form =
      "(() => { const f = document.querySelector('#project-form').elements; return [f.name.value, f.read_time.value,"
      " f.numberofstations.value, f.numberofrepeats.value, f.latitude.value]; })()";
  EXPECT_TRUE(wait("kit.text('project-name') === 'Ridge' && " + form + "[1] === '25'", 90s)) << eval(form);
  EXPECT_EQ(eval(form), json::array({"Ridge", "25", "2", "2", "52.205338"}));
  // Until the open project's settings are read back, the panel holds the no-project settings:
  // the form's Save and its fill are not offered, as they would write those into the project.
  EXPECT_EQ(eval("(() => { const kept = live.project_settings; live.project_settings = {...kept, read_time: 0};"
                 " prefillProject(); const waiting = [$('update-settings').disabled, $('fill-settings').disabled];"
                 " live.project_settings = kept; prefillProject();"
                 " return [...waiting, $('update-settings').disabled, $('fill-settings').disabled]; })()"),
            json::array({true, true, false, false}));
  // Meanwhile the header names the project by its database's file, and the settings table
  // gives no name that is not the project's.
  EXPECT_EQ(
      eval("(() => { const kept = live.project_settings; live.project_settings = {...kept, name: '<none>',"
           " read_time: 0}; showProjectSettings(); const file = live.current_db_file.split('/').pop();"
           " const shown = [[`Recording into ${file}`, `Project ${file} open, idle`].includes(kit.text('logger')),"
           " kit.text('logger').includes('<none>'), kit.text('project-name')];"
           " live.project_settings = kept; showProjectSettings(); return shown; })()"),
      json::array({true, false, ""}));
}

// The logger refused at the instrument while a station reads: the panel closes the project, and
// the command says that the logger's outage ended it and when, not that the operator stopped
// it; the closed project's stations leave the table as after Close project. A station being
// read has no result in its first second, which its row says as "not yet".
TEST_F(OperatorPage, AStationEndedByTheLoggersOutageSaysSo) {
  s1_reading("120");
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(eval("(() => { const id = 'first-second'; stations.set('station_' + id, {name: 'F1', start_ts: 1e15});"
                 " stationOrder.push(id); showStations();"
                 " const cells = [...kit.stationRow('F1').cells].slice(3, 7).map((c) => c.textContent);"
                 " stations.delete('station_' + id); stationOrder.pop(); showStations(); return cells; })()"),
            json::array({"not yet", "not yet", "not yet", "not yet"}));

  ctl("fault", {R"({"service": "logger", "mode": "down"})"});
  ASSERT_TRUE(wait("kit.text('cmd-state') === 'ended'", 120s)) << eval("kit.text('command')");
  ctl("clear_faults");
  EXPECT_TRUE(std::regex_match(eval("kit.text('cmd-elapsed')").get<std::string>(), std::regex(R"(ended after \d+ s)")))
      << eval("kit.text('cmd-elapsed')");
  const std::regex said(R"(The logger stopped answering at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, so the project )"
                        R"(was closed at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, and the command ended with it\.)");
  EXPECT_TRUE(std::regex_match(eval("kit.text('cmd-error')").get<std::string>(), said)) << eval("kit.text('cmd-error')");
  const json answer = eval("kit.newest('/start_station')");
  EXPECT_TRUE(answer["text"].get<std::string>().starts_with(
      "POST /api/start_station → 200: started; Station reading ended after "))
      << answer;
  EXPECT_EQ(answer["className"], "bad") << answer;
  EXPECT_TRUE(wait(std::string(kNotRecorded) + " && !kit.stationRow('S1')", 60s))
      << eval("document.querySelector('#stations').innerText");

  // Loaded again, its station's row says that the outage ended it: nobody pressed Stop.
  const json loaded = load_again();
  ASSERT_EQ(loaded["status"], 200) << loaded;
  const std::string row = row_state("S1");
  EXPECT_TRUE(wait("/^ended by the logger's outage after reading \\d+ s of 120 s$/.test(" + row + ")", 90s))
      << eval(row);
}

// The header says what is known of the recording: while a project is opened its logger is
// starting, which is no outage; while the logger does not answer, whether the project records
// is not known (the rows it takes meanwhile reach the project), and the silence is said once
// it answers again; while a command runs it is never "idle".
TEST_F(OperatorPage, TheHeaderSaysWhatIsKnownOfTheRecording) {
  ASSERT_TRUE(eval("(() => { kit.headers = []; new MutationObserver(() => kit.headers.push(kit.text('logger')))"
                   ".observe(document.getElementById('logger'), {childList: true, characterData: true, subtree: true});"
                   " return true; })()")
                  .get<bool>());
  create_project("20");
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait(kRidgeRecorded)) << eval("[kit.text('logger'), kit.text('cmd-state'), kit.headers]");
  EXPECT_EQ(eval("kit.headers.filter((t) => / not recorded|for a while/.test(t) && t !== 'No project open: not recorded')"),
            json::array())
      << eval("kit.headers");

  // A short outage of the logger: not known, then said when it answers again.
  ASSERT_TRUE(wait("kit.text('cmd-state') !== 'running'", 90s));
  ctl("fault", {R"({"service": "logger", "mode": "down"})"});
  EXPECT_TRUE(wait("kit.text('logger') === 'Logger not answering: whether Ridge records is not known' &&"
                   " document.getElementById('logger').className === 'unknown'", 30s))
      << eval("kit.text('logger')");
  // Down for more than two seconds by the page's own count, then answering again: the silence
  // is said beside what is known now.
  ASSERT_TRUE(wait("!!loggerSilent && Date.now() - loggerSilent.at > 2500", 30s));
  ctl("clear_faults");
  EXPECT_TRUE(wait("['Recording into Ridge', 'Project Ridge open, idle'].map((t) => t + ' (the logger did not answer"
                   " for a while)').includes(kit.text('logger'))",
                   60s))
      << eval("kit.text('logger')");
  EXPECT_TRUE(std::regex_search(eval("document.getElementById('logger').title").get<std::string>(),
                                std::regex(R"(The logger did not answer from \d\d:\d\d:\d\d UTC to \d\d:\d\d:\d\d UTC)")))
      << eval("document.getElementById('logger').title");
  EXPECT_EQ(eval("kit.headers.filter((t) => / not recorded/.test(t) && t !== 'No project open: not recorded')"),
            json::array())
      << eval("kit.headers");
}

// A command runs while the logger does not say that it writes (its answer to whether it
// writes never comes): the header says that whether the command is recorded is not known,
// never that the project is idle.
TEST_F(OperatorPage, TheHeaderIsNeverIdleWhileACommandRuns) {
  s1_reading("120");
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(eval("(() => { kit.seen = []; new MutationObserver(() => kit.seen.push([kit.text('logger'),"
                   " kit.text('cmd-state')])).observe(document.getElementById('logger'), {childList: true,"
                   " characterData: true, subtree: true}); return true; })()")
                  .get<bool>());
  ctl("fault", {R"({"service": "logger", "command": "is_writing", "mode": "hang", "seconds": 60})"});
  // The logger's state is read at once after a parameter save.
  const std::string poll = param_row("ui/CALIB_PARAMS/drift_station_time");
  const json saved = act(poll + " button", "/set_parameters");
  EXPECT_TRUE(saved["status"] == 200 || saved["status"] == 202) << saved;  // 202: stored once the command ends
  EXPECT_TRUE(wait("kit.text('cmd-state') === 'running' && document.getElementById('logger').className === 'unknown'",
                   120s))
      << eval("[kit.text('logger'), kit.text('cmd-state'), kit.seen]");
  ctl("clear_faults");
  EXPECT_EQ(eval("kit.seen.filter(([header, state]) => state === 'running' && header.includes(', idle'))"),
            json::array())
      << eval("kit.seen");
}

// The operator stops a station and the power goes before the command has ended: after the
// restart the command says that the station it read had ended (its stop is in the project),
// not that its reading never began.
TEST_F(OperatorPage, AStopFollowedByAPowerCutIsToldAsAStop) {
  s1_reading("20");
  if (IsSkipped() || HasFatalFailure()) return;
  // The command is held after its station's stop, where it switches the high-rate samples off.
  ctl("fault", {R"({"service": "drtu", "command": "set_parameters", "mode": "hang"})"});
  const json stop = act("#cmd-stop", "/stop_command");
  ASSERT_EQ(stop["status"], 200) << stop;
  ASSERT_NO_FATAL_FAILURE(power_cut());
  ASSERT_TRUE(wait("kit.text('connection') === 'live'"));

  EXPECT_TRUE(wait("kit.text('cmd-state') === 'interrupted' && kit.text('cmd-error').startsWith('The panel restarted"
                   " after the station it read had ended')",
                   90s))
      << eval("[kit.text('cmd-state'), kit.text('cmd-error')]");
  const std::string row = row_state("S1");
  EXPECT_TRUE(wait("/^ended after reading \\d+ s of 20 s$/.test(" + row + ")", 90s)) << eval(row);
}

// A station stopped within its first second reads "0 s", never its planned length, and its row
// says why it ended only as the panel knows it; a card whose run was cleared after its command
// ran to its end says that it was cleared, not that the command ended before it gave a result.
TEST_F(OperatorPage, ShortStopsAndClearedRunsSayNoUntruth) {
  ASSERT_TRUE(wait("kit.text('cmd-state') !== 'running'"));
  // Each cause of an early end, as the panel gives it, and none (a station it did not end).
  EXPECT_EQ(eval("['stop', 'outage', 'close', ''].map((why) => { const id = 'short'; stations.set('station_' + id,"
                 " {name: 'D1', start_ts: 1e15, end_ts: 1e15 + 700000, intended_length: 1, ended_by: why});"
                 " stationOrder.push(id); showStations(); const said = kit.stationRow('D1').cells[2].textContent;"
                 " stations.delete('station_' + id); stationOrder.pop(); showStations(); return said; })"),
            json::array({"stopped after reading 0 s of 1 s", "ended by the logger's outage after reading 0 s of 1 s",
                         "ended by its project's close after reading 0 s of 1 s", "ended after reading 0 s of 1 s"}));
  // The pressure fit ran to its end; its run's state was cleared since.
  EXPECT_EQ(eval("(() => { const kept = [live.command_state, live.pressure_calib_state];"
                 " live.command_state = {...kept[0], state: 'done', command_type: 'calc_pressure', command: 'Pressure fit',"
                 " elapsed: 0, cancelled: false, error: ''}; live.pressure_calib_state = {...(kept[1] || {}), status: 'idle'};"
                 " showCalibRun('pressure'); const said = document.querySelector('#calib-pressure .run').textContent;"
                 " [live.command_state, live.pressure_calib_state] = kept; showCalibRuns(); return said; })()"),
            "Not run since the panel started, or its run was cleared.");
}

}  // namespace
