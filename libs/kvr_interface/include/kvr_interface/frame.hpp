// The request and reply frames of the service command protocol, for both sides.
//
// Request (client to service, one binary message):
//   0x02, the command name as a Bytes item, the request id as a Uint16 item, the arguments.
// Reply (service to client):
//   0x01, the payload, the request id (raw u16), the status (raw u16).
// Before every request the client sends a WebSocket Ping carrying "ASDF" and waits for the
// Pong, which also flushes stale replies off the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvr_interface/rpc_error.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace kvr_interface::frame {

using serdesbuf::Bytes;
using serdesbuf::SerdesValue;

inline constexpr std::uint8_t kRequestHeader = 0x02;
inline constexpr std::uint8_t kReplyHeader = 0x01;
// Header byte, request id and status: the smallest reply there is.
inline constexpr std::size_t kMinReplySize = 5;
inline constexpr std::string_view kPingPayload = "ASDF";

inline constexpr std::uint16_t kStatusOk = 0;
inline constexpr std::uint16_t kStatusWrongArguments = 1;
inline constexpr std::uint16_t kStatusNotFound = 2;
inline constexpr std::uint16_t kStatusFailed = 3;

// ---- client side -------------------------------------------------------------------

// The whole request message. A List argument contributes its elements flat.
Bytes encode_request(std::string_view name, std::uint16_t id, std::span<const SerdesValue> args);

// A reply as the client sees it; the payload borrows the message bytes.
struct ReplyView {
  std::uint16_t id = 0;
  std::uint16_t status = 0;
  std::span<const std::uint8_t> payload;
};

// Nothing for a message shorter than 5 bytes (such messages are dropped). The header
// byte is not checked.
std::optional<ReplyView> decode_reply(std::span<const std::uint8_t> message);

// The text a client reports for a non-zero status: the single UTF-8 Bytes value as it
// is, a single other Bytes value in its diagnostic form (Bytes([255])), and otherwise
// the diagnostic form of the whole run of values ([] or [Uint16(3)]).
std::string reply_error_text(std::span<const std::uint8_t> payload);

// ---- service side ------------------------------------------------------------------

enum class RequestFault : std::uint8_t {
  None,               // a readable request
  Empty,              // an empty message: the connection ends
  UnsupportedHeader,  // first byte is not 2: no reply
  InvalidHeader,      // name or id unreadable: reply with id 0, status 1, no payload
};

struct DecodedRequest {
  RequestFault fault = RequestFault::None;
  std::uint8_t header = 0;
  // The name as far as it could be read (empty when the name itself was bad); invalid
  // UTF-8 is replaced by U+FFFD.
  std::string name;
  std::uint16_t id = 0;
  // The argument bytes after the id; borrows the message.
  std::span<const std::uint8_t> args;
};

DecodedRequest decode_request(std::span<const std::uint8_t> message);

// 0x01, the payload unchanged, the id, status 0.
Bytes encode_reply_ok(std::uint16_t id, std::span<const std::uint8_t> payload);
// 0x01, the error text as one Bytes item, the id, the error's status.
Bytes encode_reply_error(std::uint16_t id, const rpc::CommandError& error);
// 0x01, the payload unchanged, the id and any status.
Bytes encode_reply(std::uint16_t id, std::uint16_t status, std::span<const std::uint8_t> payload);
// The answer to a request whose name or id cannot be read: 1, 0, 0, 1, 0.
Bytes encode_invalid_header_reply();

}  // namespace kvr_interface::frame
