/*
 * Checks the path of a log record from the call that makes it, through an AsyncLogger, to the
 * receivers taken from that logger, and the rendering of templates into messages. Most tests take
 * a receiver first, install a clone with set_logger, log from a fresh thread and then read the
 * records back in order. The installed logger is shared by the whole process, so each of these
 * tests installs its own. Other tests call the logger or render directly and need no installed
 * logger.
 */
#include "kvr_interface/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace kvr_interface::log {
namespace {

using namespace std::chrono_literals;

// Each thread keeps the logger copy of its first log call, so tests log from threads
// of their own.
template <typename F>
void on_new_thread(F f) {
  // Joining before returning means the logging calls have finished when the caller starts to read,
  // and that lambdas may capture the caller's locals by reference.
  std::thread(f).join();
}

// The reference points into the record, so the record must outlive it. A record holding a sensor
// entry makes std::get throw.
const LogEntry& entry_of(const LogRecord& r) { return std::get<LogEntry>(r); }

TEST(LogTest, TextArgumentEntry) {
  AsyncLogger logger;
  auto rx = logger.listener();
  set_logger(logger.clone_box());
  auto before = std::chrono::system_clock::now();
  on_new_thread([] { info("I:Project Settings: {}", {"{\"name\":\"p1\"}"}); });
  auto rec = rx.recv_for(1s);
  ASSERT_TRUE(rec);
  const auto& e = entry_of(*rec);
  EXPECT_EQ(e.level, 3u);
  EXPECT_EQ(e.tmpl(), "I:Project Settings: {}");
  // The argument looks like JSON but stays one string value; it is not parsed into an object. Its
  // braces are not taken for placeholders in the message either.
  EXPECT_EQ(e.args(), std::vector<nlohmann::json>{"{\"name\":\"p1\"}"});
  EXPECT_EQ(e.message, "I:Project Settings: {\"name\":\"p1\"}");
  EXPECT_GE(e.time, before);
  EXPECT_LE(e.time, std::chrono::system_clock::now());
}

// A prepared record arrives as the same entry that the plain call makes, newly stamped each
// time it is logged.
TEST(LogTest, PreparedRecordIsTheSameEntryStampedAnew) {
  AsyncLogger logger;
  auto rx = logger.listener();
  set_logger(logger.clone_box());
  const PreparedRecord prepared(kInfo, "I:Got command {} {:?}", {"get_value", 7});
  on_new_thread([&] {
    info("I:Got command {} {:?}", {"get_value", 7});
    log(prepared);
    // The pause sets the two stamps apart, since the last check needs the second to be strictly
    // later. Without it, both calls could read the same clock value.
    std::this_thread::sleep_for(2ms);
    log(prepared);
  });
  std::vector<LogEntry> got;
  for (int i = 0; i < 3; ++i) {
    auto rec = rx.recv_for(1s);
    ASSERT_TRUE(rec);
    got.push_back(entry_of(*rec));
  }
  // Entry 0 comes from the plain call and entries 1 and 2 from the prepared record; the time is
  // left out of the comparison because it must differ.
  for (const auto& e : {got[1], got[2]}) {
    EXPECT_EQ(e.level, got[0].level);
    EXPECT_EQ(e.tmpl(), got[0].tmpl());
    EXPECT_EQ(e.args(), got[0].args());
    EXPECT_EQ(e.message, got[0].message);
  }
  EXPECT_EQ(got[1].message, "I:Got command get_value 7");
  EXPECT_GT(got[2].time, got[1].time);
}

TEST(LogTest, NumericArgumentsAndDiagnosticPlaceholders) {
  AsyncLogger logger;
  auto rx = logger.listener();
  set_logger(logger.clone_box());
  on_new_thread([] {
    warn("W:Only {} of {} pressure calibration readings had loaded before fitting", {3, 10u});
    // A serdes value has two forms: the args keep the plain JSON true, while {:?} writes
    // Bool(true) into the message.
    info("I:Setting parameter {}/{} to {:?}",
         {"NTRIP_PARAMS", "enabled", LogArg::value(serdesbuf::SerdesValue::boolean(true))});
    // The {:?} form quotes and escapes a string, so a"b becomes "a\"b". Doubled braces turn into
    // single ones and use up no argument.
    error("E:Bad name {:?} {{literal}} {}", {"a\"b"});
  });
  auto r1 = rx.recv_for(1s);
  ASSERT_TRUE(r1);
  EXPECT_EQ(entry_of(*r1).level, 2u);
  EXPECT_EQ(entry_of(*r1).args(), (std::vector<nlohmann::json>{3, 10}));
  EXPECT_TRUE(entry_of(*r1).args()[0].is_number());
  EXPECT_EQ(entry_of(*r1).message, "W:Only 3 of 10 pressure calibration readings had loaded before fitting");
  auto r2 = rx.recv_for(1s);
  ASSERT_TRUE(r2);
  EXPECT_EQ(entry_of(*r2).message, "I:Setting parameter NTRIP_PARAMS/enabled to Bool(true)");
  EXPECT_EQ(entry_of(*r2).args()[2], nlohmann::json(true));
  auto r3 = rx.recv_for(1s);
  ASSERT_TRUE(r3);
  // A placeholder without an argument stays as it is.
  EXPECT_EQ(entry_of(*r3).message, "E:Bad name \"a\\\"b\" {literal} {}");
}

TEST(LogTest, ArgumentsAreNeverTemplates) {
  // Inserted text is not scanned again: the {} inside the first argument stays as written, so the
  // 1 goes to the template's second placeholder, and the argument's {{ is not reduced to one
  // brace.
  std::vector<LogArg> args{LogArg("{} {:?} {{"), LogArg(1)};
  EXPECT_EQ(render("a {} b {}", args), "a {} {:?} {{ b 1");
  EXPECT_EQ(render("no placeholders", {}), "no placeholders");
  EXPECT_EQ(render("{", {}), "{");
}

TEST(LogTest, JsonArgumentWithBrokenUtf8IsShownNotThrown) {
  // The byte 0xFF cannot occur in UTF-8, and the JSON library's default dump throws on it. The
  // argument keeps the original value in json, while display carries the replacement character,
  // bytes EF BF BD, in its place.
  const nlohmann::json value = {{"name", "a\xFF"}};
  std::optional<LogArg> arg;
  ASSERT_NO_THROW(arg.emplace(value));
  EXPECT_EQ(arg->json, value);
  EXPECT_EQ(arg->display, "{\"name\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(render("x {:?}", std::span<const LogArg>(&*arg, 1)), "x {\"name\":\"a\xEF\xBF\xBD\"}");
}

TEST(LogTest, PlaceholdersWithAFormatSpec) {
  struct Case {
    const char* tmpl;
    std::vector<LogArg> args;
    const char* message;
  };
  // Width 4 pads -7 with two spaces on the left. The value 0.125 is exact in binary, so cutting it
  // to two digits is a tie, which goes to the even 0.12.
  const std::vector<Case> cases = {
      {"W:GNSS receiver NAKed 0x{:02X}/0x{:02X}", {6u, 0x8au}, "W:GNSS receiver NAKed 0x06/0x8A"},
      {"a {:>4} b", {-7}, "a   -7 b"},
      {"t {:.2}", {0.125}, "t 0.12"},
      // A conversion that does not suit the value shows the value's plain text.
      {"s {:02X}", {"ab"}, "s ab"},
      {"n {:Q}", {5}, "n 5"},
      // Without an argument the placeholder stays as written.
      {"z {:02X}", {}, "z {:02X}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.tmpl, c.args), c.message) << c.tmpl;
}

TEST(LogTest, TwoReceiversEachGetEveryRecordInOrder) {
  AsyncLogger logger;
  auto rx1 = logger.listener();
  auto rx2 = logger.listener();
  set_logger(logger.clone_box());
  on_new_thread([] {
    for (int i = 0; i < 5; ++i) debug("D:step {}", {i});
  });
  // The first receiver is emptied before the second is read, so the second finding all five
  // records shows that reading from one takes nothing from the other.
  for (auto* rx : {&rx1, &rx2}) {
    for (int i = 0; i < 5; ++i) {
      auto r = rx->recv_for(1s);
      ASSERT_TRUE(r);
      EXPECT_EQ(entry_of(*r).message, "D:step " + std::to_string(i));
    }
  }
}

TEST(LogTest, ThreadStartedBeforeSetLoggerGetsItsCopyOnItsFirstLog) {
  // The flag holds back the thread's first log call until set_logger has run, although the thread
  // itself started earlier. Setting it before set_logger would let the thread log too soon.
  std::atomic<bool> go{false};
  std::thread early([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    status("S:GNSS fix: {}", {"3D"});
  });
  AsyncLogger logger;
  auto rx = logger.listener();
  set_logger(logger.clone_box());
  go = true;
  early.join();
  auto r = rx.recv_for(1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(entry_of(*r).level, 6u);
  EXPECT_EQ(entry_of(*r).message, "S:GNSS fix: 3D");
}

TEST(LogTest, ReplacingTheLoggerReachesOnlyThreadsWithoutACopy) {
  AsyncLogger first;
  auto rx1 = first.listener();
  set_logger(first.clone_box());
  // Phase 1 means the old thread has logged once and so holds its copy of the first logger; phase
  // 2 means the second logger is installed. The old thread's next record must still reach rx1.
  std::atomic<int> phase{0};
  std::thread old_thread([&] {
    info("I:before");
    phase = 1;
    while (phase != 2) std::this_thread::sleep_for(1ms);
    info("I:after");
  });
  while (phase != 1) std::this_thread::sleep_for(1ms);
  AsyncLogger second;
  auto rx2 = second.listener();
  set_logger(second.clone_box());
  phase = 2;
  old_thread.join();
  on_new_thread([] { info("I:new thread"); });
  EXPECT_EQ(entry_of(*rx1.recv_for(1s)).message, "I:before");
  EXPECT_EQ(entry_of(*rx1.recv_for(1s)).message, "I:after");
  EXPECT_EQ(entry_of(*rx2.recv_for(1s)).message, "I:new thread");
  // Both threads are joined by now, so an immediate look is enough to show that the new thread's
  // record did not go to the first logger.
  EXPECT_FALSE(rx1.try_recv());
}

TEST(LogTest, CopiesShareArgumentsAndCopyTheMessage) {
  AsyncLogger logger;
  auto rx1 = logger.listener();
  auto rx2 = logger.listener();
  logger.log(kInfo, "I:x {}", std::vector<LogArg>{LogArg("y")});
  auto a = rx1.recv_for(1s);
  auto b = rx2.recv_for(1s);
  ASSERT_TRUE(a && b);
  // Both receivers' entries refer to the same shared part, but each message has its own buffer.
  EXPECT_EQ(entry_of(*a).shared, entry_of(*b).shared);
  EXPECT_NE(entry_of(*a).message.data(), entry_of(*b).message.data());
}

TEST(LogTest, SensorRecordsTakeTheCallersBuffer) {
  AsyncLogger logger;
  auto rx = logger.listener();
  LogSensorRecord rec;
  rec.first = 0;
  rec.value = 5;
  logger.log_sensor(rec);
  EXPECT_FALSE(rx.try_recv()) << "first value 0: nothing published";
  rec.first = 2;
  rec.name = "adc";
  rec.data = {1, 2, 3};
  logger.log_sensor(rec);
  auto r = rx.recv_for(1s);
  ASSERT_TRUE(r);
  const auto& s = std::get<LogSensor>(*r);
  // The value was set before the first call, which published nothing, and was not set again, so
  // that call must have left it in place.
  EXPECT_EQ(s->value, 5u);
  EXPECT_EQ(s->name, "adc");
  EXPECT_EQ(s->data, (std::vector<std::uint8_t>{1, 2, 3}));
  // Publishing empties the caller's record, so a caller that reuses it has to fill it again before
  // the next call.
  EXPECT_EQ(rec.value, 0u);
  EXPECT_TRUE(rec.data.empty());
}

TEST(LogTest, FullReceiverLosesRecordsWithoutSlowingTheLogger) {
  AsyncLogger logger;
  auto rx = logger.listener();
  // Nobody reads while 1200 records are logged, so the receiver stops at 1000 pending and 200 are
  // lost. Which ones are lost is not checked here.
  for (int i = 0; i < 1200; ++i) logger.log(kDebug, "D:{}", std::vector<LogArg>{LogArg(i)});
  EXPECT_EQ(rx.pending(), 1000u);
}

}  // namespace
}  // namespace kvr_interface::log
