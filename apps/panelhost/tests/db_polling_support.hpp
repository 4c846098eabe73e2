// A stand-in logger and calibration service for the tests of the database poll: streams of
// rows held in memory, answered with the reply layouts of "get_messages", "query_float" and
// "query", and every request recorded.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvr_interface/http_server.hpp"
#include "kvr_interface/rpc.hpp"
#include "panelhost/db_polling/query.hpp"
#include "serdesbuf/serdesbuf.hpp"
#include "state_test_support.hpp"

namespace panelhost::db_polling {
// One second on the logger's clock (microseconds).
inline constexpr std::uint64_t kSecond = 1'000'000;
}  // namespace panelhost::db_polling

namespace panelhost::testing {

namespace rpc = kvr_interface::rpc;
using serdesbuf::Bytes;
using serdesbuf::SerBuf;
using serdesbuf::SerdesValue;

// Writes the low byte first: byte i is v shifted right by 8 * i and cut to eight bits by the cast.
// 0x0102 becomes 02 01 followed by six zero bytes, on a host of either byte order.
inline void append_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies the bit pattern with memcpy, since reading a double through an integer pointer is
// undefined behaviour, and then shares the byte order of append_u64.
inline void append_f64(Bytes& b, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  append_u64(b, bits);
}

// One query request as the logger received it.
struct ReceivedQuery {
  std::string command;
  // Keyed by stream id, so a reply built from it goes in ascending id order, and a second entry
  // for the same id in one request replaces the first.
  std::map<std::uint32_t, db_polling::StreamQuery> streams;
};

class FakeServices {
 public:
  // A stored row: time stamp and one value per column.
  struct Row {
    std::uint64_t ts;
    std::vector<SerdesValue> items;
  };

  // Port 0 leaves the choice of a free port to the system, and address() reports the one taken.
  // The handlers capture `this`, so the object has to stay where it was built.
  FakeServices() : http_("127.0.0.1", 0) {
    logger_.add_command("get_messages", [this](serdesbuf::DesBuf&) -> rpc::CommandResult {
      std::lock_guard g(m_);
      // Counted before the refusal is looked at, so listings() includes the refused ones.
      ++listings_;
      if (fail_listing_) return std::unexpected(rpc::CommandError::failed("listing refused"));
      SerBuf b;
      // One nested list per stream, holding the id and then the message text, in ascending id
      // order because formats_ is a map.
      for (const auto& [id, text] : formats_) {
        b.push_nest();
        b.push_value_typed(SerdesValue::uint32(id));
        b.push_str_typed(text);
        b.push_denest();
      }
      return std::move(b).take();
    });
    for (const char* cmd : {"query_float", "query"}) {
      // Each handler captures its own copy of the command name; answer() uses it to pick the reply
      // layout and the failure counter.
      const std::string name = cmd;
      logger_.add_command(name, [this, name](serdesbuf::DesBuf& args) { return answer(name, args); });
    }
    logger_.add_command("start_write", [this](serdesbuf::DesBuf&) -> rpc::CommandResult {
      std::lock_guard g(m_);
      ++start_writes_;
      return Bytes{};
    });
    logger_.add_command("write_db", [this](serdesbuf::DesBuf&) -> rpc::CommandResult {
      std::lock_guard g(m_);
      // Counted before the refusal, so a test can see that a held commit was tried again.
      ++write_dbs_;
      if (fail_writes_) return std::unexpected(rpc::CommandError::failed("The commit is held"));
      return Bytes{};
    });
    calib_.add_command("calculate_tide_correction", [this](serdesbuf::DesBuf& args) -> rpc::CommandResult {
      auto all = args.pop_all_values_typed().into_list();
      std::lock_guard g(m_);
      // Arguments that are not a list are noted as an empty list, which keeps one record per call,
      // refused calls included.
      tide_requests_.push_back(all ? *all : SerdesValue::List{});
      if (tide_fail_) return std::unexpected(rpc::CommandError::failed("no tide model"));
      SerBuf b;
      b.push_value_typed(SerdesValue::float64(tide_));
      return std::move(b).take();
    });
    pwr_.add_command("storage_status", [](serdesbuf::DesBuf&) -> rpc::CommandResult { return Bytes{}; });
    auto route = [this](kvr_interface::http_server::Connection c, kvr_interface::http_server::Request req) {
      // The second path segment names the service. A path with fewer than two segments gives an
      // empty name and ends up at pwr_, like any name other than "logger" and "calib".
      auto seg = kvr_interface::http_server::path_segments(req.path);
      const std::string service = seg.size() > 1 ? std::string(seg[1]) : "";
      if (service == "logger") {
        logger_.serve_connection(std::move(c), req);
      } else if (service == "calib") {
        calib_.serve_connection(std::move(c), req);
      } else {
        pwr_.serve_connection(std::move(c), req);
      }
    };
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(http_.start(route));
  }
  ~FakeServices() {
    // Closes the connections and stops the server in the destructor's body, while the mutex and
    // the maps that the handlers use still exist.
    for (auto* s : {&logger_, &calib_, &pwr_}) s->close_connections();
    http_.stop();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(http_.port()); }

  // Streams and rows.
  void add_stream(std::uint32_t id, std::string text) {
    std::lock_guard g(m_);
    formats_[id] = std::move(text);
  }
  void add_row(std::uint32_t id, std::uint64_t ts, std::vector<SerdesValue> items) {
    std::lock_guard g(m_);
    // Kept in the logger's order: by time, then by arrival.
    auto& rows = rows_[id];
    // upper_bound finds the first row later than ts, so a row with an equal time goes after those
    // already there. With rows at 10, 20, 20, a new 10 lands at index 1 and a new 20 at the end.
    auto at = std::upper_bound(rows.begin(), rows.end(), ts, [](std::uint64_t t, const Row& r) { return t < r.ts; });
    rows.insert(at, Row{ts, std::move(items)});
  }
  // Takes no lock itself: add_row locks m_, and a std::mutex must not be locked twice by one
  // thread.
  void add_float_row(std::uint32_t id, std::uint64_t ts, std::vector<double> items) {
    std::vector<SerdesValue> v;
    for (double d : items) v.push_back(SerdesValue::float64(d));
    add_row(id, ts, std::move(v));
  }
  // Float replies of this stream carry one value too few in their last column.
  void cut_last_column(std::uint32_t id) {
    std::lock_guard g(m_);
    cut_last_column_ = id;
  }
  void set_reply_time(std::uint64_t t) {
    std::lock_guard g(m_);
    reply_time_ = t;
  }
  // The next `n` queries of this command fail.
  void fail_queries(const std::string& command, int n) {
    std::lock_guard g(m_);
    // Replaces what was left of an earlier count rather than adding to it.
    fail_[command] = n;
  }
  void fail_listing(bool f) {
    std::lock_guard g(m_);
    fail_listing_ = f;
  }
  // Because `fail` defaults to false, a call with the value alone also ends an earlier failure.
  void set_tide(double t, bool fail = false) {
    std::lock_guard g(m_);
    tide_ = t;
    tide_fail_ = fail;
  }

  // Hands out a copy made under the lock, so a test can walk through it while further requests are
  // being recorded.
  std::vector<ReceivedQuery> queries() const {
    std::lock_guard g(m_);
    return queries_;
  }
  void clear_queries() {
    std::lock_guard g(m_);
    queries_.clear();
  }
  int listings() const {
    std::lock_guard g(m_);
    return listings_;
  }
  // "write_db" calls so far, and whether they fail.
  int write_dbs() const {
    std::lock_guard g(m_);
    return write_dbs_;
  }
  void fail_writes(bool f) {
    std::lock_guard g(m_);
    fail_writes_ = f;
  }
  int start_writes() const {
    std::lock_guard g(m_);
    return start_writes_;
  }
  std::vector<SerdesValue::List> tide_requests() const {
    std::lock_guard g(m_);
    return tide_requests_;
  }

 private:
  // Decodes the request before taking the lock, then records it, refuses it if so told, and builds
  // the reply from the stored rows. A malformed request returns before the record, so it neither
  // shows in queries() nor uses up a planned failure.
  rpc::CommandResult answer(const std::string& command, serdesbuf::DesBuf& args) {
    auto all = args.pop_all_values_typed().into_list();
    ReceivedQuery q{command, {}};
    for (const auto& e : all.value_or(SerdesValue::List{})) {
      auto l = e.into_list();
      // A stream's entry is a list of exactly four: id, first time, last time and the list of
      // columns.
      if (!l || l->size() != 4) return std::unexpected(rpc::CommandError::wrong_arguments("Malformed query"));
      db_polling::StreamQuery sq{*(*l)[0].into_u32(), *(*l)[1].into_u64(), *(*l)[2].into_u64(), {}};
      const auto cols = (*l)[3].into_list().value_or(SerdesValue::List{});
      for (const auto& c : cols) sq.columns.push_back(static_cast<std::uint16_t>(c.into_u32().value_or(0)));
      q.streams[*(*l)[0].into_u32()] = sq;
    }
    std::lock_guard g(m_);
    // Recorded ahead of the planned refusal, so a test sees failed queries too.
    queries_.push_back(q);
    // Counts down to 0 and stays there: after fail_queries("query", 2), two "query" requests are
    // refused and the third is answered.
    if (auto f = fail_.find(command); f != fail_.end() && f->second > 0) {
      --f->second;
      return std::unexpected(rpc::CommandError::failed("query refused"));
    }
    SerBuf out;
    for (const auto& [id, sq] : q.streams) {
      // Pointers into rows_ stay good because m_ is held until the reply is built, so add_row
      // cannot move the rows meanwhile.
      std::vector<const Row*> rows;
      for (const auto& r : rows_[id]) {
        // Both ends belong to the range: first 10 and last 20 select rows at 10 and at 20.
        if (r.ts >= sq.first && r.ts <= sq.last) rows.push_back(&r);
      }
      out.push_nest();
      out.push_value_typed(SerdesValue::uint32(id));
      Bytes ts;
      for (const auto* r : rows) append_u64(ts, r->ts);
      out.push_bytes_typed(ts);
      out.push_nest();
      for (auto col : sq.columns) {
        // "query_float" packs a column into one byte string of eight-byte doubles; "query" sends a
        // nested list in which each value keeps its own type.
        if (command == "query_float") {
          Bytes vals;
          const bool cut = cut_last_column_ == id && col == sq.columns.back();
          // Adding the 1 on the left avoids taking it from an unsigned size, which would wrap with
          // no rows. Three rows with the cut give i = 0 and 1: two values against three time
          // stamps.
          for (std::size_t i = 0; i + (cut ? 1 : 0) < rows.size(); ++i) {
            const auto* r = rows[i];
            // A column the row lacks, or a value that does not convert, becomes NaN, so that the
            // values stay in step with the time stamps.
            append_f64(vals, col < r->items.size() ? r->items[col].into_f64().value_or(NAN) : NAN);
          }
          out.push_bytes_typed(vals);
        } else {
          out.push_nest();
          for (const auto* r : rows) {
            out.push_value_typed(col < r->items.size() ? r->items[col] : SerdesValue::float64(NAN));
          }
          out.push_denest();
        }
      }
      out.push_denest();
      out.push_denest();
    }
    // The reply time comes once, after the last stream, even if the request named no stream.
    out.push_value_typed(SerdesValue::uint64(reply_time_));
    return std::move(out).take();
  }

  // Declared ahead of http_, so the server that routes into them is destroyed first.
  rpc::RpcServer logger_, calib_, pwr_;
  kvr_interface::http_server::HttpServer http_;
  // Guards the members below, which the request handlers and the test's own calls share; mutable
  // so that the const getters can lock it.
  mutable std::mutex m_;
  std::map<std::uint32_t, std::string> formats_;
  std::map<std::uint32_t, std::vector<Row>> rows_;
  std::optional<std::uint32_t> cut_last_column_;
  std::uint64_t reply_time_ = 0;
  std::map<std::string, int> fail_;
  bool fail_listing_ = false;
  double tide_ = 0;
  bool tide_fail_ = false;
  std::vector<ReceivedQuery> queries_;
  std::vector<SerdesValue::List> tide_requests_;
  int listings_ = 0;
  int start_writes_ = 0;
  int write_dbs_ = 0;
  bool fail_writes_ = false;
};

// A UIState whose command interfaces reach the fake services.
class ServicesFixture : public ::testing::Test {
 protected:
  // services_ is a member and so already listening here. The address stands in the environment
  // only around UIState::make and is removed afterwards, so that it does not reach later tests.
  void SetUp() override {
    ::setenv("SERIAL_LINK_ADDR", services_.address().c_str(), 1);
    auto [ctx, crx] = channels::bounded<Command>(0);
    auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
    // The receiving ends are kept for the length of the test, so that the channels are not left
    // with a sender alone.
    command_rx_ = std::make_unique<CommandReceiver>(std::move(crx));
    wake_rx_ = std::make_unique<channels::WakeReceiver>(std::move(wrx));
    state_ = UIState::make(std::move(ctx), std::move(wtx));
    ::unsetenv("SERIAL_LINK_ADDR");
  }

  // Members are destroyed in reverse order: the state goes before the services it talks to, and
  // the board root goes last.
  BoardRoot root_;
  FakeServices services_;
  std::unique_ptr<CommandReceiver> command_rx_;
  std::unique_ptr<channels::WakeReceiver> wake_rx_;
  std::shared_ptr<UIState> state_;
};

}  // namespace panelhost::testing
