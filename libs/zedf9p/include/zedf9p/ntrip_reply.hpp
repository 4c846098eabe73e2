#pragma once
// The caster's reply as bytes: the reply head split into lines as it arrives, and the chunked
// transfer coding undone. No socket here, so both can be driven with any byte stream.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zedf9p::ntrip {

// Longest reply-head line the client takes (and the most it holds of an unfinished one).
inline constexpr std::size_t head_buffer = 8192;

struct ReplyHead {
  std::string status;  // the status line, trimmed
  bool icy = false;    // NTRIP 1 "ICY 200": the body starts right after the status line
  bool chunked = false;
  bool sourcetable = false;
  bool cut = false;                // the caster ended its stream before the head's blank line
  std::vector<std::uint8_t> rest;  // body bytes read together with the head
};

// Reads the status line and, for an HTTP status line, the header lines up to the blank line.
// After "ICY 200" the head is the status line alone: such casters stream at once.
class HeadReader {
 public:
  enum class Status { NeedMore, Done, TooLong };

  // How many bytes the next read may bring.
  std::size_t room() const { return buf_.size() < head_buffer ? head_buffer - buf_.size() : 0; }
  // The bytes of one read.
  Status feed(std::span<const std::uint8_t> bytes);
  // The end of the stream: an unfinished line is the last one.
  Status finish();
  // The head, with the bytes that followed it.
  ReplyHead take();

 private:
  Status scan(bool eof);
  // True when the line ends the head.
  bool take_line(std::string_view line);

  std::vector<std::uint8_t> buf_;
  ReplyHead head_;
  bool have_status_ = false;
  bool done_ = false;
};

// Whether the head starts a correction stream.
bool status_accepted(const ReplyHead& head);

// Chunked transfer coding, undone so that chunk-size lines never reach the receiver.
class Dechunker {
 public:
  enum class Status { Ok, Done, Bad };

  // Appends the data of the chunks in `in` to `out`.
  Status feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

 private:
  enum class State { Size, Data, DataEnd, Done, Bad };
  static constexpr std::size_t max_line = 1024;

  Status bad() {
    state_ = State::Bad;
    return Status::Bad;
  }

  State state_ = State::Size;
  std::string line_;
  std::uint64_t remaining_ = 0;
};

// The body of an accepted reply, turned into the bytes of the correction stream: one empty line
// directly after an ICY status line (some casters send one) is skipped, and a chunked body is
// de-chunked. Bytes may arrive cut anywhere.
class BodyDecoder {
 public:
  explicit BodyDecoder(const ReplyHead& head);
  // Appends the stream bytes of `in` to `out`; Done at the last chunk, Bad on a broken coding.
  Dechunker::Status feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

 private:
  enum class Lead { None, Start, AfterCr };  // where the optional empty line stands
  Lead lead_ = Lead::None;
  bool chunked_ = false;
  Dechunker dechunker_;
};

}  // namespace zedf9p::ntrip
