#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixrelay/hardware.hpp"
#include "fixtures.hpp"
#include "log_tap.hpp"
#include "test_util.hpp"
#include "testkit.hpp"
#include "zedf9p/rtcm.hpp"
#include "zedf9p/ubx/frame.hpp"

namespace fixrelay {
namespace {

using namespace std::chrono_literals;
using hardware::JobKind;
using serdesbuf::SerdesValue;
namespace testkit = zedf9p::testkit;

// ---- raw buffer and channels ------------------------------------------------------------

TEST(RawSink, WholeWritesThatDoNotFitAreCounted) {
  auto raw = std::make_shared<hardware::Guarded<hardware::RawBuffer>>();
  raw->value.bytes.assign(1'048'000, 0);
  hardware::RawSink sink(raw);
  std::vector<std::uint8_t> thousand(1000, 1), five_hundred(500, 2);
  EXPECT_TRUE(sink.write(thousand));
  EXPECT_EQ(raw->value.dropped, 1000u);
  EXPECT_EQ(raw->value.bytes.size(), 1'048'000u);
  EXPECT_TRUE(sink.write(five_hundred));
  EXPECT_EQ(raw->value.bytes.size(), 1'048'500u);
  EXPECT_TRUE(sink.write({}));
  EXPECT_EQ(raw->value.bytes.size(), 1'048'500u);
  EXPECT_EQ(raw->value.dropped, 1000u);
}

TEST(JobChannel, FirstInFirstOutAndGoneEnds) {
  auto [tx, rx] = hardware::job_channel();
  std::vector<hardware::ReplyReceiver> replies;
  for (auto kind : {JobKind::Configure, JobKind::StopNtrip, JobKind::StartNtrip}) {
    auto [rtx, rrx] = hardware::reply_channel();
    ASSERT_TRUE(tx.send(hardware::Job{kind, std::move(rtx)}));
    replies.push_back(std::move(rrx));
  }
  EXPECT_EQ(rx.try_recv()->kind, JobKind::Configure);
  EXPECT_EQ(rx.try_recv()->kind, JobKind::StopNtrip);  // its reply sender is dropped unanswered
  auto third = rx.try_recv();
  ASSERT_TRUE(third);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(third->reply.send(nlohmann::json(nullptr)));
  EXPECT_EQ(replies[1].wait_until(std::chrono::steady_clock::now() + 1s).first, hardware::ReplyWait::SenderGone);
  const auto answered = replies[2].wait_until(std::chrono::steady_clock::now() + 1s);
  EXPECT_EQ(answered.first, hardware::ReplyWait::Answered);
  { auto dropped = std::move(rx); }
  auto [rtx, rrx] = hardware::reply_channel();
  EXPECT_FALSE(tx.send(hardware::Job{JobKind::Configure, std::move(rtx)}));
}

TEST(HardwareSubmit, AnswersTimeOutAndStoppedWorker) {
  auto report = std::make_shared<hardware::Guarded<FixReport>>();
  report->value = FixReport::empty();
  auto raw = std::make_shared<hardware::Guarded<hardware::RawBuffer>>();
  auto [tx, rx] = hardware::job_channel();
  Hardware hw(report, raw, std::move(tx), 300ms);

  // Nobody takes the job: the caller gives up; the job stays queued.
  auto answer = hw.submit(JobKind::ReloadSettings);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "timed out waiting for the GNSS worker");
  auto late = rx.try_recv();
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->reply.send(nlohmann::json(nullptr)));  // the late answer is thrown away

  // A worker that answers a configure with something that is not an outcome.
  std::thread worker([&rx] {
    auto job = rx.recv_for(5s);
    if (job) job->reply.send(nlohmann::json("nonsense"));
    job = rx.recv_for(5s);  // dropped unanswered
  });
  auto outcome = hw.configure();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "malformed configure result: invalid type: string \"nonsense\", expected struct "
            "ConfigureOutcome");
  auto stopped = hw.start_ntrip();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "GNSS worker thread has stopped");
  worker.join();
  { auto gone = std::move(rx); }
  auto none = hw.stop_ntrip();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "GNSS worker thread has stopped");

  // take_raw empties the buffer.
  raw->value.bytes = {1, 2, 3};
  raw->value.dropped = 4;
  auto taken = hw.take_raw();
  EXPECT_EQ(taken.bytes.size(), 3u);
  EXPECT_EQ(taken.dropped, 4u);
  taken = hw.take_raw();
  EXPECT_TRUE(taken.bytes.empty());
  EXPECT_EQ(taken.dropped, 0u);
  EXPECT_FALSE(hw.report().connected);
}

// ---- the worker against a receiver on virtual time ---------------------------------------

// A receiver still starting when its port is opened answers nothing for a while: the configuration
// the settings ask for at opening is tried again, after waits that double up to a minute, and is
// done once the receiver answers; its failure is said once, however often it is tried. Each case
// runs for 65 s of virtual time at most.
TEST(HardwareWorker, AReceiverSlowToStartIsConfiguredOnceItAnswers) {
  const struct {
    const char* what;
    std::chrono::milliseconds silent;
    bool configured;
    std::size_t most_polls;  // MON-VER polls until configured, or in the 65 s
  } cases[] = {
      {"answers at once", 0ms, true, 2},
      {"silent for 1.5 s", 1500ms, true, 2},
      {"silent for 3 s", 3s, true, 3},
      {"silent for 5 s", 5s, true, 4},
      {"silent for 40 s", 40s, true, 7},
      {"silent for good", 1h, false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    ParameterStore store((dir.path() / "parameters.json").string());
    params::add_param_structs(store);
    test::LogTap logs;
    auto line = testkit::SimLine::make();
    const auto start = line->clock()->now();
    if (c.silent > 0ms) line->starting_until = start + c.silent;
    hardware::WorkerOptions o;
    o.port = "/dev/ttyGNSS";
    o.baud = 38400;
    o.io = line->io();
    auto report = std::make_shared<hardware::Guarded<FixReport>>();
    auto raw = std::make_shared<hardware::Guarded<hardware::RawBuffer>>();
    hardware::Worker worker(std::move(o), store, report, raw);
    auto [jobs_tx, jobs] = hardware::job_channel();
    // On a thread of its own, which logs to the tap; its last line says all its lines are in.
    std::thread([&] {
      while (!worker.configured() && line->clock()->now() - start < 65s) worker.pass(jobs);
      kvr_interface::log::info("I:{}", {std::string("test over")});
    }).join();
    ASSERT_TRUE(test::eventually([&] { return logs.saw_message("I:test over"); }));
    EXPECT_EQ(worker.configured(), c.configured);
    EXPECT_TRUE(worker.device_open());
    EXPECT_LE(line->model().mon_ver_polls(), c.most_polls);
    EXPECT_EQ(line->model().valset_payloads().empty(), !c.configured);
    std::size_t failures_said = 0;
    for (const auto& e : logs.entries())
      failures_said += e.message.starts_with("W:Could not configure the GNSS module: could not read UBX-MON-VER");
    EXPECT_EQ(failures_said, c.silent >= 3s ? 1u : 0u);
    EXPECT_EQ(logs.saw_message("I:Configured the GNSS module: 54 items, 0 rejected"), c.configured);
    // The report says why the receiver is not configured while it is not.
    worker.publish();
    std::lock_guard lock(report->mutex);
    EXPECT_EQ(report->value.configured, c.configured);
    EXPECT_EQ(report->value.error.has_value(), !c.configured);
  }
}

// ---- the worker against a receiver on a pseudo-terminal ----------------------------------

zedf9p::NavPvt rtk_pvt() {
  auto p = test::pvt_fix();
  p.diff_soln = true;
  p.carrier = zedf9p::CarrierSolution::Fixed;
  return p;
}

std::vector<std::uint8_t> pvt_frame(const zedf9p::NavPvt& p) {
  return testkit::ubx_frame(0x01, 0x07, testkit::encode_nav_pvt(p));
}

std::vector<std::uint8_t> rtcm_stream(int frames) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < frames; ++i) {
    std::vector<std::uint8_t> payload(20, static_cast<std::uint8_t>(i));
    payload[0] = 0x3E;  // message type 1005 in the first 12 bits
    payload[1] = 0xD0;
    const auto frame = zedf9p::rtcm::encode(payload);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

class HardwareOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    store = ParameterStore((dir.path() / "parameters.json").string());
    params::add_param_structs(store);
    link = dir.path() / "ttyGNSS";
  }

  // The port is reached through a link, so a new receiver can take the old one's place.
  void attach(testkit::PtyReceiver& rx) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(rx.path(), link);
  }

  std::shared_ptr<Hardware> start(std::optional<std::uint32_t> baud = 38400) {
    hardware::WorkerOptions o;
    o.port = link.string();
    o.baud = baud;
    o.timings.open_pause = 300ms;
    o.correction_timings.upload_interval = 200ms;
    o.correction_timings.reconnect_wait = 200ms;
    return Hardware::start(std::move(o), store, 30s);
  }

  void set(const char* group, const char* member, SerdesValue v) { ASSERT_TRUE(store.set_parameter(group, member, v)); }

  // A caster on loopback in the parameters with corrections on and no configuration at start.
  void caster_enabled(std::uint16_t port, const char* mount) {
    set("GNSS_PARAMS", "configure_on_start", SerdesValue::boolean(false));
    set("NTRIP_PARAMS", "host", SerdesValue::str("127.0.0.1"));
    set("NTRIP_PARAMS", "port", SerdesValue::uint32(port));
    set("NTRIP_PARAMS", "mountpoint", SerdesValue::str(mount));
    set("NTRIP_PARAMS", "enabled", SerdesValue::boolean(true));
  }

  test::TempDir dir;
  test::LogTap logs;
  ParameterStore store{std::filesystem::path{}};
  std::filesystem::path link;
};

TEST_F(HardwareOnPty, OpensIdentifiesAndConfiguresAtStart) {
  testkit::PtyReceiver rx;
  attach(rx);
  auto hw = start();
  ASSERT_TRUE(test::eventually([&] { return hw->report().configured; })) << hw->report().error.value_or("");
  const FixReport r = hw->report();
  EXPECT_TRUE(r.connected);
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.receiver);
  EXPECT_EQ(r.receiver->hardware, "00190000");
  EXPECT_EQ(r.receiver->module, "ZED-F9P");
  ASSERT_TRUE(r.link);
  EXPECT_GT(r.link->bytes_in, 0u);
  EXPECT_GT(r.link->bytes_out, 0u);
  EXPECT_TRUE(r.corrections.supported);
  EXPECT_FALSE(r.corrections.configured);
  EXPECT_FALSE(rx.model().valset_payloads().empty());
  EXPECT_TRUE(logs.saw_message("I:GNSS receiver on " + link.string() + " at 38400 baud: 00190000"));
  EXPECT_TRUE(logs.wait_for("I:GNSS module {}, firmware {} -> {} band plan"));
  EXPECT_TRUE(logs.saw_message("I:Configured the GNSS module: 54 items, 0 rejected"));

  // A configure job: reload, then configure; persist writes all three layers.
  set("GNSS_PARAMS", "persist_config", SerdesValue::boolean(true));
  set("GNSS_PARAMS", "bands", SerdesValue::str("l1l5"));
  auto outcome = hw->configure();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->applied, 55u);
  EXPECT_TRUE(outcome->rejected.empty());
  EXPECT_EQ(outcome->layers, "ram+bbr+flash");
  EXPECT_EQ(outcome->bands, "L1/L5");

  // Fix messages reach the report.
  rx.inject(pvt_frame(rtk_pvt()));
  ASSERT_TRUE(test::eventually([&] { return hw->report().quality == 4; }));
  const FixReport fix = hw->report();
  EXPECT_EQ(fix.sv, 21);
  ASSERT_TRUE(fix.position);
  EXPECT_EQ(fix.position->msl, std::optional(19.5));
  ASSERT_TRUE(fix.utc);
  EXPECT_DOUBLE_EQ(*fix.utc, report::unix_from_utc(2024, 1, 2, 3, 4, 5, 0));
}

TEST_F(HardwareOnPty, RejectedItemsAreListedNotFailed) {
  testkit::ReceiverModel::Options o;
  o.reject_keys = {0x10310004};  // CFG-SIGNAL-GPS_L5_ENA
  testkit::PtyReceiver rx(o);
  attach(rx);
  set("GNSS_PARAMS", "configure_on_start", SerdesValue::boolean(false));
  set("GNSS_PARAMS", "bands", SerdesValue::str("l1l5"));
  auto hw = start();
  ASSERT_TRUE(test::eventually([&] { return hw->report().connected; }));
  EXPECT_FALSE(hw->report().configured);
  auto outcome = hw->configure();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->rejected, std::vector<std::string>{"CFG-SIGNAL-GPS_L5_ENA"});
  EXPECT_EQ(outcome->applied, 54u);
  EXPECT_EQ(outcome->layers, "ram");
  // The report is replaced right after the answer.
  EXPECT_TRUE(test::eventually([&] { return hw->report().configured; }));
}

TEST_F(HardwareOnPty, NoReceiverBehindThePort) {
  set("GNSS_PARAMS", "configure_on_start", SerdesValue::boolean(false));
  auto hw = start();  // the link points nowhere
  ASSERT_TRUE(test::eventually([&] { return hw->report().error.has_value(); }));
  const FixReport r = hw->report();
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.error->rfind("Could not open the receiver: serial port error: ", 0), 0u) << *r.error;
  auto outcome = hw->configure();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "the receiver is not connected");
  EXPECT_TRUE(logs.wait_for("W:GNSS command failed: {}"));
  auto started = hw->start_ntrip();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no NTRIP caster configured: set NTRIP_PARAMS/host and /mountpoint");
  EXPECT_TRUE(hw->stop_ntrip());
}

TEST_F(HardwareOnPty, ReopensAfterThePortVanishes) {
  set("GNSS_PARAMS", "configure_on_start", SerdesValue::boolean(true));
  set("GNSS_PARAMS", "bands", SerdesValue::str("l1l2"));
  auto first = std::make_unique<testkit::PtyReceiver>();
  attach(*first);
  auto hw = start();
  ASSERT_TRUE(test::eventually([&] { return hw->report().configured; }));
  std::filesystem::remove(link);
  first.reset();
  ASSERT_TRUE(test::eventually([&] { return !hw->report().connected; }));
  EXPECT_TRUE(logs.wait_for("W:{}"));
  ASSERT_TRUE(test::eventually([&] { return hw->report().error.has_value(); }));

  testkit::PtyReceiver second;
  attach(second);
  ASSERT_TRUE(test::eventually([&] { return hw->report().configured; })) << hw->report().error.value_or("");
  EXPECT_FALSE(hw->report().error);
  EXPECT_FALSE(second.model().valset_payloads().empty());  // configured again after reopening
}

TEST_F(HardwareOnPty, GarbageOnTheLineIsCountedAndSurvived) {
  set("GNSS_PARAMS", "configure_on_start", SerdesValue::boolean(false));
  testkit::PtyReceiver rx;
  attach(rx);
  auto hw = start();
  ASSERT_TRUE(test::eventually([&] { return hw->report().connected; }));
  std::vector<std::uint8_t> garbage;
  for (int i = 0; i < 4000; ++i) garbage.push_back(static_cast<std::uint8_t>((i * 131) ^ 0x5A));
  garbage.push_back(0xB5);
  garbage.push_back(0x62);
  garbage.insert(garbage.end(), {0x01, 0x07, 0x10, 0x00});  // a frame with a wrong checksum follows
  garbage.insert(garbage.end(), 18, 0);
  rx.inject(garbage);
  rx.inject(pvt_frame(rtk_pvt()));
  ASSERT_TRUE(test::eventually([&] { return hw->report().quality == 4; }));
  const FixReport r = hw->report();
  EXPECT_TRUE(r.connected);
  EXPECT_GT(r.link->dropped, 0u);
  EXPECT_GE(r.link->ubx, 1u);
}

TEST_F(HardwareOnPty, ReceiverNakOutsideAConversationIsLogged) {
  set("GNSS_PARAMS", "configure_on_start", SerdesValue::boolean(false));
  testkit::PtyReceiver rx;
  attach(rx);
  auto hw = start();
  ASSERT_TRUE(test::eventually([&] { return hw->report().connected; }));
  const std::vector<std::uint8_t> nak_payload{0x06, 0x8A};
  rx.inject(testkit::ubx_frame(0x05, 0x00, nak_payload));
  ASSERT_TRUE(logs.wait_for("W:GNSS receiver NAKed 0x{:02X}/0x{:02X}"));
  EXPECT_TRUE(logs.saw_message("W:GNSS receiver NAKed 0x06/0x8A"));
}

TEST_F(HardwareOnPty, RawObservationsWhilePpkRawIsOn) {
  set("GNSS_PARAMS", "configure_on_start", SerdesValue::boolean(false));
  set("GNSS_PARAMS", "ppk_raw", SerdesValue::boolean(true));
  testkit::PtyReceiver rx;
  attach(rx);
  auto hw = start();
  ASSERT_TRUE(test::eventually([&] { return hw->report().connected; }));
  hw->take_raw();
  const auto frame = pvt_frame(rtk_pvt());
  rx.inject(frame);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(test::eventually([&] {
    auto t = hw->take_raw();
    got.insert(got.end(), t.bytes.begin(), t.bytes.end());
    return got.size() >= frame.size();
  }));
  EXPECT_NE(std::search(got.begin(), got.end(), frame.begin(), frame.end()), got.end());
  // Switched off by a reload: nothing more is copied.
  set("GNSS_PARAMS", "ppk_raw", SerdesValue::boolean(false));
  ASSERT_TRUE(hw->reload_settings());
  hw->take_raw();
  rx.inject(frame);
  ASSERT_TRUE(test::eventually([&] { return hw->report().link->ubx >= 2; }));
  EXPECT_TRUE(hw->take_raw().bytes.empty());
}

TEST_F(HardwareOnPty, CorrectionsAreInjectedCountedAndPositionUploaded) {
  testkit::NtripCaster::Options co;
  co.stream = rtcm_stream(10);
  co.stream.insert(co.stream.begin() + 30, {0x00, 0x11});  // garbage inside the stream
  testkit::NtripCaster caster(co);
  set("GNSS_PARAMS", "configure_on_start", SerdesValue::boolean(false));
  set("NTRIP_PARAMS", "host", SerdesValue::str("127.0.0.1"));
  set("NTRIP_PARAMS", "port", SerdesValue::uint32(caster.port()));
  set("NTRIP_PARAMS", "mountpoint", SerdesValue::str("/MOUNT"));
  set("NTRIP_PARAMS", "username", SerdesValue::str("user"));
  set("NTRIP_PARAMS", "password", SerdesValue::str("s3cret"));
  testkit::PtyReceiver rx;
  attach(rx);
  auto hw = start();
  ASSERT_TRUE(test::eventually([&] { return hw->report().connected; }));
  EXPECT_FALSE(hw->report().corrections.running);
  EXPECT_TRUE(hw->report().corrections.configured);

  ASSERT_TRUE(hw->start_ntrip());
  EXPECT_TRUE(logs.saw_message(
      "I:Pulling RTCM corrections from ntrip://user@127.0.0.1:" + std::to_string(caster.port()) + "/MOUNT"));
  // The caster may send its stream again after a reconnection: whole passes of 9 good frames.
  ASSERT_TRUE(test::eventually([&] { return hw->report().corrections.frames >= 9; }))
      << hw->report().corrections.frames;
  const FixReport r = hw->report();
  EXPECT_TRUE(r.corrections.running);
  EXPECT_TRUE(r.corrections.enabled);
  EXPECT_EQ(r.corrections.bytes, r.corrections.frames * 26u);
  EXPECT_GT(r.corrections.rejected, 0u);
  ASSERT_TRUE(r.corrections.data_age);
  EXPECT_GE(*r.corrections.data_age, 0.0);
  ASSERT_FALSE(caster.requests().empty());
  EXPECT_EQ(caster.requests()[0].rfind("GET /MOUNT HTTP/1.1\r\n", 0), 0u);

  // The position report goes up once the receiver has a fix.
  rx.inject(pvt_frame(rtk_pvt()));
  ASSERT_TRUE(test::eventually([&] {
    return caster.uploads().find("$GNGGA,030405.00,5212.00000,N") != std::string::npos;
  })) << caster.uploads();

  // No record or report shows the password.
  for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;

  ASSERT_TRUE(hw->stop_ntrip());
  ASSERT_TRUE(test::eventually([&] { return !hw->report().corrections.running; }));
  EXPECT_FALSE(hw->report().corrections.enabled);
  EXPECT_TRUE(logs.wait_for("I:Stopped pulling corrections from {}"));
}

// A refused login is the corrections' error in the report; a new setting tries again at once,
// and data flowing again clears it.
TEST_F(HardwareOnPty, CasterRefusalIsTheCorrectionError) {
  testkit::NtripCaster::Options co;
  co.mode = testkit::NtripCaster::Mode::Unauthorized;
  co.stream = rtcm_stream(3);
  testkit::NtripCaster caster(co);
  caster_enabled(caster.port(), "M");
  testkit::PtyReceiver rx;
  attach(rx);
  auto hw = start();
  ASSERT_TRUE(test::eventually([&] { return hw->report().corrections.error.has_value(); }));
  EXPECT_EQ(hw->report().corrections.error, "caster refused the request: HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(hw->report().corrections.running);
  caster.set_mode(testkit::NtripCaster::Mode::IcyAtOnce);
  set("NTRIP_PARAMS", "mountpoint", SerdesValue::str("M2"));
  ASSERT_TRUE(hw->reload_settings());
  ASSERT_TRUE(test::eventually([&] { return hw->report().corrections.frames >= 3; }));
  EXPECT_FALSE(hw->report().corrections.error) << *hw->report().corrections.error;
}

// Stopping corrections, or a new setting, while the caster's name is looked up from name servers
// that never answer: the wait for the lookup ends at once, the worker answers and takes in the
// receiver's messages, no correction thread is left behind, and however often it happens, the
// one lookup under way is all that is left of it.
TEST_F(HardwareOnPty, StoppingCorrectionsEndsANameLookup) {
  testkit::SilentLookup silent;
  caster_enabled(2101, "M");
  set("NTRIP_PARAMS", "host", SerdesValue::str("caster.example.com"));
  testkit::PtyReceiver rx;
  attach(rx);
  hardware::WorkerOptions o;
  o.port = link.string();
  o.baud = 38400;
  o.correction_timings.lookup = silent.lookup();
  o.correction_timings.connect_timeout = std::chrono::hours(1);
  const auto lookups = o.correction_timings.lookups;  // shared with the worker's
  auto hw = Hardware::start(std::move(o), store, 30s);
  ASSERT_TRUE(test::eventually([&] { return lookups.asked() == 1; }));
  // A new setting: the new source waits for the lookup under way.
  set("NTRIP_PARAMS", "mountpoint", SerdesValue::str("M2"));
  ASSERT_TRUE(hw->reload_settings());
  ASSERT_TRUE(test::eventually([&] { return lookups.asked() == 2; }));
  EXPECT_EQ(testkit::threads_named("corrections"), 1);  // named before it asks
  ASSERT_TRUE(hw->stop_ntrip());
  EXPECT_EQ(testkit::threads_named("corrections"), 0);
  EXPECT_TRUE(test::eventually([&] { return !hw->report().corrections.running; }));  // published after the answer
  // The receiver's messages are taken in as before.
  rx.inject(pvt_frame(rtk_pvt()));
  EXPECT_TRUE(test::eventually([&] { return hw->report().fix_ok; }));
  // Stopped and started again, and set anew, many times over.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(hw->start_ntrip());
    ASSERT_TRUE(test::eventually([&] { return lookups.asked() == 3 + 2 * static_cast<std::size_t>(i); }));
    set("NTRIP_PARAMS", "mountpoint", SerdesValue::str(i % 2 ? "M2" : "M3"));
    ASSERT_TRUE(hw->reload_settings());
    ASSERT_TRUE(test::eventually([&] { return lookups.asked() == 4 + 2 * static_cast<std::size_t>(i); }));
    ASSERT_TRUE(hw->stop_ntrip());
  }
  EXPECT_EQ(silent.unanswered(), 1) << "lookups left running by 80 stops and new settings";
  EXPECT_EQ(silent.asked().size(), 1u);
}

// A back end dropped ends its threads: its worker "gnss" and its correction source.
TEST_F(HardwareOnPty, ADroppedBackEndEndsItsThreads) {
  testkit::NtripCaster::Options co;
  co.stream = rtcm_stream(2);
  testkit::NtripCaster caster(co);
  caster_enabled(caster.port(), "M");
  testkit::PtyReceiver rx;
  attach(rx);
  const int gnss_before = testkit::threads_named("gnss");
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    auto hw = start();
    ASSERT_TRUE(test::eventually([&] { return hw->report().corrections.running && caster.open_connections() == 1; }));
    EXPECT_EQ(testkit::threads_named("gnss"), gnss_before + 1);
    hw.reset();
    EXPECT_EQ(testkit::threads_named("gnss"), gnss_before);
    EXPECT_EQ(testkit::threads_named("corrections"), 0);
    ASSERT_TRUE(test::eventually([&] { return caster.open_connections() == 0; }));
  }
}

TEST_F(HardwareOnPty, ReloadRestartsTheSourceOnlyWhenTheCasterChanges) {
  testkit::NtripCaster::Options co;
  co.stream = rtcm_stream(2);
  testkit::NtripCaster caster(co);
  caster_enabled(caster.port(), "M");
  testkit::PtyReceiver rx;
  attach(rx);
  auto hw = start();
  // Enabled in the parameters: the source starts when the receiver opens.
  ASSERT_TRUE(test::eventually([&] { return hw->report().corrections.running; }));
  ASSERT_TRUE(test::eventually([&] { return caster.connections() == 1; }));
  set("GNSS_PARAMS", "rate_hz", SerdesValue::float64(2.0));
  ASSERT_TRUE(hw->reload_settings());
  EXPECT_EQ(logs.count("I:Pulling RTCM corrections from {}"), 1u);
  set("NTRIP_PARAMS", "send_gga", SerdesValue::boolean(false));
  ASSERT_TRUE(hw->reload_settings());
  EXPECT_EQ(logs.count("I:Pulling RTCM corrections from {}"), 2u);
  EXPECT_EQ(logs.count("I:Stopped pulling corrections from {}"), 1u);
  set("NTRIP_PARAMS", "enabled", SerdesValue::boolean(false));
  ASSERT_TRUE(hw->reload_settings());
  EXPECT_TRUE(test::eventually([&] { return !hw->report().corrections.running; }));
  // A broken member fails the reload and keeps the settings.
  set("GNSS_PARAMS", "rate_hz", SerdesValue::str("fast"));
  auto reloaded = hw->reload_settings();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error(),
            "parameter GNSS_PARAMS/rate_hz: Param member GNSS_PARAMS/rate_hz attempted access by "
            "wrong type");
}

}  // namespace
}  // namespace fixrelay
