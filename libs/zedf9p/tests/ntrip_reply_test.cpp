#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zedf9p/ntrip_reply.hpp"

using namespace zedf9p::ntrip;

namespace {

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
        const auto n = std::min({step, r.room(), reply.size() - at});
        st = r.feed(bytes(reply.substr(at, n)));
        at += n;
    }
    if (st == HeadReader::Status::NeedMore && end) st = r.finish();
    auto h = r.take();
    h.rest.insert(h.rest.end(), reply.begin() + static_cast<std::ptrdiff_t>(at), reply.end());
    return {st, std::move(h)};
}

}  // namespace

TEST(NtripReplyHead, ReadsTheSameInAnyCut) {
    struct Case {
        const char* name;
        std::string reply;
        bool end;
        HeadReader::Status status;
        std::string status_line;
        bool chunked, sourcetable, accepted;
        std::string rest;
        bool cut = false;  // ended before the blank line
    };
    const std::vector<Case> cases{
        {"NTRIP 1", "ICY 200 OK\r\n\r\n\xd3\x00", false, HeadReader::Status::Done, "ICY 200 OK", false, false, true,
         "\xd3\x00"},
        {"NTRIP 2 chunked", "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\n", false,
         HeadReader::Status::Done, "HTTP/1.1 200 OK", true, false, true, "5\r\n"},
        {"sourcetable by type", "HTTP/1.1 200 OK\nContent-Type: gnss/sourcetable\n\nSTR;", false,
         HeadReader::Status::Done, "HTTP/1.1 200 OK", false, true, false, "STR;"},
        {"refused", "HTTP/1.1 401 Unauthorized\r\n\r\n", false, HeadReader::Status::Done, "HTTP/1.1 401 Unauthorized",
         false, false, false, ""},
        {"end of stream inside the head", "ICY 200 OK\r\nServer: x", true, HeadReader::Status::Done, "ICY 200 OK", false,
         false, true, "", true},
        {"end of stream on a blank last line", "ICY 200 OK\r\n  ", true, HeadReader::Status::Done, "ICY 200 OK", false,
         false, true, ""},
        {"nothing at all", "", true, HeadReader::Status::Done, "", false, false, false, "", true},
        {"line too long", "ICY 200 OK\r\nX: " + std::string(head_buffer, 'a') + "\r\n\r\n", false,
         HeadReader::Status::TooLong, "ICY 200 OK", false, false, true, ""},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, head_buffer}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(step));
            const auto r = read_all(c.reply, step, c.end);
            ASSERT_EQ(r.status, c.status);
            if (c.status != HeadReader::Status::Done) continue;
            EXPECT_EQ(r.head.status, c.status_line);
            EXPECT_EQ(r.head.chunked, c.chunked);
            EXPECT_EQ(r.head.sourcetable, c.sourcetable);
            EXPECT_EQ(status_accepted(r.head), c.accepted);
            EXPECT_EQ(std::string(r.head.rest.begin(), r.head.rest.end()), c.rest);
            EXPECT_EQ(r.head.cut, c.cut);
        }
    }
}
