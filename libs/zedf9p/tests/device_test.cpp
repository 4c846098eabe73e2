/*
 * Exercises Device against scripted receivers in three settings. The first group runs it over
 * SimLine and ReceiverModel on a virtual clock, so time-outs of seconds cost no real time and can
 * be checked against exact bounds. The second group swaps in TimedLine, which releases bytes at
 * set virtual times and records each read, to pin down when the device waits, pauses or reads at
 * once. The last group repeats a few conversations over a pseudo-terminal with the real serial
 * port and clock. Tests mostly script the line first, then call the device, then compare results,
 * link counters and captured log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

#include "testkit.hpp"
#include "zedf9p/device.hpp"
#include "zedf9p/profile.hpp"

using namespace zedf9p;
using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::ReceiverModel;
using testkit::SimLine;

namespace {

// The "rejected" case of the UART1 baud change hands this key to the receiver model as one to
// refuse.
constexpr std::uint32_t uart1_baud_key = 0x40520001;

// Dereferences the lookup unchecked, so the name must be one the registry knows. The value's width
// is not checked here: ValsetFailures builds an oversized U4 item this way and sees the error only
// from valset.
CfgItem cfg_item(std::string_view name, CfgValue v) { return *cfg::item(name, v); }

// A device on the scripted receiver, opened at the receiver's rate.
struct Rig {
  // The open result is dereferenced unchecked, so the options must describe a line that opens. The
  // port time-out is 50ms, which sets how far a wait can run past its deadline.
  explicit Rig(ReceiverModel::Options o = {})
      : line(SimLine::make(o)), dev(*Device::open("/dev/sim", o.baud, 50ms, line->io())) {}
  // Must stay declared before dev: members are initialised in declaration order, and dev is opened
  // through line->io().
  std::shared_ptr<SimLine> line;
  Device dev;
  // Virtual time since the line was made; it moves only as the simulation advances it.
  Clock::duration elapsed() const { return line->clock()->elapsed(); }
};

}  // namespace

TEST(DeviceVirtual, SilenceYieldsNothingAfterDeadline) {
  Rig r;
  auto ev = r.dev.next_event(200ms);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->has_value());
  // Reads wait up to 50ms each, so the call may end a little after the 200ms deadline but never
  // before it; the upper bound leaves room for that overshoot.
  EXPECT_GE(r.elapsed(), 200ms);
  EXPECT_LT(r.elapsed(), 300ms);
  // A zero timeout still reads once.
  r.line->inject(testkit::ubx_frame(0x05, 0x01, std::vector<std::uint8_t>{1, 2}));
  // The injected frame is 10 bytes (8 of framing, 2 of payload), so with pieces of 64 the single
  // read of a zero time-out can bring all of it.
  r.line->piece = 64;
  auto one = r.dev.next_event(0ms);
  ASSERT_TRUE(one && one->has_value());
}

// While valset waits for its own ACK, unrelated traffic must neither satisfy the wait nor be lost.
TEST(DeviceVirtual, AcknowledgedSendLeavesOtherEventsQueued) {
  Rig r;
  NavPvt pvt;
  pvt.num_sv = 9;
  r.line->inject_ubx(0x05, 0x01, std::vector<std::uint8_t>{0x06, 0x09});  // ACK for another message
  r.line->inject_ubx(0x01, 0x07, testkit::encode_nav_pvt(pvt));
  const auto item = cfg_item("CFG-RATE-NAV", CfgValue::U(1));
  // The ACK already on the line names 0x06 0x09, while this send needs one for 0x06 0x8A. Matching
  // on the ACK class alone would end the wait too early.
  auto rejected = r.dev.valset(cfg::layer_ram, std::span(&item, 1));
  ASSERT_TRUE(rejected) << rejected.error().text();
  EXPECT_TRUE(rejected->empty());

  // The set-aside events come out in arrival order: the foreign ACK first, then the NAV-PVT.
  auto first = r.dev.next_event(10ms);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(*std::get<UbxMessage>(**first).get<AckAck>(), (AckAck{0x06, 0x09}));
  auto second = r.dev.next_event(10ms);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(std::get<UbxMessage>(**second).get<NavPvt>()->num_sv, 9);
  // Nothing is left, so the ACK that answered the valset was used up by it and not queued as an
  // event.
  EXPECT_EQ(r.dev.queued(), 0u);
}

TEST(DeviceVirtual, ValsetWritesChunksAndBisectsRejections) {
  std::vector<CfgItem> three{cfg_item("CFG-RATE-MEAS", CfgValue::U(100)), cfg_item("CFG-RATE-NAV", CfgValue::U(1)),
                             cfg_item("CFG-NAVSPG-DYNMODEL", CfgValue::U(2))};
  // Seventy copies of one item are enough, since splitting depends on the number of items and not
  // on their keys being distinct.
  std::vector<CfgItem> seventy(70, cfg_item("CFG-UART1-ENABLED", CfgValue::Bool(true)));
  struct Case {
    const char* name;
    std::vector<CfgItem> items;
    // Raw keys the model answers with a NAK; the rejected field lists the same items by registry
    // name, in the order they were passed.
    std::set<std::uint32_t> reject;
    std::vector<std::string> rejected;
    // Counts VALSET messages the receiver saw, repeats included. For three items with a bad one it
    // is 4: the whole batch, then three smaller sends that narrow the rejection down.
    std::size_t valsets;
    // Counts only lines that quote the full item count, so bisecting a smaller piece of the batch
    // would not add to it. A batch of one cannot be split and logs none.
    std::size_t bisect_lines;
    std::size_t rejected_lines;
  };
  const Case cases[] = {
      {"all accepted", three, {}, {}, 1, 0, 0},
      {"two chunks", seventy, {}, {}, 2, 0, 0},
      {"one bad of three", three, {0x20110021}, {"CFG-NAVSPG-DYNMODEL"}, 4, 1, 1},
      {"single item rejected", {three[1]}, {0x30210002}, {"CFG-RATE-NAV"}, 1, 0, 1},
      {"two bad of three", three, {0x30210001, 0x20110021}, {"CFG-RATE-MEAS", "CFG-NAVSPG-DYNMODEL"}, 4, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverModel::Options o;
    o.reject_keys = c.reject;
    Rig r(o);
    LogCapture logs;
    auto res = r.dev.valset(cfg::layer_ram | cfg::layer_bbr | cfg::layer_flash, c.items);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(cfg::item_names(*res), c.rejected);
    const auto sent = r.line->model().valset_payloads();
    EXPECT_EQ(sent.size(), c.valsets);
    // The three layer flags combine to 7 in the second payload byte.
    EXPECT_EQ(sent.front()[1], 7);  // layers
    EXPECT_EQ(logs.count(fmt::format("a VALSET batch of {} items was rejected; bisecting", c.items.size())),
              c.bisect_lines);
    EXPECT_EQ(logs.count("warning|rejected: "), c.rejected_lines);
    // Accepted items get one debug line each, including those accepted only after bisecting: three
    // items with one rejected leave two.
    EXPECT_EQ(logs.count("debug|set "), c.items.size() - c.rejected.size());
  }
}

// Checks the receiver model itself, without a Device: one unknown key must refuse the entire
// message. The bisecting tests lean on this all-or-nothing behaviour.
TEST(DeviceVirtual, ReceiverRefusesWholeValsetWithUnknownKey) {
  const CfgItem known = cfg_item("CFG-RATE-MEAS", CfgValue::U(100));
  // Built by hand, since cfg_item would supply the registry's own key for a name.
  const CfgItem unknown{CfgValue::Bool(true), "CFG-NMEA-HIGHPREC", 0x10093006, CfgType::L};  // a mistyped id
  struct Case {
    const char* name;
    std::vector<CfgItem> items;
    std::uint8_t ack_id;  // 0x01 ACK, 0x00 NAK
    std::size_t applied;
  };
  const Case cases[] = {
      {"known only", {known}, 0x01, 1},
      {"unknown after a known key", {known, unknown}, 0x00, 0},
      {"unknown first", {unknown, known}, 0x00, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverModel m({});
    const auto payload = cfg::valset_payload(cfg::layer_ram, c.items);
    ASSERT_TRUE(payload) << payload.error().text();
    // Sent at the model's own baud so that the bytes are understood rather than taken as garbled.
    const auto replies = m.receive(testkit::ubx_frame(0x06, 0x8A, *payload), m.baud());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].first, testkit::ubx_frame(0x05, c.ack_id, std::vector<std::uint8_t>{0x06, 0x8A}));
    // With the known key first, zero applied items shows that the model does not store the leading
    // items before it meets the unknown one.
    EXPECT_EQ(m.applied().size(), c.applied);
  }
}

// Every profile goes through in whole batches: no key of the registry is refused.
TEST(DeviceVirtual, ProfilesAreAcceptedWhole) {
  struct Case {
    const char* name;
    BandPlan bands;
    bool nmea_out;
    std::optional<std::uint32_t> uart2;
    TimeMode mode;
  };
  const Case cases[] = {
      {"L1/L2 rover with NMEA", BandPlan::L1L2, true, std::nullopt, TimeMode::Rover{}},
      {"L1/L5 rover with NMEA", BandPlan::L1L5, true, std::nullopt, TimeMode::Rover{}},
      {"survey-in base with UART2", BandPlan::L1L2, false, 115200, TimeMode::SurveyIn{60, 2.0}},
      {"fixed base", BandPlan::L1L5, true, 57600, TimeMode::Fixed{47.1, 8.5, 500.0, 0.02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.constellations.bands = c.bands;
    p.constellations.gps = p.constellations.galileo = p.constellations.beidou = p.constellations.glonass = true;
    p.nmea_out = c.nmea_out;
    p.ppk_raw = p.diagnostics = true;
    p.uart2_rtcm_baud = c.uart2;
    p.time_mode = c.mode;
    // The override is switched on only for the L1/L5 plan, so its items are covered by the two
    // L1/L5 cases.
    if (c.bands == BandPlan::L1L5) p.l5_health_override = true;
    const auto items = p.items();
    Rig r;
    LogCapture logs;
    auto rejected = r.dev.valset(cfg::layer_ram, items);
    ASSERT_TRUE(rejected) << rejected.error().text();
    EXPECT_EQ(cfg::item_names(*rejected), std::vector<std::string>{});
    // One VALSET for each chunk means that no batch was sent again in smaller parts.
    EXPECT_EQ(r.line->model().valset_payloads().size(), cfg::chunk_items(items).size());
    EXPECT_EQ(logs.count("bisecting"), 0u);
  }
}

TEST(DeviceVirtual, ValsetFailures) {
  {
    ReceiverModel::Options o;
    // The model stays silent, so valset has to give up by itself. The elapsed bounds below put its
    // wait at about 1500ms of virtual time.
    o.answer_valset = false;
    Rig r(o);
    const auto item = cfg_item("CFG-RATE-NAV", CfgValue::U(1));
    auto res = r.dev.valset(cfg::layer_ram, std::span(&item, 1));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "timed out waiting for ACK for UBX-CFG-VALSET (0x06 0x8A)");
    EXPECT_GE(r.elapsed(), 1500ms);
    EXPECT_LT(r.elapsed(), 1700ms);
  }
  {
    Rig r;
    // 1ull << 40 is 1099511627776, more than the four bytes of a U4 can hold. The failure comes
    // while the payload is being built, so no VALSET reaches the receiver.
    const auto item = cfg_item("CFG-TMODE-FIXED_POS_ACC", CfgValue::U(1ull << 40));
    auto res = r.dev.valset(cfg::layer_ram, std::span(&item, 1));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "value U(1099511627776) does not fit a U4 item");
    EXPECT_TRUE(r.line->model().valset_payloads().empty());
  }
  {
    Rig r;
    r.line->fail_writes = "Input/output error";
    const auto item = cfg_item("CFG-RATE-NAV", CfgValue::U(1));
    EXPECT_EQ(r.dev.valset(cfg::layer_ram, std::span(&item, 1)).error().text(), "io error: Input/output error");
  }
}

// A probe must answer from a fresh MON-VER, not from one received earlier, so it starts by
// clearing the queue and the framer.
TEST(DeviceVirtual, ProbeEmptiesQueueAndFramer) {
  Rig r;
  // An earlier MON-VER and some garbage are queued before the probe.
  r.line->inject_ubx(0x0A, 0x04, testkit::encode_mon_ver(MonVer{"OLD", "OLD", {}}));
  r.line->inject(std::vector<std::uint8_t>{'x', 'y', 'z'});
  // A large piece lets the one pump below take the stale frame and the three garbage bytes
  // together.
  r.line->piece = 4096;
  ASSERT_TRUE(r.dev.pump());
  EXPECT_EQ(r.dev.queued(), 1u);
  EXPECT_EQ(r.dev.framer().dropped, 3u);
  const auto before = r.dev.link_stats();

  auto v = r.dev.probe(1500ms);
  ASSERT_TRUE(v) << v.error().text();
  // The queued answer said "OLD"; seeing the model's version proves that the stale one was thrown
  // away.
  EXPECT_EQ(v->software, "EXT CORE 1.00 (test)");
  EXPECT_EQ(r.line->model().mon_ver_polls(), 1u);
  const auto after = r.dev.link_stats();
  // Three bytes had been dropped before the probe, so zero here shows that the drop count starts
  // again while the byte and frame counters carry on.
  EXPECT_EQ(after.dropped, 0u);
  EXPECT_GT(after.bytes_in, before.bytes_in);
  // The poll is a UBX frame with an empty payload: two sync bytes, class, id, two length bytes and
  // two checksum bytes make 8.
  EXPECT_EQ(after.bytes_out, before.bytes_out + 8);
  EXPECT_EQ(after.ubx, before.ubx + 1);
}

TEST(DeviceVirtual, ProbeTimesOut) {
  ReceiverModel::Options o;
  o.answer_mon_ver = false;
  Rig r(o);
  auto v = r.dev.probe(1500ms);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), error::Kind::Timeout);
  EXPECT_EQ(v.error().text(), "timed out waiting for UBX-MON-VER");
  EXPECT_GE(r.elapsed(), 1500ms);
}

// Rates are tried in the order given until a receiver answers. A rate that cannot be opened is
// logged and passed over instead of ending the search.
TEST(DeviceVirtual, BaudSearch) {
  struct Case {
    const char* name;
    std::uint32_t receiver_baud;
    std::vector<std::uint32_t> bauds;
    std::set<std::uint32_t> unopenable;
    std::optional<std::uint32_t> found;
    // Compared only when found is empty; the text lists the rates that were tried, so an empty
    // list prints as [].
    std::string error;
  };
  const Case cases[] = {
      {"second rate", 115200, {38400, 115200, 9600}, {}, 115200, ""},
      {"first rate", 38400, {38400, 115200}, {}, 38400, ""},
      {"busy rate skipped", 9600, {38400, 9600}, {38400}, 9600, ""},
      {"none answers",
       460800,
       {9600, 38400},
       {},
       std::nullopt,
       "could not detect a receiver on /dev/sim at any of [9600, 38400]"},
      {"empty list", 9600, {}, {}, std::nullopt, "could not detect a receiver on /dev/sim at any of []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverModel::Options o;
    o.baud = c.receiver_baud;
    auto line = SimLine::make(o);
    line->unopenable = c.unopenable;
    LogCapture logs;
    auto dev = Device::autodetect("/dev/sim", c.bauds, line->io());
    if (c.found) {
      ASSERT_TRUE(dev) << dev.error().text();
      EXPECT_EQ(dev->baud(), *c.found);
      EXPECT_EQ(logs.count(fmt::format("info|receiver found on /dev/sim at {} baud", *c.found)), 1u);
    } else {
      ASSERT_FALSE(dev);
      EXPECT_EQ(dev.error().kind(), error::Kind::NotDetected);
      EXPECT_EQ(dev.error().text(), c.error);
    }
    // Only the start of the line is matched, because the reason after it comes from the simulated
    // opener.
    for (auto b : c.unopenable)
      EXPECT_EQ(logs.count(fmt::format("debug|open at {} failed: serial port error: ", b)), 1u);
  }
}

// The ACK for a baud change can be lost in the switch, so its absence alone is no failure: what
// decides is whether the receiver answers at the new rate. A NAK is reported as a rejection.
TEST(DeviceVirtual, Uart1BaudChange) {
  struct Case {
    const char* name;
    bool answer_baud_change;
    bool answer_valset;
    std::set<std::uint32_t> reject;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"acknowledged", true, true, {}, ""},
      {"no ACK but answers at new rate", false, true, {}, ""},
      {"rejected", true, true, {uart1_baud_key}, "receiver rejected UBX-CFG-VALSET (0x06 0x8A)"},
      {"ignored", true, false, {}, "receiver did not respond after switching to 460800 baud"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverModel::Options o;
    o.baud = 38400;
    o.answer_baud_change = c.answer_baud_change;
    o.answer_valset = c.answer_valset;
    o.reject_keys = c.reject;
    Rig r(o);
    auto res = r.dev.change_uart1_baud(cfg::layer_ram, 460800);
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      // Both ends are checked, since a device and receiver at different rates could no longer
      // talk.
      EXPECT_EQ(r.dev.baud(), 460800u);
      EXPECT_EQ(r.line->model().baud(), 460800u);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.error);
    }
  }
}

TEST(DeviceVirtual, PumpCountsAndRawCopy) {
  struct Sink : RawLog {
    std::vector<std::uint8_t> bytes;
    bool fail = false;
    Result<void> write(std::span<const std::uint8_t> b) override {
      // The qualification is needed: inside Sink the bool member fail hides the library function
      // of that name.
      if (fail) return zedf9p::fail(Error::io("No space left on device"));
      bytes.insert(bytes.end(), b.begin(), b.end());
      return {};
    }
  };
  Rig r;
  r.line->piece = 4096;
  auto sink = std::make_shared<Sink>();
  r.dev.set_raw_log(sink);
  std::vector<std::uint8_t> stream = testkit::ubx_frame(0x04, 0x02, std::vector<std::uint8_t>{'h', 'i', ' '});
  const std::string nmea = "$GPTXT,01,01,02,hello*2F\r\n";
  stream.insert(stream.end(), nmea.begin(), nmea.end());
  // The first 12 bits of an RTCM payload are the message number: 0x3ED is 1005.
  const std::uint8_t rtcm_payload[] = {0x3E, 0xD0, 0x00};
  const auto rtcm_frame = rtcm::encode(rtcm_payload);
  stream.insert(stream.end(), rtcm_frame.begin(), rtcm_frame.end());
  r.line->inject(stream);
  LogCapture logs;
  auto n = r.dev.pump();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, stream.size());
  EXPECT_EQ(sink->bytes, stream);
  // One frame of each protocol is counted, all bytes are accounted for, and nothing has been sent
  // yet.
  EXPECT_EQ(r.dev.link_stats(), (LinkStats{stream.size(), 0, 1, 1, 1, 0, 0}));
  EXPECT_EQ(logs.count("debug|receiver NOTICE: hi"), 1u);
  // The notice is queued like the other two frames even though it was also logged.
  EXPECT_EQ(r.dev.queued(), 3u);

  sink->fail = true;
  r.line->inject(stream);
  auto failed = r.dev.pump();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "io error: No space left on device");
  // The failed pump still counts its bytes, so the counter is raised before the raw copy is
  // written, and framing comes only after that copy.
  EXPECT_EQ(r.dev.link_stats().bytes_in, 2 * stream.size());
  EXPECT_EQ(r.dev.link_stats().ubx, 1u);  // not framed

  r.dev.set_raw_log(nullptr);
  ASSERT_TRUE(r.dev.write_raw(rtcm_frame));
  EXPECT_EQ(r.dev.link_stats().bytes_out, rtcm_frame.size());
  // Drains the three events of the first pump. Left in the queue, they would be returned without a
  // read, and the read failure set up next would stay hidden.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.dev.next_event(0ms));
  EXPECT_EQ(r.dev.queued(), 0u);
  r.line->fail_reads = "Input/output error";
  ASSERT_FALSE(r.dev.next_event(10ms));
  EXPECT_EQ(r.dev.next_event(10ms).error().text(), "io error: Input/output error");
}

TEST(DeviceVirtual, SendTraceLine) {
  Rig r;
  LogCapture logs;
  ASSERT_TRUE(r.dev.send(0x06, 0x8A, std::vector<std::uint8_t>(12, 0)));
  EXPECT_EQ(logs.count("trace|tx UBX-CFG-VALSET (0x06 0x8A) (12 byte payload)"), 1u);
}

TEST(DeviceVirtual, OpenFailureIsSerialError) {
  auto line = SimLine::make();
  line->unopenable = {9600};
  auto d = Device::open("/dev/sim", 9600, 50ms, line->io());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), error::Kind::Serial);
}

// ---------------------------------------------------------------------------------------------
// How reads are spaced: a line whose pieces arrive at set virtual times, recording each read.

namespace {

class TimedLine {
 public:
  struct Read {
    bool waited;  // read (with the time-out) or read_available
    Clock::duration at;
    std::size_t got;
    // Lets whole lists of reads be compared with EXPECT_EQ.
    friend bool operator==(const Read&, const Read&) = default;
  };

  // `bytes` reach the host `at` after the start.
  void arrive(Clock::duration at, std::span<const std::uint8_t> bytes) {
    // Pieces must be added in order of time: arrived() stops at the first one still in the future
    // and would miss an earlier one behind it.
    pieces_.push_back({at, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }
  std::optional<std::string> fail_reads;
  std::vector<Read> reads;
  std::shared_ptr<testkit::VirtualClock> clock = std::make_shared<testkit::VirtualClock>();

  DeviceIo io() {
    // The opener and its ports hold a pointer to this line, so the line must outlive any Device
    // opened on it. Path and rate are ignored.
    PortOpener opener = [this](const std::string&, std::uint32_t,
                               std::chrono::milliseconds timeout) -> Result<std::unique_ptr<SerialPort>> {
      return std::unique_ptr<SerialPort>(std::make_unique<Port>(*this, timeout));
    };
    return {opener, clock};
  }

 private:
  struct Piece {
    Clock::duration at;
    std::vector<std::uint8_t> bytes;
  };
  class Port final : public SerialPort {
   public:
    Port(TimedLine& line, std::chrono::milliseconds timeout) : line_(line), timeout_(timeout) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
      // Models a blocking read: with nothing there, the clock jumps to the next arrival or to the
      // time-out, whichever is sooner. At 454ms with a 50ms time-out and a piece due at 500ms, it
      // moves to 500ms and not 504ms.
      if (line_.arrived() == 0) {
        const auto until = line_.clock->elapsed() + Clock::duration(timeout_);
        const auto next = line_.pieces_.empty() ? until : std::min(until, line_.pieces_.front().at);
        line_.clock->advance(next - line_.clock->elapsed());
      }
      return take(buf, true);
    }
    // Never moves the clock, so a recorded time later than the previous read's comes from a pause
    // made by the device.
    Result<std::size_t> read_available(std::span<std::uint8_t> buf) override { return take(buf, false); }
    Result<void> write(std::span<const std::uint8_t>) override { return {}; }
    Result<void> set_baud(std::uint32_t) override { return {}; }
    Result<void> discard_input() override { return {}; }

   private:
    Result<std::size_t> take(std::span<std::uint8_t> buf, bool waited) {
      // A failing read returns before it is recorded, so it leaves no entry in reads.
      if (line_.fail_reads) return fail(Error::io(*line_.fail_reads));
      std::size_t n = 0;
      // Fills the buffer across piece boundaries, as a serial driver would. A piece that does not
      // fit keeps its tail at the front for the next read.
      while (n < buf.size() && line_.arrived() > 0) {
        auto& p = line_.pieces_.front();
        const std::size_t k = std::min(buf.size() - n, p.bytes.size());
        std::copy_n(p.bytes.begin(), k, buf.begin() + static_cast<std::ptrdiff_t>(n));
        p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(k));
        if (p.bytes.empty()) line_.pieces_.pop_front();
        n += k;
      }
      // Empty reads are recorded too; the quiet-line test relies on seeing them.
      line_.reads.push_back({waited, line_.clock->elapsed(), n});
      return n;
    }
    TimedLine& line_;
    std::chrono::milliseconds timeout_;
  };

  // Bytes that have arrived by now and are not yet taken.
  std::size_t arrived() const {
    std::size_t n = 0;
    for (const auto& p : pieces_) {
      if (p.at > clock->elapsed()) break;
      n += p.bytes.size();
    }
    return n;
  }
  std::deque<Piece> pieces_;
};

std::vector<std::uint8_t> pvt_frame(std::uint32_t itow) {
  NavPvt p;
  p.itow_ms = itow;
  return testkit::ubx_frame(ubx_class::nav, 0x07, testkit::encode_nav_pvt(p));
}

// Returns 0 when there is no event or it is not a NAV-PVT, so tests must use non-zero times to
// tell the cases apart.
std::uint32_t itow_of(const std::optional<Event>& e) {
  const auto* m = e ? std::get_if<UbxMessage>(&*e) : nullptr;
  const auto* p = m ? m->get<NavPvt>() : nullptr;
  return p ? p->itow_ms : 0;
}

}  // namespace

// After a read that did not fill the buffer, the device pauses so that trailing pieces pile up and
// cost one read instead of several.
TEST(DeviceReads, PiecesThatCameDuringThePauseAreTakenInOneRead) {
  TimedLine line;
  const auto a = pvt_frame(1000), b = pvt_frame(2000);
  const std::span<const std::uint8_t> sa(a);
  line.arrive(0ms, sa.first(30));  // a frame split across three pieces, the next frame behind it
  line.arrive(1ms, sa.subspan(30, 40));
  line.arrive(2ms, sa.subspan(70));
  line.arrive(3ms, b);
  auto dev = Device::open("/dev/timed", 921600, 50ms, line.io());
  ASSERT_TRUE(dev);
  auto first = dev->next_event(100ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(itow_of(*first), 1000u);
  // Served from what the second read brought: the list below has no third read.
  auto second = dev->next_event(100ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(itow_of(*second), 2000u);
  // One waiting read for the first piece, then one read of what came until the pause ended.
  const std::vector<TimedLine::Read> expected{{true, 0ms, 30}, {false, Device::read_pause, a.size() - 30 + b.size()}};
  EXPECT_EQ(line.reads, expected);
  EXPECT_EQ(dev->link_stats().ubx, 2u);
}

// The pause applies only after data. The first read gets 30 bytes at 0ms, the look after the pause
// at 4ms finds none, and then 50ms waits end at 54ms and 104ms, the last one past the 100ms
// deadline.
TEST(DeviceReads, AQuietLineIsWaitedOnAsBeforeAndAFrameFinishedLaterStillComes) {
  TimedLine line;
  const auto a = pvt_frame(1000);
  const std::span<const std::uint8_t> sa(a);
  line.arrive(0ms, sa.first(30));
  line.arrive(500ms, sa.subspan(30));
  auto dev = Device::open("/dev/timed", 921600, 50ms, line.io());
  ASSERT_TRUE(dev);
  auto quiet = dev->next_event(100ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->has_value());
  EXPECT_EQ(dev->framer().buffer().size(), 30u);  // the begun frame waits in the framer
  // After the pause nothing had come: from then on each read waits its time-out.
  const std::vector<TimedLine::Read> quiet_reads{{true, 0ms, 30}, {false, 4ms, 0}, {true, 54ms, 0}, {true, 104ms, 0}};
  EXPECT_EQ(line.reads, quiet_reads);
  auto later = dev->next_event(1000ms);
  ASSERT_TRUE(later);
  EXPECT_EQ(itow_of(*later), 1000u);
  // The waits go on from 104ms in steps of 50ms up to 454ms; the next is cut short by the arrival
  // at 500ms.
  EXPECT_EQ(line.reads.back(), (TimedLine::Read{true, 500ms, a.size() - 30}));
  EXPECT_EQ(line.clock->elapsed(), 500ms);  // handed on as its rest came: no pause before it
}

TEST(DeviceReads, AFullReadIsFollowedAtOnceAndAFailureAfterThePauseIsReported) {
  TimedLine line;
  std::vector<std::uint8_t> burst;
  // Stops at the first whole frame that takes the burst past read_size, so one read comes back
  // full and a short remainder is left for a second.
  for (std::uint32_t i = 1; burst.size() <= Device::read_size; ++i) {
    const auto f = pvt_frame(i);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  line.arrive(0ms, burst);
  auto dev = Device::open("/dev/timed", 921600, 50ms, line.io());
  ASSERT_TRUE(dev);
  // This read fills the buffer, which hints at more waiting, so the next pump reads at once, still
  // at 0ms.
  ASSERT_TRUE(dev->pump());
  ASSERT_TRUE(dev->pump());
  const std::vector<TimedLine::Read> reads{{true, 0ms, Device::read_size},
                                           {false, 0ms, burst.size() - Device::read_size}};
  EXPECT_EQ(line.reads, reads);
  EXPECT_EQ(dev->link_stats().bytes_in, burst.size());
  // The burst holds whole frames only, so a frame cut by the read boundary must have been joined
  // again for the buffer to end up empty.
  EXPECT_EQ(dev->framer().buffer().size(), 0u);

  // An unplugged receiver fails the read after the pause, as it failed any read before.
  line.fail_reads = "Input/output error";
  auto failed = dev->pump();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "io error: Input/output error");
  // Only the pause has passed. A waiting read on the empty line would have moved the clock a
  // further 50ms before failing.
  EXPECT_EQ(line.clock->elapsed(), Device::read_pause);
}

// ---------------------------------------------------------------------------------------------
// The same conversations on a pseudo-terminal, with the real serial port and real time.

TEST(DevicePty, OpenMissingPort) {
  auto d = Device::open("/nonexistent/tty-zedf9p", 38400, 50ms);
  ASSERT_FALSE(d);
  // rfind with position 0 tests for a prefix; the rest of the message depends on the operating
  // system.
  EXPECT_EQ(d.error().text().rfind("serial port error: ", 0), 0u) << d.error().text();
}

TEST(DevicePty, BaudSearchFindsReceiver) {
  ReceiverModel::Options o;
  o.baud = 115200;
  testkit::PtyReceiver rx(o);
  // The wrong rate comes first on purpose: the garbled byte check below needs a poll sent at 38400
  // to a receiver running at 115200.
  const std::uint32_t bauds[] = {38400, 115200, 9600};
  auto dev = Device::autodetect(rx.path(), bauds);
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(dev->baud(), 115200u);
  EXPECT_EQ(rx.host_baud(), 115200u);
  EXPECT_GT(rx.model().garbled_bytes(), 0u);  // the 38400 poll arrived garbled
}

TEST(DevicePty, ConfigureThenMoveUart1) {
  ReceiverModel::Options o;
  o.baud = 38400;
  o.reject_keys = {0x10310004};  // an L1/L2 part refuses GPS L5
  testkit::PtyReceiver rx(o);
  auto dev = Device::open(rx.path(), 38400, 50ms);
  ASSERT_TRUE(dev) << dev.error().text();
  ASSERT_TRUE(dev->probe(1500ms));

  Profile p;
  p.constellations.bands = BandPlan::L1L5;
  p.constellations.gps = p.constellations.galileo = true;
  const auto items = p.items();
  auto rejected = dev->valset(cfg::layer_ram, items);
  ASSERT_TRUE(rejected) << rejected.error().text();
  // Only the refused signal is reported, so bisecting singled it out and the remaining items still
  // went in.
  EXPECT_EQ(cfg::item_names(*rejected), std::vector<std::string>{"CFG-SIGNAL-GPS_L5_ENA"});
  // Key 0x30210001 is CFG-RATE-MEAS; finding it applied shows that an item sent along with the
  // refused one was not lost.
  EXPECT_EQ(rx.model().applied().at(0x30210001), CfgValue::U(1000));

  auto moved = dev->change_uart1_baud(cfg::layer_ram, 460800);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(dev->baud(), 460800u);
  EXPECT_EQ(rx.host_baud(), 460800u);
  EXPECT_EQ(rx.model().baud(), 460800u);
  // A second probe shows that the link really works both ways at the new rate, beyond the two ends
  // reporting the same number.
  ASSERT_TRUE(dev->probe(1500ms));
}
