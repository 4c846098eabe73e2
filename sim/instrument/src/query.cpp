/*
 * Turns the arguments of a query into stream requests and encodes the matching rows as the reply.
 * parse_query_args refuses a malformed list as a whole; encode_query_reply then reads each
 * stream's rows once and writes them by column, a block of timestamps first. The two item
 * converters decide how a JSON item appears in a float column or in a typed one. A column has one
 * entry per timestamp, so a client can pair them by position.
 */
#include "instrument_sim/query.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace instrument_sim {

using nlohmann::json;
using serdesbuf::Bytes;
using serdesbuf::SerBuf;
using serdesbuf::SerdesValue;

namespace {

// Appends the 8 bytes lowest first whatever the byte order of the machine. memcpy takes the bit
// pattern without converting the value: the integer 1 gives 01 and seven zero bytes, the double
// 1.0 ends in F0 3F.
template <typename T>
void append_le(Bytes& out, T v) {
  static_assert(sizeof(T) == 8);
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace

// Each entry holds exactly four values: stream id, first time, last time and a list of column
// numbers. One bad entry fails the whole query; an empty column list is accepted and yields
// timestamps alone.
std::expected<std::vector<StreamRequest>, std::string> parse_query_args(std::span<const std::uint8_t> args) {
  const std::string bad = "Malformed query";
  serdesbuf::DesBuf d(args);
  auto all = d.pop_all_values_typed().into_list();
  if (!all || d.exhausted()) return std::unexpected(bad);
  std::vector<StreamRequest> out;
  for (const auto& entry : *all) {
    auto l = entry.into_list();
    if (!l || l->size() != 4) return std::unexpected(bad);
    auto id = (*l)[0].into_u32();
    auto first = (*l)[1].into_u64();
    auto last = (*l)[2].into_u64();
    auto cols = (*l)[3].into_list();
    if (!id || !first || !last || !cols) return std::unexpected(bad);
    StreamRequest r{*id, *first, *last, {}};
    for (const auto& c : *cols) {
      auto v = c.into_u32();
      // Keeps the cast below lossless: 65535 is accepted, 65536 would turn into 0 and is refused.
      if (!v || *v > 0xFFFF) return std::unexpected(bad);
      r.columns.push_back(static_cast<std::uint16_t>(*v));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Texts, null, arrays and objects have no number and become NaN, which keeps their place in the
// column.
double item_as_float(const json& item) {
  if (item.is_boolean()) return item.get<bool>() ? 1.0 : 0.0;
  if (item.is_number()) return item.get<double>();
  return std::numeric_limits<double>::quiet_NaN();
}

SerdesValue item_as_value(const json& item) {
  if (item.is_boolean()) return SerdesValue::boolean(item.get<bool>());
  if (item.is_number()) return SerdesValue::float64(item.get<double>());
  if (item.is_string()) return SerdesValue::str(item.get_ref<const std::string&>());
  // Nested JSON is sent as its text, since a column value here is a boolean, a number or a text.
  if (item.is_array() || item.is_object()) return SerdesValue::str(item.dump());
  return SerdesValue::float64(std::numeric_limits<double>::quiet_NaN());
}

Bytes encode_query_reply(LoggerDb& db, const std::vector<StreamRequest>& requests, QueryKind kind,
                         std::uint64_t reply_time) {
  SerBuf out;
  static const json kNull;
  for (const auto& r : requests) {
    // Anything above the largest signed time means "no upper bound".
    const std::uint64_t last = std::min<std::uint64_t>(r.last, std::numeric_limits<std::int64_t>::max());
    // Read once per request and reused for the timestamps and every column, so they all describe
    // the same rows.
    auto rows = db.rows(r.id, r.first, last);
    out.push_nest();
    out.push_value_typed(SerdesValue::uint32(r.id));
    Bytes ts;
    ts.reserve(rows.size() * 8);
    for (const auto& row : rows) append_le(ts, row.ts);
    out.push_bytes_typed(ts);
    out.push_nest();
    for (const auto col : r.columns) {
      if (kind == QueryKind::Float) {
        Bytes vals;
        vals.reserve(rows.size() * 8);
        for (const auto& row : rows) {
          // A row shorter than the column number gives null, hence NaN: column 5 of a row with two
          // items still fills its 8 bytes.
          append_le(vals, item_as_float(col < row.items.size() ? row.items[col] : kNull));
        }
        out.push_bytes_typed(vals);
      } else {
        out.push_nest();
        for (const auto& row : rows) {
          out.push_value_typed(item_as_value(col < row.items.size() ? row.items[col] : kNull));
        }
        out.push_denest();
      }
    }
    out.push_denest();
    out.push_denest();
  }
  // One time closes the whole reply, after the last stream, not one per stream.
  out.push_value_typed(SerdesValue::uint64(reply_time));
  return std::move(out).take();
}

}  // namespace instrument_sim
