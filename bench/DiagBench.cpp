// The audio thread's report of a problem: one push onto the real-time event ring.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "kv/diag/RtEvents.h"

namespace {

void rtEventsPush(benchmark::State& state) {
    kv::diag::RtEvents events;
    kv::diag::RtEvent const event{kv::diag::RtEvent::callbackOverran, 0, 1.0, 1.0};
    std::int64_t pushed = 0;
    for (auto _ : state) {
        events.push(event);
        // Drain outside the measured path's common case, as the log thread would.
        if (++pushed % 256 == 0) {
            state.PauseTiming();
            while (events.pop()) {
            }
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(rtEventsPush)->Name("Diag/RtEventsPush");

}  // namespace
