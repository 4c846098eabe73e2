/*
 * Builds UBX, NMEA and RTCM byte streams in memory and checks how Parser splits them back into
 * frames. Small helpers encode single frames, and Capture collects bytes together with the frames
 * they should yield, so results can be compared whole. The usual course is push, then next_frame,
 * then a look at dropped, bad_checksum and buffer to see where the remaining bytes went. Some
 * tests go below the parser and call the NMEA checksum check, the UBX encoder, the RTCM scanner
 * and CRC, or Reassembler directly.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "testkit.hpp"
#include "zedf9p/parser.hpp"
#include "zedf9p/rtcm.hpp"
#include "zedf9p/ubx/frame.hpp"

using namespace zedf9p;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The checksum is the XOR of the characters between "$" and "*", written as two upper-case hex
// digits. For the body "A" it is 41, which gives "$A*41" and CR LF.
std::vector<std::uint8_t> nmea_line(std::string body) {
  std::uint8_t ck = 0;
  for (char c : body) ck ^= static_cast<std::uint8_t>(c);
  return bytes_of(fmt::format("${}*{:02X}\r\n", body, ck));
}

// The message type fills the first 12 bits of the payload: 1077 is 0x435, stored as 0x43 0x50.
// Later bytes keep the filler 0x5A. A payload under two bytes has no room for a type, so the
// argument is then ignored.
std::vector<std::uint8_t> rtcm_frame(std::uint16_t type, std::size_t len) {
  std::vector<std::uint8_t> payload(len, 0x5A);
  if (len >= 2) {
    payload[0] = static_cast<std::uint8_t>(type >> 4);
    payload[1] = static_cast<std::uint8_t>((type & 0x0F) << 4);
  }
  return rtcm::encode(payload);
}

// A capture with every kind of frame, and the frames expected from it.
struct Capture {
  // Each method below appends to both vectors, so frames lists the expected results in the order
  // of their bytes.
  std::vector<std::uint8_t> bytes;
  std::vector<ParsedFrame> frames;

  void ubx(std::uint8_t cls, std::uint8_t id, std::vector<std::uint8_t> payload) {
    auto f = frame::encode(cls, id, payload);
    bytes.insert(bytes.end(), f.begin(), f.end());
    // The payload may be moved only here, after encode has read it.
    frames.emplace_back(UbxFrame{cls, id, std::move(payload)});
  }
  void nmea(std::string body) {
    auto l = nmea_line(body);
    bytes.insert(bytes.end(), l.begin(), l.end());
    // The parser reports a sentence without its CR LF, so the last two bytes are left out of the
    // expected text.
    std::string text(l.begin(), l.end() - 2);
    frames.emplace_back(NmeaSentence{text});
  }
  void rtcm(std::uint16_t type, std::size_t len) {
    auto f = rtcm_frame(type, len);
    bytes.insert(bytes.end(), f.begin(), f.end());
    frames.emplace_back(Rtcm3Frame{f, len >= 2 ? type : std::uint16_t{0}});
  }
};

Capture mixed_capture() {
  Capture c;
  NavPvt pvt;
  pvt.lat_deg = 52.5;
  pvt.lon_deg = 13.4;
  pvt.num_sv = 17;
  // Eight frames a round make 160 in all. The first RTCM payload grows from 300 to 319 bytes,
  // which shifts the later frames against the 7-byte cuts from round to round.
  for (int round = 0; round < 20; ++round) {
    c.ubx(0x01, 0x07, testkit::encode_nav_pvt(pvt));
    c.nmea("GNGGA,120307.00,3330.00000,S,15115.00000,E,4,12,1.20,20.500,M,21.600,M,,");
    c.rtcm(1077, 300 + round);
    c.ubx(0x05, 0x01, {0x06, 0x8A});
    c.nmea("GPTXT,01,01,02,hello");
    c.rtcm(1005, 19);
    c.ubx(0x0A, 0x04, {});
    c.rtcm(4072, 1);  // one-byte payload: type 0
  }
  return c;
}

// Drains the parser after each push, so a frame is collected as soon as its last byte is in.
// next_size is called once per piece and clamped to what is left; it must not return 0, or pos
// would stop advancing and the loop would not end.
std::vector<ParsedFrame> feed_in_pieces(Parser& p, std::span<const std::uint8_t> bytes, auto next_size) {
  std::vector<ParsedFrame> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t n = std::min(next_size(), bytes.size() - pos);
    p.push(bytes.subspan(pos, n));
    pos += n;
    while (auto f = p.next_frame()) out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace

TEST(Framer, MixedCaptureSurvivesAnyCut) {
  const auto cap = mixed_capture();
  // The fixed seed repeats the same cuts on each run, so a failure can be reproduced.
  std::mt19937 rng(42);
  struct Cut {
    const char* name;
    std::function<std::size_t()> size;
  };
  std::uniform_int_distribution<std::size_t> random_size(1, 700);
  // The last size is larger than the capture; feed_in_pieces clamps it, so everything arrives in
  // one push.
  const Cut cuts[] = {
      {"1-byte", [] { return std::size_t{1}; }},
      {"7-byte", [] { return std::size_t{7}; }},
      {"random", [&] { return random_size(rng); }},
      {"whole", [] { return std::size_t{1} << 30; }},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Parser p;
    auto frames = feed_in_pieces(p, cap.bytes, cut.size);
    EXPECT_EQ(frames, cap.frames);
    EXPECT_EQ(p.dropped, 0u);
    EXPECT_EQ(p.bad_checksum, 0u);
    EXPECT_TRUE(p.buffer().empty());
  }
}

TEST(Framer, DamagedInputOnlyMovesCounters) {
  const auto good_ubx = frame::encode(0x05, 0x01, std::vector<std::uint8_t>{0x06, 0x8A});
  auto bad_ck = good_ubx;
  bad_ck.back() ^= 0xFF;
  auto bad_rtcm = rtcm_frame(1005, 19);
  bad_rtcm.back() ^= 0x01;
  auto bad_nmea = nmea_line("GPTXT,01,01,02,hello");
  // size() - 3 is the last checksum digit, just before CR LF. Swapping it for another hex digit,
  // here 2F to 20, keeps the sentence well formed, so that only the checksum is wrong.
  bad_nmea[bad_nmea.size() - 3] = bad_nmea[bad_nmea.size() - 3] == '0' ? '1' : '0';
  // The length is little-endian, so 0x88 0x13 is 0x1388. The header has to be refused on its
  // length alone: if the parser waited for 5000 bytes, the good frame behind it would not come
  // out.
  const std::vector<std::uint8_t> big_len{0xB5, 0x62, 0x01, 0x07, 0x88, 0x13};  // L = 5000

  struct Case {
    const char* name;
    std::vector<std::uint8_t> before;
    std::uint64_t dropped;
    std::uint64_t bad_checksum;
  };
  // dropped counts bytes, bad_checksum counts rejected candidates: the damaged UBX frame is 10
  // bytes long and gives 10 and 1. An excessive length or invalid UTF-8 adds to dropped only.
  // Reserved RTCM bits, the 0x04 above the 10-bit length, add to both.
  const Case cases[] = {
      {"garbage", bytes_of("hello world"), 11, 0},
      {"UBX bad checksum", bad_ck, static_cast<std::uint64_t>(bad_ck.size()), 1},
      {"RTCM bad CRC", bad_rtcm, static_cast<std::uint64_t>(bad_rtcm.size()), 1},
      {"NMEA bad checksum", bad_nmea, static_cast<std::uint64_t>(bad_nmea.size()), 1},
      {"UBX length over 4096", big_len, 6, 0},
      {"B5 without 62", {0xB5, 0x00}, 2, 0},
      {"RTCM reserved bits", {0xD3, 0x04, 0x00}, 3, 1},
      {"NMEA invalid UTF-8", {'$', 'G', 0xFF, 0xFE, '\n'}, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parser p;
    // The same intact frame follows each damaged input, so each case also shows that the parser
    // finds its place again.
    std::vector<std::uint8_t> in = c.before;
    in.insert(in.end(), good_ubx.begin(), good_ubx.end());
    p.push(in);
    auto f = p.next_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(std::get<UbxFrame>(*f), (UbxFrame{0x05, 0x01, {0x06, 0x8A}}));
    EXPECT_FALSE(p.next_frame().has_value());
    EXPECT_EQ(p.dropped, c.dropped);
    EXPECT_EQ(p.bad_checksum, c.bad_checksum);
  }
}

// The outer frame is 18 bytes: six of header, the 10-byte inner frame and two of checksum.
// Discarding the rejected frame whole would lose the inner one, so the search has to resume right
// behind the bad sync byte.
TEST(Framer, FrameStartingInsideRejectedPayloadIsFound) {
  const auto inner = frame::encode(0x05, 0x00, std::vector<std::uint8_t>{0x06, 0x8A});
  auto outer = frame::encode(0x0A, 0x04, inner);
  outer[outer.size() - 1] ^= 0x55;  // wrong CK_B
  Parser p;
  p.push(outer);
  auto f = p.next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<UbxFrame>(*f).id, 0x00);
  EXPECT_EQ(p.bad_checksum, 1u);
  // The outer frame's two checksum bytes lie behind the inner frame and are not in this count,
  // because next_frame returned before reaching them.
  EXPECT_EQ(p.dropped, 6u);  // the rejected sync byte and the five header bytes after it
}

TEST(Framer, SentenceWaitsForLineEnd) {
  Parser p;
  p.push(bytes_of("$GPTXT,01,01,02,hello*"));
  EXPECT_FALSE(p.next_frame());
  // All 22 bytes stay buffered: the "*" has arrived, but the line has not ended.
  EXPECT_EQ(p.buffer().size(), 22u);
  p.push(bytes_of("2F\r\n"));
  auto f = p.next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<NmeaSentence>(*f).text, "$GPTXT,01,01,02,hello*2F");
}

TEST(Framer, OverlongSentenceIsSkipped) {
  std::vector<std::uint8_t> junk(1300, 'A');
  junk[0] = '$';
  junk[1100] = '$';
  Parser p;
  p.push(junk);
  EXPECT_FALSE(p.next_frame());
  // The first "$" is dropped as over-long; everything up to the second "$" is garbage, and the
  // second waits (200 bytes without LF may still complete).
  EXPECT_EQ(p.dropped, 1100u);
  EXPECT_EQ(p.buffer().size(), 200u);
}

TEST(Framer, SentenceLengthLimit) {
  // The LF sits at index lf_index. At 1023 the line is 1024 bytes long with its LF and is
  // accepted; one byte more is refused. The sentence has no "*", which is allowed, so length alone
  // decides.
  for (std::size_t lf_index : {1023u, 1024u}) {
    SCOPED_TRACE(lf_index);
    std::string s = "$" + std::string(lf_index - 1, 'A');
    s += '\n';
    Parser p;
    p.push(bytes_of(s));
    auto f = p.next_frame();
    EXPECT_EQ(f.has_value(), lf_index == 1023u);
  }
}

// A PUBX,03 satellite table as a receiver with many satellites in view sends it (about 600
// bytes), arriving in small reads between two UBX frames: nothing of it is lost.
TEST(Framer, LongProprietarySentenceIsKept) {
  std::string body = "PUBX,03,40";
  for (int sv = 1; sv <= 40; ++sv)
    body += fmt::format(",{:03},U,{:03},{:02},{:02},064", sv, (sv * 37) % 360, sv % 90, 30 + sv % 20);
  std::uint8_t ck = 0;
  for (char c : body) ck ^= static_cast<std::uint8_t>(c);
  const std::string sentence = fmt::format("${}*{:02X}", body, ck);
  // Each satellite adds 20 characters, so the body is 10 + 40 * 20 = 810 and the sentence 814. The
  // bounds keep it long enough to matter and, with CR LF, below the parser's limit of 1024.
  ASSERT_GT(sentence.size(), 600u);
  ASSERT_LT(sentence.size(), 1020u);
  const auto ubx = frame::encode(0x01, 0x07, std::vector<std::uint8_t>(8, 1));
  std::vector<std::uint8_t> in(ubx.begin(), ubx.end());
  const auto line = bytes_of(sentence + "\r\n");
  in.insert(in.end(), line.begin(), line.end());
  in.insert(in.end(), ubx.begin(), ubx.end());
  Parser p;
  std::vector<ParsedFrame> got;
  // The input is 16 + 816 + 16 = 848 bytes, so the last piece holds a single byte and needs the
  // min.
  for (std::size_t i = 0; i < in.size(); i += 7) {
    p.push(std::span(in).subspan(i, std::min<std::size_t>(7, in.size() - i)));
    while (auto f = p.next_frame()) got.push_back(std::move(*f));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<NmeaSentence>(got[1]).text, sentence);
  EXPECT_EQ(p.dropped, 0u);
  EXPECT_EQ(p.bad_checksum, 0u);
}

TEST(Framer, WaitsForDeclaredUbxLength) {
  Parser p;
  p.push(std::vector<std::uint8_t>{0xB5, 0x62, 0x01, 0x07, 0x00, 0x10});  // L = 4096
  p.push(std::vector<std::uint8_t>(4096, 0));
  EXPECT_FALSE(p.next_frame());
  // Six header bytes and 4096 of payload are there, but the two checksum bytes are missing. 4096
  // is still an accepted length, so the parser waits and drops nothing.
  EXPECT_EQ(p.buffer().size(), 4102u);
  EXPECT_EQ(p.dropped, 0u);
}

// The second byte already has a reserved bit set, yet the candidate is judged only once the
// three-byte header is complete.
TEST(Framer, RtcmWithReservedBitsWaitsUntilThreeBytes) {
  Parser p;
  p.push(std::vector<std::uint8_t>{0xD3, 0x04});
  EXPECT_FALSE(p.next_frame());
  EXPECT_EQ(p.bad_checksum, 0u);
  p.push(std::vector<std::uint8_t>{0x00});
  EXPECT_FALSE(p.next_frame());
  EXPECT_EQ(p.bad_checksum, 1u);
}

TEST(Framer, NmeaChecksumRules) {
  struct Case {
    std::string s;
    bool ok;
  };
  // Both temporary vectors live until the end of the full expression, so the pointer from data()
  // is still valid while the string copies from it. The 2 taken off is CR LF.
  const auto good =
      std::string(reinterpret_cast<const char*>(nmea_line("GPGGA,1").data()), nmea_line("GPGGA,1").size() - 2);
  // A sentence without "*" passes, but one without "$" or with fewer than two usable digits after
  // "*" fails. Text behind the two digits is ignored. Lower-case digits count, and "+F" is read as
  // 15, which matches the XOR of the single byte 0x0F.
  const Case cases[] = {
      {good, true},
      {"$GPTXT,no,checksum", true},
      {"", false},
      {"GPTXT*00", false},
      {"$GPTXT,01*", false},
      {"$GPTXT,01*5", false},
      {"$GPTXT,01*5\xC3\xA9", false},
      {"$GPTXT,01*ZZ", false},
      {"$A*41", true},
      {"$A*41  ", true},
      {"$A*41xyz", true},
      {"$A*40", false},
      {"$\x0F*+F", true},
      {"$\x0F*0f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(parser::nmea_checksum_ok(c.s), c.ok);
  }
}

// The checksum runs over class, id and length, 0A 04 00 00. The first sum goes 0A, 0E, 0E, 0E; the
// second adds up those values: 0A, 18, 26, 34.
TEST(UbxFrameEncode, MonVerPoll) {
  EXPECT_EQ(frame::encode(0x0A, 0x04, {}), (std::vector<std::uint8_t>{0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34}));
}

// A 10-byte payload makes a 16-byte frame with three header and three CRC bytes. Two bytes are too
// few to read the length, and 15 are one short of the end; both are Incomplete rather than errors.
TEST(Rtcm, ScanResults) {
  const auto f = rtcm_frame(1077, 10);
  EXPECT_TRUE(std::holds_alternative<rtcm::Incomplete>(rtcm::scan(std::span(f).first(2))));
  EXPECT_TRUE(std::holds_alternative<rtcm::Incomplete>(rtcm::scan(std::span(f).first(15))));
  auto whole = rtcm::scan(f);
  ASSERT_TRUE(std::holds_alternative<Rtcm3Frame>(whole));
  EXPECT_EQ(std::get<Rtcm3Frame>(whole).message_type, 1077);
  EXPECT_EQ(std::get<Rtcm3Frame>(whole).bytes.size(), 16u);
  const auto one = rtcm_frame(0, 1);
  EXPECT_EQ(std::get<Rtcm3Frame>(rtcm::scan(one)).message_type, 0);
  // The published check value of CRC-24Q over "123456789".
  EXPECT_EQ(rtcm::crc24q(bytes_of("123456789")), 0xCDE703u);
}

TEST(Rtcm, ReassemblerAcrossChunks) {
  const auto f = rtcm_frame(1005, 19);
  Reassembler r;
  auto junk = bytes_of("xyz");
  // The frame is 25 bytes. Its first 10 are held back between the calls, and only the three junk
  // bytes count as discarded.
  junk.insert(junk.end(), f.begin(), f.begin() + 10);
  EXPECT_TRUE(r.feed(junk).empty());
  EXPECT_EQ(r.frames, 0u);
  EXPECT_EQ(r.discarded, 3u);
  auto out = r.feed(std::span(f).subspan(10));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, f);
  EXPECT_EQ(r.frames, 1u);

  auto bad = f;
  // Byte 5 is in the payload, so the header still gives the right length and only the CRC fails.
  bad[5] ^= 1;
  auto two = bad;
  two.insert(two.end(), f.begin(), f.end());
  out = r.feed(two);
  ASSERT_EQ(out.size(), 1u);
  // The invalid candidate's first byte, then the rest of it up to the next preamble.
  EXPECT_EQ(r.discarded, 3u + bad.size());
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(Framer, TruncatedEndWaitsWithoutCounting) {
  const auto ubx = frame::encode(0x01, 0x07, std::vector<std::uint8_t>(92, 3));
  const auto rtcm = rtcm_frame(1077, 200);
  const auto nmea = nmea_line("GPTXT,01,01,02,hello");
  for (const auto* whole : {&ubx, &rtcm, &nmea}) {
    // The cuts leave a lone start byte, five bytes (one short of a UBX header) and everything but
    // the last byte. In each case the rest must complete the frame, so the parser may not give up
    // any buffered byte.
    for (std::size_t keep : {std::size_t{1}, std::size_t{5}, whole->size() - 1}) {
      SCOPED_TRACE(keep);
      Parser p;
      p.push(std::span(*whole).first(keep));
      EXPECT_FALSE(p.next_frame());
      EXPECT_EQ(p.buffer().size(), keep);
      EXPECT_EQ(p.dropped + p.bad_checksum, 0u);
      p.push(std::span(*whole).subspan(keep));
      EXPECT_TRUE(p.next_frame());
    }
  }
}
