// The receiver's byte stream: UBX, NMEA and RTCM 3 framed from reads of any size, each frame
// decoded and folded into the fix tracker, and the status published. The frames must not
// depend on how the stream was cut, and a UBX frame built again from what was framed must
// frame to the same.
#include "fuzz_support.hpp"
#include "receiver_support.hpp"
#include "zedf9p/parser.hpp"
#include "zedf9p/ubx/frame.hpp"

using zedf9p::ParsedFrame;
using zedf9p::Parser;

namespace {

std::vector<ParsedFrame> frames_of(const std::vector<fuzz::Bytes>& reads, Parser& p) {
  std::vector<ParsedFrame> out;
  for (const auto& r : reads) {
    p.push(r);
    while (auto f = p.next_frame()) out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Bytes stream(data, size);
  Parser whole_parser, split_parser;
  const auto whole = frames_of({stream}, whole_parser);
  // The device reads at most 2048 bytes at a time.
  const auto split = frames_of(fuzz::reads(stream, zedf9p::Device::read_size), split_parser);
  FUZZ_CHECK(whole == split, "frames depend on how the stream was cut");
  FUZZ_CHECK(whole_parser.dropped == split_parser.dropped && whole_parser.bad_checksum == split_parser.bad_checksum,
             "framer counters depend on how the stream was cut");

  zedf9p::Tracker tracker;
  for (const auto& f : whole) {
    if (const auto* u = std::get_if<zedf9p::UbxFrame>(&f)) {
      const auto again = zedf9p::frame::encode(u->cls, u->id, u->payload);
      Parser p;
      p.push(again);
      const auto back = p.next_frame();
      FUZZ_CHECK(back && *back == f, "a UBX frame built again does not frame to the same");
      tracker.observe(zedf9p::Event(zedf9p::UbxMessage::parse(*u)));
    } else if (const auto* s = std::get_if<zedf9p::NmeaSentence>(&f)) {
      (void)zedf9p::parser::nmea_checksum_ok(s->text);
      tracker.observe(zedf9p::Event(*s));
    } else {
      const auto& r = std::get<zedf9p::Rtcm3Frame>(f);
      const auto rescanned = zedf9p::rtcm::scan(r.bytes);
      const auto* again = std::get_if<zedf9p::Rtcm3Frame>(&rescanned);
      FUZZ_CHECK(again && *again == r, "an RTCM 3 frame does not scan to itself");
      tracker.observe(zedf9p::Event(r));
    }
  }
  (void)fuzz::publish(tracker);
  return 0;
}
