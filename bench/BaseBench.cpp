// The foundations the audio thread leans on: the hand-over of a new object to it, and
// the worker pool that runs control-side jobs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "kv/base/Handover.h"
#include "kv/base/WorkerPool.h"

namespace {

struct Payload {
    float values[64] = {};
};

// One control-side publish (with its collect) and one audio-side take per iteration.
void handoverRoundTrip(benchmark::State& state) {
    kv::Handover<Payload> handover;
    for (auto _ : state) {
        handover.publish(std::make_unique<Payload>());
        benchmark::DoNotOptimize(handover.take());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(handoverRoundTrip)->Name("Base/HandoverRoundTrip");

// The audio side's cost alone when nothing new was published: what every block pays.
void handoverIdleTake(benchmark::State& state) {
    kv::Handover<Payload> handover;
    handover.publish(std::make_unique<Payload>());
    for (auto _ : state) benchmark::DoNotOptimize(handover.take());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(handoverIdleTake)->Name("Base/HandoverIdleTake");

// Argument: worker threads. Items are jobs run.
void workerPoolPost(benchmark::State& state) {
    kv::WorkerPool pool(static_cast<std::uint64_t>(state.range(0)));
    std::atomic<std::int64_t> ran{0};
    constexpr int batch = 1000;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) pool.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        pool.waitIdle();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(workerPoolPost)->Name("Base/WorkerPoolPost")->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
