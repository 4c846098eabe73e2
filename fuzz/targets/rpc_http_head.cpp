// The request head of the RPC endpoint, read as the connection threads read it (reads of up
// to 1024 bytes), then routed as the GNSS service routes it. The head must not depend on how
// the bytes were cut.
#include "fuzz_support.hpp"
#include "kvr_interface/http_server.hpp"

namespace hs = kvr_interface::http_server;

namespace {

struct Outcome {
  hs::HeadReader::Status status = hs::HeadReader::Status::NeedMore;
  std::string method, path, leftover;
  std::map<std::string, std::string> headers;
  bool operator==(const Outcome&) const = default;
};

Outcome read_head(const std::vector<fuzz::Bytes>& reads) {
  Outcome out;
  hs::HeadReader reader(64 * 1024);
  std::size_t taken = 0;
  while (taken < reads.size()) {
    out.status = reader.put(fuzz::as_text(reads[taken++]));
    if (out.status != hs::HeadReader::Status::NeedMore) break;
  }
  if (out.status == hs::HeadReader::Status::Done) {
    auto req = reader.take_request();
    out.method = req.method;
    out.path = req.path;
    out.headers = req.headers;
    // What came with the head, then what the WebSocket reads after it.
    out.leftover = reader.leftover();
    for (; taken < reads.size(); ++taken) out.leftover += fuzz::as_text(reads[taken]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Bytes in(data, size);
  const auto whole = read_head({in});
  const auto split = read_head(fuzz::reads(in, 1024));
  // A broken head may be refused at once in one cut and only when more bytes (or the head
  // time-out) come in another: the HTTP parser looks for the end of the head before it reads
  // the lines, and where it looks depends on the reads. A head taken must be taken in any cut.
  const bool done = whole.status == hs::HeadReader::Status::Done;
  FUZZ_CHECK(done == (split.status == hs::HeadReader::Status::Done), "a head is taken in one cut and not another");
  if (!done) return 0;
  FUZZ_CHECK(whole == split, "the request head reads differently when cut otherwise");
  FUZZ_CHECK(whole.leftover.size() <= size, "more left over than came in");
  // The routing of the GNSS service: "device" then "rpc" or "default", "debug" then "pull".
  const auto segments = hs::path_segments(whole.path);
  for (const auto& s : segments) FUZZ_CHECK(!s.empty() && s.find('/') == std::string_view::npos, "bad path segment");
  hs::Request req{whole.method, whole.path, whole.headers};
  (void)req.header("Upgrade");
  if (const auto* key = req.header("Sec-WebSocket-Key")) (void)hs::convert_key(*key);
  return 0;
}
