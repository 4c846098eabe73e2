// Reading the logger's stored streams: what the pollers ask for in one pass (PollQuery),
// the rows they get back (PollResult), the logger's two query commands ("query_float",
// "query") with their argument and reply layouts, and the incremental rule that hands
// every row to the pollers once.
//
// All time stamps are microseconds since 1970 on the logger's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvr_interface/cmd_interface.hpp"
#include "panelhost/services/service_commands.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace panelhost {
struct IncrementalPoller;
}  // namespace panelhost

namespace panelhost::db_polling {

using kvr_interface::CommandError;
using kvr_interface::CommandInterface;
using serdesbuf::SerdesValue;

struct MsgID;
struct PollContext;

// The last time stamp of a request that has no upper bound.
inline constexpr std::uint64_t kNoUpperBound = std::numeric_limits<std::uint64_t>::max();

// A float stream reaches back at most this far before the origin when it is new to the poll.
inline constexpr std::uint64_t kFloatLookbackUs = 300'000'000;
// After every reply a stream counts as seen up to at least this long before the reply time.
inline constexpr std::uint64_t kRecentUs = 20'000'000;

// One stream of a PollQuery: its id and the columns asked for, in the order added.
struct QueryEntry {
  std::uint32_t stream = 0;
  std::vector<std::uint16_t> columns;
};

// What the pollers ask for in one pass: the float list is answered by "query_float", the
// value list by "query". One entry per stream id and one column number per entry.
struct PollQuery {
  std::vector<QueryEntry> floats;
  std::vector<QueryEntry> values;
};

// The rows of one stream: the columns that were asked for, the row time stamps (oldest
// first) and one value list per column that the reply carried, in the asked order; value
// k of a column belongs to time stamp k.
template <typename T>
struct Stream {
  std::vector<std::uint16_t> columns;
  std::vector<std::uint64_t> timestamps;
  std::vector<std::vector<T>> values;
};

using FloatStream = Stream<double>;
using ValueStream = Stream<SerdesValue>;

// Read access to a Stream. Reading a column that was not asked for is a programming error
// and fatal (it throws std::logic_error).
template <typename T>
class StreamView {
 public:
  explicit StreamView(const Stream<T>& s) : s_(&s) {}

  std::span<const std::uint16_t> columns() const { return s_->columns; }
  std::span<const std::uint64_t> timestamps() const { return s_->timestamps; }
  std::size_t rows() const { return s_->timestamps.size(); }

  // The values of a column; empty when the reply carried no column at its position.
  std::span<const T> column(std::uint16_t col) const {
    const std::size_t at = position_of(col);
    if (at >= s_->values.size()) return {};
    return s_->values[at];
  }
  // The newest value of a column, or nothing when it has none.
  std::optional<T> latest(std::uint16_t col) const {
    auto c = column(col);
    if (c.empty()) return std::nullopt;
    return c.back();
  }
  // The newest value of a column as text (invalid UTF-8 replaced) when it is a byte
  // string; nothing for any other value or an empty column.
  std::optional<std::string> latest_text(std::uint16_t col) const requires std::same_as<T, SerdesValue>;

 private:
  std::size_t position_of(std::uint16_t col) const;
  const Stream<T>* s_;
};

// The outcome of one pass's query. Every queried stream is present, possibly without rows.
struct PollResult {
  std::map<std::uint32_t, FloatStream> float_streams;
  std::map<std::uint32_t, ValueStream> value_streams;
  // For every queried stream that has a last-seen time: how far the reply time is ahead
  // of it, in microseconds (0 when it is not ahead).
  std::map<std::uint32_t, std::uint64_t> stream_ages;
  // The logger's clock at the pass's last reply; 0 when no command went out.
  std::uint64_t reply_time = 0;

  std::optional<StreamView<double>> float_stream(const MsgID& m) const;
  std::optional<StreamView<SerdesValue>> value_stream(const MsgID& m) const;
  std::optional<std::uint64_t> age(const MsgID& m) const;

  // The newest column-0 value of a float stream as a live reading: NaN when the entry is
  // unmatched, has no age or is older than max_age; nothing (leave the reading as it is)
  // when the stream or its column has no rows in this pass.
  std::optional<float> live_reading(const MsgID& m, std::chrono::nanoseconds max_age) const;

  // live_reading handed to a callback, which is not called when there is nothing.
  template <typename F>
  void live_value(const MsgID& m, std::chrono::nanoseconds max_age, F&& callback) const {
    if (auto v = live_reading(m, max_age)) callback(*v);
  }
};

// One stream of a logger query: id, first and last time stamp (inclusive), columns.
using StreamQuery = services::logger::StreamQuery;
using StreamQueries = std::vector<StreamQuery>;

// One decoded reply: per stream its rows (columns not filled in: the reply does not name
// them) and the reply time that closes every reply.
template <typename T>
struct QueryResult {
  std::map<std::uint32_t, Stream<T>> streams;
  std::uint64_t reply_time = 0;
};

// Decoders of the reply payloads. A payload that does not have the reply layout gives a
// CommandFailed error whose text says where it went wrong.
std::expected<QueryResult<double>, CommandError> decode_float_reply(std::span<const std::uint8_t> payload);
std::expected<QueryResult<SerdesValue>, CommandError> decode_value_reply(std::span<const std::uint8_t> payload);

// "query_float" / "query" on a logger connection whose lock the caller holds.
std::expected<QueryResult<double>, CommandError> query_logger_f64(CommandInterface& logger,
                                                                  std::span<const StreamQuery> queries);
std::expected<QueryResult<SerdesValue>, CommandError> query_logger_values(CommandInterface& logger,
                                                                          std::span<const StreamQuery> queries);

// The rows that are new since the last pass, under "incremental_poller" and, inside it,
// "logger_query_server". Nothing when a command or a decoding failed; what succeeded
// before the failure stays done.
std::optional<PollResult> run_query(const PollContext& state, const PollQuery& query);

// run_query on a given cursor and connection (the caller holds their locks).
std::optional<PollResult> run_query_on(IncrementalPoller& cursor, CommandInterface& logger, const PollQuery& query);

}  // namespace panelhost::db_polling
