// The decoder of the logger's "query_float" and "query" replies, fed the reply payload as the
// database poll receives it. A reply that decodes is encoded again in the logger's layout and
// must decode to the same streams; the stream views the pollers read must stay in bounds.
#include "panelhost/db_polling/query.hpp"
#include "serdes_support.hpp"

namespace dbp = panelhost::db_polling;
using serdesbuf::Bytes;
using serdesbuf::SerBuf;
using serdesbuf::SerdesValue;

namespace {

void push_packed(SerBuf& out, const auto& values) {
  Bytes b;
  for (auto v : values) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  out.push_bytes_typed(b);
}

// Per stream: Nest, U32 id, packed time stamps, Nest, columns, Denest, Denest; then the U64
// reply time.
template <typename T>
Bytes encode(const dbp::QueryResult<T>& r) {
  SerBuf out;
  for (const auto& [id, s] : r.streams) {
    out.push_nest();
    out.push_value_typed(SerdesValue::uint32(id));
    push_packed(out, s.timestamps);
    out.push_nest();
    for (const auto& col : s.values) {
      if constexpr (std::is_same_v<T, double>) {
        push_packed(out, col);
      } else {
        out.push_nest();
        for (const auto& v : col) {
          if (v.is(serdesbuf::Tag::List)) out.push_nest();
          out.push_value_typed(v);
          if (v.is(serdesbuf::Tag::List)) out.push_denest();
        }
        out.push_denest();
      }
    }
    out.push_denest();
    out.push_denest();
  }
  out.push_value_typed(SerdesValue::uint64(r.reply_time));
  return std::move(out).take();
}

template <typename T>
bool same_values(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if constexpr (std::is_same_v<T, double>) {
      if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    } else {
      if (!fuzz::same(a[i], b[i])) return false;
    }
  }
  return true;
}

template <typename T>
bool writable(const dbp::QueryResult<T>& r) {
  if constexpr (std::is_same_v<T, SerdesValue>) {
    for (const auto& [id, s] : r.streams)
      for (const auto& col : s.values)
        for (const auto& v : col)
          if (!fuzz::writable(v)) return false;
  }
  return true;
}

template <typename T, typename Decode>
void check(std::span<const std::uint8_t> payload, Decode decode) {
  auto r = decode(payload);
  if (!r) {
    (void)r.error().display();
    return;
  }
  // What the pollers read: every column asked for, its newest value, row by row.
  for (auto& [id, s] : r->streams) {
    for (std::uint16_t c = 0; c < 4; ++c) s.columns.push_back(c);
    const dbp::StreamView<T> view(s);
    for (std::uint16_t c = 0; c < 4; ++c) {
      const auto col = view.column(c);
      (void)view.latest(c);
      if constexpr (std::is_same_v<T, SerdesValue>) (void)view.latest_text(c);
      for (std::size_t row = 0; row < col.size(); ++row) (void)col[row];
    }
    s.columns.clear();
  }
  if (!writable(*r)) return;
  const auto again = decode(encode(*r));
  FUZZ_CHECK(again.has_value(), "a re-encoded reply does not decode");
  FUZZ_CHECK(again->reply_time == r->reply_time && again->streams.size() == r->streams.size(),
             "reply changed in a round trip");
  for (const auto& [id, s] : r->streams) {
    const auto it = again->streams.find(id);
    FUZZ_CHECK(it != again->streams.end(), "a stream went missing in a round trip");
    FUZZ_CHECK(it->second.timestamps == s.timestamps && it->second.values.size() == s.values.size(),
               "stream changed in a round trip");
    for (std::size_t c = 0; c < s.values.size(); ++c)
      FUZZ_CHECK(same_values(it->second.values[c], s.values[c]), "column changed in a round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  check<double>(payload, [](auto p) { return dbp::decode_float_reply(p); });
  check<SerdesValue>(payload, [](auto p) { return dbp::decode_value_reply(p); });
  return 0;
}
