// Boost.Process v2 in 1.81 needs these two first.
#include <boost/optional.hpp>
#include <boost/type_traits/decay.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/process.hpp>

#include "testkit.hpp"
#include "zedf9p/corrections.hpp"
#include "zedf9p/nmea.hpp"
#include "zedf9p/rtcm.hpp"

using namespace zedf9p;
using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::NtripCaster;

namespace {

corrections::Timings fast() {
  corrections::Timings t;
  t.read_timeout = 150ms;
  t.caster_silence = 400ms;
  t.reconnect_wait = 100ms;
  t.upload_interval = 100ms;
  t.connect_timeout = 2000ms;
  t.write_timeout = 2000ms;
  return t;
}

std::vector<std::uint8_t> rtcm_stream(int frames) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < frames; ++i) {
    std::vector<std::uint8_t> payload(20 + (i % 50), static_cast<std::uint8_t>(i));
    payload[0] = 1077 >> 4;
    payload[1] = (1077 & 0x0F) << 4;
    const auto f = rtcm::encode(payload);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Collects chunks until the predicate holds or the time is up.
struct Collector {
  std::vector<std::uint8_t> data;
  std::size_t empty_chunks = 0;
  std::size_t data_chunks = 0;
  std::size_t largest_chunk = 0;

  template <class Pred>
  bool until(ChunkReceiver& rx, Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      if (auto c = rx.recv_for(20ms)) {
        if (c->empty()) {
          ++empty_chunks;
        } else {
          ++data_chunks;
          largest_chunk = std::max(largest_chunk, c->size());
          data.insert(data.end(), c->begin(), c->end());
        }
      } else if (rx.closed()) {
        return pred();
      }
    }
    return pred();
  }
};

NtripConfig caster_config(std::uint16_t port, std::string mount = "MOUNT") {
  NtripConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.mountpoint = std::move(mount);
  return c;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(SourceText, Parse) {
  auto ntrip = [](std::string host, std::uint16_t port, std::string mount, std::optional<std::string> user,
                  std::optional<std::string> pass) {
    return Source{
        Source::Ntrip{NtripConfig{std::move(host), port, std::move(mount), std::move(user), std::move(pass)}}};
  };
  struct Case {
    std::string text;
    std::optional<Source> source;
    std::string error;
  };
  const Case cases[] = {
      {"-", Source{Source::Stdin{}}, ""},
      {"file:-", Source{Source::File{"-"}}, ""},
      {"file:", Source{Source::File{""}}, ""},
      {"/data/base.rtcm3", Source{Source::File{"/data/base.rtcm3"}}, ""},
      {"", Source{Source::File{""}}, ""},
      {"TCP://host:1", Source{Source::File{"TCP://host:1"}}, ""},
      {"tcp://caster", Source{Source::Tcp{"caster", 2101}}, ""},
      {"tcp://caster:+0", Source{Source::Tcp{"caster", 0}}, ""},
      {"tcp://caster:-1", std::nullopt, "'-1' is not a port number"},
      {"ntrip://u:p:q@host:2102/MNT", ntrip("host", 2102, "MNT", "u", "p:q"), ""},
      {"ntrip://u@x:p@host/MNT", ntrip("host", 2101, "MNT", "u@x", "p"), ""},
      {"ntrip://user@host/MNT", ntrip("host", 2101, "MNT", "user", std::nullopt), ""},
      {"ntrip://@host/MNT", ntrip("host", 2101, "MNT", "", std::nullopt), ""},
      {"ntrip://host/a/b", ntrip("host", 2101, "a/b", std::nullopt, std::nullopt), ""},
      {"ntrip://host:2101/", ntrip("host", 2101, "", std::nullopt, std::nullopt), ""},
      {"ntrip:///MNT", ntrip("", 2101, "MNT", std::nullopt, std::nullopt), ""},
      {"ntrip://host/MNT@x", std::nullopt, "ntrip:// URL needs a /MOUNTPOINT"},
      {"ntrip://host", std::nullopt, "ntrip:// URL needs a /MOUNTPOINT"},
      {"ntrip://host:/MNT", std::nullopt, "'' is not a port number"},
      {"ntrip://host:70000/MNT", std::nullopt, "'70000' is not a port number"},
      // Text that would change the request line or the headers is refused.
      {"ntrip://us er:pw@host/MNT", std::nullopt, "NTRIP user name must not contain control characters, blanks or ':'"},
      {"ntrip://host/MNT HTTP/1.0\r\nX: y", std::nullopt,
       "NTRIP mountpoint must not contain control characters or blanks"},
      {"ntrip://ho\rst/MNT", std::nullopt, "NTRIP host must not contain control characters or blanks"},
      {"ntrip://u:pass word\x01@host/MNT", ntrip("host", 2101, "MNT", "u", "pass word\x01"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Source::parse(c.text);
    if (c.source) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.source);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(SourceText, SplitHostPort) {
  struct Case {
    std::string text;
    std::string host;
    int port;  // -1: refused
  };
  const Case cases[] = {{"h", "h", 2101},        {"h:0", "h", 0},     {"h:+5", "h", 5},     {":9", "", 9},
                        {"h:65535", "h", 65535}, {"h:65536", "", -1}, {"h:", "", -1},       {"h:+", "", -1},
                        {"h:-3", "", -1},        {"h:1a", "", -1},    {"a:b:12", "a:b", 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = split_host_port(c.text);
    if (c.port < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), fmt::format("'{}' is not a port number", c.text.substr(c.text.rfind(':') + 1)));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(SourceText, SpawnRefusesUnsafeConfig) {
  auto c = caster_config(2101, "MOUNT\r\nEvil: 1");
  auto rx = corrections::spawn(Source{Source::Ntrip{c}});
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().text(), "NTRIP mountpoint must not contain control characters or blanks");
  c = caster_config(2101);
  c.user = "a:b";
  EXPECT_FALSE(corrections::spawn(Source{Source::Ntrip{c}}));
}

TEST(GgaSentence, Fields) {
  NavPvt p;
  p.hour = 12;
  p.minute = 3;
  p.second = 7;
  p.lat_deg = -33.5;
  p.lon_deg = 151.25;
  p.fix_type = FixType::Fix3D;
  p.gnss_fix_ok = true;
  p.carrier = CarrierSolution::Fixed;
  p.num_sv = 12;
  p.pdop = 1.2;
  p.hmsl_m = 20.5;
  p.height_m = 42.1;
  const std::string body = "GNGGA,120307.00,3330.00000,S,15115.00000,E,4,12,1.20,20.500,M,21.600,M,,";
  std::uint8_t ck = 0;
  for (char c : body) ck ^= static_cast<std::uint8_t>(c);
  EXPECT_EQ(nmea::gga(p), fmt::format("${}*{:02X}\r\n", body, ck));

  struct Case {
    const char* name;
    double lat, lon;
    bool fix_ok;
    FixType fix;
    CarrierSolution carrier;
    bool diff;
    std::string expect;  // fields 2..6 of the body
  };
  const Case cases[] = {
      {"east, two-digit degrees", 7.12345 / 60 + 1, 8.5, true, FixType::Fix3D, CarrierSolution::None, false,
       "0107.12345,N,00830.00000,E,1"},
      {"differential", 1, -8.5, true, FixType::Fix3D, CarrierSolution::None, true, "0100.00000,N,00830.00000,W,2"},
      {"float", 1, 1, true, FixType::Fix3D, CarrierSolution::Float, true, "0100.00000,N,00100.00000,E,5"},
      {"no fix", 1, 1, true, FixType::NoFix, CarrierSolution::Fixed, false, "0100.00000,N,00100.00000,E,0"},
      {"fix not ok", 1, 1, false, FixType::Fix3D, CarrierSolution::Fixed, false, "0100.00000,N,00100.00000,E,0"},
      {"minutes below the carry", 59.9999999, 0, true, FixType::Fix3D, CarrierSolution::None, false,
       "5959.99999,N,00000.00000,E,1"},
      {"minutes carry into degrees", 59.99999999, -179.9999999999, true, FixType::Fix3D, CarrierSolution::None, false,
       "6000.00000,N,18000.00000,W,1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NavPvt q;
    q.lat_deg = c.lat;
    q.lon_deg = c.lon;
    q.gnss_fix_ok = c.fix_ok;
    q.fix_type = c.fix;
    q.carrier = c.carrier;
    q.diff_soln = c.diff;
    const auto s = nmea::gga(q);
    EXPECT_EQ(s.substr(17, c.expect.size()), c.expect) << s;
    EXPECT_TRUE(s.ends_with("\r\n"));
  }
}

TEST(ChunkChannel, BoundedAndClosable) {
  auto [tx, rx] = chunk_channel(64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.send(Chunk{static_cast<std::uint8_t>(i)}));
  std::atomic<bool> sent{false};
  std::thread blocked([&, t = &tx] {
    t->send(Chunk{99});
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);  // the 65th waits for room
  EXPECT_EQ(rx.try_recv(), Chunk{0});
  blocked.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(rx.closed());
  {
    auto [tx2, rx2] = chunk_channel(1);
    ASSERT_TRUE(tx2.send({}));
    std::thread waiter([t = &tx2] { EXPECT_FALSE(t->send({1})); });
    std::this_thread::sleep_for(30ms);
    { auto gone = std::move(rx2); }
    waiter.join();
  }
  auto [tx3, rx3] = chunk_channel(4);
  ASSERT_TRUE(tx3.send({7}));
  { auto done = std::move(tx3); }
  EXPECT_FALSE(rx3.closed());
  EXPECT_EQ(rx3.try_recv(), Chunk{7});
  EXPECT_TRUE(rx3.closed());
}

// ---------------------------------------------------------------------------------------------

TEST(NtripSource, StreamsFromCasterReplies) {
  const auto stream = rtcm_stream(60);
  struct Case {
    const char* name;
    NtripCaster::Mode mode;
    std::string status;
  };
  const Case cases[] = {
      {"NTRIP 2", NtripCaster::Mode::Ntrip2, "HTTP/1.1 200 OK"},
      {"NTRIP 2 chunked", NtripCaster::Mode::Ntrip2Chunked, "HTTP/1.1 200 OK"},
      {"NTRIP 1, an empty line", NtripCaster::Mode::Icy, "ICY 200 OK"},
      {"NTRIP 1, data at once", NtripCaster::Mode::IcyAtOnce, "ICY 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NtripCaster::Options o;
    o.mode = c.mode;
    o.stream = stream;
    o.piece = 97;
    NtripCaster caster(o);
    LogCapture logs;
    auto cfg = caster_config(caster.port(), "//MOUNT");
    cfg.user = "user";
    cfg.password = "pass";
    auto rx = corrections::spawn(Source{Source::Ntrip{cfg}}, nullptr, fast());
    ASSERT_TRUE(rx);
    Collector col;
    ASSERT_TRUE(col.until(*rx, [&] { return col.data.size() >= stream.size(); }));
    EXPECT_EQ(col.data, stream);  // no chunk-size lines, nothing lost
    Reassembler r;
    EXPECT_EQ(r.feed(col.data).size(), 60u);
    EXPECT_EQ(r.discarded, 0u);

    const auto req = caster.requests().at(0);
    EXPECT_EQ(req, fmt::format("GET /MOUNT HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nNtrip-Version: Ntrip/2.0\r\n"
                               "User-Agent: NTRIP zedf9p/0.1.0\r\nConnection: close\r\n"
                               "Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
                               caster.port()));
    EXPECT_EQ(logs.count(fmt::format("info|NTRIP 127.0.0.1/MOUNT -> {}", c.status)), 1u);
  }
}

// Body bytes that arrive together with the reply head are handed on in chunks of at most 4096.
TEST(NtripSource, BodyReadWithHeadIsCutToReadSize) {
  const auto stream = rtcm_stream(300);
  ASSERT_GT(stream.size(), 6000u);
  for (auto mode : {NtripCaster::Mode::Ntrip2, NtripCaster::Mode::Ntrip2Chunked}) {
    SCOPED_TRACE(mode == NtripCaster::Mode::Ntrip2 ? "plain" : "chunked");
    NtripCaster::Options o;
    o.mode = mode;
    o.stream = stream;
    o.piece = 6000;
    o.first_piece_with_head = true;
    NtripCaster caster(o);
    auto rx = corrections::spawn(Source{Source::Ntrip{caster_config(caster.port())}}, nullptr, fast());
    ASSERT_TRUE(rx);
    Collector col;
    ASSERT_TRUE(col.until(*rx, [&] { return col.data.size() >= stream.size(); }));
    EXPECT_EQ(col.data, stream);
    EXPECT_LE(col.largest_chunk, corrections::read_size);
  }
}

// A chunk declared larger than a 32-bit size passes its bytes on as they come.
TEST(NtripSource, HugeDeclaredChunkPassesBytesOn) {
  const auto body = rtcm_stream(20);
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n";
  NtripCaster::Options o;
  o.mode = NtripCaster::Mode::Raw;
  o.stream.assign(head.begin(), head.end());
  o.stream.insert(o.stream.end(), body.begin(), body.end());
  o.piece = 64;
  NtripCaster caster(o);
  auto rx = corrections::spawn(Source{Source::Ntrip{caster_config(caster.port())}}, nullptr, fast());
  ASSERT_TRUE(rx);
  Collector col;
  ASSERT_TRUE(col.until(
      *rx, [&] { return col.data.size() >= body.size(); }, 5s));
  EXPECT_EQ(col.data, body);
}

// A caster that refuses the request, however long it takes to answer, or that never answers: the
// source says why and connects again. The answers come a while after the request, as from a busy
// caster, and are waited for; only a caster that never answers is waited out.
TEST(NtripSource, RefusalsReconnect) {
  struct Case {
    const char* name;
    NtripCaster::Mode mode;
    std::string warning;
    std::chrono::milliseconds read_timeout = 60s;
  };
  const Case cases[] = {
      {"401", NtripCaster::Mode::Unauthorized, "warning|NTRIP: caster refused the request: HTTP/1.1 401 Unauthorized"},
      {"sourcetable", NtripCaster::Mode::Sourcetable, "warning|NTRIP: caster refused the request: SOURCETABLE 200 OK"},
      {"no reason phrase", NtripCaster::Mode::BareStatus, "warning|NTRIP: caster refused the request: HTTP/1.1 200"},
      {"no answer", NtripCaster::Mode::Silent, "warning|NTRIP: io error: Resource temporarily unavailable", 150ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NtripCaster::Options o;
    o.mode = c.mode;
    o.stream = rtcm_stream(3);
    o.reply_delay = 300ms;
    NtripCaster caster(o);
    LogCapture logs;
    auto cfg = caster_config(caster.port());
    cfg.user = "surveyor";
    cfg.password = "s3cret-Pa55";
    auto t = fast();
    t.read_timeout = c.read_timeout;
    auto rx = corrections::spawn(Source{Source::Ntrip{cfg}}, nullptr, t);
    ASSERT_TRUE(rx);
    Collector col;
    ASSERT_TRUE(col.until(*rx, [&] { return caster.connections() >= 2 && col.empty_chunks >= 1; }));
    EXPECT_TRUE(col.data.empty());  // refused replies never reach the receiver
    EXPECT_GE(logs.count(c.warning), 1u);
    for (const auto& l : logs.lines()) {
      EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
      EXPECT_EQ(l.find("c3VydmV5b3I6czNjcmV0LVBhNTU"), std::string::npos) << l;
    }
    // The receiving side learns the reason too, for the operator.
    const auto notice = rx->take_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->error, c.warning.substr(std::string_view("warning|NTRIP: ").size()));
  }
}

// A clock whose sleeps are noted and return only when the test lets them: the waits between
// caster connections, one by one.
class GatedClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard l(m_);
    return now_;
  }
  void sleep(duration d) override {
    std::unique_lock l(m_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    cv_.notify_all();
    cv_.wait(l, [&] { return open_ || permits_ > 0; });
    if (permits_ > 0) --permits_;
    now_ += d;
  }
  // The corrections never wait on a condition; real time for the span left.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& ready) override {
    return cv.wait_for(lock, deadline - now(), ready);
  }
  // Waits for the next sleep (draining the channel meanwhile) and returns its length.
  std::chrono::milliseconds next(ChunkReceiver& rx) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      while (rx.try_recv()) {
      }
      std::unique_lock l(m_);
      if (cv_.wait_for(l, 10ms, [&] { return sleeps_.size() > taken_; })) return sleeps_[taken_++];
    }
    return std::chrono::milliseconds(-1);
  }
  void step() {
    std::lock_guard l(m_);
    ++permits_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  time_point now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::size_t taken_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

// After each refusal the wait doubles from 5 s up to 5 min; an accepted connection starts the
// count again, and a network error waits the plain 5 s.
TEST(NtripSource, RefusalsBackOff) {
  NtripCaster::Options o;
  o.mode = NtripCaster::Mode::Unauthorized;
  o.stream = rtcm_stream(3);
  o.close_after_stream = true;
  NtripCaster caster(o);
  auto clock = std::make_shared<GatedClock>();
  // The real time-outs as the program has them: every connection here ends by the caster's
  // answer or close, and a short silence limit would take a caster that is slow to answer
  // on a loaded machine for a silent one.
  corrections::Timings t;
  t.reconnect_wait = 5s;
  t.refused_wait_max = 300s;
  t.clock = clock;
  auto rx = corrections::spawn(Source{Source::Ntrip{caster_config(caster.port())}}, nullptr, t);
  ASSERT_TRUE(rx);
  EXPECT_EQ(clock->next(*rx), 5s);
  clock->step();
  EXPECT_EQ(clock->next(*rx), 10s);
  clock->step();
  EXPECT_EQ(clock->next(*rx), 20s);
  // The caster takes the login now: the stream ends after its data, the count starts afresh.
  caster.set_mode(NtripCaster::Mode::Ntrip2);
  clock->step();
  EXPECT_EQ(clock->next(*rx), 5s);
  caster.set_mode(NtripCaster::Mode::Unauthorized);
  for (auto expected : {5s, 10s, 20s, 40s}) {
    clock->step();
    EXPECT_EQ(clock->next(*rx), std::chrono::milliseconds(expected));
  }
  // A connection that fails before any answer, between refusals, is tried again after the
  // plain wait; the refusals already counted still count.
  caster.set_mode(NtripCaster::Mode::HeadCut);
  clock->step();
  EXPECT_EQ(clock->next(*rx), 5s);
  caster.set_mode(NtripCaster::Mode::Unauthorized);
  for (auto expected : {80s, 160s, 300s, 300s}) {
    clock->step();
    EXPECT_EQ(clock->next(*rx), std::chrono::milliseconds(expected));
  }
  clock->open();  // the source's wait ends, so dropping the receiver can join its thread
  { auto gone = std::move(*rx); }

  // Nobody listening: the plain wait every time.
  std::uint16_t closed_port = 0;
  {
    NtripCaster gone({});
    closed_port = gone.port();
  }
  auto clock2 = std::make_shared<GatedClock>();
  t.clock = clock2;
  auto rx2 = corrections::spawn(Source{Source::Ntrip{caster_config(closed_port)}}, nullptr, t);
  ASSERT_TRUE(rx2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(clock2->next(*rx2), 5s);
    clock2->step();
  }
  const auto notice = rx2->take_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->error, "io error: Connection refused");
  clock2->open();
  { auto gone = std::move(*rx2); }
}

TEST(NtripSource, BackOffWaits) {
  corrections::Timings t;
  const std::pair<unsigned, std::chrono::milliseconds> cases[] = {
      {0, 5s}, {1, 5s}, {2, 10s}, {3, 20s}, {6, 160s}, {7, 300s}, {8, 300s}, {1000, 300s},
  };
  for (auto [refusals, wait] : cases) EXPECT_EQ(corrections::reconnect_wait(t, refusals), wait) << refusals;
}

// A caster that streams again clears the reason the source gave before.
TEST(NtripSource, NoticeClearsWhenDataFlows) {
  NtripCaster::Options o;
  o.mode = NtripCaster::Mode::Unauthorized;
  o.stream = rtcm_stream(20);
  NtripCaster caster(o);
  auto rx = corrections::spawn(Source{Source::Ntrip{caster_config(caster.port())}}, nullptr, fast());
  ASSERT_TRUE(rx);
  std::optional<SourceNotice> last;
  Collector col;
  ASSERT_TRUE(col.until(*rx, [&] {
    if (auto n = rx->take_notice()) last = n;
    return last && last->error;
  }));
  EXPECT_EQ(last->error, "caster refused the request: HTTP/1.1 401 Unauthorized");
  caster.set_mode(NtripCaster::Mode::IcyAtOnce);
  ASSERT_TRUE(col.until(*rx, [&] {
    if (auto n = rx->take_notice()) last = n;
    return !last->error && !col.data.empty();
  }));
}

TEST(NtripSource, SilentCasterAndEndOfStream) {
  {
    NtripCaster::Options o;
    o.mode = NtripCaster::Mode::Ntrip2;  // accepts, then sends nothing
    NtripCaster caster(o);
    LogCapture logs;
    auto rx = corrections::spawn(Source{Source::Ntrip{caster_config(caster.port())}}, nullptr, fast());
    Collector col;
    ASSERT_TRUE(col.until(*rx, [&] { return caster.connections() >= 2; }));
    EXPECT_GE(col.empty_chunks, 2u);
    EXPECT_EQ(logs.count("warning|NTRIP: no data from caster for 400 ms"), 1u);
  }
  {
    NtripCaster::Options o;
    o.mode = NtripCaster::Mode::Ntrip2Chunked;
    o.stream = rtcm_stream(5);
    o.close_after_stream = true;
    NtripCaster caster(o);
    LogCapture logs;
    auto rx = corrections::spawn(Source{Source::Ntrip{caster_config(caster.port())}}, nullptr, fast());
    Collector col;
    ASSERT_TRUE(col.until(*rx, [&] { return caster.connections() >= 2; }));
    EXPECT_GE(logs.count("warning|NTRIP stream ended"), 1u);
    // Each connection's reply starts afresh: the data of two connections, nothing else.
    Reassembler r;
    EXPECT_GE(r.feed(col.data).size(), 5u);
    EXPECT_EQ(r.discarded, 0u);
  }
}

TEST(NtripSource, EndOfStreamInTheReplyHeadReconnectsAtOnce) {
  // The caster half-closes after a head without its blank line: the client must not wait
  // out the silence limit before it tries again.
  NtripCaster::Options o;
  o.mode = NtripCaster::Mode::HeadCut;
  NtripCaster caster(o);
  LogCapture logs;
  auto t = fast();
  t.caster_silence = 60s;
  t.read_timeout = 30s;
  auto rx = corrections::spawn(Source{Source::Ntrip{caster_config(caster.port())}}, nullptr, t);
  ASSERT_TRUE(rx);
  Collector col;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(col.until(
      *rx, [&] { return caster.connections() >= 3; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(col.data.empty());
  EXPECT_GE(logs.count("warning|NTRIP: caster closed the connection before the end of its reply head"), 1u);
  EXPECT_EQ(logs.count("warning|NTRIP: no data from caster for 1 min"), 0u);
}

TEST(NtripSource, UploadsPositionAndEndsUploaderWithConnection) {
  NtripCaster::Options o;
  o.mode = NtripCaster::Mode::Ntrip2;
  o.stream = rtcm_stream(2);
  o.close_after_stream = true;  // every connection ends quickly: many reconnects
  NtripCaster caster(o);
  auto slot = std::make_shared<PositionSlot>();
  const std::string gga = "$GNGGA,120307.00,3330.00000,S,15115.00000,E,4,12,1.20,20.500,M,21.600,M,,*55\r\n";
  slot->set(gga);
  LogCapture logs;
  auto rx = corrections::spawn(Source{Source::Ntrip{caster_config(caster.port())}}, slot, fast());
  ASSERT_TRUE(rx);
  Collector col;
  ASSERT_TRUE(col.until(*rx, [&] { return caster.connections() >= 5; }));
  EXPECT_NE(caster.uploads().find(gga), std::string::npos);
  EXPECT_GE(logs.count("trace|sent position report to caster"), 1u);
  // No uploader thread or socket outlives its connection.
  EXPECT_LE(testkit::threads_named("ntrip-gga"), 1);
  EXPECT_TRUE(eventually([&] { return caster.open_connections() <= 1; }));

  // Dropping the receiving end stops the source and closes its connection.
  { auto gone = std::move(*rx); }
  EXPECT_TRUE(eventually([&] { return caster.open_connections() == 0; }));
  EXPECT_TRUE(eventually(
      [&] { return testkit::threads_named("corrections") == 0 && testkit::threads_named("ntrip-gga") == 0; }));
}

TEST(NtripSource, UploadsRepeatWhileStreaming) {
  NtripCaster::Options o;
  o.mode = NtripCaster::Mode::Icy;
  o.stream = rtcm_stream(200);
  o.interval = 20ms;
  NtripCaster caster(o);
  auto slot = std::make_shared<PositionSlot>();
  auto rx = corrections::spawn(Source{Source::Ntrip{caster_config(caster.port())}}, slot, fast());
  Collector col;
  ASSERT_TRUE(col.until(*rx, [&] { return col.data_chunks >= 3; }));
  EXPECT_TRUE(caster.uploads().empty());  // nothing to upload yet
  slot->set("$GNGGA,1*00\r\n");
  ASSERT_TRUE(col.until(*rx, [&] {
    const auto u = caster.uploads();
    std::size_t n = 0;
    for (auto pos = u.find("$GNGGA"); pos != std::string::npos; pos = u.find("$GNGGA", pos + 1)) ++n;
    return n >= 3;
  }));
  EXPECT_EQ(caster.connections(), 1);
}

// ---------------------------------------------------------------------------------------------

TEST(TcpSource, StreamsAndReconnects) {
  NtripCaster::Options o;
  o.mode = NtripCaster::Mode::Raw;
  o.stream = rtcm_stream(10);
  o.close_after_stream = true;
  NtripCaster server(o);
  LogCapture logs;
  auto rx = corrections::spawn(Source{Source::Tcp{"127.0.0.1", server.port()}}, nullptr, fast());
  Collector col;
  ASSERT_TRUE(col.until(*rx, [&] { return server.connections() >= 2; }));
  EXPECT_GE(col.data.size(), o.stream.size());
  EXPECT_TRUE(std::equal(o.stream.begin(), o.stream.end(), col.data.begin()));
  EXPECT_GE(logs.count(fmt::format("info|connected to tcp://127.0.0.1:{}", server.port())), 1u);
  EXPECT_GE(logs.count(fmt::format("warning|tcp://127.0.0.1:{} closed the connection", server.port())), 1u);
}

TEST(TcpSource, ConnectFailureRetries) {
  std::uint16_t port = 0;
  {
    NtripCaster::Options o;
    NtripCaster gone(o);
    port = gone.port();
  }
  LogCapture logs;
  auto rx = corrections::spawn(Source{Source::Tcp{"127.0.0.1", port}}, nullptr, fast());
  Collector col;
  ASSERT_TRUE(col.until(*rx, [&] { return col.empty_chunks >= 2; }));
  EXPECT_GE(logs.count(fmt::format("warning|connecting to tcp://127.0.0.1:{}: io error: Connection refused", port)),
            1u);
}

// A host name is looked up (by the system, or by the lookup given) before the connection; a
// lookup that fails is the connection's error.
TEST(TcpSource, ConnectsToANameLookedUp) {
  NtripCaster::Options o;
  o.mode = NtripCaster::Mode::Raw;
  o.stream = rtcm_stream(10);
  NtripCaster server(o);
  LogCapture logs;
  auto by_system = corrections::spawn(Source{Source::Tcp{"localhost", server.port()}}, nullptr, fast());
  Collector col;
  ASSERT_TRUE(col.until(*by_system, [&] { return col.data.size() >= o.stream.size(); }));
  EXPECT_TRUE(std::equal(o.stream.begin(), o.stream.end(), col.data.begin()));

  auto timings = fast();
  timings.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "base.lan") return std::vector<std::string>{"127.0.0.1"};
    return fail(Error::io("Host not found (authoritative)"));
  };
  auto given = corrections::spawn(Source{Source::Tcp{"base.lan", server.port()}}, nullptr, timings);
  Collector from_given;
  ASSERT_TRUE(from_given.until(*given, [&] { return from_given.data.size() >= o.stream.size(); }));
  auto unknown = corrections::spawn(Source{Source::Tcp{"nowhere.lan", server.port()}}, nullptr, timings);
  Collector none;
  ASSERT_TRUE(none.until(*unknown, [&] { return none.empty_chunks >= 1; }));
  EXPECT_TRUE(eventually([&] {
    return logs.count(
               fmt::format("warning|connecting to tcp://nowhere.lan:{}: io error: Host not found (authoritative)",
                           server.port())) >= 1;
  }));
}

TEST(FileSource, ReadsToEndThenCloses) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("zedf9p-file-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "base.rtcm3";
  const auto stream = rtcm_stream(400);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  auto rx = corrections::spawn(*Source::parse("file:" + path.string()), nullptr, fast());
  ASSERT_TRUE(rx);
  Collector col;
  ASSERT_TRUE(col.until(*rx, [&] { return rx->closed(); }));
  EXPECT_EQ(col.data, stream);

  LogCapture logs;
  auto missing = corrections::spawn(Source{Source::File{(dir / "missing").string()}}, nullptr, fast());
  Collector none;
  EXPECT_TRUE(none.until(*missing, [&] { return missing->closed(); }));
  EXPECT_TRUE(eventually(
      [&] { return logs.count("error|correction source stopped: io error: No such file or directory") == 1; }));
  std::filesystem::remove_all(dir);
}

// Dropping the receiving end ends the source's thread, also while the source waits on a
// silent peer for the service's own read time-out (30 s), or on name servers that never answer,
// so nothing of it outlives its owner and the owner does not wait for it.
TEST(SourceThread, DroppingTheReceiverEndsTheThread) {
  LogCapture logs;
  testkit::SilentLookup silent;
  corrections::Timings looking_up;
  looking_up.lookup = silent.lookup();
  looking_up.connect_timeout = std::chrono::hours(1);
  NtripConfig by_name = caster_config(2101);
  by_name.host = "caster.example.com";
  NtripCaster caster(NtripCaster::Options{});  // the reply head, then silence
  NtripCaster::Options raw;
  raw.mode = NtripCaster::Mode::Raw;
  NtripCaster tcp_server(raw);  // accepts and stays silent
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("zedf9p-fifo-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto fifo = dir / "silent";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // held open, never written
  ASSERT_GE(writer, 0);

  struct Case {
    const char* name;
    Source source;
    std::function<bool()> waiting;  // the source waits on its peer
    corrections::Timings timings{};
  };
  const Case cases[] = {
      {"caster", Source{Source::Ntrip{caster_config(caster.port())}}, [&] { return caster.requests().size() == 1; }},
      {"tcp", Source{Source::Tcp{"127.0.0.1", tcp_server.port()}}, [&] { return tcp_server.connections() == 1; }},
      {"file", Source{Source::File{fifo.string()}}, [] { return true; }},
      {"caster whose name is being looked up", Source{Source::Ntrip{by_name}},
       [&] { return looking_up.lookups.asked() == 1; }, looking_up},
      {"tcp whose name is being looked up", Source{Source::Tcp{"caster.example.com", 2101}},
       [&] { return looking_up.lookups.asked() == 2; }, looking_up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto rx = corrections::spawn(c.source, nullptr, c.timings);
      ASSERT_TRUE(rx);
      ASSERT_TRUE(eventually(c.waiting)) << "the source reached its peer";
    }
    // The drop has joined the thread.
    EXPECT_EQ(testkit::threads_named("corrections"), 0) << "the thread ended with its receiving end";
    EXPECT_EQ(logs.count("did not stop"), 0u);
  }
  ::close(writer);
  std::filesystem::remove_all(dir);
}

// A thread a source starts has its own name as soon as it is there, not its creator's until it
// runs: counting threads by name right after a start finds it under its name. The test keeps to
// one processor, so that a new thread has not run yet when the count is taken.
TEST(SourceThread, ThreadsHaveTheirNamesFromTheStart) {
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  testkit::SilentLookup silent;
  corrections::Timings t;
  auto asked = t.lookups.ask("caster.example.com", silent.lookup());
  const int looking_up = testkit::threads_named("name-lookup");
  auto rx = corrections::spawn(Source{Source::Tcp{"127.0.0.1", 9}}, nullptr, t);
  const int sources = testkit::threads_named("corrections");
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(rx);
  EXPECT_EQ(looking_up, 1);
  EXPECT_EQ(sources, 1);
}

// A caster by name, and timings whose lookups never answer and whose connections never time out.
Source named_caster(const char* host) {
  NtripConfig c = caster_config(2101);
  c.host = host;
  return Source{Source::Ntrip{c}};
}
corrections::Timings silent_timings(const testkit::SilentLookup& silent) {
  corrections::Timings t;
  t.lookup = silent.lookup();
  t.connect_timeout = std::chrono::hours(1);
  return t;
}

// Sources stopped and started again, or set to another caster, any number of times while the
// name servers stay silent: one lookup runs per name at most, which the later sources of its name
// wait for; each name is looked up once.
TEST(SourceThread, OneNameLookupPerNameWhateverTheCycles) {
  testkit::SilentLookup silent;
  const corrections::Timings t = silent_timings(silent);
  auto source = named_caster;
  std::size_t asked = 0;
  // Each source is stopped once it waits for its name's addresses.
  auto cycle = [&](const char* host) {
    auto rx = corrections::spawn(source(host), nullptr, t);
    ASSERT_TRUE(rx);
    ++asked;
    ASSERT_TRUE(eventually([&] { return t.lookups.asked() == asked; }));
  };
  for (int i = 0; i < 150; ++i) cycle("caster.example.com");  // stop_ntrip, start_ntrip
  ASSERT_TRUE(eventually([&] { return silent.unanswered() == 1; }));
  EXPECT_EQ(testkit::threads_named("name-lookup"), 1) << "lookups left running by 150 stopped sources";
  for (int i = 0; i < 150; ++i) cycle(i % 2 ? "caster.example.com" : "other.example.com");  // set anew
  ASSERT_TRUE(eventually([&] { return silent.unanswered() == 2; }));
  EXPECT_EQ(testkit::threads_named("name-lookup"), 2) << "lookups left running by 150 new settings";
  cycle("third.example.com");
  ASSERT_TRUE(eventually([&] { return silent.unanswered() == 3; }));
  EXPECT_EQ(silent.asked(), (std::vector<std::string>{"caster.example.com", "other.example.com", "third.example.com"}));
  // The name servers give up: nothing is looked up again.
  silent.give_up();
  EXPECT_TRUE(eventually([] { return testkit::threads_named("name-lookup") == 0; }));
  EXPECT_EQ(silent.asked().size(), 3u);
}

// A lookup that hangs for one name only: the name servers of a caster mistyped never answer.
corrections::Timings::Lookup hanging_for(const testkit::SilentLookup& silent, std::string hanging) {
  return [hangs = silent.lookup(), hanging](const std::string& host) -> Result<std::vector<std::string>> {
    if (host.starts_with(hanging)) return hangs(host);
    return std::vector<std::string>{"127.0.0.1"};
  };
}

// An operator who mistypes the caster and corrects it: the corrected name is looked up at once,
// beside the lookup of the mistyped one that still hangs, and its caster's data flows.
TEST(SourceThread, ACorrectedNameIsNotHeldBehindAHangingOne) {
  NtripCaster::Options o;
  o.stream = rtcm_stream(5);
  NtripCaster caster(o);
  testkit::SilentLookup silent;
  corrections::Timings t = silent_timings(silent);
  t.lookup = hanging_for(silent, "mistyped");
  NtripConfig mistyped = caster_config(caster.port());
  mistyped.host = "mistyped.example.com";
  NtripConfig corrected = caster_config(caster.port());
  corrected.host = "caster.lan";
  {
    auto first = corrections::spawn(Source{Source::Ntrip{mistyped}}, nullptr, t);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return silent.unanswered() == 1; }));
  }
  auto rx = corrections::spawn(Source{Source::Ntrip{corrected}}, nullptr, t);
  ASSERT_TRUE(rx);
  Collector col;
  ASSERT_TRUE(col.until(*rx, [&] { return col.data.size() >= o.stream.size(); }, 60s))
      << "the corrected caster's data did not come while the mistyped name hangs";
  EXPECT_EQ(caster.connections(), 1);
  EXPECT_EQ(silent.unanswered(), 1);
}

// More names than lookups may run at once, each hanging: the last one asked waits for a place,
// and one asked before it that still waits is dropped; a name being looked up, asked again, keeps
// its lookup and drops the one waiting.
TEST(SourceThread, BeyondTheLookupsAtOnceTheNameAskedLastWaits) {
  testkit::SilentLookup silent;
  const corrections::Timings t = silent_timings(silent);
  std::vector<std::string> hosts;
  for (std::size_t i = 0; i < corrections::NameLookups::most_at_once; ++i)
    hosts.push_back(fmt::format("caster{}.example.com", i));
  hosts.push_back("waiting.example.com");
  hosts.push_back("dropped.example.com");
  hosts.push_back("caster0.example.com");  // asked again while it is looked up
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto rx = corrections::spawn(named_caster(hosts[i].c_str()), nullptr, t);
    ASSERT_TRUE(rx);
    ASSERT_TRUE(eventually([&] { return t.lookups.asked() == i + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return silent.unanswered() == static_cast<int>(corrections::NameLookups::most_at_once); }));
  EXPECT_EQ(testkit::threads_named("name-lookup"), static_cast<int>(corrections::NameLookups::most_at_once));
  // The name servers give up: no name waits, so none is looked up after the first ones.
  silent.give_up();
  ASSERT_TRUE(eventually([] { return testkit::threads_named("name-lookup") == 0; }));
  const std::vector<std::string> first(hosts.begin(), hosts.begin() + corrections::NameLookups::most_at_once);
  EXPECT_EQ(silent.asked(), first);
}

// A source whose wait for its caster's addresses ends at the connect time-out says what it waited
// for: the name servers' answer for its own name, or for the names of other casters still being
// looked up while no more lookups may start (its own is looked up after one of them).
TEST(SourceThread, AWaitForANameSaysWhatItWaitedFor) {
  testkit::SilentLookup silent;
  const corrections::Timings t = silent_timings(silent);
  auto source = named_caster;
  std::vector<ChunkReceiver> hanging;
  const char* names[] = {"a.example.com", "b.example.com", "c.example.com", "d.example.com"};
  static_assert(std::size(names) == corrections::NameLookups::most_at_once);
  for (const char* name : names) {
    auto rx = corrections::spawn(source(name), nullptr, t);
    ASSERT_TRUE(rx);
    hanging.push_back(std::move(*rx));
    ASSERT_TRUE(eventually([&] { return silent.asked().size() == hanging.size(); }));
  }
  auto at_once = t;  // the same lookups, a wait that is over at once
  at_once.connect_timeout = std::chrono::milliseconds(1);
  const struct {
    const char* host;
    std::string said;
  } cases[] = {
      {"a.example.com", "the name servers gave no address for a.example.com within 1 ms"},
      {"other.example.com",
       "other.example.com was not looked up within 1 ms: the name servers have not yet answered for "
       "a.example.com, b.example.com, c.example.com, d.example.com, asked before it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto rx = corrections::spawn(source(c.host), nullptr, at_once);
    ASSERT_TRUE(rx);
    std::optional<std::string> said;
    ASSERT_TRUE(eventually([&] {
      if (auto n = rx->take_notice()) said = n->error;
      return said.has_value();
    }));
    EXPECT_EQ(*said, c.said);
  }
}

// ---------------------------------------------------------------------------------------------
// An independent caster: RTKLIB's str2str serving a stream fed from a TCP source.

TEST(NtripInterop, Str2strCaster) {
  const char* str2str = "/usr/bin/str2str";
  if (::access(str2str, X_OK) != 0) GTEST_SKIP() << "str2str (rtklib) not installed";

  NtripCaster::Options o;
  o.mode = NtripCaster::Mode::Raw;
  o.stream = rtcm_stream(400);
  o.interval = 20ms;
  o.piece = 120;
  NtripCaster feeder(o);

  // A free port for str2str's caster: bind 0, note it, release it.
  std::uint16_t port = 0;
  {
    NtripCaster::Options p;
    NtripCaster probe(p);
    port = probe.port();
  }
  boost::asio::io_context ctx;
  boost::process::v2::process proc(ctx, str2str,
                                   {"-in", fmt::format("tcpcli://127.0.0.1:{}", feeder.port()), "-out",
                                    fmt::format("ntripc://surveyor:s3cret@:{}/RTCM3", port)});

  auto cfg = caster_config(port, "RTCM3");
  cfg.user = "surveyor";
  cfg.password = "s3cret";
  auto t = fast();
  t.read_timeout = 1000ms;
  t.caster_silence = 5000ms;
  t.reconnect_wait = 300ms;
  LogCapture logs;
  auto rx = corrections::spawn(Source{Source::Ntrip{cfg}}, nullptr, t);
  ASSERT_TRUE(rx);
  // The caster answers "ICY 200 OK" and streams at once: everything from the moment the client
  // joined to the feeder's last byte arrives, byte for byte.
  Collector col;
  const bool ok = col.until(
      *rx,
      [&] { return col.data.size() >= 64 && std::equal(col.data.end() - 64, col.data.end(), o.stream.end() - 64); },
      20s);
  proc.terminate();
  proc.wait();
  ASSERT_TRUE(ok) << "received " << col.data.size() << " of " << o.stream.size() << " bytes";
  EXPECT_TRUE(
      std::equal(col.data.begin(), col.data.end(), o.stream.end() - static_cast<std::ptrdiff_t>(col.data.size())));
  Reassembler r;
  EXPECT_GE(r.feed(col.data).size(), 20u);
  std::printf("str2str: %zu of the feeder's %zu bytes received\n", col.data.size(), o.stream.size());
  EXPECT_GE(logs.count("info|NTRIP 127.0.0.1/RTCM3 -> ICY 200 OK"), 1u);
}
