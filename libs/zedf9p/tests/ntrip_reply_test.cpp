/*
 * Feeds caster replies to HeadReader in reads of several sizes and checks that the parsed head is
 * the same however the bytes are cut. Bytes the reader took past the head come back in its rest
 * field, and bytes it was not given are added behind them, so rest ends up holding the whole body.
 * For accepted replies that body goes through BodyDecoder in steps of the same size, and the
 * output must equal the expected stream.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zedf9p/ntrip_reply.hpp"

using namespace zedf9p::ntrip;

namespace {

// The span borrows the characters of s, so the text must outlive the use of the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The reply fed in reads of `step` bytes (at most what the reader has room for), then ended.
struct Read {
  HeadReader::Status status;
  ReplyHead head;
};
Read read_all(std::string_view reply, std::size_t step, bool end) {
  HeadReader r;
  auto st = HeadReader::Status::NeedMore;
  std::size_t at = 0;
  while (st == HeadReader::Status::NeedMore && at < reply.size()) {
    // The last read is shortened to what is left. The loop relies on the reader having room
    // whenever it asks for more, as a read of zero bytes would not advance.
    const auto n = std::min({step, r.room(), reply.size() - at});
    st = r.feed(bytes(reply.substr(at, n)));
    at += n;
  }
  // The end of the stream matters only to a head still open; a reader that has settled on another
  // status is left as it is.
  if (st == HeadReader::Status::NeedMore && end) st = r.finish();
  auto h = r.take();
  // Without these bytes, the body would depend on where the last read happened to stop.
  h.rest.insert(h.rest.end(), reply.begin() + static_cast<std::ptrdiff_t>(at), reply.end());
  return {st, std::move(h)};
}

}  // namespace

// The reply head, and the correction stream its body decodes to, read in any cut.
TEST(NtripReplyHead, ReadsTheSameInAnyCut) {
  struct Case {
    const char* name;
    std::string reply;
    // Whether the stream ends after the reply, which calls finish() if the head is still open.
    bool end;
    HeadReader::Status status;
    std::string status_line;
    bool chunked, sourcetable, accepted;
    std::string body;  // the stream the receiver gets, when accepted
    bool cut = false;  // ended before the blank line
  };
  // An ICY status line is a complete head, so the stream may end right after it without counting
  // as cut; one empty line behind it is dropped and a second is data. An HTTP head needs its blank
  // line, for which a last line of spaces will do. The sourcetable flag follows the content type:
  // the SOURCETABLE status line with text/plain leaves it false but is still not accepted. The
  // last row has a header line longer than head_buffer.
  const std::vector<Case> cases{
      {"NTRIP 1, data at once", "ICY 200 OK\r\n\xd3\x00\x13Server: x\r\n\r\n", false, HeadReader::Status::Done,
       "ICY 200 OK", false, false, true, "\xd3\x00\x13Server: x\r\n\r\n"},
      {"NTRIP 1, an empty line", "ICY 200 OK\r\n\r\n\xd3\x00", false, HeadReader::Status::Done, "ICY 200 OK", false,
       false, true, "\xd3\x00"},
      {"NTRIP 1, an empty line of LF alone", "ICY 200 OK\n\n\xd3\x00", false, HeadReader::Status::Done, "ICY 200 OK",
       false, false, true, "\xd3\x00"},
      {"NTRIP 1, only one empty line is skipped", "ICY 200 OK\r\n\r\n\r\n\xd3", false, HeadReader::Status::Done,
       "ICY 200 OK", false, false, true, "\r\n\xd3"},
      {"NTRIP 1, end of stream after the status line", "ICY 200 OK\r\n", true, HeadReader::Status::Done, "ICY 200 OK",
       false, false, true, ""},
      {"NTRIP 2", "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n\xd3\x00", false, HeadReader::Status::Done,
       "HTTP/1.1 200 OK", false, false, true, "\xd3\x00"},
      {"NTRIP 2 chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "3\r\n\xd3\x00\x13\r\n2;x=y\r\nab\r\n",
       false, HeadReader::Status::Done, "HTTP/1.1 200 OK", true, false, true,
       "\xd3\x00\x13"
       "ab"},
      {"sourcetable by type", "HTTP/1.1 200 OK\nContent-Type: gnss/sourcetable\n\nSTR;", false,
       HeadReader::Status::Done, "HTTP/1.1 200 OK", false, true, false, ""},
      {"sourcetable", "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\nSTR;", false, HeadReader::Status::Done,
       "SOURCETABLE 200 OK", false, false, false, ""},
      {"refused", "HTTP/1.1 401 Unauthorized\r\n\r\n", false, HeadReader::Status::Done, "HTTP/1.1 401 Unauthorized",
       false, false, false, ""},
      {"end of stream inside the head", "HTTP/1.1 200 OK\r\nServer: x", true, HeadReader::Status::Done,
       "HTTP/1.1 200 OK", false, false, true, "", true},
      {"end of stream on a blank last line", "HTTP/1.1 200 OK\r\n  ", true, HeadReader::Status::Done, "HTTP/1.1 200 OK",
       false, false, true, ""},
      {"nothing at all", "", true, HeadReader::Status::Done, "", false, false, false, "", true},
      {"line too long", "HTTP/1.1 200 OK\r\nX: " + std::string(head_buffer, 'a') + "\r\n\r\n", false,
       HeadReader::Status::TooLong, "", false, false, true, ""},
  };
  for (const auto& c : cases) {
    // Reads of one byte put a cut at every position of the head.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, head_buffer}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(step));
      const auto r = read_all(c.reply, step, c.end);
      ASSERT_EQ(r.status, c.status);
      // The remaining columns of a TooLong row are not compared.
      if (c.status != HeadReader::Status::Done) continue;
      EXPECT_EQ(r.head.status, c.status_line);
      EXPECT_EQ(r.head.chunked, c.chunked);
      EXPECT_EQ(r.head.sourcetable, c.sourcetable);
      EXPECT_EQ(status_accepted(r.head), c.accepted);
      EXPECT_EQ(r.head.cut, c.cut);
      if (!c.accepted) continue;
      BodyDecoder body(r.head);
      std::vector<std::uint8_t> out;
      // The decoder keeps its place between feeds and adds to out. Only Bad fails, since a body
      // may stop before a closing chunk.
      for (std::size_t at = 0; at < r.head.rest.size(); at += step) {
        const auto n = std::min(step, r.head.rest.size() - at);
        ASSERT_NE(body.feed(std::span(r.head.rest).subspan(at, n), out), Dechunker::Status::Bad);
      }
      EXPECT_EQ(std::string(out.begin(), out.end()), c.body);
    }
  }
}
