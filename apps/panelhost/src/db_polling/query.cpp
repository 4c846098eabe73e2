/*
 * Asks the logger for the rows added since the last pass and decodes its binary replies into
 * streams that the pollers read by column number. The cursor holds the newest time seen per stream
 * and the logger's time of the last reply; it sets the lower bound of each query and moves on with
 * each reply. Float streams are asked for first, then value streams, and the stream ages are
 * worked out last. A failed command or an undecodable reply makes the whole query come back
 * empty-handed.
 */
#include "panelhost/db_polling/query.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "panelhost/core/survey_state.hpp"
#include "panelhost/db_polling/poller.hpp"
#include "panelhost/util/debug_text.hpp"

namespace panelhost::db_polling {

using serdesbuf::Bytes;
using serdesbuf::DesBuf;
using serdesbuf::Tag;

namespace {

constexpr auto kTag = [](Tag t) { return static_cast<std::uint8_t>(t); };

// Packed little-endian 8-byte values.
template <typename T>
std::vector<T> unpack8(const Bytes& b) {
  static_assert(sizeof(T) == 8);
  // A tail shorter than 8 bytes would be dropped silently here, so the callers refuse such lengths
  // first.
  std::vector<T> out(b.size() / 8);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * 8);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint64_t bits = 0;
      // Goes from the last byte to the first, so that byte 0 ends up lowest: 01 02 00 00 00 00 00
      // 00 gives 0x0201 = 513.
      for (int k = 7; k >= 0; --k) bits = (bits << 8) | b[i * 8 + static_cast<std::size_t>(k)];
      std::memcpy(&out[i], &bits, 8);
    }
  }
  return out;
}

CommandError decode_error(const char* text) { return CommandError::command_failed(text); }

// One float column: a byte string of packed doubles.
std::expected<std::vector<double>, CommandError> float_column(DesBuf& d) {
  // Kept in a local because the pointer taken next refers to the bytes inside it.
  auto v = d.pop_typed_value();
  const auto* b = std::get_if<Bytes>(&v.storage());
  if (b == nullptr) return std::unexpected(decode_error("Expected a float column"));
  if (b->size() % 8 != 0) return std::unexpected(decode_error("Column length is not a multiple of 8"));
  return unpack8<double>(*b);
}

// One value column: Nest, one typed value per row, Denest.
std::expected<std::vector<SerdesValue>, CommandError> value_column(DesBuf& d) {
  if (!d.pop_typed_value().is(Tag::Nest)) return std::unexpected(decode_error("Expected column array"));
  std::vector<SerdesValue> out;
  for (;;) {
    auto v = d.pop_typed_value();
    if (v.is(Tag::Denest)) return out;
    if (v.is(Tag::Unknown)) return std::unexpected(decode_error("Expected column array!"));
    // A nested value counts as one row, which keeps row numbers in step with the time stamps. It
    // has to be consumed here, or its own Denest would pass for the end of the column.
    if (v.is(Tag::Nest)) {
      auto inner = d.pop_all_values_typed();
      if (d.exhausted()) return std::unexpected(decode_error("Expected column array!"));
      out.push_back(std::move(inner));
    } else {
      out.push_back(std::move(v));
    }
  }
}

// A reply is any number of stream blocks followed by the logger's time. Each block is Nest, stream
// id, packed time stamps, a nested list of columns, and Denest. A reply without blocks is valid
// and carries the time alone. The first fault rejects the whole reply, so no partly decoded stream
// gets out.
template <typename T>
std::expected<QueryResult<T>, CommandError> decode_reply(std::span<const std::uint8_t> payload) {
  DesBuf d(payload);
  QueryResult<T> out;
  while (!d.at_end() && d.peek_uint8() == kTag(Tag::Nest)) {
    (void)d.pop_typed_value();
    const auto id = d.pop_typed_value();
    const auto ts = d.pop_typed_value();
    const auto* id_v = std::get_if<std::uint32_t>(&id.storage());
    const auto* ts_v = std::get_if<Bytes>(&ts.storage());
    if (id_v == nullptr || ts_v == nullptr) return std::unexpected(decode_error("Deserialisation failed!"));
    if (ts_v->size() % 8 != 0) return std::unexpected(decode_error("Time stamp length is not a multiple of 8"));
    Stream<T> stream;
    stream.timestamps = unpack8<std::uint64_t>(*ts_v);

    if (!d.pop_typed_value().is(Tag::Nest)) return std::unexpected(decode_error("Expected column list"));
    for (;;) {
      // Only peeked at: if it is not the end of the list, it is the start of a column, which the
      // column decoder has to read itself.
      if (!d.at_end() && d.peek_uint8() == kTag(Tag::Denest)) {
        (void)d.pop_typed_value();
        break;
      }
      if constexpr (std::is_same_v<T, double>) {
        auto col = float_column(d);
        if (!col) return std::unexpected(col.error());
        stream.values.push_back(std::move(*col));
      } else {
        auto col = value_column(d);
        if (!col) return std::unexpected(col.error());
        stream.values.push_back(std::move(*col));
      }
    }
    // Whatever else the block holds, up to the Denest that closes it.
    bool lost = false;
    for (;;) {
      if (d.at_end()) return std::unexpected(decode_error("Failed looking for denest"));
      const auto v = d.pop_typed_value();
      if (v.is(Tag::Denest)) break;
      if (v.is(Tag::Unknown)) lost = true;
    }
    if (lost || d.exhausted()) return std::unexpected(decode_error("Deserialisation failed!"));
    // If a stream id comes twice, the later block replaces the earlier one.
    out.streams.insert_or_assign(*id_v, std::move(stream));
  }
  const auto trailer = d.pop_typed_value();
  const auto* t = std::get_if<std::uint64_t>(&trailer.storage());
  if (t == nullptr) return std::unexpected(decode_error("Deserialisation of trailer failed!"));
  out.reply_time = *t;
  return out;
}

// Query bounds include their end points, so the next query starts one past the last time seen. The
// largest bound stays put instead of wrapping round.
std::uint64_t saturating_next(std::uint64_t t) { return t == kNoUpperBound ? t : t + 1; }

// Moves the cursor after a successful reply and turns the reply's blocks into the
// entries' streams.
template <typename T>
void take_reply(IncrementalPoller& cursor, const std::vector<QueryEntry>& entries, QueryResult<T>& reply,
                std::map<std::uint32_t, Stream<T>>& into) {
  cursor.time_origin = reply.reply_time;
  // The cursor of a silent stream is pulled up to this time, so it trails the reply by at most
  // kRecentUs: a newest row at twice that distance still gives reply_time - kRecentUs. The test
  // keeps the unsigned subtraction from wrapping for small times.
  const std::uint64_t recent = reply.reply_time >= kRecentUs ? reply.reply_time - kRecentUs : 0;
  for (const auto& e : entries) {
    // A stream the logger left out counts as one without rows.
    Stream<T> stream;
    if (auto it = reply.streams.find(e.stream); it != reply.streams.end()) stream = std::move(it->second);
    std::uint64_t candidate = recent;
    if (!stream.timestamps.empty() && stream.timestamps.back() > recent) candidate = stream.timestamps.back();
    auto seen = cursor.last_seen.find(e.stream);
    // Not expected, as the query began after that time. It is only reported; the rows are used all
    // the same.
    if (!stream.timestamps.empty() && seen != cursor.last_seen.end() && stream.timestamps.front() < seen->second) {
      debug_text::print_line("Query returned TS > last TS?");
    }
    if (seen == cursor.last_seen.end()) {
      cursor.last_seen.emplace(e.stream, candidate);
    } else {
      // The cursor never moves back, not even when the reply holds older rows.
      seen->second = std::max(seen->second, candidate);
    }
    // The reply gives columns by position without their numbers, so the asked-for list is attached
    // here; position_of() depends on it.
    stream.columns = e.columns;
    into.insert_or_assign(e.stream, std::move(stream));
  }
}

void add_ages(const IncrementalPoller& cursor, const std::vector<QueryEntry>& entries, PollResult& result) {
  for (const auto& e : entries) {
    auto seen = cursor.last_seen.find(e.stream);
    if (seen == cursor.last_seen.end()) continue;
    // Both times come from the logger, so the host's clock plays no part: origin 10000000 and last
    // row 9400000 give an age of 600000 µs. A row newer than the origin counts as age 0.
    result.stream_ages.insert_or_assign(e.stream,
                                        cursor.time_origin > seen->second ? cursor.time_origin - seen->second : 0);
  }
}

}  // namespace

// Maps a logger column number to its place in the stream: with columns {5} asked for, column 5 is
// at place 0. Reading a column that was not asked for is a programming error, hence the exception
// rather than an empty result.
template <typename T>
std::size_t StreamView<T>::position_of(std::uint16_t col) const {
  auto it = std::find(s_->columns.begin(), s_->columns.end(), col);
  if (it == s_->columns.end()) {
    throw std::logic_error(fmt::format("column {} of a stream was read but not queried", col));
  }
  return static_cast<std::size_t>(it - s_->columns.begin());
}

template <typename T>
std::optional<std::string> StreamView<T>::latest_text(std::uint16_t col) const requires std::same_as<T, SerdesValue> {
  auto v = latest(col);
  if (!v) return std::nullopt;
  auto s = v->into_string();
  if (!s) return std::nullopt;
  return std::move(*s);
}

// The template members are defined in this source file, so each element type used elsewhere has to
// be instantiated here.
template class StreamView<double>;
template class StreamView<SerdesValue>;

// Nothing is returned for an unmatched message or a stream that was not queried. A queried stream
// without new rows still gives a view, one with no rows.
std::optional<StreamView<double>> PollResult::float_stream(const MsgID& m) const {
  if (!m.id) return std::nullopt;
  auto it = float_streams.find(*m.id);
  if (it == float_streams.end()) return std::nullopt;
  return StreamView<double>(it->second);
}

std::optional<StreamView<SerdesValue>> PollResult::value_stream(const MsgID& m) const {
  if (!m.id) return std::nullopt;
  auto it = value_streams.find(*m.id);
  if (it == value_streams.end()) return std::nullopt;
  return StreamView<SerdesValue>(it->second);
}

std::optional<std::uint64_t> PollResult::age(const MsgID& m) const {
  if (!m.id) return std::nullopt;
  auto it = stream_ages.find(*m.id);
  if (it == stream_ages.end()) return std::nullopt;
  return it->second;
}

// Has three outcomes: NaN when the stream is too old or its age unknown, nothing when it is recent
// enough but brought no new row in this pass, and otherwise the latest value. Age is tested first,
// so a new row that is already too old gives NaN as well.
std::optional<float> PollResult::live_reading(const MsgID& m, std::chrono::nanoseconds max_age) const {
  const auto a = age(m);
  const auto max_us = std::chrono::duration_cast<std::chrono::microseconds>(max_age).count();
  // A negative limit is caught before the cast, which would turn it into a huge one that no age
  // exceeds.
  if (!a || max_us < 0 || *a > static_cast<std::uint64_t>(max_us)) return std::numeric_limits<float>::quiet_NaN();
  auto s = float_stream(m);
  if (!s) return std::nullopt;
  auto v = s->latest(0);
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

std::expected<QueryResult<double>, CommandError> decode_float_reply(std::span<const std::uint8_t> payload) {
  return decode_reply<double>(payload);
}

std::expected<QueryResult<SerdesValue>, CommandError> decode_value_reply(std::span<const std::uint8_t> payload) {
  return decode_reply<SerdesValue>(payload);
}

// The streams come back without their column numbers; the caller attaches them before reading by
// column. An empty list of queries serves to ask for the logger's time only.
std::expected<QueryResult<double>, CommandError> query_logger_f64(CommandInterface& logger,
                                                                  std::span<const StreamQuery> queries) {
  auto reply = services::logger::query_float(logger, queries);
  if (!reply) return std::unexpected(reply.error());
  return decode_float_reply(*reply);
}

std::expected<QueryResult<SerdesValue>, CommandError> query_logger_values(CommandInterface& logger,
                                                                          std::span<const StreamQuery> queries) {
  auto reply = services::logger::query(logger, queries);
  if (!reply) return std::unexpected(reply.error());
  return decode_value_reply(*reply);
}

std::optional<PollResult> run_query_on(IncrementalPoller& cursor, CommandInterface& logger, const PollQuery& query) {
  PollResult result;
  if (!query.floats.empty()) {
    // 0 marks a cursor that was reset, as on a project change. The look-back needs the logger's
    // present time, so that is fetched first.
    if (cursor.time_origin == 0) {
      auto origin = query_logger_f64(logger, {});
      if (!origin) return std::nullopt;
      cursor.time_origin = origin->reply_time;
    }
    const std::uint64_t floor = cursor.time_origin >= kFloatLookbackUs ? cursor.time_origin - kFloatLookbackUs : 0;
    StreamQueries queries;
    for (const auto& e : query.floats) {
      std::uint64_t from = floor;
      if (auto seen = cursor.last_seen.find(e.stream); seen != cursor.last_seen.end()) {
        // After a long pause the look-back wins over the last time seen: old float rows are
        // skipped rather than read in bulk.
        from = std::max(seen->second, floor);
      }
      queries.push_back(StreamQuery{e.stream, saturating_next(from), kNoUpperBound, e.columns});
    }
    auto reply = query_logger_f64(logger, queries);
    if (!reply) return std::nullopt;
    take_reply(cursor, query.floats, *reply, result.float_streams);
  }
  if (!query.values.empty()) {
    StreamQueries queries;
    for (const auto& e : query.values) {
      auto seen = cursor.last_seen.find(e.stream);
      // Value streams have no look-back limit: they carry events such as station starts and
      // renames, which have to be replayed from the first row of the project.
      const std::uint64_t first = seen == cursor.last_seen.end() ? 1 : saturating_next(seen->second);
      queries.push_back(StreamQuery{e.stream, first, kNoUpperBound, e.columns});
    }
    auto reply = query_logger_values(logger, queries);
    if (!reply) return std::nullopt;
    take_reply(cursor, query.values, *reply, result.value_streams);
  }
  // Ages wait until both replies are in, because each of them moves the time origin they are
  // measured from.
  add_ages(cursor, query.floats, result);
  add_ages(cursor, query.values, result);
  if (!query.floats.empty() || !query.values.empty()) result.reply_time = cursor.time_origin;
  return result;
}

// Both locks are held for the whole exchange, so the cursor cannot change between setting the
// bounds and recording the reply. The cursor is locked before the logger.
std::optional<PollResult> run_query(const PollContext& state, const PollQuery& query) {
  auto cursor = state.incremental_poller.lock_p();
  auto logger = state.logger_query_server.lock_p();
  return run_query_on(*cursor, *logger, query);
}

}  // namespace panelhost::db_polling
