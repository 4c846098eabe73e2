// The logger's costs that the poll loop sees: storing records, and answering the float
// query of a stream over the 300 s window (3000 rows at 10 a second).
#include <benchmark/benchmark.h>

#include "instrument_sim/logger_db.hpp"
#include "instrument_sim/query.hpp"

using namespace instrument_sim;
using nlohmann::json;

namespace {

const std::string kFormat = "S:drtu:DRTU filtered log: F1: {} F2: {} A1: {} A2: {} P1: {} P2: {}";

json items(int i) {
  return json::array({211106447458LL + i, 1246204437506LL + i, 1165605, 1165590, i % 50, -(i % 40), 211106});
}

void BM_StoreRecord(benchmark::State& state) {
  auto db = std::move(*LoggerDb::open_memory());
  std::uint64_t ts = 1'700'000'000'000'000;
  int i = 0;
  for (auto _ : state) {
    db.insert(kFormat, items(i++), ts += 100'000);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreRecord);

void BM_QueryFloatWindow(benchmark::State& state) {
  auto db = std::move(*LoggerDb::open_memory());
  const auto rows = static_cast<int>(state.range(0));
  std::uint64_t ts = 1'700'000'000'000'000;
  for (int i = 0; i < rows; ++i) db.insert(kFormat, items(i), ts += 100'000);
  const std::vector<StreamRequest> req{{1, 0, ~0ull, {0, 1, 2, 3, 6}}};
  for (auto _ : state) {
    auto b = encode_query_reply(db, req, QueryKind::Float, ts);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_QueryFloatWindow)->Arg(10)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
