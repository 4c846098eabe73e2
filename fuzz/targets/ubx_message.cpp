// The UBX message decoders: class, id and payload (the first two bytes and the rest), decoded
// as the device does, folded into the fix tracker and published as status lines.
#include "fuzz_support.hpp"
#include "receiver_support.hpp"
#include "zedf9p/nmea.hpp"
#include "zedf9p/ubx/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto msg = zedf9p::UbxMessage::parse(data[0], data[1], std::vector<std::uint8_t>(data + 2, data + size));
  FUZZ_CHECK(msg == zedf9p::UbxMessage::parse(data[0], data[1], std::vector<std::uint8_t>(data + 2, data + size)),
             "the same frame decodes to two different messages");
  if (const auto* pvt = msg.get<zedf9p::NavPvt>()) (void)zedf9p::nmea::gga(*pvt);
  if (const auto* ver = msg.get<zedf9p::MonVer>()) {
    (void)ver->protocol_version();
    (void)ver->firmware();
    (void)ver->module();
  }
  if (const auto* sat = msg.get<zedf9p::NavSat>()) {
    (void)sat->used_count();
    (void)sat->corrected_count();
  }
  zedf9p::Tracker tracker;
  tracker.observe(zedf9p::Event(msg));
  (void)fuzz::publish(tracker);
  return 0;
}
