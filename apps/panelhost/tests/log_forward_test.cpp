// The console line and the pushed record byte for byte, and the push thread against a
// router that is down at first.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <boost/asio/awaitable.hpp>

#include "instrument_sim/testkit.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/core/record_ledger.hpp"
#include "panelhost/startup/log_forward.hpp"
#include "test_http.hpp"
#include "webserver/webserver.hpp"

using namespace panelhost::log_forward;
namespace lg = kvr_interface::log;
using namespace std::chrono;

namespace {

lg::LogEntry log_entry(std::string tmpl, std::vector<nlohmann::json> args, system_clock::time_point t,
                       std::string message = "msg") {
  lg::LogEntry e;
  e.message = std::move(message);
  e.time = t;
  e.level = 3;
  e.shared = std::make_shared<lg::LogEntry::Shared>(lg::LogEntry::Shared{std::move(tmpl), std::move(args)});
  return e;
}

// A router's log intake: keeps every binary message; each of the first `short_lived`
// connections is closed after its first record. A record whose "string" is `cut_on` ends
// its connection unstored, `cuts` times: the router restarted as it came.
struct Intake {
  std::mutex m;
  std::vector<std::string> records;
  int connections = 0;
  int short_lived = 0;
  std::string cut_on;
  int cuts = 0;
  // A record of this string is held before it is stored, and with it the connection (and
  // the answer to a ping), until released.
  std::string hold_on;
  bool holding = false;
  std::condition_variable held;
  // While no logger runs the router takes records and drops them, and still answers a ping.
  bool logger_running = true;
  int dropped = 0;

  std::vector<std::string> taken() {
    std::lock_guard g(m);
    return records;
  }
};

boost::asio::awaitable<void> intake_session(std::shared_ptr<Intake> intake, webserver::WebSocket ws) {
  int connection;
  {
    std::lock_guard g(intake->m);
    connection = ++intake->connections;
  }
  for (;;) {
    auto m = co_await ws.read();
    if (!m) co_return;
    if (m->kind != webserver::WebSocket::Message::Kind::Binary) continue;
    {
      std::unique_lock g(intake->m);
      if (!intake->hold_on.empty() && nlohmann::json::parse(m->data, nullptr, false).value("string", "") == intake->hold_on) {
        intake->holding = true;
        intake->held.notify_all();
        // One worker: the connection waits here as a held intake does.
        intake->held.wait(g, [&] { return intake->hold_on.empty(); });
        intake->holding = false;
      }
      if (intake->cuts > 0 && nlohmann::json::parse(m->data, nullptr, false).value("string", "") == intake->cut_on) {
        --intake->cuts;
        co_return;
      }
      if (intake->logger_running) {
        intake->records.push_back(m->data);
      } else {
        ++intake->dropped;
      }
    }
    if (connection <= intake->short_lived) co_return;
  }
}

std::unique_ptr<webserver::Server> serve_intake(unsigned short port, const std::shared_ptr<Intake>& intake) {
  webserver::Config c;
  c.port = port;
  c.workers = 1;
  auto router = std::make_unique<webserver::Server>(c);
  router->mount("/", {webserver::Route::upgrade("/debug/push",
                                                [intake](std::shared_ptr<webserver::Request>, webserver::WebSocket ws) {
                                                  return intake_session(intake, std::move(ws));
                                                })});
  return router;
}

// Pushing to a router on `port`, pausing 50 ms on `clock` between connection attempts.
PushOptions push_options(unsigned short port, std::shared_ptr<kvr_interface::VirtualClock> clock) {
  PushOptions options;
  options.url = "ws://127.0.0.1:" + std::to_string(port) + "/debug/push/";
  options.retry_pause = milliseconds(50);
  options.retry_clock = std::move(clock);
  return options;
}

// The push thread on its own bus receiver, until the process ends.
void start_push(lg::AsyncLogger& logger, const PushOptions& options) {
  std::thread([rx = std::make_shared<lg::LogReceiver>(logger.listener()), options]() mutable {
    try {
      remote_log_loop(std::move(*rx), options);
    } catch (...) {
    }
  }).detach();
}

// How many records the ledger holds as stored by the logger and not yet written out, and
// whether it holds any that are not.
std::size_t proven_in(const panelhost::RecordLedger& ledger) {
  std::size_t n = 0;
  for (const auto& r : ledger.records()) n += r.state == panelhost::RecordState::Proven ? 1 : 0;
  return n;
}
bool all_proven(const panelhost::RecordLedger& ledger) { return proven_in(ledger) == ledger.size(); }

}  // namespace

TEST(LogForward, SourceNameGoesAfterTheLevel) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"I:Start station uuid: {}, name: {}, calibration: {}", "I:ui:Start station uuid: {}, name: {}, calibration: {}"},
      {"W:Error reconnecting log push: {}", "W:ui:Error reconnecting log push: {}"},
      {"no colon here", "no colon here"},
      {"", ""},
      {":", ":ui:"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_source(c.tmpl, "ui"), c.want);
}

TEST(LogForward, PushedRecordAndConsoleLine) {
  // 2024-01-02T12:00:00.000999999Z
  auto t = sys_days{year{2024} / January / 2} + hours{12} + nanoseconds{999'999};
  auto e = log_entry("I:Start station uuid: {}, name: {}, calibration: {}",
                     {"0190a0b0-0000-7000-8000-000000000001", "A1", nlohmann::json{{"b", 1}, {"a", 2.5}}}, t,
                     "Start station uuid: 0190a0b0, name: A1, calibration: {}");
  EXPECT_EQ(pushed_record(e, "ui"),
            R"({"items":["0190a0b0-0000-7000-8000-000000000001","A1",{"a":2.5,"b":1}],)"
            R"("raw_timestamp":1704196800.000999,"source_id":"ui",)"
            R"("string":"I:ui:Start station uuid: {}, name: {}, calibration: {}","timestamp":1704196800.000999})");
  EXPECT_EQ(console_line(e), "2024-01-02T12:00:00.000+00:00 Start station uuid: 0190a0b0, name: A1, calibration: {}\n");

  auto whole = log_entry("I:Plain", {}, sys_days{year{2024} / January / 2} + milliseconds{1678});
  EXPECT_EQ(
      pushed_record(whole, "ui"),
      R"({"items":[],"raw_timestamp":1704153601.678,"source_id":"ui","string":"I:ui:Plain","timestamp":1704153601.678})");
  EXPECT_EQ(rfc3339_millis(sys_days{year{1999} / December / 31} + hours{23} + minutes{59} + milliseconds{59999}),
            "1999-12-31T23:59:59.999+00:00");

  EXPECT_EQ(push_payload(lg::LogRecord(lg::LogText{"raw text"}), "ui"), "raw text");
  EXPECT_FALSE(push_payload(lg::LogRecord(std::make_shared<const lg::LogSensorRecord>()), "ui"));
}

// The console stamps UTC whatever zone the board is set to (POSIX zone texts need no zone files).
TEST(LogForward, ConsoleTimeIsUtcInAnyZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const auto t = sys_days{year{2024} / March / 31} + hours{23} + minutes{30} + milliseconds{5};
  for (const char* zone : {"UTC0", "IST-5:30", "PST8PDT,M3.2.0,M11.1.0", "XYZ+11"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    EXPECT_EQ(rfc3339_millis(t), "2024-03-31T23:30:00.005+00:00");
    EXPECT_EQ(console_line(log_entry("I:x", {}, t, "hello")), "2024-03-31T23:30:00.005+00:00 hello\n");
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(LogForward, UrlFromTheEnvironment) {
  ::unsetenv("SERIAL_LINK_ADDR");
  EXPECT_EQ(push_url_from_env(), "ws://127.0.0.1:6674/debug/push/");
  ::setenv("SERIAL_LINK_ADDR", "10.1.2.3:99", 1);
  EXPECT_EQ(push_url_from_env(), "ws://10.1.2.3:99/debug/push/");
  ::setenv("SERIAL_LINK_ADDR",
           "10.1.2.3:\xff"
           "99",
           1);
  EXPECT_EQ(push_url_from_env(), "ws://127.0.0.1:6674/debug/push/");
  ::unsetenv("SERIAL_LINK_ADDR");
}

TEST(LogForward, PushThreadWarnsOncePerOutageAndDeliversInOrder) {
  lg::AsyncLogger logger;
  lg::set_logger(std::make_unique<lg::AsyncLogger>(logger));
  auto port = instrument_sim::testkit::free_port();
  auto clock = std::make_shared<kvr_interface::VirtualClock>();
  PushOptions options = push_options(port, clock);
  options.connect_timeout = seconds(2);
  start_push(logger, options);

  // Logged on fresh threads: a thread keeps the logger it first logged through, and this
  // test installs its own.
  std::thread([] { lg::info("I:first {}", {1}); }).join();
  // The router is down for a good number of retries, each after the pause.
  for (int i = 0; i < 2000 && clock->sleeps().size() < 12; ++i) std::this_thread::sleep_for(milliseconds(5));
  const auto retries = clock->sleeps();
  ASSERT_GE(retries.size(), 12u);
  for (const auto pause : retries) EXPECT_EQ(pause, milliseconds(50));
  std::thread([] { lg::info("I:second {}", {2}); }).join();

  auto intake = std::make_shared<Intake>();
  auto router = serve_intake(port, intake);
  ASSERT_TRUE(router->start());
  std::vector<std::string> strings;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    if (intake->taken().size() >= 3) break;
  }
  std::this_thread::sleep_for(milliseconds(200));
  for (auto& r : intake->taken()) strings.push_back(nlohmann::json::parse(r).at("string").get<std::string>());
  // The held record first, then the queue in order: one warning for the whole outage.
  ASSERT_EQ(strings.size(), 3u);
  EXPECT_EQ(strings[0], "I:ui:first {}");
  EXPECT_EQ(strings[1], "W:ui:Error reconnecting log push: {}");
  EXPECT_EQ(strings[2], "I:ui:second {}");
}

// The router drops the connection after it stored the first record, twice: the push notices
// before it sends the next one into the dead connection, sends the record it has no proof
// of again, marked once as a resend, and then the next one.
TEST(LogForward, PushSendsAgainWhatALostConnectionLeftUnproven) {
  lg::AsyncLogger logger;
  lg::set_logger(std::make_unique<lg::AsyncLogger>(logger));
  auto port = instrument_sim::testkit::free_port();
  auto intake = std::make_shared<Intake>();
  intake->short_lived = 2;
  auto router = serve_intake(port, intake);
  ASSERT_TRUE(router->start());
  PushOptions options = push_options(port, std::make_shared<kvr_interface::VirtualClock>());
  options.delivery = nullptr;
  start_push(logger, options);

  std::thread([] { lg::info("I:first {}", {1}); }).join();
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return intake->taken().size() >= 3; }, 30s))
      << "the first record was not sent again over a second and a third connection";
  std::thread([] { lg::info("I:second {}", {2}); }).join();
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return intake->taken().size() >= 4; }, 30s))
      << "the record after the lost connections never arrived";
  const auto got = intake->taken();
  ASSERT_EQ(got.size(), 4u);
  const std::string resent = resent_payload(got[0]);
  EXPECT_NE(resent, got[0]);
  EXPECT_EQ(got, (std::vector<std::string>{got[0], resent, resent, got[3]}));
  EXPECT_EQ(nlohmann::json::parse(got[0])["string"], "I:ui:first {}");
  EXPECT_EQ(nlohmann::json::parse(got[3])["string"], "I:ui:second {}");
}

// A record the router has stored is not yet on the card: the logger may hold it uncommitted
// and lose it when it restarts. The push sends it again after a lost connection until a
// write sent after its proof has succeeded; then only what came after.
TEST(LogForward, AStoredRecordIsSentAgainUntilAWriteHasMadeItDurable) {
  lg::AsyncLogger logger;
  lg::set_logger(std::make_unique<lg::AsyncLogger>(logger));
  auto port = instrument_sim::testkit::free_port();
  auto intake = std::make_shared<Intake>();
  intake->cut_on = "I:ui:cut {}";
  intake->cuts = 1;
  auto router = serve_intake(port, intake);
  ASSERT_TRUE(router->start());
  PushOptions options = push_options(port, std::make_shared<kvr_interface::VirtualClock>());
  // Never destroyed: the push thread uses it until the process ends.
  auto& delivery = *new panelhost::PushDelivery;
  options.delivery = &delivery;
  auto ledger = std::make_shared<panelhost::RecordLedger>();
  options.ledger = ledger;
  delivery.set_ledger(ledger);
  start_push(logger, options);
  auto string_of = [](const std::string& r) { return nlohmann::json::parse(r).at("string").get<std::string>(); };
  const auto proven = [&](std::size_t n) {
    return instrument_sim::testkit::eventually([&] { return proven_in(*ledger) == n && ledger->size() == n; }, 30s);
  };

  std::thread([] { lg::info("I:first {}", {1}); }).join();
  ASSERT_TRUE(proven(1)) << "the first record was never proven stored";
  std::thread([] { lg::info("I:cut {}", {2}); }).join();
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return intake->taken().size() >= 3; }, 30s));
  ASSERT_TRUE(proven(2));
  auto got = intake->taken();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], resent_payload(got[0])) << "the stored, unwritten record was not sent again";
  EXPECT_EQ(string_of(got[2]), "I:ui:cut {}");
  EXPECT_EQ(nlohmann::json::parse(got[2]).value("resent", false), true);

  // A write after both proofs: the next lost connection sends only what came after it.
  delivery.wrote(delivery.before_write());
  {
    std::lock_guard g(intake->m);
    intake->cuts = 1;
  }
  std::thread([] { lg::info("I:cut {}", {3}); }).join();
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return intake->taken().size() >= 4; }, 30s));
  ASSERT_TRUE(proven(1));
  got = intake->taken();
  ASSERT_EQ(got.size(), 4u) << "records already written were sent again";
  EXPECT_EQ(nlohmann::json::parse(got[3])["items"], nlohmann::json::array({3}));

  // The logger stopped (restarted on the same project) before it wrote out what it stored
  // since the last write: that is sent again, marked, with what comes next.
  std::thread([] { lg::info("I:kept {}", {4}); }).join();
  ASSERT_TRUE(proven(2));
  delivery.logger_started(delivery.logger_stopped());
  std::thread([] { lg::info("I:after {}", {5}); }).join();
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return intake->taken().size() >= 8; }, 30s))
      << "what the stopped logger had not written out was not sent again";
  got = intake->taken();
  EXPECT_EQ(string_of(got[4]), "I:ui:kept {}");
  std::map<int, bool> again;  // item -> marked as a resend
  for (std::size_t i = 5; i < got.size(); ++i) {
    const auto j = nlohmann::json::parse(got[i]);
    again[j["items"][0].get<int>()] = j.value("resent", false);
  }
  EXPECT_EQ(again, (std::map<int, bool>{{3, true}, {4, true}, {5, false}}));
  EXPECT_EQ(got.size(), 8u);
}

// The notes (records logged as "I:...") the ledger holds on the card, as a restart reads
// them back: (project, format) each, in order.
std::vector<std::pair<std::string, std::string>> notes_on_card(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [n, r] : panelhost::read_ledger(kvr_interface::read_file(file).value_or("")).records) {
    const std::string what = nlohmann::json::parse(r.payload).at("string");
    if (what.starts_with("I:")) out.emplace_back(r.project, what);
  }
  return out;
}

// A push on a delivery of its own (never destroyed: the push thread uses it until the process
// ends) that keeps its records in a ledger on a card of its own, pausing on `clock` between
// connection attempts to the router on `port`.
struct PushWithCard {
  lg::AsyncLogger logger;
  unsigned short port = instrument_sim::testkit::free_port();
  std::shared_ptr<kvr_interface::VirtualClock> clock = std::make_shared<kvr_interface::VirtualClock>();
  std::shared_ptr<instrument_sim::testkit::TempDir> card = std::make_shared<instrument_sim::testkit::TempDir>("ledger");
  std::filesystem::path file = card->path() / ".record_ledger";
  PushOptions options = push_options(port, clock);
  panelhost::PushDelivery& delivery = *new panelhost::PushDelivery;

  std::shared_ptr<panelhost::RecordLedger> ledger;
  // Times the sender went round its loop.
  std::shared_ptr<std::atomic<std::uint64_t>> passes = std::make_shared<std::atomic<std::uint64_t>>(0);

  explicit PushWithCard(std::size_t bound = panelhost::kLedgerBound) {
    lg::set_logger(std::make_unique<lg::AsyncLogger>(logger));
    options.delivery = &delivery;
    ledger = std::make_shared<panelhost::RecordLedger>(file, bound);
    options.ledger = ledger;
    delivery.set_ledger(ledger);
    options.on_pass = [passes = passes] { ++*passes; };
  }
  // Returns once the push serves (its sender has gone round once): a wait begun before that
  // is answered at once, before the push thread has taken what was logged.
  void start() {
    start_push(logger, options);
    ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return passes->load() > 0; }, 30s));
  }
  // Everything logged before is taken into the ledger (Settled::on_card: onto the card).
  panelhost::RecordLedger::Settled taken() { return ledger->wait_taken(ledger->ask(), 0, 30s); }
  // Everything logged before for the open project is stored by the logger.
  bool delivered() {
    return ledger->wait_settled(ledger->ask(), ledger->last_taken(), [this] { return delivery.open_project(); }, 30s)
        .stored;
  }
  // A project change: the logger stopped, then started on `db`.
  void switch_to(const std::string& db) { delivery.logger_started(delivery.logger_stopped(db)); }
  std::vector<std::pair<std::string, std::string>> kept() const { return notes_on_card(file); }
  // Logged on a fresh thread (a thread keeps the logger it first logged through), and on the
  // card once this returns.
  void note(const std::string& tmpl, const std::vector<lg::LogArg>& args) {
    std::thread([&] { lg::log(lg::kInfo, tmpl, std::span<const lg::LogArg>(args)); }).join();
    const auto t = taken();
    ASSERT_TRUE(t.taken && t.on_card);
  }
  // A router taking records on `port`, until the push ends.
  std::unique_ptr<webserver::Server> router;
  std::shared_ptr<Intake> serve_router() {
    auto intake = std::make_shared<Intake>();
    router = serve_intake(port, intake);
    EXPECT_TRUE(router->start());
    return intake;
  }
  // Bravo open, and a note for it delivered there.
  void note_delivered_in_bravo() {
    switch_to("/mnt/sdcard/Bravo.db");
    start();
    ASSERT_NO_FATAL_FAILURE(note("I:note for {}", {"Bravo"}));
    ASSERT_TRUE(delivered());
  }
  // Waits until the sender has gone round its loop with everything on the card taken.
  bool sender_looked() {
    const auto before = passes->load();
    return instrument_sim::testkit::eventually([&] { return passes->load() >= before + 2; }, 30s);
  }
};

// Each record goes into the project that was open when it was logged: one made for
// Bravo and not yet delivered when Ridge was opened (the router away, or its proof not yet
// written out) waits on the card, and goes into Bravo when Bravo is open again.
TEST(LogForward, ARecordGoesOnlyIntoTheProjectItWasMadeFor) {
  PushWithCard push;
  auto string_of = [](const std::string& r) { return nlohmann::json::parse(r).at("string").get<std::string>(); };
  auto intake = std::make_shared<Intake>();
  // The notes delivered.
  auto notes = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& r : intake->taken()) {
      if (string_of(r).starts_with("I:")) out.push_back(nlohmann::json::parse(r));
    }
    return out;
  };

  // Bravo open, the router away: a note for Bravo waits on the card.
  push.switch_to("/mnt/sdcard/Bravo.db");
  push.start();
  push.note("I:note for {}", {"Bravo"});
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return !push.clock->sleeps().empty(); }, 30s));
  // Ridge is loaded; the router comes back.
  push.switch_to("/mnt/sdcard/Ridge.db");
  push.note("I:note for {}", {"Ridge"});
  auto router = serve_intake(push.port, intake);
  ASSERT_TRUE(router->start());
  ASSERT_TRUE(push.delivered());
  ASSERT_EQ(notes().size(), 1u) << "the note for Bravo went into Ridge";
  EXPECT_EQ(notes()[0]["items"], nlohmann::json::array({"Ridge"}));
  EXPECT_EQ(push.kept(), (std::vector<std::pair<std::string, std::string>>{{"/mnt/sdcard/Bravo.db", "I:ui:note for {}"},
                                                                           {"/mnt/sdcard/Ridge.db", "I:ui:note for {}"}}));

  // Stored by Ridge's logger, not yet written out, when Bravo is loaded: it is not sent
  // again into Bravo but kept for Ridge; Bravo's note goes into Bravo, and stays on the card
  // until the logger has written it out.
  push.switch_to("/mnt/sdcard/Bravo.db");
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return notes().size() >= 2; }, 30s))
      << "the note kept for Bravo was not delivered when Bravo was open again";
  const auto got = notes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["items"], nlohmann::json::array({"Bravo"}));
  EXPECT_EQ(got[1].value("resent", false), false) << "never sent before, it needs no mark";
  ASSERT_TRUE(push.delivered());
  push.delivery.wrote(push.delivery.before_write());
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return push.kept().size() == 1; }, 30s))
      << "the note written out into Bravo stayed on the card";
  EXPECT_EQ(push.kept().at(0).first, "/mnt/sdcard/Ridge.db");
}

// A note for Bravo sent while Bravo was open, held by the router until Ridge was loaded: its
// proof says only that the router took it, into no logger (between the two) or into Ridge's.
// It stays on the card for Bravo: not counted as stored for Ridge, and a write there does
// not let it go.
TEST(LogForward, ARecordProvenOnlyAfterItsProjectClosedIsKeptForIt) {
  PushWithCard push;
  auto intake = std::make_shared<Intake>();
  intake->hold_on = "I:ui:note for {}";
  auto router = serve_intake(push.port, intake);
  ASSERT_TRUE(router->start());

  push.switch_to("/mnt/sdcard/Bravo.db");
  push.start();
  push.note("I:note for {}", {"Bravo"});
  {
    std::unique_lock g(intake->m);
    ASSERT_TRUE(intake->held.wait_for(g, 30s, [&] { return intake->holding; })) << "the note never reached the router";
  }
  // Ridge is loaded while the router holds the note; then the router takes it.
  push.switch_to("/mnt/sdcard/Ridge.db");
  {
    std::lock_guard g(intake->m);
    intake->hold_on.clear();
  }
  intake->held.notify_all();
  push.note("I:note for {}", {"Ridge"});
  ASSERT_TRUE(push.delivered());
  push.delivery.wrote(push.delivery.before_write());
  ASSERT_TRUE(push.sender_looked());
  EXPECT_EQ(push.kept(), (std::vector<std::pair<std::string, std::string>>{{"/mnt/sdcard/Bravo.db", "I:ui:note for {}"}}));
}

// Between a logger's stop and the next one's start the router drops what it takes and still
// proves it: the push sends nothing then. A note for the project being loaded waits for its
// logger, and reaches it once it runs, also when a write came after its proof.
TEST(LogForward, NothingIsSentWhileNoLoggerRuns) {
  PushWithCard push;
  auto intake = push.serve_router();
  ASSERT_NO_FATAL_FAILURE(push.note_delivered_in_bravo());

  // Bravo's logger stops; Ridge's has not started yet.
  const auto ridge = push.delivery.logger_stopped("/mnt/sdcard/Ridge.db");
  {
    std::lock_guard g(intake->m);
    intake->logger_running = false;
  }
  push.note("I:note for {}", {"Ridge"});
  ASSERT_TRUE(push.sender_looked());
  {
    std::lock_guard g(intake->m);
    EXPECT_EQ(intake->dropped, 0) << "sent while no logger ran";
  }
  // Ridge's logger is stopped again (an operator's stop) before its start is reported: the
  // late report does not make the push send into no logger.
  const auto stopped_again = push.delivery.logger_stopped();
  push.delivery.logger_started(ridge);
  ASSERT_TRUE(push.sender_looked());
  {
    std::lock_guard g(intake->m);
    intake->logger_running = true;
    EXPECT_EQ(intake->dropped, 0) << "sent after a stop that came between a start and its report";
  }
  push.delivery.logger_started(stopped_again);
  ASSERT_TRUE(push.delivered());
  push.delivery.wrote(push.delivery.before_write());
  std::vector<std::string> notes;
  for (const auto& r : intake->taken()) {
    const auto j = nlohmann::json::parse(r);
    if (j.at("string").get<std::string>().starts_with("I:")) notes.push_back(j["items"].dump());
  }
  EXPECT_EQ(notes, (std::vector<std::string>{R"(["Bravo"])", R"(["Ridge"])"}));
}

// A backlog made for Bravo, found when Ridge is open, waits on the card whole; it goes into
// Bravo, in order, when Bravo is open again, and leaves the card once written out there.
constexpr int kBacklog = 50;

// Bravo open, the router away: a backlog of notes made for Bravo goes onto the card.
void backlog_for_bravo(PushWithCard& push) {
  push.switch_to("/mnt/sdcard/Bravo.db");
  push.start();
  for (int i = 0; i < kBacklog; ++i) ASSERT_NO_FATAL_FAILURE(push.note("I:note {} for {}", {i, "Bravo"}));
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return !push.clock->sleeps().empty(); }, 30s));
}

// The notes of a backlog the router took, by their number, in the order taken.
std::vector<int> backlog_taken(Intake& intake) {
  std::vector<int> out;
  for (const auto& r : intake.taken()) {
    const auto j = nlohmann::json::parse(r);
    if (j.at("string") == "I:ui:note {} for {}") out.push_back(j["items"][0].get<int>());
  }
  return out;
}

TEST(LogForward, ABacklogForAnotherProjectWaitsOnTheCardUntilItsProjectIsOpen) {
  PushWithCard push;
  ASSERT_NO_FATAL_FAILURE(backlog_for_bravo(push));
  // Ridge is loaded; the router comes back.
  push.switch_to("/mnt/sdcard/Ridge.db");
  auto intake = std::make_shared<Intake>();
  auto router = serve_intake(push.port, intake);
  ASSERT_TRUE(router->start());
  ASSERT_TRUE(push.delivered());
  EXPECT_TRUE(backlog_taken(*intake).empty()) << "Bravo's notes went into Ridge";
  EXPECT_EQ(push.kept().size(), static_cast<std::size_t>(kBacklog));
  // Bravo is open again: once the logger has written them out, they leave the card.
  push.switch_to("/mnt/sdcard/Bravo.db");
  ASSERT_TRUE(push.delivered());
  std::vector<int> all(kBacklog);
  for (int i = 0; i < kBacklog; ++i) all[i] = i;
  EXPECT_EQ(backlog_taken(*intake), all);
  push.delivery.wrote(push.delivery.before_write());
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return push.kept().empty(); }, 30s))
      << push.kept().size() << " notes still on the card";
}

// The same while no logger runs: Ridge's logger stopped Bravo's and has not started yet, and
// the backlog made for Bravo stays on the card, sent nowhere.
TEST(LogForward, ABacklogForAnotherProjectWaitsOnTheCardWhileNoLoggerRuns) {
  PushWithCard push;
  ASSERT_NO_FATAL_FAILURE(backlog_for_bravo(push));
  (void)push.delivery.logger_stopped("/mnt/sdcard/Ridge.db");
  auto intake = std::make_shared<Intake>();
  auto router = serve_intake(push.port, intake);
  ASSERT_TRUE(router->start());
  ASSERT_TRUE(push.sender_looked());
  EXPECT_TRUE(intake->taken().empty());
  EXPECT_EQ(push.kept().size(), static_cast<std::size_t>(kBacklog));
}

// A record logged while the push is held where it blocks (in its proof, its connect, its
// pause between connection attempts) is on the card at once: a power cut then does not lose it.
TEST(LogForward, ARecordIsOnTheCardWhileThePushWaitsOnTheNetwork) {
  // A clock whose pauses last until let go.
  struct HeldClock : kvr_interface::Clock {
    std::mutex m;
    std::condition_variable cv;
    bool pausing = false;
    bool let_go = false;
    time_point now() override { return time_point{}; }
    void sleep(duration) override {
      std::unique_lock g(m);
      pausing = true;
      cv.notify_all();
      cv.wait(g, [&] { return let_go; });
    }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point,
                    const std::function<bool()>& ready) override {
      return ready();
    }
  };
  enum class Where { Proof, Connect, Pause };
  for (const auto where : {Where::Proof, Where::Connect, Where::Pause}) {
    SCOPED_TRACE(static_cast<int>(where));
    PushWithCard push;
    push.options.connect_timeout = 60s;
    auto held_clock = std::make_shared<HeldClock>();
    push.options.retry_clock = held_clock;
    auto intake = std::make_shared<Intake>();
    std::unique_ptr<webserver::Server> router;
    int silent = -1;  // a listener that never answers the upgrade
    push.switch_to("/mnt/sdcard/Ridge.db");
    switch (where) {
      case Where::Proof:
        intake->hold_on = "I:ui:held {}";
        router = serve_intake(push.port, intake);
        ASSERT_TRUE(router->start());
        break;
      case Where::Connect: {
        silent = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(push.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(silent, 8), 0);
        break;
      }
      case Where::Pause: break;  // no router: the connect fails and the push pauses
    }
    push.start();
    std::thread([] { lg::info("I:held {}", {1}); }).join();
    switch (where) {
      case Where::Proof: {
        std::unique_lock g(intake->m);
        ASSERT_TRUE(intake->held.wait_for(g, 30s, [&] { return intake->holding; }));
        break;
      }
      case Where::Connect: {
        // The push's connection waits in the listener's queue, unanswered.
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ASSERT_GE(::accept(silent, reinterpret_cast<sockaddr*>(&peer), &len), 0);
        break;
      }
      case Where::Pause: {
        std::unique_lock g(held_clock->m);
        ASSERT_TRUE(held_clock->cv.wait_for(g, 30s, [&] { return held_clock->pausing; }));
        break;
      }
    }
    std::thread([] { lg::info("I:while held {}", {2}); }).join();
    const auto taken = push.taken();
    EXPECT_TRUE(taken.taken && taken.on_card);
    EXPECT_EQ(push.kept(), (std::vector<std::pair<std::string, std::string>>{{"/mnt/sdcard/Ridge.db", "I:ui:held {}"},
                                                                             {"/mnt/sdcard/Ridge.db", "I:ui:while held {}"}}))
        << "the records are not on the card while the push waits";
    // The router lets go; the push thread runs on until the process ends, and waits in its
    // held pause from its next failed connection on (never let go, so that it does not spin).
    {
      std::lock_guard g(intake->m);
      intake->hold_on.clear();
    }
    intake->held.notify_all();
  }
}

// A write clears only what was proven stored on the logger opening it reached: one that
// reaches the next project's logger (or the same project's after a restart) leaves the
// records proven on the opening before, which go again, marked, when their project is open.
TEST(LogForward, AWriteClearsOnlyWhatWasProvenOnItsOwnOpening) {
  struct Case {
    const char* what;
    const char* next;  // the database the logger opens next
  };
  for (const auto& c : {Case{"a project change", "/mnt/sdcard/Ridge.db"}, Case{"a restart", "/mnt/sdcard/Bravo.db"}}) {
    SCOPED_TRACE(c.what);
    PushWithCard push;
    auto intake = push.serve_router();
    ASSERT_NO_FATAL_FAILURE(push.note_delivered_in_bravo());
    // The note, when sent again, is held by the router, unproven.
    const auto note_held = [&] {
      std::unique_lock g(intake->m);
      return intake->held.wait_for(g, 30s, [&] { return intake->holding; });
    };
    {
      std::lock_guard g(intake->m);
      intake->hold_on = "I:ui:note for {}";
    }
    // The next opening, and a write on it.
    const bool restart = std::string(c.next) == "/mnt/sdcard/Bravo.db";
    push.switch_to(c.next);
    push.delivery.wrote(push.delivery.before_write());
    ASSERT_TRUE(restart ? note_held() : push.sender_looked());
    EXPECT_EQ(push.kept(), (std::vector<std::pair<std::string, std::string>>{{"/mnt/sdcard/Bravo.db", "I:ui:note for {}"}}))
        << "a write on the next opening let go of what the one before never wrote out";
    // Bravo open (again): the note goes again, marked, and leaves the card once a write after
    // its proof has made it durable.
    if (!restart) {
      push.switch_to("/mnt/sdcard/Bravo.db");
      ASSERT_TRUE(note_held());
    }
    {
      std::lock_guard g(intake->m);
      intake->hold_on.clear();
    }
    intake->held.notify_all();
    // Each sending of the note: marked as a resend. The note was proven once already, so no
    // mark waits for its second sending: the router's intake is watched instead.
    const auto sendings = [&] {
      std::vector<bool> sent;
      for (const auto& r : intake->taken()) {
        const auto j = nlohmann::json::parse(r);
        if (j.at("string") == "I:ui:note for {}") sent.push_back(j.value("resent", false));
      }
      return sent;
    };
    EXPECT_TRUE(instrument_sim::testkit::eventually([&] { return sendings().size() >= 2; }, 30s));
    EXPECT_EQ(sendings(), (std::vector<bool>{false, true}));
    // A write makes durable only what was proven before it: the write waits for the resend's proof.
    ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return all_proven(*push.ledger); }, 30s));
    push.delivery.wrote(push.delivery.before_write());
    EXPECT_TRUE(instrument_sim::testkit::eventually([&] { return push.kept().empty(); }, 30s));
  }
}

// Records past the ledger's bound are told as lost: the oldest ones the logger has stored
// (never written out here) are let go to make room, and each record is either on the card or
// told.
TEST(LogForward, RecordsPastTheLedgersBoundAreTold) {
  constexpr std::size_t kBound = 50;
  PushWithCard push(kBound);
  auto intake = std::make_shared<Intake>();
  auto router = serve_intake(push.port, intake);
  ASSERT_TRUE(router->start());
  auto told = std::make_shared<std::atomic<std::uint64_t>>(0);
  push.options.tell_lost = [told](std::uint64_t n) { *told += n; };
  push.start();
  constexpr std::size_t kLogged = kBound + 25;
  for (std::size_t i = 0; i < kLogged; ++i) {
    std::thread([i] { lg::info("I:n {}", {i}); }).join();
    // One at a time, each stored before the next: the oldest stored ones make room.
    ASSERT_TRUE(push.delivered());
  }
  const auto on_card = [&] { return panelhost::read_ledger(kvr_interface::read_file(push.file).value_or("")).records.size(); };
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return told->load() + on_card() >= kLogged; }, 30s))
      << "told " << told->load() << " lost, " << on_card() << " on the card";
  EXPECT_EQ(told->load() + on_card(), kLogged);
  EXPECT_GE(told->load(), 25u);
  EXPECT_LT(on_card(), kBound);
  EXPECT_EQ(intake->taken().size(), kLogged) << "a record was not sent";
}

// Stored records let go at the ledger's bound are gone for good: a lost connection sends
// again only what the ledger still holds, not every record proven since the push began.
TEST(LogForward, ALostConnectionSendsAgainOnlyWhatTheLedgerHolds) {
  constexpr std::size_t kBound = 10;
  PushWithCard push(kBound);
  auto intake = push.serve_router();
  push.switch_to("/mnt/sdcard/Ridge.db");
  push.start();
  for (int i = 0; i < 60; ++i) {
    ASSERT_NO_FATAL_FAILURE(push.note("I:n {}", {i}));
    ASSERT_TRUE(push.delivered());
  }
  ASSERT_LE(push.ledger->size(), kBound);
  {
    std::lock_guard g(intake->m);
    intake->cut_on = "I:ui:cut {}";
    intake->cuts = 1;
  }
  ASSERT_NO_FATAL_FAILURE(push.note("I:cut {}", {0}));
  ASSERT_TRUE(push.delivered());
  std::size_t resent = 0;
  for (const auto& r : intake->taken()) resent += nlohmann::json::parse(r).value("resent", false) ? 1 : 0;
  EXPECT_LE(resent, kBound + 1) << "records the ledger let go were sent again";
  EXPECT_GE(resent, 1u) << "the record the cut lost was not sent again";
}

// In an outage the ledger fills with records for the open project, which it may not let go:
// each record after that is turned away, a caller that logged it learns so (it is never
// answered as kept), and it is told at once, not once there is room again.
TEST(LogForward, ARecordTurnedAwayIsKnownAsSuchAndToldAtOnce) {
  constexpr std::size_t kBound = 10;
  PushWithCard push(kBound);
  auto full = std::make_shared<std::atomic<int>>(0);
  push.options.tell_full = [full] { ++*full; };
  push.switch_to("/mnt/sdcard/Ridge.db");
  push.start();
  std::vector<bool> turned_away;
  for (int i = 0; i < 15; ++i) {
    const auto made = push.delivery.made_now();
    std::thread([i] { lg::info("I:note {}", {i}); }).join();
    const auto s = push.ledger->wait_taken(push.ledger->ask(), made.after, 30s);
    ASSERT_TRUE(s.taken);
    turned_away.push_back(s.turned_away);
  }
  // The push's one outage warning took a place too.
  const auto kept = static_cast<std::size_t>(std::count(turned_away.begin(), turned_away.end(), false));
  EXPECT_EQ(kept + 1, kBound);
  EXPECT_EQ(push.ledger->size(), kBound);
  for (std::size_t i = 0; i < turned_away.size(); ++i) EXPECT_EQ(turned_away[i], i >= kept) << i;
  EXPECT_EQ(push.kept().size(), kept) << "a record turned away is on the card";
  EXPECT_EQ(full->load(), 1) << "the turned-away records were not told at once, once";
}

TEST(LogForward, AResendIsMarkedInTheObject) {
  EXPECT_EQ(resent_payload(R"({"items":[],"string":"I:ui:x"})"), R"({"items":[],"string":"I:ui:x","resent":true})");
  EXPECT_EQ(resent_payload("plain text"), "plain text");
  EXPECT_EQ(resent_payload(""), "");
}

// While the router is away the ledger fills, and turns away what comes after: every record is
// either delivered or counted as lost, and the count is told once the ledger has room again.
TEST(LogForward, RecordsTheFullQueueDroppedAreTold) {
  lg::AsyncLogger logger;
  lg::set_logger(std::make_unique<lg::AsyncLogger>(logger));
  auto port = instrument_sim::testkit::free_port();
  auto clock = std::make_shared<kvr_interface::VirtualClock>();
  PushOptions options = push_options(port, clock);
  options.delivery = nullptr;
  // A ledger that holds a part of the outage's records only.
  options.ledger = std::make_shared<panelhost::RecordLedger>(std::filesystem::path(), 100);
  struct Told {
    std::mutex m;
    std::vector<std::uint64_t> counts;
  };
  auto told = std::make_shared<Told>();
  options.tell_lost = [told](std::uint64_t n) {
    std::lock_guard g(told->m);
    told->counts.push_back(n);
  };
  start_push(logger, options);
  // The outage is found (and warned of) with the first record.
  std::thread([] { lg::info("I:n {}", {-1}); }).join();
  ASSERT_TRUE(instrument_sim::testkit::eventually([&] { return !clock->sleeps().empty(); }, 30s))
      << "the push never tried to connect";
  constexpr int kLogged = 1500;
  std::thread([] {
    for (int i = 0; i < kLogged; ++i) lg::info("I:n {}", {i});
  }).join();

  auto intake = std::make_shared<Intake>();
  auto router = serve_intake(port, intake);
  ASSERT_TRUE(router->start());
  const auto lost = [&] {
    std::lock_guard g(told->m);
    std::uint64_t sum = 0;
    for (auto n : told->counts) sum += n;
    return sum;
  };
  // The records logged, the first one and the one outage warning.
  ASSERT_TRUE(instrument_sim::testkit::eventually(
      [&] { return intake->taken().size() + lost() >= static_cast<std::size_t>(kLogged) + 2; }, 30s))
      << "delivered " << intake->taken().size() << ", told lost " << lost();
  EXPECT_EQ(intake->taken().size() + lost(), static_cast<std::size_t>(kLogged) + 2);
  EXPECT_GT(lost(), 0u);
  std::lock_guard g(told->m);
  EXPECT_EQ(told->counts.size(), 1u);
}
