// Framing plus decoding of a mixed UBX / NMEA / RTCM3 receiver stream, in MB/s, to set against
// the fastest serial link of the receiver (921600 baud, about 92 kB/s).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "feed.hpp"
#include "zedf9p/parser.hpp"
#include "zedf9p/rtcm.hpp"
#include "zedf9p/ubx/messages.hpp"

namespace {

using namespace zedf9p;
using bench::feed::append;
using bench::feed::epoch;

std::vector<std::uint8_t> capture() {
  std::vector<std::uint8_t> s;
  for (int i = 0; i < 64; ++i) append(s, epoch());
  return s;
}

// Reads the capture in 2048-byte pieces (the device's read size), frames and decodes everything.
void BM_FrameAndDecode(benchmark::State& state) {
  const auto cap = capture();
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::size_t frames = 0;
  for (auto _ : state) {
    Parser p;
    for (std::size_t pos = 0; pos < cap.size(); pos += piece) {
      p.push(std::span(cap).subspan(pos, std::min(piece, cap.size() - pos)));
      while (auto f = p.next_frame()) {
        if (auto* u = std::get_if<UbxFrame>(&*f)) {
          auto m = UbxMessage::parse(std::move(*u));
          benchmark::DoNotOptimize(m);
        }
        ++frames;
      }
    }
    benchmark::DoNotOptimize(p.dropped);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cap.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  // Headroom over a 921600-baud link (10 bits per byte on the wire).
  state.counters["x_921600_baud"] =
      benchmark::Counter(static_cast<double>(state.iterations() * cap.size()) / 92160.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameAndDecode)->Arg(2048)->Arg(7);

// Reassembly of a correction stream into checked RTCM3 frames (the worker's validate path).
void BM_Reassemble(benchmark::State& state) {
  std::vector<std::uint8_t> s;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> payload(300 + i % 100, static_cast<std::uint8_t>(i));
    append(s, rtcm::encode(payload));
  }
  for (auto _ : state) {
    Reassembler r;
    for (std::size_t pos = 0; pos < s.size(); pos += 4096) {
      auto frames = r.feed(std::span(s).subspan(pos, std::min<std::size_t>(4096, s.size() - pos)));
      benchmark::DoNotOptimize(frames);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Reassemble);

}  // namespace

BENCHMARK_MAIN();
