// The request and reply frames of the command protocol, both sides on every input: the service
// decodes a request and reads its arguments, the client decodes a reply and its error text.
// Frames that decode are encoded again and must give back what was decoded.
#include "kvr_interface/frame.hpp"
#include "serdes_support.hpp"

namespace frame = kvr_interface::frame;
using serdesbuf::DesBuf;
using serdesbuf::SerdesValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> msg(data, size);

  // Service side.
  const auto req = frame::decode_request(msg);
  if (req.fault == frame::RequestFault::None) {
    DesBuf args(req.args);
    const SerdesValue values = args.pop_all_values_typed();
    (void)values.debug_string();
    // A readable name and cleanly decoded arguments come back as they were.
    if (serdesbuf::valid_utf8(req.name) && !args.exhausted() && fuzz::writable(values)) {
      // One List argument: its elements go out flat, nested lists framed, as they came in.
      const auto again = frame::encode_request(req.name, req.id, std::span(&values, 1));
      const auto back = frame::decode_request(again);
      FUZZ_CHECK(back.fault == frame::RequestFault::None, "re-encoded request does not decode");
      FUZZ_CHECK(back.name == req.name && back.id == req.id, "request name or id changed in a round trip");
      DesBuf back_args(back.args);
      FUZZ_CHECK(fuzz::same(back_args.pop_all_values_typed(), values), "request arguments changed in a round trip");
    }
    FUZZ_CHECK(req.args.data() >= msg.data() && req.args.data() + req.args.size() <= msg.data() + msg.size(),
               "request arguments outside the message");
  }

  // Client side.
  if (const auto reply = frame::decode_reply(msg)) {
    (void)frame::reply_error_text(reply->payload);
    const auto again = frame::encode_reply(reply->id, reply->status, reply->payload);
    // The header byte is not checked on the way in; everything after it must match.
    FUZZ_CHECK(again.size() == size && std::equal(again.begin() + 1, again.end(), data + 1),
               "reply changed in a round trip");
  }
  return 0;
}
