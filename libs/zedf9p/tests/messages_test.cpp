/*
 * Checks how raw UBX payloads become typed messages and how Tracker folds those messages into
 * running state, along with the text forms of errors and message keys. Payload fills a zeroed
 * buffer at given byte offsets, so each test sets just the fields it looks at. The bytes then go
 * through UbxMessage::parse or a message type's own parse, and the result is compared in physical
 * units. A payload that cannot be decoded is expected back unchanged as UbxOther.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "testkit.hpp"
#include "zedf9p/error.hpp"
#include "zedf9p/state.hpp"
#include "zedf9p/ubx/messages.hpp"

using namespace zedf9p;
using testkit::Payload;

TEST(ErrorText, EveryVariant) {
  struct Case {
    Error e;
    std::string text;
  };
  const Case cases[] = {
      {Error::serial("No such file or directory"), "serial port error: No such file or directory"},
      {Error::io("Broken pipe"), "io error: Broken pipe"},
      {Error::timeout("UBX-MON-VER"), "timed out waiting for UBX-MON-VER"},
      {Error::rejected({0x06, 0x8A}), "receiver rejected UBX-CFG-VALSET (0x06 0x8A)"},
      {Error::malformed("UBX-CFG-VALGET", "shorter than header"), "malformed UBX-CFG-VALGET: shorter than header"},
      {Error::unknown_key("CFG-FOO"), "unknown configuration key 'CFG-FOO'"},
      {Error::bad_value("CFG-RATE-MEAS", "too big"), "bad value for CFG-RATE-MEAS: too big"},
      {Error::not_detected("/dev/ttyS2", {9600, 38400}),
       "could not detect a receiver on /dev/ttyS2 at any of [9600, 38400]"},
      {Error::not_detected("/dev/ttyS2", {}), "could not detect a receiver on /dev/ttyS2 at any of []"},
      {Error::other("abc"), "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
  // Error can also be passed straight to fmt and then gives the same text as text().
  EXPECT_EQ(fmt::format("{}", Error::other("x")), "x");
}

TEST(MsgKeyText, KnownAndUnknown) {
  EXPECT_EQ((MsgKey{0x06, 0x8A}).display(), "UBX-CFG-VALSET (0x06 0x8A)");
  EXPECT_EQ((MsgKey{0x0A, 0x38}).display(), "UBX-MON-RF (0x0A 0x38)");
  // A key without a known name falls back to its two bytes in hex.
  EXPECT_EQ((MsgKey{0xF5, 0x01}).display(), "UBX 0xF5 0x01");
}

TEST(UbxDecode, ShortOrUnknownTravelUndecoded) {
  struct Case {
    const char* name;
    std::uint8_t cls, id;
    std::vector<std::uint8_t> payload;
  };
  // 64 bytes is the full length of the message, so only the version byte, left at 0, can cause the
  // refusal.
  auto relpos_v0 = std::vector<std::uint8_t>(64, 0);
  // Byte 5 announces three satellites, which takes 8 + 3 * 12 = 44 bytes; the payload is one
  // short. The MON-RF case below works the same way: one block needs 4 + 24 = 28 bytes and 27 are
  // given.
  auto sat_short = Payload(43).u1(5, 3).bytes();
  const Case cases[] = {
      {"NAV-PVT 91 bytes", 0x01, 0x07, std::vector<std::uint8_t>(91, 0)},
      {"NAV-RELPOSNED version 0", 0x01, 0x3C, relpos_v0},
      {"NAV-SAT missing block bytes", 0x01, 0x35, sat_short},
      {"MON-RF missing block", 0x0A, 0x38, Payload(27).u1(1, 1).bytes()},
      {"unknown class", 0xF5, 0x01, {1, 2, 3}},
      {"unknown NAV id", 0x01, 0x99, {}},
      {"ACK too short", 0x05, 0x01, {0x06}},
      {"VALGET bad version", 0x06, 0x8B, {0, 0, 0, 0}},
      {"NAV-STATUS short", 0x01, 0x03, std::vector<std::uint8_t>(15, 0)},
      {"RXM-RTCM short", 0x02, 0x32, std::vector<std::uint8_t>(7, 0)},
      {"MON-VER short", 0x0A, 0x04, std::vector<std::uint8_t>(39, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = UbxMessage::parse(c.cls, c.id, c.payload);
    ASSERT_TRUE(m.is<UbxOther>());
    // Class, id and payload come back as they went in, so a caller can still pass on or inspect a
    // message that was not decoded.
    EXPECT_EQ(*m.get<UbxOther>(), (UbxOther{c.cls, c.id, c.payload}));
  }
}

TEST(UbxDecode, NavPvtFields) {
  Payload p(92);
  p.u2(4, 2024).u1(6, 3).u1(7, 1).u1(8, 12).u1(9, 3).u1(10, 7).u1(11, 0x07);
  // Byte 21 packs several fields: bit 0 is the valid fix, bit 1 the differential solution, and
  // bits 6-7 the carrier solution, where 2 means fixed.
  p.i4(16, -5).u1(20, 3).u1(21, 0x01 | 0x02 | (2 << 6)).u1(23, 12);
  // Longitude comes before latitude, both in 1e-7 degrees: 1512500000 is 151.25 and 500000000 is
  // 50. Heights and accuracies are in millimetres.
  p.i4(24, 1512500000).i4(28, 500000000).i4(32, 42100).i4(36, -1234).u4(40, 15);
  // The age code sits in bits 1-4 of byte 78: 0x18 >> 1 is 12, the open-ended class of 120 seconds
  // and more. The 123 at offset 76 is in hundredths.
  p.u2(76, 123).u1(78, 0x18);
  auto m = UbxMessage::parse(0x01, 0x07, p.bytes());
  const auto* pvt = m.get<NavPvt>();
  ASSERT_NE(pvt, nullptr);
  EXPECT_EQ(pvt->year, 2024);
  EXPECT_TRUE(pvt->date_valid && pvt->time_valid && pvt->fully_resolved);
  EXPECT_EQ(pvt->nano_ns, -5);
  EXPECT_EQ(pvt->fix_type, FixType::Fix3D);
  EXPECT_TRUE(pvt->gnss_fix_ok && pvt->diff_soln);
  EXPECT_EQ(pvt->carrier, CarrierSolution::Fixed);
  EXPECT_DOUBLE_EQ(pvt->lat_deg, 50.0);
  EXPECT_DOUBLE_EQ(pvt->lon_deg, 151.25);
  EXPECT_DOUBLE_EQ(pvt->hmsl_m, -1.234);
  EXPECT_DOUBLE_EQ(pvt->pdop, 1.23);
  EXPECT_DOUBLE_EQ(pvt->h_acc_m, 0.015);
  EXPECT_EQ(pvt->correction_age, (CorrectionAge{CorrectionAge::Kind::AtLeast, 120, 0}));
  // Code 1, the range from 0 to 1 second; bit 0 is not part of the code.
  p.u1(78, 0x02);
  EXPECT_EQ(NavPvt::parse(p.bytes())->correction_age, (CorrectionAge{CorrectionAge::Kind::Range, 0, 1}));
  p.u1(78, 0x00);
  EXPECT_EQ(NavPvt::parse(p.bytes())->correction_age.kind, CorrectionAge::Kind::NotAvailable);
  // Codes 1..11 are the published ranges.
  p.u1(78, 11 << 1);
  EXPECT_EQ(NavPvt::parse(p.bytes())->correction_age, (CorrectionAge{CorrectionAge::Kind::Range, 90, 120}));
}

TEST(UbxDecode, HighPrecisionParts) {
  Payload p(36);
  // Each coordinate is a coarse value plus a signed fine part. Latitude is 1 * 1e-7 degrees with
  // -1 * 1e-9 added; height is 1000 mm plus 5 * 0.1 mm, so 1.0005 m. The accuracy 123 is in 0.1
  // mm, so 0.0123 m.
  p.i4(12, 1).i1(25, -1).i4(16, 1000).i1(26, 5).u4(28, 123).u1(3, 1);
  const auto m = NavHpPosLlh::parse(p.bytes());
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->lat_deg, 1e-7 - 1e-9);
  EXPECT_DOUBLE_EQ(m->height_m, 1.0 + 5e-4);
  EXPECT_DOUBLE_EQ(m->h_acc_m, 0.0123);
  EXPECT_TRUE(m->invalid_llh);
}

TEST(UbxDecode, RelPosNedVersionOne) {
  Payload p(64);
  // The length is 1234 cm plus a fine part of -7 * 0.1 mm, so 12.3393 m. In the flags, bit 2 marks
  // a valid position, bits 3-4 hold the carrier solution (2 is fixed), bit 7 missed reference
  // observations and bit 8 a valid heading. Bit 0 stays clear, so gnss_fix_ok must be false.
  p.u1(0, 1).u2(2, 4095).i4(20, 1234).i1(35, -7).u4(60, (1u << 2) | (2u << 3) | (1u << 7) | (1u << 8));
  const auto m = UbxMessage::parse(0x01, 0x3C, p.bytes());
  const auto* r = m.get<NavRelPosNed>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ref_station_id, 4095);
  EXPECT_DOUBLE_EQ(r->length_m, 12.34 - 0.0007);
  EXPECT_TRUE(r->rel_pos_valid);
  EXPECT_EQ(r->carrier, CarrierSolution::Fixed);
  EXPECT_TRUE(r->ref_obs_miss);
  EXPECT_TRUE(r->heading_valid);
  EXPECT_FALSE(r->gnss_fix_ok);
}

TEST(UbxDecode, NavSatBlocks) {
  // An 8-byte header is followed by 12-byte blocks, which start at 8, 20 and 32, each with its
  // flags 8 bytes in, at 16, 28 and 40. The low three bits of the flags are the quality and bit 3
  // means used. Constellation id 9 has no name here and must give "?" without losing the block.
  Payload p(44);
  p.u1(5, 3);
  p.u1(8, 0).u1(9, 5).u1(10, 44).i1(11, -3).u2(12, 270).i2(14, -12).u4(16, (1u << 3) | (1u << 17) | (1u << 21) | 4);
  p.u1(20, 9).u4(28, 0);
  p.u1(32, 6).u4(40, (1u << 3) | (1u << 20));
  auto m = UbxMessage::parse(0x01, 0x35, p.bytes());
  const auto* s = m.get<NavSat>();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->sats.size(), 3u);
  EXPECT_EQ(s->sats[0].constellation, "GPS");
  EXPECT_EQ(s->sats[0].elevation_deg, -3);
  EXPECT_EQ(s->sats[0].azimuth_deg, 270);
  EXPECT_DOUBLE_EQ(s->sats[0].pr_res_m, -1.2);
  EXPECT_EQ(s->sats[0].quality, 4);
  EXPECT_EQ(s->sats[1].constellation, "?");
  EXPECT_EQ(s->sats[2].constellation, "GLONASS");
  // Bit 21 is the carrier-range flag, bit 20 the pseudorange flag.
  EXPECT_TRUE(s->sats[0].cr_corr_used);
  EXPECT_FALSE(s->sats[0].pr_corr_used);
  EXPECT_TRUE(s->sats[2].pr_corr_used);
  EXPECT_FALSE(s->sats[2].cr_corr_used);
  EXPECT_EQ(s->used_count(), 2u);
  EXPECT_EQ(s->corrected_count(), 1u);
  // A header that announces no satellites is a valid message, not a short one.
  EXPECT_TRUE(NavSat::parse(Payload(8).bytes())->sats.empty());
}

TEST(UbxDecode, MonVerExtensions) {
  struct Case {
    std::size_t len;
    std::string last;
    std::size_t extensions;
  };
  // Software takes 30 bytes, hardware 10, and each extension 30 more. 69 bytes therefore end one
  // short of the first extension. At 70 bytes it fits, but an empty one is not listed.
  const Case cases[] = {{40, "", 0}, {69, "", 0}, {70, "PROTVER=27.31", 1}, {70, "", 0}};
  for (const auto& c : cases) {
    Payload p(c.len);
    p.text(0, "EXT CORE 1.00").text(30, "00190000");
    if (!c.last.empty()) p.text(40, c.last);
    const auto v = MonVer::parse(p.bytes());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->software, "EXT CORE 1.00");
    EXPECT_EQ(v->hardware, "00190000");
    EXPECT_EQ(v->extensions.size(), c.extensions);
    EXPECT_EQ(v->protocol_version(), c.extensions ? std::optional<std::string>("27.31") : std::nullopt);
  }
  Payload p(100);
  // The space at the end of the first extension must be trimmed from the firmware value.
  p.text(40, "FWVER=HPG 1.32 ").text(70, "MOD=ZED-F9P");
  const auto v = MonVer::parse(p.bytes());
  EXPECT_EQ(v->firmware(), "HPG 1.32");
  EXPECT_EQ(v->module(), "ZED-F9P");
}

TEST(UbxDecode, InfAckRxmStatusRf) {
  // Trailing spaces and line ends are cut from the text. The id selects the severity: 0 is ERROR
  // and 2 is NOTICE.
  auto inf = UbxMessage::parse(0x04, 0x02, std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', ' ', ' ', '\n'});
  EXPECT_EQ(*inf.get<Inf>(), (Inf{"NOTICE", "hello"}));
  EXPECT_EQ(*UbxMessage::parse(0x04, 0x00, {}).get<Inf>(), (Inf{"ERROR", ""}));
  // Invalid UTF-8: one replacement character per maximal invalid subpart.
  const std::string fffd = "\xEF\xBF\xBD";
  // The second input is split into two literals because "b" is a hex digit and would otherwise be
  // read as part of the \x82 escape.
  const std::pair<std::string, std::string> texts[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xE2\x82"
       "b",
       "a" + fffd + "b"},                               // cut-off three-byte sequence
      {"a\xF0\x9F\x98", "a" + fffd},                    // cut-off four-byte sequence at the end
      {"\xC0\x80", fffd + fffd},                        // overlong lead byte
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\x80x", fffd + "x"},
  };
  for (const auto& [in, want] : texts) {
    SCOPED_TRACE(want);
    const auto m = UbxMessage::parse(0x04, 0x01, std::vector<std::uint8_t>(in.begin(), in.end()));
    EXPECT_EQ(m.get<Inf>()->text, want);
  }
  EXPECT_EQ(*UbxMessage::parse(0x05, 0x00, {0x06, 0x8A}).get<AckNak>(), (AckNak{0x06, 0x8A}));

  Payload r(8);
  // Byte 1 holds the CRC failure in bit 0 and the usage code in the bits above it, so it is 0x05
  // here.
  r.u1(1, 0x01 | (2 << 1)).u2(4, 5).u2(6, 1077);
  EXPECT_EQ(*UbxMessage::parse(0x02, 0x32, r.bytes()).get<RxmRtcm>(), (RxmRtcm{true, 2, 0, 5, 1077}));

  Payload st(16);
  // flags2: carrier solution in bits 6-7; bits 3-4 (spoofing detection) must not leak into it.
  st.u1(4, 3).u1(5, 0x02).u1(7, (2 << 6) | (1 << 3)).u4(8, 31000).u4(12, 99);
  EXPECT_EQ(*UbxMessage::parse(0x01, 0x03, st.bytes()).get<NavStatus>(), (NavStatus{0, 3, 2, true, 31000, 99}));

  Payload rf(28);
  rf.u1(1, 1).u1(4, 1).u1(5, 0x02).u1(6, 2).u1(7, 1).u2(16, 88).u2(18, 4000).u1(20, 12);
  const auto m = UbxMessage::parse(0x0A, 0x38, rf.bytes());
  ASSERT_TRUE(m.is<MonRf>());
  // at() throws if no block was decoded, so the test then fails instead of reading past the end.
  EXPECT_EQ(m.get<MonRf>()->blocks.at(0), (RfBlock{88, 4000, 1, 2, 2, 1, 12}));
}

TEST(Tracker, FoldsMessagesAndCorrections) {
  // The test keeps a share of the tracker's clock, so advance moves the tracker's time without any
  // waiting.
  auto clock = std::make_shared<testkit::VirtualClock>();
  Tracker t(clock);
  EXPECT_FALSE(t.fix_age());

  // Even a default-constructed NavPvt starts the age, which counts from the last such message.
  NavPvt nofix;
  t.observe(Event{UbxMessage{nofix}});
  ASSERT_TRUE(t.fix_age());
  EXPECT_EQ(*t.fix_age(), Clock::duration::zero());
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(*t.fix_age(), std::chrono::seconds(2));

  auto rtcm = [&](std::uint16_t type, bool crc_failed, std::uint8_t used, std::uint16_t station) {
    t.observe(Event{UbxMessage{RxmRtcm{crc_failed, used, 0, station, type}}});
  };
  // Only the first report counts as used: its code is 2 and its CRC is good. The second has code
  // 1, not used; the third has code 2 but a failed CRC; the fourth has code 0, unknown, and counts
  // only as received.
  rtcm(1005, false, 2, 5);
  rtcm(1005, false, 1, 0);
  rtcm(1005, true, 2, 0);
  rtcm(1077, false, 0, 0);
  EXPECT_EQ(t.corrections.total_received(), 4u);
  EXPECT_EQ(t.corrections.total_used(), 1u);
  // The later reports carry station 0, which must not replace the 5 already known.
  EXPECT_EQ(t.corrections.reference_station, 5);
  ASSERT_EQ(t.corrections.per_type.size(), 2u);
  EXPECT_EQ(t.corrections.per_type.begin()->first, 1005);
  // Type 1005 was received three times: once used, once not used and once with a failed CRC.
  EXPECT_EQ(t.corrections.per_type.at(1005), (RtcmTypeStats{3, 1, 1, 1}));

  // With a second argument of 0 the bytes are added but the injection time stays unset; the next
  // call passes 1 and sets it.
  t.note_injection(120, 0, 0);
  EXPECT_EQ(t.corrections.injected_bytes, 120u);
  EXPECT_FALSE(t.corrections.last_injection);
  t.note_injection(30, 1, 4);
  EXPECT_EQ(t.corrections.last_injection, clock->now());
  EXPECT_EQ(t.corrections.discarded_bytes, 4u);

  t.observe(Event{NmeaSentence{"$GPGGA,whatever"}});
  // Messages the tracker keeps no count of must leave the sentence counter alone.
  t.observe(Event{UbxMessage{AckAck{1, 2}}});
  t.observe(Event{Rtcm3Frame{}});
  EXPECT_EQ(t.nmea_sentences, 1u);
  t.observe(Event{UbxMessage{MonRf{{RfBlock{1, 2, 3, 4, 5, 6, 7}}}}});
  ASSERT_TRUE(t.mon_rf);
  EXPECT_EQ(t.mon_rf->size(), 1u);
}
