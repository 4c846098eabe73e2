// A read-only NMEA receiver's stream: sentences framed from reads of any size and fed to the
// fix state as the NMEA back end does, then the report built and published.
#include "fixrelay/nmea/parse.hpp"
#include "fixrelay/sensor.hpp"
#include "fuzz_support.hpp"
#include "zedf9p/device.hpp"
#include "zedf9p/parser.hpp"

namespace parse = fixrelay::nmea::parse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zedf9p::Parser framer;
  parse::Tracker tracker;
  const auto start = parse::Clock::time_point{} + std::chrono::hours(1);
  auto now = start;
  for (const auto& r : fuzz::reads({data, size}, zedf9p::Device::read_size)) {
    framer.push(r);
    while (auto f = framer.next_frame()) {
      if (const auto* s = std::get_if<zedf9p::NmeaSentence>(&*f)) tracker.observe(s->text, now);
    }
    now += std::chrono::milliseconds(100);
  }
  const auto report = parse::build_report(tracker, true, std::nullopt, std::nullopt, now, 1.7e9, 1.6e9);
  fixrelay::sensor::Publisher pub([](fixrelay::sensor::StatusRecord r) { (void)r.message.size(); });
  pub.publish(report);
  return 0;
}
