#include "panelhost/db_polling/query.hpp"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "db_polling_support.hpp"
#include "panelhost/db_polling/poller.hpp"
#include "panelhost/live_state/project_state.hpp"

namespace panelhost::db_polling {
namespace {

using namespace std::chrono_literals;
using serdesbuf::Bytes;
using serdesbuf::SerBuf;
using testing::append_f64;
using testing::append_u64;

// Reply payloads built piece by piece.
struct Reply {
  SerBuf b;
  // The comma operator discards the push's own result and yields *this, so calls chain in the
  // order in which the bytes are laid down.
  Reply& nest() { return b.push_nest(), *this; }
  Reply& denest() { return b.push_denest(), *this; }
  Reply& u32(std::uint32_t v) { return b.push_value_typed(SerdesValue::uint32(v)), *this; }
  Reply& u64(std::uint64_t v) { return b.push_value_typed(SerdesValue::uint64(v)), *this; }
  Reply& value(const SerdesValue& v) { return b.push_value_typed(v), *this; }
  Reply& bytes(const Bytes& v) { return b.push_bytes_typed(v), *this; }
  // Writes one bare byte without a type in front. Placed where a typed value is due, it gives the
  // decoder something it cannot read.
  Reply& raw(std::uint8_t v) { return b.push_uint8(v), *this; }
  // Packs the stamps into a single byte string of 8 bytes each, so {1, 2} becomes 16 bytes. An
  // empty list still writes an empty byte string, which decodes as a block without rows.
  Reply& stamps(std::vector<std::uint64_t> ts) {
    Bytes out;
    for (auto t : ts) append_u64(out, t);
    return bytes(out);
  }
  Reply& floats(std::vector<double> vs) {
    Bytes out;
    for (auto v : vs) append_f64(out, v);
    return bytes(out);
  }
  Bytes done() { return b.bytes(); }
};

struct DecodeCase {
  std::string what;
  bool value_reply;  // "query" instead of "query_float"
  Bytes payload;
  std::string error;  // empty: decodes
};

TEST(QueryDecode, RepliesAndEveryDecodingFailure) {
  // A block is Nest, the stream id as uint32, the time stamps as one byte string, Nest, the
  // columns, Denest, Denest. The reply time follows the last block as uint64. A float column is
  // one byte string, while a value column is a Nest of its own with typed values inside. Failing
  // cases break this layout and expect the message of the step that meets the break.
  const std::vector<DecodeCase> cases = {
      {"no streams, only the reply time", false, Reply().u64(5).done(), ""},
      {"one float block", false,
       Reply().nest().u32(7).stamps({1, 2}).nest().floats({1.5, 2.5}).denest().denest().u64(9).done(), ""},
      {"one value block", true,
       Reply()
           .nest()
           .u32(7)
           .stamps({1})
           .nest()
           .nest()
           .value(SerdesValue::str("a"))
           .denest()
           .denest()
           .denest()
           .u64(9)
           .done(),
       ""},
      {"extra values before the block's end are passed over", false,
       Reply().nest().u32(7).stamps({}).nest().denest().value(SerdesValue::uint8(1)).denest().u64(9).done(), ""},
      {"empty payload", false, Bytes{}, "Deserialisation of trailer failed!"},
      {"reply time of the wrong kind", false, Reply().u32(5).done(), "Deserialisation of trailer failed!"},
      {"no reply time after a block", false, Reply().nest().u32(7).stamps({}).nest().denest().denest().done(),
       "Deserialisation of trailer failed!"},
      {"time stamps not followed by a column list", false,
       Reply().nest().u32(7).stamps({1}).floats({1.0}).denest().u64(9).done(), "Expected column list"},
      {"value column without its Nest", true,
       Reply().nest().u32(7).stamps({1}).nest().value(SerdesValue::str("a")).denest().denest().u64(9).done(),
       "Expected column array"},
      {"value column cut short", true,
       Reply().nest().u32(7).stamps({1}).nest().nest().value(SerdesValue::str("a")).done(), "Expected column array!"},
      {"value column with an unreadable value", true,
       Reply().nest().u32(7).stamps({1}).nest().nest().raw(0x20).denest().denest().denest().u64(9).done(),
       "Expected column array!"},
      {"float column that is not a byte string", false,
       Reply().nest().u32(7).stamps({1}).nest().value(SerdesValue::float64(1)).denest().denest().u64(9).done(),
       "Expected a float column"},
      {"reply ends inside the column list", false, Reply().nest().u32(7).stamps({1}).nest().floats({1.0}).done(),
       "Expected a float column"},
      {"float column length not a multiple of 8", false,
       Reply().nest().u32(7).stamps({1}).nest().bytes(Bytes(12, 0)).denest().denest().u64(9).done(),
       "Column length is not a multiple of 8"},
      {"time stamps length not a multiple of 8", false,
       Reply().nest().u32(7).bytes(Bytes(9, 0)).nest().denest().denest().u64(9).done(),
       "Time stamp length is not a multiple of 8"},
      {"reply ends before the block's Denest", false, Reply().nest().u32(7).stamps({}).nest().denest().done(),
       "Failed looking for denest"},
      {"unreadable value inside the block", false,
       Reply().nest().u32(7).stamps({}).nest().denest().raw(0x33).denest().u64(9).done(), "Deserialisation failed!"},
      {"stream id of the wrong kind", false, Reply().nest().u64(7).stamps({}).nest().denest().denest().u64(9).done(),
       "Deserialisation failed!"},
      {"time stamps of the wrong kind", false, Reply().nest().u32(7).u64(1).nest().denest().denest().u64(9).done(),
       "Deserialisation failed!"},
  };
  for (const auto& c : cases) {
    // The two decoders return different result types, so only the error is carried out of the
    // branches and the checks below serve both.
    std::optional<CommandError> err;
    if (c.value_reply) {
      auto r = decode_value_reply(c.payload);
      if (!r) err = r.error();
    } else {
      auto r = decode_float_reply(c.payload);
      if (!r) err = r.error();
    }
    if (c.error.empty()) {
      // The message after << is evaluated only when the check fails, which is when err holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(err) << c.what << ": " << err->display();
    } else {
      // ASSERT leaves the test here when there is no error; the two checks after it dereference
      // err.
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err->kind(), CommandError::Kind::CommandFailed) << c.what;
      EXPECT_EQ(err->text(), c.error) << c.what;
    }
  }
}

TEST(QueryDecode, RowsColumnsLongFormAndRepeatedStreams) {
  // 10,000 rows: the time stamps and the column need the long form of Bytes.
  std::vector<std::uint64_t> ts;
  std::vector<double> vs;
  for (int i = 0; i < 10'000; ++i) {
    ts.push_back(1'000 + static_cast<std::uint64_t>(i));
    // Multiples of 0.5 are exact in a double, so the decoded column can be compared with == and
    // needs no tolerance.
    vs.push_back(i * 0.5);
  }
  // Stream 3 comes twice, first with one row and one column, then with 10,000 rows and two
  // columns. The expected result has exactly the second block's rows and columns, so a repeated
  // block replaces the earlier one and is not appended to it.
  auto payload = Reply()
                     .nest()
                     .u32(3)
                     .stamps({1})
                     .nest()
                     .floats({-1})
                     .denest()
                     .denest()
                     .nest()
                     .u32(3)
                     .stamps(ts)
                     .nest()
                     .floats(vs)
                     .floats(vs)
                     .denest()
                     .denest()
                     .u64(77)
                     .done();
  auto r = decode_float_reply(payload);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->reply_time, 77u);
  ASSERT_EQ(r->streams.size(), 1u);
  // The later block of a repeated stream wins.
  const auto& s = r->streams.at(3);
  EXPECT_EQ(s.timestamps, ts);
  ASSERT_EQ(s.values.size(), 2u);
  EXPECT_EQ(s.values[1], vs);
}

TEST(StreamViews, ColumnsByNumberAndTheReadButNotQueriedRule) {
  ValueStream s;
  // values runs parallel to columns, by position and not by column number: column 2 is values[0]
  // and column 0 is values[1]. A lookup that used the number as an index would run past the two
  // entries.
  s.columns = {2, 0};
  s.timestamps = {1, 2};
  s.values = {{SerdesValue::str("old"), SerdesValue::str("new\xff")}, {SerdesValue::uint32(1), SerdesValue::uint32(2)}};
  StreamView<SerdesValue> v(s);
  // The text comes from the last row. Its byte 0xFF is not valid UTF-8 and comes back as the
  // replacement character U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(v.latest_text(2), "new\xEF\xBF\xBD");
  EXPECT_EQ(v.latest_text(0), std::nullopt);  // a number, not a byte string
  // Asking for a column that is not in the stream's list is a mistake in the calling code, so it
  // throws; missing data, by contrast, gives nullopt.
  try {
    (void)v.latest_text(1);
    FAIL() << "reading column 1 must be fatal";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "column 1 of a stream was read but not queried");
  }

  // A column the reply did not carry, and a column without rows.
  ValueStream short_reply;
  short_reply.columns = {0, 1};
  // Two columns were asked for but only one is present, and that one is empty: column 0 has no
  // rows and column 1 has no entry at all.
  short_reply.values = {{}};
  StreamView<SerdesValue> w(short_reply);
  EXPECT_EQ(w.latest_text(0), std::nullopt);
  EXPECT_EQ(w.latest_text(1), std::nullopt);
}

TEST(StreamViews, LiveValueFreshStaleAndWithoutRows) {
  MsgID fresh{"fresh"}, stale{"stale"}, quiet{"quiet"}, unmatched{"unmatched"}, no_age{"no age"};
  fresh.id = 1;
  stale.id = 2;
  quiet.id = 3;
  no_age.id = 4;
  PollResult r;
  // The braces hold the columns, the time stamps and then one vector of values per column.
  r.float_streams[1] = FloatStream{{0}, {5}, {{2.5}}};
  r.float_streams[2] = FloatStream{{0}, {5}, {{7.0}}};
  r.float_streams[3] = FloatStream{{0}, {}, {{}}};
  r.float_streams[4] = FloatStream{{0}, {5}, {{1.0}}};
  // Ages are in microseconds, so stream 3 was seen 1 µs ago although it has no rows. Stream 4 has
  // a row but no age, and is treated like a stale stream.
  r.stream_ages = {{1, 3 * kSecond}, {2, 12 * kSecond}, {3, 1}};

  struct Case {
    const MsgID* m;
    std::optional<float> want;  // nullopt: not called; NaN checked by isnan
    bool nan;
  };
  const std::vector<Case> cases = {{&fresh, 2.5f, false},
                                   {&stale, std::nullopt, true},
                                   {&quiet, std::nullopt, false},
                                   {&unmatched, std::nullopt, true},
                                   {&no_age, std::nullopt, true}};
  for (const auto& c : cases) {
    std::optional<float> got;
    // With a limit of 10 s, the stream of 3 s passes on its 2.5 and the one of 12 s passes NaN in
    // spite of its row. A fresh stream without rows does not call back at all, so the receiver
    // keeps its earlier value.
    r.live_value(*c.m, 10s, [&](float v) { got = v; });
    if (c.nan) {
      ASSERT_TRUE(got) << c.m->pattern;
      EXPECT_TRUE(std::isnan(*got)) << c.m->pattern;
    } else {
      // An empty want matches only if the callback did not run, so one comparison covers both the
      // value and the silence.
      EXPECT_EQ(got, c.want) << c.m->pattern;
    }
  }
  // Exactly at the limit still counts as fresh.
  std::optional<float> got;
  r.live_value(fresh, 3s, [&](float v) { got = v; });
  EXPECT_EQ(got, 2.5f);
}

TEST(PollQueries, AddColumnsMergesPerStreamInOrder) {
  MsgID a{"a"}, b{"b"}, none{"none"};
  a.id = 5;
  b.id = 6;
  std::vector<QueryEntry> list;
  // Stream 5 is added with {0, 1} and again with {1, 2}; its first entry grows to {0, 1, 2}
  // without repeating column 1. The message without an id adds no entry, and entries stay in the
  // order in which their streams first came.
  add_columns(list, a, {0, 1});
  add_columns(list, none, {3});
  add_columns(list, b, {4});
  add_columns(list, a, {1, 2});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].stream, 5u);
  EXPECT_EQ(list[0].columns, (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(list[1].stream, 6u);
}

// The incremental rule over several passes against a stand-in logger.
class Cursor : public testing::ServicesFixture {
 protected:
  // Returns nullopt when a query of the pass fails. The cursor lives in state_ and not in the
  // result, so it outlasts each call.
  std::optional<PollResult> pass(const PollQuery& q) { return run_query(PollContext::of(*state_), q); }
  // Returns a copy, so a test looks at the cursor as it stood at the time of the call.
  IncrementalPoller cursor() { return *state_->incremental_poller.lock_p(); }

  // The first list of a PollQuery holds float streams and the second value streams; both helpers
  // ask for column 0 of one stream.
  static PollQuery floats(std::uint32_t id) { return PollQuery{{{id, {0}}}, {}}; }
  static PollQuery values(std::uint32_t id) { return PollQuery{{}, {{id, {0}}}}; }
};

TEST_F(Cursor, FloatStreamsStartAtTheOriginLessFiveMinutesThenAfterTheirLastRow) {
  const std::uint64_t o = 1'000 * kSecond;
  services_.set_reply_time(o);
  services_.add_float_row(1, o - 400 * kSecond, {1});  // before the look-back: never delivered
  services_.add_float_row(1, o - 2 * kSecond, {2});

  auto r = pass(floats(1));
  ASSERT_TRUE(r);
  auto q = services_.queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].command, "query_float");
  EXPECT_TRUE(q[0].streams.empty());  // the origin
  // The first pass learns the reply time of 1000 s from an empty query and then asks from 700 s
  // plus 1 µs. The start is inclusive, hence the + 1 after the last position that counts as seen.
  // The row at 600 s falls before it.
  EXPECT_EQ(q[1].streams.at(1).first, o - 300 * kSecond + 1);
  EXPECT_EQ(q[1].streams.at(1).last, kNoUpperBound);
  EXPECT_EQ(r->float_streams.at(1).values.at(0), std::vector<double>{2});
  EXPECT_EQ(r->stream_ages.at(1), 2 * kSecond);
  EXPECT_EQ(r->reply_time, o);

  // Next pass: after the last row seen (newer than the look-back floor).
  services_.clear_queries();
  services_.set_reply_time(o + kSecond);
  r = pass(floats(1));
  ASSERT_TRUE(r);
  q = services_.queries();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].streams.at(1).first, o - 2 * kSecond + 1);
  EXPECT_TRUE(r->float_streams.at(1).timestamps.empty());

  // A stream first listed later reaches back 300 s before the latest reply time.
  services_.clear_queries();
  ASSERT_TRUE(pass(PollQuery{{{1, {0}}, {9, {0}}}, {}}));
  q = services_.queries();
  ASSERT_EQ(q.size(), 1u);
  // The latest reply time is now 1001 s, so stream 9 starts at 701 s plus 1 µs while stream 1 goes
  // on from its own last row at 998 s.
  EXPECT_EQ(q[0].streams.at(9).first, o + kSecond - 300 * kSecond + 1);
  EXPECT_EQ(q[0].streams.at(1).first, o - 2 * kSecond + 1);
}

TEST_F(Cursor, EarlyTimesNeverWrapAround) {
  services_.set_reply_time(5 * kSecond);  // below both the 20 s and the 300 s floor
  auto r = pass(floats(1));
  ASSERT_TRUE(r);
  // The times are unsigned, so 5 s less 300 s would wrap to a huge start and hide every row. The
  // subtraction stops at 0 instead, which gives a start of 1. Query 0 is the empty one for the
  // origin.
  EXPECT_EQ(services_.queries().at(1).streams.at(1).first, 1u);
  // The 20 s floor stops at 0 in the same way, so the age is the full 5 s of the reply time.
  EXPECT_EQ(cursor().last_seen.at(1), 0u);
  EXPECT_EQ(r->stream_ages.at(1), 5 * kSecond);
}

TEST_F(Cursor, ValueStreamsStartAtTheirFirstRowAndStreamsWithoutRowsAgeAtMostTwentySeconds) {
  const std::uint64_t o = 5'000 * kSecond;
  services_.set_reply_time(o);
  services_.add_row(2, 10, {SerdesValue::str("first ever")});
  auto r = pass(values(2));
  ASSERT_TRUE(r);
  auto q = services_.queries();
  ASSERT_EQ(q.size(), 1u);  // no origin query for the value list
  EXPECT_EQ(q[0].command, "query");
  // Value streams have no 300 s look-back: the start of 1 reaches the row at 10 µs although the
  // reply time is 5000 s.
  EXPECT_EQ(q[0].streams.at(2).first, 1u);
  EXPECT_EQ(StreamView<SerdesValue>(r->value_streams.at(2)).latest_text(0), "first ever");
  // No row newer than the reply time less 20 s: the stream counts as seen up to there.
  EXPECT_EQ(cursor().last_seen.at(2), o - 20 * kSecond);
  EXPECT_EQ(r->stream_ages.at(2), 20 * kSecond);
  // The origin is set from the reply to the value query itself.
  EXPECT_EQ(cursor().time_origin, o);

  services_.clear_queries();
  services_.add_row(2, o - 3 * kSecond, {SerdesValue::str("new")});
  r = pass(values(2));
  ASSERT_TRUE(r);
  // The start follows the floor of 4980 s and not the old row at 10 µs. The new row at 4997 s then
  // brings the age down to 3 s.
  EXPECT_EQ(services_.queries().at(0).streams.at(2).first, o - 20 * kSecond + 1);
  EXPECT_EQ(r->stream_ages.at(2), 3 * kSecond);
}

TEST_F(Cursor, AFailedValueQueryKeepsWhatTheFloatQueryFetched) {
  const std::uint64_t o = 1'000 * kSecond;
  services_.set_reply_time(o);
  services_.add_float_row(1, o - kSecond, {1});
  services_.fail_queries("query", 1);
  PollQuery both{{{1, {0}}}, {{2, {0}}}};
  // The pass as a whole fails, yet the float query before it succeeded and its cursor has moved to
  // 999 s. The second pass starts after that, so the row is not fetched again.
  EXPECT_FALSE(pass(both));
  EXPECT_EQ(cursor().last_seen.at(1), o - kSecond);

  services_.clear_queries();
  auto r = pass(both);
  ASSERT_TRUE(r);
  const auto q = services_.queries();
  ASSERT_EQ(q.size(), 2u);  // the origin is known: no empty query
  EXPECT_EQ(q[0].streams.at(1).first, o - kSecond + 1);
  EXPECT_TRUE(r->float_streams.at(1).timestamps.empty());
}

TEST_F(Cursor, NothingAskedSendsNothing) {
  auto r = pass(PollQuery{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(services_.queries().empty());
  EXPECT_TRUE(r->float_streams.empty());
  // Without a query there is no reply to take a time from, so the result keeps 0 and the pass
  // still counts as a success.
  EXPECT_EQ(r->reply_time, 0u);
}

}  // namespace
}  // namespace panelhost::db_polling
