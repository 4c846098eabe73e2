// Encode and decode of a query-sized reply: 10,000 rows of 7 doubles, each row a nested list.
#include <benchmark/benchmark.h>

#include "serdesbuf/serdesbuf.hpp"

using serdesbuf::SerdesValue;

namespace {

constexpr int kRows = 10'000;
constexpr int kCols = 7;

SerdesValue make_reply() {
  SerdesValue::List rows;
  rows.reserve(kRows);
  for (int r = 0; r < kRows; ++r) {
    SerdesValue::List row;
    for (int c = 0; c < kCols; ++c) row.push_back(SerdesValue::float64(r * 0.001 + c));
    rows.push_back(SerdesValue::list(std::move(row)));
  }
  return SerdesValue::list({SerdesValue::list(std::move(rows))});
}

void BM_EncodeReply(benchmark::State& state) {
  const SerdesValue reply = make_reply();
  std::size_t bytes = 0;
  for (auto _ : state) {
    serdesbuf::SerBuf buf;
    buf.push_value_typed(reply);
    bytes = buf.size();
    benchmark::DoNotOptimize(buf.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_EncodeReply)->Unit(benchmark::kMillisecond);

void BM_DecodeReply(benchmark::State& state) {
  serdesbuf::SerBuf buf;
  buf.push_value_typed(make_reply());
  const auto wire = std::move(buf).take();
  for (auto _ : state) {
    serdesbuf::DesBuf d(wire);
    auto v = d.pop_all_values_typed();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(wire.size()) * state.iterations());
}
BENCHMARK(BM_DecodeReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
