/*
 * Takes a caster's reply apart as it arrives in pieces of any size. HeadReader collects bytes
 * until the head is complete, and take then hands over the parsed head with the bytes that already
 * belong to the body. status_accepted tells whether that head opens a stream. BodyDecoder, set up
 * from the same head, turns the body into plain stream bytes, through a Dechunker when the
 * transfer is chunked. Both decoders keep their state between calls, so a line or chunk may be
 * split anywhere.
 */
#include "zedf9p/ntrip_reply.hpp"

#include <algorithm>
#include <optional>

namespace zedf9p::ntrip {

namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return o;
}

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  if (auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // Fifteen hex digits are at most 60 bits, so v cannot overflow. "1A;x=1" loses its extension and
  // gives 26.
  if (line.empty() || line.size() > 15) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : line) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

HeadReader::Status HeadReader::feed(std::span<const std::uint8_t> bytes) {
  // Bytes fed after the head is done still land in buf_, so take passes them on as body.
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return scan(false);
}

HeadReader::Status HeadReader::finish() { return scan(true); }

HeadReader::Status HeadReader::scan(bool eof) {
  if (done_) return Status::Done;
  while (true) {
    std::string line;
    auto lf = std::find(buf_.begin(), buf_.end(), std::uint8_t{'\n'});
    if (lf != buf_.end()) {
      line.assign(buf_.begin(), lf + 1);
      buf_.erase(buf_.begin(), lf + 1);
    } else if (eof && !buf_.empty()) {
      // At the end of the stream a last line without '\n' is still read. If it does not complete
      // the head, the next turn finds the buffer empty and marks the head as cut.
      line.assign(buf_.begin(), buf_.end());
      buf_.clear();
    } else if (eof) {
      head_.cut = true;  // the stream ended before the head did
      done_ = true;
      return Status::Done;
    } else if (buf_.size() >= head_buffer) {
      // Finished lines have left the buffer by now, so this limits a single unterminated line, not
      // the whole head.
      return Status::TooLong;
    } else {
      return Status::NeedMore;
    }
    if (take_line(line)) {
      done_ = true;
      return Status::Done;
    }
  }
}

bool HeadReader::take_line(std::string_view line) {
  const auto t = trim(line);
  // The first line is the status whatever it holds, even when blank; only a later blank line ends
  // the head.
  if (!have_status_) {
    have_status_ = true;
    head_.status = std::string(t);
    // NTRIP 1 casters put the data right after the status line, with no blank line.
    head_.icy = head_.status.starts_with("ICY 200");
    return head_.icy;
  }
  if (t.empty()) return true;
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return false;
  const auto name = lower(trim(t.substr(0, colon)));
  const auto value = lower(trim(t.substr(colon + 1)));
  // Name and value are both folded to lower case, so "Transfer-Encoding: Chunked" matches.
  if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) head_.chunked = true;
  if (name == "content-type" && value.starts_with("gnss/sourcetable")) head_.sourcetable = true;
  return false;
}

ReplyHead HeadReader::take() {
  // Moves the head and the leftover bytes out, so it is meant to be called once, after Done.
  ReplyHead h = std::move(head_);
  h.rest = std::move(buf_);
  return h;
}

bool status_accepted(const ReplyHead& h) {
  // A sourcetable is the caster's answer for a mountpoint it does not serve, not a stream.
  if (h.status.starts_with("SOURCETABLE") || h.sourcetable) return false;
  // The spaces on both sides keep 200 from matching inside a longer number.
  return h.status.starts_with("ICY 200") || h.status.find(" 200 ") != std::string::npos;
}

// The states run Size, Data, DataEnd and back to Size, until a chunk of size 0 ends the body.
// Input after that last size line is not copied to out.
Dechunker::Status Dechunker::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < in.size();) {
    switch (state_) {
      case State::Size:
      case State::DataEnd: {
        const std::uint8_t c = in[i++];
        if (c != '\n') {
          // Bounds what is kept when no '\n' ever comes.
          if (line_.size() >= max_line) return bad();
          line_.push_back(static_cast<char>(c));
          break;
        }
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (state_ == State::DataEnd) {
          // Only a line end may follow a chunk's data; anything else means the sizes and the data
          // are out of step.
          if (!line_.empty()) return bad();
          state_ = State::Size;
          break;
        }
        auto size = parse_chunk_size(line_);
        line_.clear();
        if (!size) return bad();
        if (*size == 0) {
          state_ = State::Done;
          return Status::Done;
        }
        remaining_ = *size;
        state_ = State::Data;
        break;
      }
      case State::Data: {
        // Compared in 64 bits: a declared size past 4 GiB must not wrap to 0 on the board.
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(in.size() - i)));
        // Copies what this input holds of the chunk. With 100 bytes remaining and 40 here, 60 are
        // left for the next call.
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                   in.begin() + static_cast<std::ptrdiff_t>(i + take));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::Done: return Status::Done;
      case State::Bad: return Status::Bad;
    }
  }
  return state_ == State::Done ? Status::Done : Status::Ok;
}

// Only an ICY reply needs its start examined, since its head ended at the status line and an empty
// line may still follow.
BodyDecoder::BodyDecoder(const ReplyHead& head) : lead_(head.icy ? Lead::Start : Lead::None), chunked_(head.chunked) {}

Dechunker::Status BodyDecoder::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  // A CR alone at the start is taken as the first half of the empty line: an RTCM 3 stream
  // never starts with one.
  while (lead_ != Lead::None && i < in.size()) {
    const auto c = in[i];
    if (lead_ == Lead::Start && c == '\r') {
      // Remembered across calls, as the '\n' may arrive with the next input.
      lead_ = Lead::AfterCr;
      ++i;
      continue;
    }
    if (c == '\n') ++i;
    lead_ = Lead::None;
  }
  in = in.subspan(i);
  if (chunked_) return dechunker_.feed(in, out);
  out.insert(out.end(), in.begin(), in.end());
  return Dechunker::Status::Ok;
}

}  // namespace zedf9p::ntrip
