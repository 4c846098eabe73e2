// A caster's reply as the NTRIP client reads it: the reply head from reads of at most what the
// head reader has room for, then the body (after an ICY status line without the one empty line
// that may follow it; de-chunked when the head says so). The head and the
// bytes handed on must not depend on how the reply was cut.
#include "zedf9p/ntrip_reply.hpp"
#include "fuzz_support.hpp"
#include "zedf9p/corrections.hpp"

namespace ntrip = zedf9p::ntrip;

namespace {

struct Outcome {
  bool too_long = false;
  std::string status;
  bool chunked = false;
  bool sourcetable = false;
  bool cut = false;
  bool accepted = false;
  ntrip::Dechunker::Status body_status = ntrip::Dechunker::Status::Ok;
  std::vector<std::uint8_t> body;  // what would go to the receiver
  bool operator==(const Outcome&) const = default;
};

Outcome read_reply(fuzz::Bytes reply, bool in_pieces) {
  Outcome out;
  ntrip::HeadReader head;
  std::size_t at = 0;
  auto st = ntrip::HeadReader::Status::NeedMore;
  const auto pieces = fuzz::reads(reply, ntrip::head_buffer);
  std::size_t piece = 0;
  while (st == ntrip::HeadReader::Status::NeedMore) {
    if (at == reply.size()) {
      st = head.finish();
      break;
    }
    // One read takes at most what the reader has room for.
    std::size_t n = std::min(head.room(), reply.size() - at);
    if (in_pieces && piece < pieces.size()) n = std::min(n, pieces[piece++].size());
    FUZZ_CHECK(n > 0, "the head reader wants more but has no room");
    st = head.feed(reply.subspan(at, n));
    at += n;
  }
  if (st == ntrip::HeadReader::Status::TooLong) {
    out.too_long = true;
    return out;
  }
  auto h = head.take();
  out.status = h.status;
  out.chunked = h.chunked;
  out.sourcetable = h.sourcetable;
  out.cut = h.cut;
  out.accepted = ntrip::status_accepted(h);
  if (!out.accepted) return out;

  std::vector<std::uint8_t> rest = h.rest;
  rest.insert(rest.end(), reply.begin() + static_cast<std::ptrdiff_t>(at), reply.end());
  ntrip::BodyDecoder body(h);
  const auto reads = in_pieces ? fuzz::reads(rest, zedf9p::corrections::read_size) : std::vector<fuzz::Bytes>{rest};
  for (const auto& r : reads) {
    out.body_status = body.feed(r, out.body);
    if (out.body_status != ntrip::Dechunker::Status::Ok) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Bytes reply(data, size);
  const auto whole = read_reply(reply, false);
  const auto split = read_reply(reply, true);
  FUZZ_CHECK(whole == split, "the caster's reply reads differently when cut otherwise");
  FUZZ_CHECK(whole.body.size() <= size, "de-chunking made more bytes than came in");
  return 0;
}
