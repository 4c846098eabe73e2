// The correction stream cut into whole RTCM 3 frames before they go to the receiver, from
// reads of any size. The frames must not depend on how the stream was cut, and each must
// scan to itself with a good CRC.
#include "fuzz_support.hpp"
#include "zedf9p/corrections.hpp"
#include "zedf9p/rtcm.hpp"

using zedf9p::Reassembler;
using zedf9p::Rtcm3Frame;

namespace {

std::vector<Rtcm3Frame> frames_of(const std::vector<fuzz::Bytes>& reads, Reassembler& r) {
  std::vector<Rtcm3Frame> out;
  for (const auto& chunk : reads) {
    auto got = r.feed(chunk);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Bytes stream(data, size);
  Reassembler a, b;
  const auto whole = frames_of({stream}, a);
  const auto split = frames_of(fuzz::reads(stream, zedf9p::corrections::read_size), b);
  FUZZ_CHECK(whole == split, "frames depend on how the stream was cut");
  FUZZ_CHECK(a.discarded == b.discarded && a.buffered() == b.buffered(), "discarded bytes depend on the cut");
  FUZZ_CHECK(a.buffered() <= zedf9p::rtcm::max_frame, "the reassembler holds more than one frame");
  for (const auto& f : whole) {
    FUZZ_CHECK(f.bytes.size() >= 6 && f.bytes.size() <= zedf9p::rtcm::max_frame, "frame of impossible size");
    const auto rescanned = zedf9p::rtcm::scan(f.bytes);
    const auto* again = std::get_if<Rtcm3Frame>(&rescanned);
    FUZZ_CHECK(again && *again == f, "an RTCM 3 frame does not scan to itself");
    const auto payload = std::span(f.bytes).subspan(3, f.bytes.size() - 6);
    FUZZ_CHECK(zedf9p::rtcm::encode(payload) == f.bytes, "an RTCM 3 frame built again differs");
  }
  return 0;
}
