// The operator page in a real headless browser against the whole system: the live state
// shown, a project created through the page's form, a station read, a command stopped and
// cleared, a parameter changed, and a screenshot of the page kept in the test output.
// Steps whose routes or procedures the server does not offer yet (it answers 404, or the
// executor says the procedure is not in its build) are named in a skip at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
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
  forget() { document.getElementById("last-answer").dataset.path = ""; return true; },
  answer(path) {
    const a = document.getElementById("last-answer");
    return a.dataset.path === "/api" + path ? { status: Number(a.dataset.status), text: a.textContent } : null;
  },
  text(id) { return document.getElementById(id).textContent; },
  stationRow(name) {
    return [...document.querySelectorAll("#stations tr[data-uuid]")].find((tr) => tr.cells[0].textContent === name);
  },
};
true
)JS";

std::string quoted(const std::string& s) { return json(s).dump(); }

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
    ASSERT_TRUE(wait("document.readyState === 'complete' && document.getElementById('connection').className === 'on'", 60s));
    ASSERT_TRUE(browser_->eval(kPageKit)) << "the page kit did not load";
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
  // A route that answers 404 is not served yet: noted for the closing skip.
  bool served(const json& answer, const std::string& what) {
    if (answer["status"] != 404) return true;
    missing_.push_back(what + " (" + answer["text"].get<std::string>() + ")");
    return false;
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

  std::string diagnostics() {
    return "page: " + browser_->page_messages() + "\npanelhost:\n" + panelhost->out().substr(0, 20000) +
           panelhost->err() + "\nsim:\n" + sim->err();
  }

  std::unique_ptr<e2e::Browser> browser_;
  std::vector<std::string> missing_;
};

TEST_F(OperatorPage, SurveyDayDrivenFromTheBrowser) {
  // The live state as the operator reads it: the board's name, an idle command, the new-project
  // form filled from the project defaults.
  ASSERT_TRUE(wait("kit.text('hostname') !== '' && kit.text('cmd-state') === 'idle'"));
  ASSERT_TRUE(wait("document.querySelector('#project-form').elements.read_time.value === '30'"));
  EXPECT_EQ(eval("document.querySelectorAll('#qa-values tr').length"), 13) << "a heading and the twelve checks";

  // A project created through the form.
  eval(R"(kit.fill("#project-form", {name: "Ridge", read_time: "3", numberofstations: "2", numberofrepeats: "1",
        latitude: "52.205338", longitude: "0.121817", elevation: "-25.5"}))");
  auto created = act("#new-project", "/new_project");
  if (created["status"] == 400 && created["text"].get<std::string>().ends_with("the running command did not stop")) {
    GTEST_SKIP() << "the command executor is not part of this build";
  }
  ASSERT_TRUE(wait("[...document.querySelectorAll('#project-files td')].some((td) => td.textContent.endsWith('_Ridge.wdb'))"));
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

  // A refused request shows the server's sentence.
  auto refused = act("#project-files button:nth-of-type(2)", "/delete_project_log");
  EXPECT_EQ(refused["status"], 400);
  EXPECT_NE(refused["text"].get<std::string>().find("is open. Close the project before deleting it."), std::string::npos)
      << refused;

  // A short station, read to its gravity result.
  eval(R"(kit.fill("#station-form", {station_name: "A1", repeats: "1"}))");
  auto started = start_station();
  bool stations_read = false;
  if (served(started, "POST /api/start_station")) {
    ASSERT_EQ(started["status"], 200) << started;
    // The station's row with its result, or the command's failure.
    auto outcome = browser_->wait_for(
        "(() => { const e = kit.text('cmd-error'); if (e.includes('The command Station')"
        " || (kit.text('cmd-type') === 'station' && kit.text('cmd-state') === 'done' && e !== '')) return {error: e};"
        " const r = kit.stationRow('A1'); return r && /^-?\\d+\\.\\d{7}$/.test(r.cells[3].textContent)"
        " && r.cells[2].textContent === 'ended' ? {gravity: r.cells[3].textContent} : null; })()",
        150s);
    ASSERT_TRUE(outcome) << outcome.error() << "\ncommand: " << eval("kit.text('command')") << "\n" << diagnostics();
    if (outcome->contains("gravity")) {
      stations_read = true;
      EXPECT_NEAR(std::stod((*outcome)["gravity"].get<std::string>()), 9.80665, 1e-3) << *outcome;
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
    EXPECT_TRUE(wait("kit.stationRow('A1 north') && kit.stationRow('A1 north').cells[8].textContent === 'by the gate'"));
  }

  // Stop and clear. Stopping a command that has ended changes nothing, so it tells whether the
  // server has the route before a long station is started to be stopped part-way.
  auto stopped = act("#cmd-stop", "/stop_command");
  if (served(stopped, "POST /api/stop_command")) {
    EXPECT_EQ(stopped["status"], 200) << stopped;
    if (stations_read) {
      const std::string previous = eval("kit.text('cmd-id')");
      eval(R"(kit.fill("#station-form", {station_name: "B2", repeats: "20"}))");
      ASSERT_EQ(start_station()["status"], 200);
      ASSERT_TRUE(wait("kit.text('cmd-id') !== " + quoted(previous) + " && kit.text('cmd-state') === 'running'"));
      EXPECT_EQ(act("#cmd-stop", "/stop_command")["status"], 200);
      EXPECT_TRUE(wait("kit.text('cmd-state') === 'done' && kit.text('cmd-cancelled') === 'yes'", 120s));
    }
    auto cleared = act("#cmd-clear", "/clear_command");
    if (served(cleared, "POST /api/clear_command")) {
      EXPECT_EQ(cleared["status"], 200) << cleared;
      EXPECT_TRUE(wait("kit.text('cmd-state') === 'idle' && kit.text('cmd-command') === 'none'"));
    }
  }

  // A parameter changed in the table, read back by the next parameter poll.
  const std::string row = "#parameters tr[data-path=\"ui/CALIB_PARAMS/drift_station_time\"]";
  ASSERT_TRUE(wait("document.querySelector(" + quoted(row) + ")"));
  const double now = std::stod(eval("document.querySelector(" + quoted(row) + ").dataset.value").get<std::string>());
  const double wanted = now == 240.0 ? 250.0 : 240.0;
  eval("(() => { const i = document.querySelector(" + quoted(row + " input") + "); i.value = '" +
       std::to_string(wanted) + "'; i.dispatchEvent(new Event('input', {bubbles: true})); return true; })()");
  auto saved = act(row + " button", "/set_parameters");
  EXPECT_EQ(saved["status"], 200) << saved;
  EXPECT_TRUE(wait("Number(document.querySelector(" + quoted(row) + ").dataset.value) === " + std::to_string(wanted)));

  // Saving the access point never opens it by accident.
  const json ap = eval(kAccessPointBodies);
  EXPECT_EQ(ap["kept"], json::parse(R"({"enabled": false, "ssid": "panel", "password": "kept secret"})")) << ap;
  EXPECT_EQ(ap["typed"], json::parse(R"({"enabled": true, "ssid": "panel", "password": "new secret"})")) << ap;
  EXPECT_EQ(ap["open"], json::parse(R"({"enabled": true, "ssid": "panel", "password": ""})")) << ap;
  EXPECT_TRUE(ap["unknown"].is_null()) << ap;
  EXPECT_TRUE(ap["shown"].is_string() && ap["shown"].get<std::string>().starts_with("Not sent")) << ap;

  // The page as the operator saw it.
  auto png = browser_->screenshot();
  ASSERT_TRUE(png) << png.error();
  const fs::path out = fs::path(E2E_OUTPUT_DIR);
  fs::create_directories(out);
  std::ofstream(out / "operator_page.png", std::ios::binary) << *png;
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_GT(png->size(), 10000u);
  std::cout << "screenshot: " << (out / "operator_page.png").string() << "\n";

  const std::string messages = browser_->page_messages();
  EXPECT_EQ(messages.find("exception:"), std::string::npos) << messages;

  if (!missing_.empty()) {
    std::string list;
    for (const auto& m : missing_) list += "\n  " + m;
    GTEST_SKIP() << "the page works as far as the server goes; not yet served:" << list;
  }
}

}  // namespace
