/*
 * Checks the frame codec against literal byte sequences, on the client side (building requests,
 * splitting replies, turning an error payload into text) and on the server side (parsing requests,
 * building replies). Because the expected bytes are written out by hand, a mistake made alike in
 * an encoder and its decoder still shows. One test passes a server's error reply through the
 * client's decoder to tie the two halves together. The last tests cover the status numbers and
 * quoted debug text of command errors. The tests share no state.
 */
#include "kvr_interface/frame.hpp"

#include <gtest/gtest.h>

#include "kvr_interface/rpc_error.hpp"

namespace kvr_interface::frame {
namespace {

using serdesbuf::SerBuf;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(FrameTest, RequestCarriesHeaderNameIdAndFlatArguments) {
  std::vector<SerdesValue> args{SerdesValue::uint8(7),
                                SerdesValue::list({SerdesValue::boolean(true), SerdesValue::list({})})};
  // Wanted bytes in order: header 0x02; tag 0x09, length 2 in little-endian and "ab"; tag 0x01 and
  // the id 0x1234 as 34 12; 0A 07 for the uint8; 08 01 for true; 0B 0C for the empty inner list.
  Bytes got = encode_request("ab", 0x1234, args);
  // A List argument contributes its elements flat; only lists inside it are framed.
  Bytes want{0x02, 0x09, 0x02, 0x00, 'a', 'b', 0x01, 0x34, 0x12, 0x0A, 0x07, 0x08, 0x01, 0x0B, 0x0C};
  EXPECT_EQ(got, want);
}

TEST(FrameTest, ReplyIdAndStatusAreTheLastFourBytes) {
  // The id carries no tag here, so it is found by counting from the end: of seven bytes, the first
  // is the header, the last four are 34 12 and 03 00, and the two between are the payload.
  Bytes msg{0x01, 0x0A, 0x05, 0x34, 0x12, 0x03, 0x00};
  auto reply = decode_reply(msg);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 0x1234);
  EXPECT_EQ(reply->status, 3);
  EXPECT_EQ(Bytes(reply->payload.begin(), reply->payload.end()), (Bytes{0x0A, 0x05}));

  // The header byte is not checked; four bytes are too short to be a reply.
  EXPECT_TRUE(decode_reply(Bytes{0x07, 0, 0, 0, 0}));
  EXPECT_FALSE(decode_reply(Bytes{0x01, 0x34, 0x12, 0x00}));
}

TEST(FrameTest, ErrorTextOfEachPayloadForm) {
  struct Case {
    const char* what;
    Bytes payload;
    std::string text;
  };
  // The same text that would be shown plainly when alone is listed as raw bytes once a second
  // value follows it.
  SerBuf two;
  two.push_str_typed("hi");
  two.push_value_typed(SerdesValue::uint8(1));
  const Case cases[] = {
      {"one UTF-8 text", Bytes{0x09, 0x05, 0x00, 'E', 'r', 'r', 'o', 'r'}, "Error"},
      {"nothing", Bytes{}, "[]"},
      {"one value that is not text", Bytes{0x01, 0x03, 0x00}, "[Uint16(3)]"},
      {"one text that is not UTF-8", Bytes{0x09, 0x01, 0x00, 0xFF}, "Bytes([255])"},
      {"several values", two.bytes(), "[Bytes([104, 105]), Uint8(1)]"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_error_text(c.payload), c.text) << c.what;
}

TEST(FrameTest, ServerSideDecodesRequestsAndRefusesBrokenHeaders) {
  Bytes name = bytes_of("get_parameters");
  // 14 is the length of "get_parameters", low byte first; it must change with the name.
  Bytes good{0x02, 0x09, 14, 0};
  good.insert(good.end(), name.begin(), name.end());
  good.insert(good.end(), {0x01, 0x34, 0x12, 0x0A, 0x09});
  auto ok = decode_request(good);
  EXPECT_EQ(ok.fault, RequestFault::None);
  EXPECT_EQ(ok.name, "get_parameters");
  EXPECT_EQ(ok.id, 0x1234);
  EXPECT_EQ(Bytes(ok.args.begin(), ok.args.end()), (Bytes{0x0A, 0x09}));

  struct Case {
    const char* what;
    Bytes msg;
    RequestFault fault;
    std::string name;
  };
  // The name column shows how far parsing got: it stays empty until the whole name is read, while
  // a fault in the id still reports "x".
  const Case cases[] = {
      {"empty", Bytes{}, RequestFault::Empty, ""},
      {"unsupported header", Bytes{0x03}, RequestFault::UnsupportedHeader, ""},
      {"header only", Bytes{0x02}, RequestFault::InvalidHeader, ""},
      {"name length past the end", Bytes{0x02, 0x09, 0x05, 0x00, 'a'}, RequestFault::InvalidHeader, ""},
      {"name with a wrong tag", Bytes{0x02, 0x0A, 0x01, 0x01, 0x00, 0x00}, RequestFault::InvalidHeader, ""},
      {"id with tag 3", Bytes{0x02, 0x09, 0x01, 0x00, 'x', 0x03, 0x01, 0x00, 0x00, 0x00}, RequestFault::InvalidHeader,
       "x"},
      {"id cut short", Bytes{0x02, 0x09, 0x01, 0x00, 'x', 0x01, 0x01}, RequestFault::InvalidHeader, "x"},
  };
  for (const auto& c : cases) {
    auto d = decode_request(c.msg);
    EXPECT_EQ(d.fault, c.fault) << c.what;
    EXPECT_EQ(d.name, c.name) << c.what;
  }
  // An invalid name is still text: bad UTF-8 becomes U+FFFD.
  auto lossy = decode_request(Bytes{0x02, 0x09, 0x01, 0x00, 0xFF, 0x01, 0x00, 0x00});
  EXPECT_EQ(lossy.fault, RequestFault::None);
  EXPECT_EQ(lossy.name, "\xEF\xBF\xBD");
}

TEST(FrameTest, RepliesOfTheServerSide) {
  // The id is zero and the status is 1, the number that wrong_arguments also has.
  EXPECT_EQ(encode_invalid_header_reply(), (Bytes{1, 0, 0, 1, 0}));
  EXPECT_EQ(encode_reply_ok(0x1234, {}), (Bytes{1, 0x34, 0x12, 0, 0}));
  Bytes err = encode_reply_error(0x1234, rpc::CommandError::not_found("Unknown command: x"));
  // 18 is the length of the message text; the id and status 2 follow it untagged.
  Bytes want{1, 0x09, 18, 0};
  for (char c : std::string_view("Unknown command: x")) want.push_back(static_cast<std::uint8_t>(c));
  want.insert(want.end(), {0x34, 0x12, 2, 0});
  EXPECT_EQ(err, want);
  // What a client makes of it.
  auto reply = decode_reply(err);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, kStatusNotFound);
  EXPECT_EQ(reply_error_text(reply->payload), "Unknown command: x");
}

TEST(RpcErrorTest, DiagnosticTextAndStatus) {
  EXPECT_EQ(rpc::CommandError::wrong_arguments("a").status(), 1);
  EXPECT_EQ(rpc::CommandError::not_found("a").status(), 2);
  EXPECT_EQ(rpc::CommandError::failed("a").status(), 3);
  EXPECT_EQ(rpc::CommandError::failed("Unknown Param struct X").debug_string(), "Failed(\"Unknown Param struct X\")");
  EXPECT_EQ(rpc::CommandError::wrong_arguments("say \"hi\"\n").debug_string(), "WrongArguments(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(rpc::CommandError::not_found("").debug_string(), "NotFound(\"\")");
}

TEST(RpcErrorTest, QuotedTextEscapes) {
  // Control characters without a short escape become lower-case hex without leading zeros, while
  // the two-byte UTF-8 character passes through unchanged.
  EXPECT_EQ(debug_quoted("a\\b\t\r\x01\x7F\xC3\xA9"), "\"a\\\\b\\t\\r\\u{1}\\u{7f}\xC3\xA9\"");
  // The explicit length keeps the NUL, since a view made from the bare literal would be empty.
  EXPECT_EQ(debug_quoted(std::string_view("\0", 1)), "\"\\0\"");
}

}  // namespace
}  // namespace kvr_interface::frame
