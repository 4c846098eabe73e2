/*
 * Checks the text and JSON that a Publisher hands to its sink, and the moments at which it does
 * so. A test fills a FixReport, passes it to publish with a chosen or a default time, and reads
 * the StatusRecords back from a Captured collector. The records of one report come in a fixed
 * order with the solution first, so several tests pick a record by its index. Receiver and error
 * lines depend on what the same Publisher sent before, so the timing tests keep one Publisher and
 * step the time forward from t0 by hand.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixrelay/sensor.hpp"

namespace fixrelay::sensor {
namespace {

using Clock = Publisher::Clock;

// Three input bytes fill four characters exactly, two leave one pad character, and empty input
// gives empty text.
TEST(Base64, PaddingFollowsTheLength) {
  const std::vector<std::uint8_t> three{'a', 'b', 'c'}, two{'a', 'b'}, none;
  EXPECT_EQ(base64(three), "YWJj");
  EXPECT_EQ(base64(two), "YWI=");
  EXPECT_EQ(base64(none), "");
  // The bits split into 111110, 111111 and 1111 plus two zero bits, that is 62, 63 and 60, so both
  // characters that differ between the alphabets turn up.
  const std::vector<std::uint8_t> high{0xfb, 0xff};
  EXPECT_EQ(base64(high), "+/8=");  // the standard alphabet, not the URL-safe one
}

// The sink keeps a pointer to this object, so a Captured must stay where it is and outlive its
// Publisher. The tests declare it first, which destroys it last.
struct Captured {
  std::vector<StatusRecord> records;
  StatusSink sink() {
    return [this](StatusRecord r) { records.push_back(std::move(r)); };
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  }
};

// Fills the optional sections that bring a record of their own, so the golden test sees each kind
// of line. The receiver's last field stays absent to show how a missing text is written.
FixReport full_report() {
  FixReport r;
  r.connected = true;
  r.configured = true;
  r.simulated = false;
  r.quality = 4;
  r.fix_type = 3;
  r.fix_ok = true;
  r.differential = true;
  r.carrier = 2;
  r.sv = 28;
  r.position = Position{52.205338, 0.121817, 20.0, -25.5, 0.014, 0.021};
  r.satellites = Satellites{28, 34, 24};
  r.dop = Dop{1.2, 0.7, 1.0};
  // The published offset comes from these three fields: utc + fix_age - local_clock = 1700000000.5
  // + 0.25 - 1700000001.0 = -0.25. The fractions are exact in binary, so no rounding digits reach
  // the expected text.
  r.utc = 1700000000.5;
  r.fix_age = 0.25;
  r.local_clock = 1700000001.0;
  r.baseline = Baseline{1234.5, 4321, true, 2, false};
  r.corrections =
      Corrections{true, true, true, true, 8000, 66, 3, 66, 60, 4321, 0.4, CorrectionAge{1, 2}, "caster gone"};
  r.link = LinkStats{1000, 200, 30, 4, 5, 6, 7};
  r.receiver = ReceiverInfo{"00190000", "EXT CORE 1.00 (a59682)", "HPG 1.32", "27.31", std::nullopt};
  r.error = "Reading from the receiver failed: io error: gone";
  return r;
}

// The twelve status records as the web server's poller reads them back.
TEST(StatusPublisher, GoldenRecordsOfAFullReport) {
  Captured cap;
  const auto t0 = Clock::now();
  Publisher pub(cap.sink(), t0);
  pub.publish(full_report(), t0);
  const std::vector<std::uint8_t> raw{1, 2, 3};
  pub.publish_raw(raw, 9);

  // Each pair is the message and the JSON dump of its items. The text shortens a whole float to 20
  // where JSON keeps 20.0. The station is a float in the corrections items (4321.0) but an integer
  // in the baseline items.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"S:GNSS solution: connected: true configured: true simulated: false quality: 4 fix_type: 3 fix_ok: true "
       "differential: true carrier: 2 sv: 28",
       "[true,true,false,4,3,true,true,2,28]"},
      {"S:GNSS position: lat: 52.205338 lon: 0.121817 height: 20 msl: -25.5 h_acc: 0.014 v_acc: 0.021",
       "[52.205338,0.121817,20.0,-25.5,0.014,0.021]"},
      {"S:GNSS satellites: used: 28 tracked: 34 corrected: 24", "[28,34,24]"},
      {"S:GNSS dop: pdop: 1.2 hdop: 0.7 vdop: 1", "[1.2,0.7,1.0]"},
      {"S:GNSS time: utc: 1700000000.5 age: 0.25 offset: -0.25", "[1700000000.5,0.25,-0.25]"},
      {"S:GNSS baseline: length: 1234.5 station: 4321 valid: true carrier: 2 obs_missing: false",
       "[1234.5,4321,true,2,false]"},
      {"S:GNSS corrections: configured: true enabled: true running: true bytes: 8000 frames: 66 rejected: 3 "
       "received: 66 used: 60 station: 4321 data_age: 0.4 age_min: 1 age_max: 2 supported: true",
       "[true,true,true,8000,66,3,66,60,4321.0,0.4,1.0,2.0,true]"},
      {"S:GNSS link: in: 1000 out: 200 ubx: 30 nmea: 4 rtcm: 5 dropped: 6 bad_checksum: 7", "[1000,200,30,4,5,6,7]"},
      {"S:GNSS receiver: hardware: 00190000 software: EXT CORE 1.00 (a59682) firmware: HPG 1.32 protocol: 27.31 "
       "module: ",
       R"x(["00190000","EXT CORE 1.00 (a59682)","HPG 1.32","27.31",""])x"},
      {"S:GNSS error: Reading from the receiver failed: io error: gone",
       R"(["Reading from the receiver failed: io error: gone"])"},
      {"S:GNSS correction error: caster gone", R"(["caster gone"])"},
      {"S:GNSS raw observations: AQID dropped: 9", R"(["AQID",9])"},
  };
  // Stops the test on a wrong count, because the loop below indexes the records by the size of the
  // expected list.
  ASSERT_EQ(cap.records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(cap.records[i].message, expected[i].first) << i;
    EXPECT_EQ(cap.records[i].items.dump(), expected[i].second) << i;
    // A record carries its template and items beside the finished message, so filling the one with
    // the other has to give that same message.
    EXPECT_EQ(fill_template(cap.records[i].tpl, cap.records[i].items), cap.records[i].message);
  }
  // Every template begins with the status letter.
  for (const auto& r : cap.records) EXPECT_EQ(std::string(r.tpl).rfind("S:GNSS ", 0), 0u);
}

// The solution and the corrections are sent even when nothing is known, while an absent section
// brings no record. Setting local_clock alone brings no time line, since utc is missing.
TEST(StatusPublisher, BareReportGivesTwoRecords) {
  Captured cap;
  Publisher pub(cap.sink());
  FixReport r;
  r.local_clock = 1.0;
  pub.publish(r);
  ASSERT_EQ(cap.records.size(), 2u);
  EXPECT_STREQ(cap.records[0].tpl, kSolution);
  EXPECT_EQ(cap.records[1].message,
            "S:GNSS corrections: configured: false enabled: false running: false bytes: 0 frames: 0 rejected: 0 "
            "received: 0 used: 0 station: -1 data_age: -1 age_min: -1 age_max: -1 supported: false");
}

// JSON has no form for NaN or infinity, and null already stands for a value that was not given.
// The replacement therefore has to reach both the text and the items.
TEST(StatusPublisher, NonFiniteFloatsArePublishedAsMinusOne) {
  Captured cap;
  Publisher pub(cap.sink());
  FixReport r;
  r.position = Position{std::nan(""), std::numeric_limits<double>::infinity(), 1, 2, 3, 4};
  pub.publish(r);
  ASSERT_GE(cap.records.size(), 2u);
  EXPECT_EQ(cap.records[1].message, "S:GNSS position: lat: -1 lon: -1 height: 1 msl: 2 h_acc: 3 v_acc: 4");
  EXPECT_EQ(cap.records[1].items[0].dump(), "-1.0");
}

// A height or an accuracy the receiver did not give: null on the log stream, where -1 would read
// as a height and 0 as a perfect accuracy, and "not available" in the text.
TEST(StatusPublisher, UnknownHeightsAndAccuraciesAreNotAvailable) {
  const struct {
    std::optional<double> height, msl, h_acc, v_acc;
    const char* message;
    const char* items;
  } cases[] = {
      {std::nullopt, 109.0, 3.3, 6.6,
       "S:GNSS position: lat: 52.2 lon: 0.12 height: not available msl: 109 h_acc: 3.3 v_acc: 6.6",
       "[52.2,0.12,null,109.0,3.3,6.6]"},
      {std::nullopt, std::nullopt, 3.3, 6.6,
       "S:GNSS position: lat: 52.2 lon: 0.12 height: not available msl: not available h_acc: 3.3 v_acc: 6.6",
       "[52.2,0.12,null,null,3.3,6.6]"},
      {154.8, 109.0, std::nullopt, std::nullopt,
       "S:GNSS position: lat: 52.2 lon: 0.12 height: 154.8 msl: 109 h_acc: not available v_acc: not available",
       "[52.2,0.12,154.8,109.0,null,null]"},
  };
  for (const auto& c : cases) {
    Captured cap;
    Publisher pub(cap.sink());
    FixReport r;
    r.position = Position{52.2, 0.12, c.height, c.msl, c.h_acc, c.v_acc};
    pub.publish(r);
    ASSERT_GE(cap.records.size(), 2u);
    // An absent value changes the items and not the template, so a reader can still recognise the
    // line by its template.
    EXPECT_STREQ(cap.records[1].tpl, kPosition);
    EXPECT_EQ(cap.records[1].message, c.message);
    EXPECT_EQ(cap.records[1].items.dump(), c.items);
  }
}

TEST(StatusPublisher, TimeWithoutFixAge) {
  Captured cap;
  Publisher pub(cap.sink());
  FixReport r;
  r.utc = 1000.0;
  r.local_clock = 990.5;
  pub.publish(r);
  ASSERT_EQ(cap.records.size(), 3u);
  // A missing fix age counts as 0, so the offset is 1000 + 0 - 990.5 = 9.5.
  EXPECT_EQ(cap.records[1].message, "S:GNSS time: utc: 1000 age: 0 offset: 9.5");
}

// The bounds are filled in separately: an age with no upper bound gives 120 and -1, and no age at
// all gives -1 twice.
TEST(StatusPublisher, CorrectionAgeBounds) {
  const std::pair<std::optional<CorrectionAge>, std::string> cases[] = {
      {CorrectionAge{120, std::nullopt}, "age_min: 120 age_max: -1"},
      {CorrectionAge{1, 2}, "age_min: 1 age_max: 2"},
      {std::nullopt, "age_min: -1 age_max: -1"},
  };
  for (const auto& [age, text] : cases) {
    Captured cap;
    Publisher pub(cap.sink());
    FixReport r;
    r.corrections.age = age;
    pub.publish(r);
    EXPECT_NE(cap.records.at(1).message.find(text), std::string::npos) << cap.records.at(1).message;
  }
}

TEST(StatusPublisher, ReceiverLineOnChangeAndEveryThirtySeconds) {
  Captured cap;
  const auto t0 = Clock::now();
  Publisher pub(cap.sink(), t0);
  FixReport r;
  r.receiver = ReceiverInfo{"h", "s", "f", "p", "m"};
  // Counts by template, so lines with changed or empty texts are included. Going through
  // std::string compares the characters and not the pointers.
  const auto receiver_lines = [&] {
    std::size_t n = 0;
    for (const auto& rec : cap.records) n += std::string(rec.tpl) == kReceiver;
    return n;
  };
  pub.publish(r, t0);
  EXPECT_EQ(receiver_lines(), 1u);
  pub.publish(r, t0 + std::chrono::seconds(1));
  pub.publish(r, t0 + std::chrono::seconds(29));
  EXPECT_EQ(receiver_lines(), 1u);
  // The period includes its end: nothing is repeated at 29 seconds, and the second line goes out
  // at exactly 30.
  pub.publish(r, t0 + std::chrono::seconds(30));
  EXPECT_EQ(receiver_lines(), 2u);
  r.receiver->module = "other";
  pub.publish(r, t0 + std::chrono::seconds(31));
  EXPECT_EQ(receiver_lines(), 3u);
  // An absent optional text differs from an empty one.
  r.receiver->module = "";
  pub.publish(r, t0 + std::chrono::seconds(32));
  r.receiver->module = std::nullopt;
  pub.publish(r, t0 + std::chrono::seconds(33));
  // An empty and an absent module print the same, so the change must be found in the report's
  // values and not in the finished message.
  EXPECT_EQ(receiver_lines(), 5u);
  // Receiver gone: one line with empty texts, then nothing.
  r.receiver.reset();
  pub.publish(r, t0 + std::chrono::seconds(34));
  // This is 66 seconds after the empty line, more than two periods, so the repetition has ended
  // along with the receiver.
  pub.publish(r, t0 + std::chrono::seconds(100));
  EXPECT_EQ(receiver_lines(), 6u);
  // The last line other than the restated error lines.
  std::string last;
  // Error lines follow the corrections and are restated even when empty, so they are skipped. A
  // receiver line sent at 100 seconds would also follow the corrections and be found here instead.
  for (const auto& m : cap.messages())
    if (m.rfind("S:GNSS error", 0) != 0 && m.rfind("S:GNSS correction error", 0) != 0) last = m;
  EXPECT_EQ(last,
            "S:GNSS corrections: configured: false enabled: false running: false bytes: 0 "
            "frames: 0 rejected: 0 received: 0 used: 0 station: -1 data_age: -1 age_min: "
            "-1 age_max: -1 supported: false");
  bool saw_empty = false;
  for (const auto& rec : cap.records)
    saw_empty |= rec.message == "S:GNSS receiver: hardware:  software:  firmware:  protocol:  module: ";
  EXPECT_TRUE(saw_empty);
}

TEST(StatusPublisher, ErrorLinesOnChangeAndRestatedEveryFiveSeconds) {
  Captured cap;
  const auto t0 = Clock::now();
  Publisher pub(cap.sink(), t0);
  const auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& m : cap.messages())
      if (m.rfind("S:GNSS error", 0) == 0 || m.rfind("S:GNSS correction error", 0) == 0) out.push_back(m);
    return out;
  };
  FixReport r;
  pub.publish(r, t0);
  r.error = "boom";
  r.corrections.error = "caster";
  pub.publish(r, t0 + std::chrono::milliseconds(250));
  pub.publish(r, t0 + std::chrono::milliseconds(500));
  pub.publish(r, t0 + std::chrono::milliseconds(4999));
  // Clearing an error counts as a change and goes out once as an empty text, so a reader does not
  // keep the old one.
  r.error.reset();
  r.corrections.error.reset();
  pub.publish(r, t0 + std::chrono::milliseconds(4999));
  EXPECT_EQ(errors(), (std::vector<std::string>{"S:GNSS error: boom", "S:GNSS correction error: caster",
                                                "S:GNSS error: ", "S:GNSS correction error: "}));
  // A refusal sent while nothing was recording it is stated again, unchanged, a few seconds on.
  r.corrections.error = "refused";
  pub.publish(r, t0 + std::chrono::seconds(5) - std::chrono::milliseconds(1));
  cap.records.clear();
  pub.publish(r, t0 + std::chrono::seconds(5) - std::chrono::microseconds(1));
  EXPECT_TRUE(errors().empty());
  // The five seconds run from t0 and not from the last change: the refusal first went out one
  // millisecond before this and is sent again, together with the empty receiver error.
  pub.publish(r, t0 + std::chrono::seconds(5));
  EXPECT_EQ(errors(), (std::vector<std::string>{"S:GNSS error: ", "S:GNSS correction error: refused"}));
  pub.publish(r, t0 + std::chrono::seconds(9));
  EXPECT_EQ(errors().size(), 2u);
  pub.publish(r, t0 + std::chrono::seconds(10));
  EXPECT_EQ(errors().size(), 4u);
}

TEST(StatusPublisher, RawObservations) {
  Captured cap;
  Publisher pub(cap.sink());
  pub.publish_raw({}, 0);
  EXPECT_TRUE(cap.records.empty());
  const std::vector<std::uint8_t> two{0xff, 0x00};
  pub.publish_raw(two, 0);
  // A drop count is enough for a record even without data, whereas no data and no drops gave none
  // above.
  pub.publish_raw({}, 5);
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"S:GNSS raw observations: /wA= dropped: 0",
                                                      "S:GNSS raw observations:  dropped: 5"}));
}

}  // namespace
}  // namespace fixrelay::sensor
