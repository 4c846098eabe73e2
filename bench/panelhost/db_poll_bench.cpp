// One pass of the database poll against an in-process logger on loopback: 20 streams in
// the pass's query (the nine station event streams and eleven float streams) and a station
// that has been reading at 10 Hz for 1 or for 30 minutes (the argument), whose results every
// pass computes again over its whole span from the rows it has read so far and the newest
// ones. The logger answers from replies built once, so the figures are panelhost's: the
// round trips, the decoding and the statistics. Also the decoding of a whole 30-minute
// station's reply.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "kvr_interface/http_server.hpp"
#include "kvr_interface/log.hpp"
#include "kvr_interface/rpc.hpp"
#include "panelhost/db_polling/poller.hpp"
#include "panelhost/db_polling/stations.hpp"
#include "panelhost/live_state/project_state.hpp"
#include "panelhost/live_state/state_dict.hpp"
#include "panelhost/live_state/state_ws.hpp"

namespace {

using namespace panelhost;
using namespace panelhost::db_polling;
namespace rpc = kvr_interface::rpc;
using serdesbuf::Bytes;
using serdesbuf::SerBuf;

// Setup runs panelhost's database poll in this process against CannedLogger, an HTTP server on a
// free loopback port that makes its replies from tables of row functions. It is built on the first
// call of setup() and shared by the three benchmarks, so what one leaves behind is there for the
// next; the two that need a running station put a fresh one in place first. Each pass then queries
// the logger and updates the live data, from which the benchmarks take their series. Row times and
// query bounds are in microseconds, and the rows end at a fixed kReplyTime, so the replies do not
// depend on the wall clock.
constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kT0 = 1'714'500'000 * kSecond;
constexpr std::uint64_t kSpan = 30 * 60 * kSecond;
constexpr std::uint64_t kReplyTime = kT0 + kSpan;
constexpr double kK = 1.4210854715202004e-07;

// Lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 and six zero bytes.
void put8(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_f64(Bytes& b, double v) {
  std::uint64_t bits;
  // Copying the bits is the defined way to read a double as an integer; a pointer cast would break
  // the aliasing rules.
  std::memcpy(&bits, &v, 8);
  put8(b, bits);
}

// A logger holding float streams of rows at fixed rates; replies are cached per request.
class CannedLogger {
 public:
  struct Rows {
    std::uint64_t period_us;
    // A plain function pointer, so a row may depend on its index alone. That keeps replies
    // repeatable, which the cache relies on.
    std::vector<double> (*row)(std::uint64_t i);
  };

  CannedLogger() : http_("127.0.0.1", 0) {
    logger_.add_command("get_messages", [this](serdesbuf::DesBuf&) -> rpc::CommandResult {
      SerBuf b;
      for (const auto& [id, text] : formats_) {
        b.push_nest();
        b.push_value_typed(serdesbuf::SerdesValue::uint32(id));
        b.push_str_typed(text);
        b.push_denest();
      }
      return std::move(b).take();
    });
    // Both commands share answer(). The flag is worked out when the lambda is made, so the handler
    // keeps no pointer to the loop's name.
    for (const char* c : {"query_float", "query"}) {
      logger_.add_command(
          c, [this, f = std::string(c) == "query_float"](serdesbuf::DesBuf& args) { return answer(f, args); });
    }
    calib_.add_command("calculate_tide_correction", [](serdesbuf::DesBuf&) -> rpc::CommandResult {
      SerBuf b;
      b.push_value_typed(serdesbuf::SerdesValue::float64(1e-7));
      return std::move(b).take();
    });
    // One port serves both RPC servers: a path whose second segment is "calib" goes to calib_, and
    // any other path, a shorter one included, goes to logger_.
    auto route = [this](kvr_interface::http_server::Connection c, kvr_interface::http_server::Request req) {
      auto seg = kvr_interface::http_server::path_segments(req.path);
      (seg.size() > 1 && seg[1] == "calib" ? calib_ : logger_).serve_connection(std::move(c), req);
    };
    (void)http_.start(route);
  }
  ~CannedLogger() {
    // The HTTP server has to stop in this body. The mutex, cache and tables are declared after
    // http_ and so are destroyed before it, while a request still running would use them.
    logger_.close_connections();
    calib_.close_connections();
    http_.stop();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(http_.port()); }
  // Call this only before requests start: the tables are filled without the mutex, and a reply
  // already cached would not show a later change. A repeated id replaces the earlier text.
  void add(std::uint32_t id, std::string text, std::optional<Rows> rows) {
    formats_[id] = std::move(text);
    if (rows) rows_[id] = *rows;
  }
  std::uint64_t reply_bytes() const {
    std::lock_guard g(m_);
    return reply_bytes_;
  }

 private:
  // The undecoded argument bytes are the cache key, so a repeated query costs a lookup and a copy.
  // The lock is held while building, so two equal requests at once build one reply.
  rpc::CommandResult answer(bool floats, serdesbuf::DesBuf& args) {
    Bytes key = args.pop_bytes(args.remaining());
    std::lock_guard g(m_);
    // The extra byte keeps "query" and "query_float" apart when their arguments are equal; build()
    // leaves it off again before decoding.
    key.push_back(floats ? 1 : 0);
    auto [it, fresh] = cache_.try_emplace(key);
    if (fresh) it->second = build(floats, key);
    reply_bytes_ += it->second.size();
    return it->second;
  }

  Bytes build(bool floats, const Bytes& key) {
    serdesbuf::DesBuf d(std::span(key.data(), key.size() - 1));
    // Arguments that do not decode to a list count as no streams, and the reply then holds just
    // the reply time.
    auto all = d.pop_all_values_typed().into_list().value_or(serdesbuf::SerdesValue::List{});
    SerBuf out;
    for (const auto& e : all) {
      auto l = *e.into_list();
      const auto id = *l[0].into_u32();
      // Both bounds are inclusive, as the row filter below shows.
      const auto first = *l[1].into_u64(), last = *l[2].into_u64();
      std::vector<std::uint16_t> cols;
      const auto asked = l[3].into_list().value_or(serdesbuf::SerdesValue::List{});
      for (const auto& c : asked) cols.push_back(static_cast<std::uint16_t>(c.into_u32().value_or(0)));
      Bytes ts;
      // One buffer per requested column, in the order asked, which need not be the order in the
      // row.
      std::vector<Bytes> columns(cols.size());
      // An unknown id, or a query that is not for floats, still gets its entry in the reply, with
      // no timestamps and empty columns.
      if (auto r = rows_.find(id); floats && r != rows_.end()) {
        // The last row falls on kReplyTime itself: a period of 100'000 us gives 1800 s / 0.1 s + 1
        // = 18'001 rows.
        for (std::uint64_t i = 0; kT0 + i * r->second.period_us <= kReplyTime; ++i) {
          const std::uint64_t t = kT0 + i * r->second.period_us;
          if (t < first || t > last) continue;
          put8(ts, t);
          auto values = r->second.row(i);
          // A column index past the end of the row reads as 0, so each column stays as long as the
          // timestamps.
          for (std::size_t c = 0; c < cols.size(); ++c)
            put_f64(columns[c], cols[c] < values.size() ? values[cols[c]] : 0);
        }
      }
      // Each stream is a nested list of id, packed timestamps and an inner list of columns. The
      // reply time follows once, after the last stream.
      out.push_nest();
      out.push_value_typed(serdesbuf::SerdesValue::uint32(id));
      out.push_bytes_typed(ts);
      out.push_nest();
      for (std::size_t c = 0; c < cols.size(); ++c) {
        if (floats) {
          out.push_bytes_typed(columns[c]);
        } else {
          out.push_nest();
          out.push_denest();
        }
      }
      out.push_denest();
      out.push_denest();
    }
    out.push_value_typed(serdesbuf::SerdesValue::uint64(kReplyTime));
    return std::move(out).take();
  }

  rpc::RpcServer logger_, calib_;
  kvr_interface::http_server::HttpServer http_;
  std::map<std::uint32_t, std::string> formats_;
  std::map<std::uint32_t, Rows> rows_;
  mutable std::mutex m_;
  std::map<Bytes, Bytes> cache_;
  std::uint64_t reply_bytes_ = 0;
};

// Eleven float streams of one value, as the live pollers ask for them.
class FloatPoller final : public DBPoller {
 public:
  FloatPoller() {
    for (int i = 0; i < 11; ++i) patterns_.push_back("S:pwr:VALUE_" + std::to_string(i) + ": {}");
    for (const auto& p : patterns_) set_.emplace_back(p);
  }
  std::string_view name() const override { return "float values"; }
  void poll_messages(std::uint32_t id, std::string_view text) override { match_messages(set_, id, text); }
  void clear_messages() override { clear_message_ids(set_); }
  void add_logger_query(PollQuery& q) const override {
    for (const auto& m : set_) add_columns(q.floats, m, {0});
  }
  bool process_logger_query(const PollContext&, const PollResult& r) override {
    float sum = 0;
    for (const auto& m : set_) r.live_value(m, std::chrono::seconds(10), [&](float v) { sum += v; });
    // Without this the compiler could drop the sum, as nothing else reads it.
    benchmark::DoNotOptimize(sum);
    return true;
  }
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;
  std::vector<MsgID> set_;
};

struct Setup {
  Setup() {
    kvr_interface::log::set_logger(std::make_unique<kvr_interface::log::AsyncLogger>());
    // The process id keeps two runs at the same time out of each other's directory.
    root = std::filesystem::temp_directory_path() / ("db-poll-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "mnt/config/ui");
    ::setenv("KVR_ROOT", root.c_str(), 1);
    Messages m;
    using M = Messages;
    // The nine event streams get a format but no rows, so they are queried on every pass and come
    // back empty. Their ids follow the same index + 1 rule as id().
    for (auto i : {M::kStart, M::kStop, M::kDelete, M::kUndelete, M::kRename, M::kNotes, M::kRecalibrate, M::kLength,
                   M::kSettings}) {
      logger.add(static_cast<std::uint32_t>(i) + 1, std::string(m[i].pattern), std::nullopt);
    }
    logger.add(id(M::kGravData), std::string(m[M::kGravData].pattern),
               CannedLogger::Rows{100'000, [](std::uint64_t i) {
                                    // Even rows lie 1e-6 below 9.80665 and odd rows 1e-6 above, so
                                    // the statistics see a spread that is not zero. The factor
                                    // 15000 is the scale_factor that start_station() sets; change
                                    // both together.
                                    const double g = 9.80665 + (i % 2 ? 1e-6 : -1e-6);
                                    return std::vector<double>{2.1e11, 2.1e11 + g * 15000.0 / kK};
                                  }});
    logger.add(id(M::kTiltData), std::string(m[M::kTiltData].pattern),
               CannedLogger::Rows{200'000, [](std::uint64_t) {
                                    return std::vector<double>{159.4, -60.5};
                                  }});
    logger.add(id(M::kFrontendAdc), std::string(m[M::kFrontendAdc].pattern),
               CannedLogger::Rows{kSecond, [](std::uint64_t) {
                                    return std::vector<double>{3'019'899, 5'000'000};
                                  }});
    logger.add(id(M::kFrontendOuterAdc), std::string(m[M::kFrontendOuterAdc].pattern),
               CannedLogger::Rows{kSecond, [](std::uint64_t) {
                                    return std::vector<double>{3'357'098, 3'357'098};
                                  }});
    logger.add(id(M::kGpsPosition), std::string(m[M::kGpsPosition].pattern),
               CannedLogger::Rows{kSecond, [](std::uint64_t i) {
                                    // The second column creeps by 1e-9 a row, 1.8e-6 over the 1800
                                    // s, while the others stand still.
                                    return std::vector<double>{52.2, 0.12 + i * 1e-9, 20, -25.5, 0.02, 0.03};
                                  }});
    logger.add(
        id(M::kGpsSolution), std::string(m[M::kGpsSolution].pattern),
        CannedLogger::Rows{kSecond, [](std::uint64_t) { return std::vector<double>{1, 1, 1, 4, 3, 1, 1, 2, 20}; }});
    // A throwaway poller supplies the patterns, so the logger offers exactly the texts that the
    // real one will match. They take ids 100 to 110, which must stay clear of the message ids
    // above.
    FloatPoller names;
    for (std::size_t i = 0; i < names.patterns().size(); ++i) {
      logger.add(static_cast<std::uint32_t>(100 + i), names.patterns()[i],
                 CannedLogger::Rows{2 * kSecond, [](std::uint64_t i) { return std::vector<double>{double(i)}; }});
    }

    ::setenv("SERIAL_LINK_ADDR", logger.address().c_str(), 1);
    auto [tx, rx] = channels::bounded<Command>(0);
    auto [wtx, wrx] = channels::bounded<channels::Wake>(1);
    state = UIState::make(std::move(tx), std::move(wtx));

    Pollers pollers;
    auto stations = std::make_unique<StationPoller>();
    // The poll takes ownership of the poller below; this pointer stays valid only as long as poll
    // does.
    stations_ = stations.get();
    pollers.push_back(std::move(stations));
    pollers.push_back(std::make_unique<FloatPoller>());
    PollEnvironment env = default_environment(state);
    // These hooks do nothing, which keeps work outside the database out of the figures.
    env.connected_storage = [] { return std::vector<ConnectedStorage>{}; };
    env.refresh_project_list = [](LiveData&) {};
    env.note_active_project = [](const std::string&) {};
    env.check_update_status = [] {};
    env.update_led = [](LogLed&, const PollContext&) {};
    // The 0.5 s after each pass passes on a virtual clock, so that the listing comes
    // every fourth pass as on the instrument, without the wait.
    env.clock = std::make_shared<kvr_interface::VirtualClock>();
    poll = std::make_unique<DatabasePoll>(PollContext::of(*state), std::move(pollers), std::move(env));
    first_pass();
  }
  // The running station, started `minutes` before the newest rows; replaces the one before.
  void start_station(std::uint64_t minutes) {
    StationValues s;
    s.uuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a51";
    // One minute leaves 601 rows of the 10 Hz stream up to kReplyTime, and 30 minutes all 18'001.
    // A longer span would add no rows, since none exist before kT0.
    s.start_ts = kReplyTime - minutes * 60 * kSecond;
    s.calibration.scale_factor = 15000;
    s.calibration.temp_sensor = 1;
    // The lock is held to the end of the function, so a reader of the live data cannot see one map
    // replaced and the other not.
    auto live = state->live_data.lock_p();
    // The uuid is the same on every call and emplace does not overwrite, so without erasing, the
    // previous station would stay with its old start and the rows read for it.
    live->stations.get_mut().erase(*parse_uuid(s.uuid));
    live->raw_stations.get_mut().erase(*parse_uuid(s.uuid));
    live->stations.get_mut().emplace(*parse_uuid(s.uuid), ChangeTracker<StationValues>(s));
    live->raw_stations.get_mut().emplace(*parse_uuid(s.uuid), ChangeTracker<RawStationValues>());
  }
  ~Setup() {
    // The error code form does not throw on a failed removal, which in a destructor would end the
    // program.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // The first passes take up the database and match the streams.
  void first_pass() {
    for (int i = 0; i < 6; ++i) (void)poll->pass();
  }
  static std::uint32_t id(Messages::Index i) { return static_cast<std::uint32_t>(i) + 1; }

  std::filesystem::path root;
  // Declared before poll and therefore destroyed after it, so the server outlives the code that
  // queries it.
  CannedLogger logger;
  std::shared_ptr<UIState> state;
  std::unique_ptr<DatabasePoll> poll;
  StationPoller* stations_ = nullptr;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_PollPass(benchmark::State& st) {
  auto& s = setup();
  s.start_station(static_cast<std::uint64_t>(st.range(0)));
  if (!s.poll->pass()) st.SkipWithError("a pass failed");  // reads the station so far
  // Taken after the untimed pass, so the large first read is not counted in the throughput.
  const auto bytes0 = s.logger.reply_bytes();
  for (auto _ : st) {
    if (!s.poll->pass()) st.SkipWithError("a pass failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(s.logger.reply_bytes() - bytes0));
  auto live = s.state->live_data.lock_p();
  st.counters["series_rows"] = static_cast<double>(live->current_station_timeseries->second.size());
}
// The argument is the station's length in minutes. Real time is needed because a pass waits for
// replies made on other threads, which the calling thread's CPU time would leave out.
BENCHMARK(BM_PollPass)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the live state then sends after each pass to a page that shows the running
// station: its series as the compressed message of one subscriber (built once for all
// subscribers that are up to date).
void BM_RunningSeriesUpdate(benchmark::State& st) {
  auto& s = setup();
  s.start_station(static_cast<std::uint64_t>(st.range(0)));
  if (!s.poll->pass()) st.SkipWithError("a pass failed");
  SentCounts sent{{"current_station_timeseries", 0}};
  std::size_t bytes = 0;
  for (auto _ : st) {
    // The pass only produces new data to send; the time measured is for collecting the changed
    // state, rendering it and compressing it.
    st.PauseTiming();
    if (!s.poll->pass()) st.SkipWithError("a pass failed");
    st.ResumeTiming();
    const StateDict dict = get_new_state_dict(sent, *s.state);
    const std::string packed = gzip_fast(render_state_message(dict));
    bytes = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  st.counters["gzip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RunningSeriesUpdate)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_DecodeStationReply(benchmark::State& st) {
  auto& s = setup();
  // The query relies on the stream ids that the passes in Setup have matched. Starting at kT0 with
  // no upper bound, it covers all the rows.
  auto query = s.stations_->station_query(kT0, kNoUpperBound);
  CommandInterface logger(s.logger.address(), "logger");
  // The reply is fetched once, before the loop, so the round trip is not part of the decoding
  // time.
  auto raw = services::logger::query_float(logger, query);
  if (!raw) {
    st.SkipWithError("no reply");
    return;
  }
  for (auto _ : st) {
    auto r = decode_float_reply(*raw);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * raw->size()));
}
BENCHMARK(BM_DecodeStationReply)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
