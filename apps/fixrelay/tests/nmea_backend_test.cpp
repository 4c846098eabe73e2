/*
 * Runs the NMEA back end against a pseudo-terminal that stands in for a serial receiver, and
 * checks its reports and log lines. A Talker thread injects sentences at one end while the back
 * end reads the other through a symlink in the test's own directory. Because the back end works on
 * its own thread, the tests poll with eventually or wait_for before they check values. The log tap
 * belongs to the fixture, so it is in place before a test body starts a back end.
 */
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixrelay/nmea.hpp"
#include "fixtures.hpp"
#include "log_tap.hpp"
#include "test_util.hpp"
#include "testkit.hpp"

namespace fixrelay {
namespace {

using namespace std::chrono_literals;
namespace testkit = zedf9p::testkit;

std::string sentence(const std::string& body) { return test::nmea_sentence(body, true); }

// A module that talks NMEA on its own every 100 ms until stopped.
class Talker {
 public:
  // The thread runs loop() at once, so thread_ is declared last: rx_ and stop_ are initialised
  // before it starts. The receiver is held by reference and must outlive the Talker.
  explicit Talker(testkit::PtyReceiver& rx) : rx_(rx), thread_([this] { loop(); }) {}
  ~Talker() {
    // The flag must be set before the join, or loop() would not end. The join can take about 100
    // ms, the sleep between bursts.
    stop_ = true;
    thread_.join();
  }

 private:
  void loop() {
    while (!stop_) {
      std::string burst = sentence("GNGGA,120307.00,5212.32028,N,00007.30902,E,4,12,0.9,10.0,M,45.5,M,,") +
                          sentence("GNRMC,120307.00,A,5212.32028,N,00007.30902,E,0.0,,140124,,,R") +
                          sentence("GPGSA,A,3,1,2,3,4,5,6,7,8,9,10,11,12,1.4,0.8,1.1") +
                          sentence("GPGSV,3,1,14,01,40,083,46");
      rx_.inject(std::span(reinterpret_cast<const std::uint8_t*>(burst.data()), burst.size()));
      std::this_thread::sleep_for(100ms);
    }
  }
  testkit::PtyReceiver& rx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class NmeaOnPty : public ::testing::Test {
 protected:
  // An empty baud makes the back end search for the rate; a given one fixes it.
  std::shared_ptr<Nmea> start(const std::string& port, std::optional<std::uint32_t> baud) {
    nmea::WorkerOptions o;
    o.port = port;
    o.baud = baud;
    o.timings.open_pause = 300ms;
    o.built = 1704067200.0;  // 2024-01-01: the talker's date is after it
    return Nmea::start(std::move(o));
  }
  // A port reached through a link of this test's own directory vanishes with the test, so no
  // other test's receiver can be opened through it.
  std::string attach(testkit::PtyReceiver& rx) {
    // The counter gives each receiver its own name, tty0 and then tty1, so a test can attach
    // several.
    const auto link = dir.path() / ("tty" + std::to_string(links++));
    std::filesystem::create_symlink(rx.path(), link);
    return link.string();
  }
  test::TempDir dir;
  test::LogTap logs;
  int links = 0;
};

TEST_F(NmeaOnPty, ReadsTheFixAndNeverWrites) {
  testkit::ReceiverModel::Options mo;
  mo.baud = 38400;
  testkit::PtyReceiver rx(mo);
  Talker talker(rx);
  const auto port = attach(rx);
  auto be = start(port, 38400);
  ASSERT_TRUE(test::eventually([&] { return be->report().quality == 4; }));
  // One snapshot serves the checks below, so the values compared belong to the same report while
  // the talker keeps sending.
  const FixReport r = be->report();
  EXPECT_TRUE(r.connected && r.configured);
  EXPECT_FALSE(r.simulated);
  EXPECT_TRUE(r.fix_ok);
  EXPECT_EQ(r.fix_type, 3);
  EXPECT_EQ(r.carrier, 2);
  EXPECT_EQ(r.sv, 12);
  ASSERT_TRUE(r.position);
  // The field 5212.32028 is degrees and minutes: 52 degrees plus 12.32028 / 60 gives 52.205338.
  EXPECT_NEAR(r.position->lat, 52.0 + 12.32028 / 60.0, 1e-9);
  // Height is the GGA altitude plus the geoid separation: 10.0 + 45.5 = 55.5.
  EXPECT_EQ(r.position->height, std::optional(55.5));
  EXPECT_NEAR(*r.position->h_acc, 2.4, 1e-9);  // 3 x the GSA HDOP
  ASSERT_TRUE(r.utc);
  EXPECT_DOUBLE_EQ(*r.utc, report::unix_from_utc(2024, 1, 14, 12, 3, 7, 0));
  ASSERT_TRUE(r.satellites);
  // The GSV states 14 satellites in view, more than the 12 the GGA uses.
  EXPECT_EQ(r.satellites->tracked, 14u);
  ASSERT_TRUE(r.link);
  EXPECT_GT(r.link->nmea, 0u);
  EXPECT_EQ(r.link->bytes_out, 0u);  // nothing is ever written to the module
  EXPECT_EQ(rx.model().mon_ver_polls(), 0u);
  EXPECT_TRUE(logs.saw_message("I:NMEA receiver on " + port + " at 38400 baud"));

  // Read only: configuration and corrections are refused with fixed texts.
  EXPECT_EQ(be->configure().error(),
            "the receiver is read only: this build talks plain NMEA to a module it cannot configure");
  const std::string no_rtcm =
      "the receiver is read only: this build talks plain NMEA to a module it cannot configure, so it cannot use RTCM "
      "corrections";
  EXPECT_EQ(be->start_ntrip().error(), no_rtcm);
  EXPECT_EQ(be->stop_ntrip().error(), no_rtcm);
  // Unlike the three calls above, a reload is not refused. The raw buffer stays empty even though
  // the talker is still sending.
  EXPECT_TRUE(be->reload_settings());
  EXPECT_TRUE(be->take_raw().bytes.empty());
}

// A receiver whose date cannot be right: the log says so once, with the date and the reason,
// however many reports follow; the back end dropped, its thread has ended.
TEST_F(NmeaOnPty, ARefusedTimeIsLoggedOnce) {
  testkit::ReceiverModel::Options mo;
  mo.baud = 38400;
  testkit::PtyReceiver rx(mo);
  Talker talker(rx);
  // Counted before the back end starts, so the later checks measure only the thread it adds.
  const int gnss_before = testkit::threads_named("gnss");
  nmea::WorkerOptions o;
  o.port = attach(rx);
  o.baud = 38400;
  o.built = 1893456000.0;  // 2030-01-01: the talker's 2024-01-14 is before it
  auto be = Nmea::start(std::move(o));
  ASSERT_TRUE(logs.wait_for("W:The receiver's time is refused: {}"));
  // Many reports later (one every 250 ms), still said once.
  const auto sentences = be->report().link.value_or(LinkStats{}).nmea;
  // A burst holds four sentences, so 40 more take ten bursts, about one second, or roughly four
  // reports. A missing link counts as 0 sentences.
  ASSERT_TRUE(test::eventually([&] { return be->report().link.value_or(LinkStats{}).nmea >= sentences + 40; }));
  EXPECT_EQ(logs.count("W:The receiver's time is refused: {}"), 1u);
  EXPECT_TRUE(logs.saw_message("W:The receiver's time is refused: the receiver's date 2024-01-14 cannot be right: it "
                               "is before this program was built (2030-01-01)"));
  EXPECT_EQ(logs.count("I:The receiver's time is accepted again: its date is {}"), 0u);
  EXPECT_EQ(testkit::threads_named("gnss"), gnss_before + 1);
  // This is the only reference to the back end, so the reset destroys it, and its thread must be
  // gone when the call returns.
  be.reset();
  EXPECT_EQ(testkit::threads_named("gnss"), gnss_before);
}

TEST_F(NmeaOnPty, SearchFindsTheModuleRate) {
  testkit::ReceiverModel::Options mo;
  mo.baud = 38400;  // the search tries 9600 first, where the sentences arrive garbled
  testkit::PtyReceiver rx(mo);
  Talker talker(rx);
  const auto port = attach(rx);
  auto be = start(port, std::nullopt);
  // The limit is longer here because the search spends time on a wrong rate before it reaches
  // 38400.
  ASSERT_TRUE(test::eventually([&] { return be->report().connected; }, 30s));
  EXPECT_TRUE(logs.saw_message("I:NMEA receiver on " + port + " at 38400 baud"));
  // The port itself opens at each rate tried; a wrong rate shows in the garbled sentences, not as
  // a failed open.
  EXPECT_EQ(logs.count("D:Could not open {} at {} baud: {}"), 0u);
}

TEST_F(NmeaOnPty, MissingPortTriesEveryRate) {
  // Nothing creates this path, so the open fails whatever the rate.
  const std::string port = (dir.path() / "nothing").string();
  auto be = start(port, std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return be->report().error.has_value(); }));
  // By the time the report carries an error, at least six failed attempts must already be in the
  // log.
  EXPECT_GE(logs.count("D:Could not open {} at {} baud: {}"), 6u);
  const auto error = *be->report().error;
  // rfind from position 0 tests for a prefix, leaving the system's own error text after it open.
  EXPECT_EQ(error.rfind("Could not open the receiver: serial port error: ", 0), 0u) << error;
  EXPECT_FALSE(be->report().connected);
}

TEST_F(NmeaOnPty, UnpluggedModuleIsReopened) {
  // The link has a fixed name instead of one from attach(), so that a second receiver can later
  // appear under the same path.
  const auto link = dir.path() / "ttyNMEA";
  testkit::ReceiverModel::Options mo;
  mo.baud = 9600;
  auto first = std::make_unique<testkit::PtyReceiver>(mo);
  std::filesystem::create_symlink(first->path(), link);
  auto talker = std::make_unique<Talker>(*first);
  auto be = start(link.string(), 9600);
  ASSERT_TRUE(test::eventually([&] { return be->report().quality == 4; }));
  // The talker goes first because it injects into the receiver. Removing the link as well makes
  // the path itself disappear, as when a device is unplugged.
  talker.reset();
  first.reset();
  std::filesystem::remove(link);
  ASSERT_TRUE(test::eventually([&] { return !be->report().connected; }));
  const FixReport lost = be->report();
  EXPECT_EQ(lost.quality, 0);  // the tracker is reset with the port
  EXPECT_FALSE(lost.position);
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(logs.count("W:{}") >= 1, true);

  testkit::PtyReceiver second(mo);
  // The back end is not told of the new receiver; it has to find it by trying the same path again.
  std::filesystem::create_symlink(second.path(), link);
  Talker again(second);
  ASSERT_TRUE(test::eventually([&] { return be->report().quality == 4; }));
  EXPECT_FALSE(be->report().error);
}

TEST_F(NmeaOnPty, SilentPortStaysConnected) {
  testkit::ReceiverModel::Options mo;
  mo.baud = 9600;
  testkit::PtyReceiver rx(mo);
  auto be = start(attach(rx), 9600);
  ASSERT_TRUE(test::eventually([&] { return be->report().connected; }));
  // No Talker runs here, so the port is open but silent for twice the 300 ms open_pause, and that
  // must not count as a lost connection.
  std::this_thread::sleep_for(600ms);
  const FixReport r = be->report();
  EXPECT_TRUE(r.connected);
  EXPECT_EQ(r.quality, 0);
  // Without sentences these fields are absent rather than zero, while the link counters are
  // present as soon as the port is open.
  EXPECT_FALSE(r.position || r.dop || r.satellites || r.utc || r.fix_age);
  EXPECT_TRUE(r.link);
}

}  // namespace
}  // namespace fixrelay
