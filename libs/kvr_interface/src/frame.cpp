/*
 * Builds and splits the binary messages of a request/reply exchange. A request is a header byte
 * followed by typed items: name, 16-bit id, then arguments. A reply puts its id and status in the
 * last four bytes, low byte first, so the payload between header and trailer needs no length
 * field. Both decoders hand out spans into the caller's message, which must outlive them.
 */
#include "kvr_interface/frame.hpp"

#include <algorithm>

namespace kvr_interface::frame {

using serdesbuf::DesBuf;
using serdesbuf::SerBuf;

Bytes encode_request(std::string_view name, std::uint16_t id, std::span<const SerdesValue> args) {
  SerBuf buf;
  // Only a capacity estimate; longer arguments still fit.
  buf.reserve(8 + name.size() + 16 * args.size());
  buf.push_uint8(kRequestHeader);
  buf.push_str_typed(name);
  buf.push_uint16_typed(id);
  for (const auto& arg : args) buf.push_value_typed(arg);
  return std::move(buf).take();
}

std::optional<ReplyView> decode_reply(std::span<const std::uint8_t> message) {
  if (message.size() < kMinReplySize) return std::nullopt;
  const std::size_t n = message.size();
  ReplyView view;
  // Low byte first: trailing bytes 34 12 (hex) give id 0x1234.
  view.id = static_cast<std::uint16_t>(message[n - 4] | (message[n - 3] << 8));
  view.status = static_cast<std::uint16_t>(message[n - 2] | (message[n - 1] << 8));
  view.payload = message.subspan(1, n - kMinReplySize);
  return view;
}

std::string reply_error_text(std::span<const std::uint8_t> payload) {
  DesBuf reader(payload);
  SerdesValue all = reader.pop_all_values_typed();
  // Anything that is not a list becomes an empty one, so the debug form is returned below.
  auto values = std::move(all).into_list().value_or(SerdesValue::List{});
  if (values.size() == 1 && values[0].is(serdesbuf::Tag::Bytes)) {
    const auto& bytes = std::get<serdesbuf::Bytes>(values[0].storage());
    if (serdesbuf::valid_utf8(bytes)) return std::string(bytes.begin(), bytes.end());
    return values[0].debug_string();
  }
  return serdesbuf::debug_string(values);
}

DecodedRequest decode_request(std::span<const std::uint8_t> message) {
  DecodedRequest out;
  if (message.empty()) {
    out.fault = RequestFault::Empty;
    return out;
  }
  out.header = message[0];
  if (out.header != kRequestHeader) {
    out.fault = RequestFault::UnsupportedHeader;
    return out;
  }
  // Name: a Bytes item right after the header (the long form takes a 32-bit length).
  std::size_t pos = 1;
  const std::size_t n = message.size();
  // Fields decoded before the failure, such as the header, stay set in the result.
  auto invalid = [&] {
    out.fault = RequestFault::InvalidHeader;
    return out;
  };
  if (pos >= n) return invalid();
  std::uint8_t tag = message[pos];
  std::size_t len_size = tag == 9 ? 2 : tag == 14 ? 4 : 0;
  if (len_size == 0 || n - pos - 1 < len_size) return invalid();
  std::size_t len = 0;
  for (std::size_t i = 0; i < len_size; ++i) len |= static_cast<std::size_t>(message[pos + 1 + i]) << (8 * i);
  std::size_t name_at = pos + 1 + len_size;
  // Compared by subtraction, so a huge length cannot wrap. With bytes 9, 3, 0 after the header,
  // len is 3, name_at 4, the id item starts at 7 and the arguments at 10.
  if (len > n - name_at) return invalid();
  out.name = serdesbuf::utf8_lossy(message.subspan(name_at, len));
  pos = name_at + len;
  // Request id: a Uint16 item.
  if (n - pos < 3 || message[pos] != 1) return invalid();
  out.id = static_cast<std::uint16_t>(message[pos + 1] | (message[pos + 2] << 8));
  out.args = message.subspan(pos + 3);
  return out;
}

Bytes encode_reply(std::uint16_t id, std::uint16_t status, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(payload.size() + kMinReplySize);
  out.push_back(kReplyHeader);
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(static_cast<std::uint8_t>(id));
  out.push_back(static_cast<std::uint8_t>(id >> 8));
  out.push_back(static_cast<std::uint8_t>(status));
  out.push_back(static_cast<std::uint8_t>(status >> 8));
  return out;
}

Bytes encode_reply_ok(std::uint16_t id, std::span<const std::uint8_t> payload) {
  return encode_reply(id, kStatusOk, payload);
}

// The text travels as one typed string, the single-value case that reply_error_text returns
// unquoted.
Bytes encode_reply_error(std::uint16_t id, const rpc::CommandError& error) {
  SerBuf text;
  text.push_str_typed(error.text());
  return encode_reply(id, error.status(), text.bytes());
}

// Uses id 0 and an empty payload, since no request id is passed in.
Bytes encode_invalid_header_reply() { return encode_reply(0, kStatusWrongArguments, {}); }

}  // namespace kvr_interface::frame
