// Round trips of CommandInterface::run on loopback against a local stand-in service:
// calls per second and the p50/p99 latency of 10,000 calls (each call is a Ping, its
// Pong, the request and the reply).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "fake_service.hpp"
#include "kvr_interface/cmd_interface.hpp"

namespace {

using namespace std::chrono_literals;
using kvr_interface::CommandInterface;
using serdesbuf::SerdesValue;

// Each benchmark passes an argument list to run_calls, which creates its own service and client,
// makes one warm-up call and then times kCalls echo calls, one after another. Every call is timed
// by itself for the percentiles, and the batch as a whole for the rate. The full batch sits inside
// one benchmark iteration, which is why the registrations fix the iteration count at 1.
constexpr int kCalls = 10000;

void run_calls(benchmark::State& state, const std::vector<SerdesValue>& args) {
  kvr_interface::testkit::FakeService service;
  CommandInterface client(service.address(), "bench");
  // Stays outside the timed loop, so any extra cost of the first call does not reach the samples.
  if (!client.run("warm_up", {}, 2s)) {
    state.SkipWithError("the service did not answer");
    return;
  }
  std::vector<double> latencies_us;
  latencies_us.reserve(kCalls);
  double total_s = 0;
  for (auto _ : state) {
    // Emptied per iteration, so the percentiles describe the last batch, while total_s adds up
    // over all of them.
    latencies_us.clear();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto got = client.run("echo", args, 2s);
      auto t1 = std::chrono::steady_clock::now();
      // Leaving here means the statistics below are computed from complete batches only.
      if (!got) {
        state.SkipWithError("a call failed");
        return;
      }
      benchmark::DoNotOptimize(got);
      latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  // Needs sorted samples; the index is rounded down. With 10,000 samples, p50 reads index 4999
  // (0.50 * 9999 = 4999.5) and p99 reads index 9899.
  auto pct = [&](double p) { return latencies_us[static_cast<std::size_t>(p * (latencies_us.size() - 1))]; };
  state.counters["calls_per_s"] = static_cast<double>(kCalls) * static_cast<double>(state.iterations()) / total_s;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = latencies_us.back();
}

void BM_RunNoArguments(benchmark::State& state) { run_calls(state, {}); }

void BM_RunTenArguments(benchmark::State& state) {
  std::vector<SerdesValue> args;
  for (int i = 0; i < 5; ++i) {
    args.push_back(SerdesValue::str("station_name"));
    args.push_back(SerdesValue::float64(9.80665 + i));
  }
  run_calls(state, args);
}

BENCHMARK(BM_RunNoArguments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunTenArguments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
