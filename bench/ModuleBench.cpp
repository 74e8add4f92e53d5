#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

// What the instance base costs per block around a module that does almost nothing: the
// ramp checks, and the dry-path copy and blend when a fade runs or a bypass holds.
// Compare each case with `trivialModuleDirect`, the same module called without the base.
// At 48 kHz a 64-frame block has a budget of 1.33 ms.

namespace {

struct TrivialGain {
    static inline kv::ModuleInfo const info{.id = "bench.gain", .name = "Gain", .category = "utility"};
    struct Params {
        kv::FloatParam gain{
            {.id = "gain", .name = "Gain", .max = 2, .defaultValue = 0.5f, .smoothingSeconds = 0.02}};
        kv::FloatParam trim{{.id = "trim", .name = "Trim", .max = 2, .defaultValue = 1}};
        kv::BoolParam invert{{.id = "invert", .name = "Invert"}};
    };
    Params params;
    void prepare(kv::ProcessSpec const&) {}
    void process(kv::ProcessContext& context) noexcept {
        float const g = params.gain.get();
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c) {
            float const* in = context.input.channel(c);
            float* out = context.output.channel(c);
            for (std::uint64_t i = 0; i < context.output.frameCount; ++i) out[i] = in[i] * g;
        }
    }
    void reset() noexcept {}
};

enum class Bypass { off, on, fading };

void run(benchmark::State& state, Bypass bypass) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ModuleInstanceOf<TrivialGain> instance;
    instance.prepare(kv::ProcessSpec{48000, frames, 2, 2});
    kv::AudioBuffer buffer(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(buffer.channel(c), frames, 0.25f);
    kv::ProcessContext context{.input = buffer.block(), .output = buffer.block()};
    instance.bypassParam().setValue(bypass == Bypass::on ? 1.0f : 0.0f);
    // Settle: a held bypass has finished its fade before timing starts.
    for (int i = 0; i < 64; ++i) instance.process(context);
    bool on = false;
    for (auto _ : state) {
        if (bypass == Bypass::fading) {
            // Reversing every block keeps a fade running at every block start.
            on = !on;
            instance.bypassParam().setValue(on ? 1.0f : 0.0f);
        }
        instance.process(context);
        benchmark::DoNotOptimize(buffer.channel(0)[frames - 1]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}

void moduleInstanceBypassOff(benchmark::State& state) {
    run(state, Bypass::off);
}
void moduleInstanceBypassOn(benchmark::State& state) {
    run(state, Bypass::on);
}
void moduleInstanceFading(benchmark::State& state) {
    run(state, Bypass::fading);
}
BENCHMARK(moduleInstanceBypassOff)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(moduleInstanceBypassOn)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(moduleInstanceFading)->Arg(16)->Arg(64)->Arg(512);

// The baseline: the module's own process, no instance around it.
void trivialModuleDirect(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    TrivialGain module;
    kv::AudioBuffer buffer(2, frames);
    kv::ProcessContext context{.input = buffer.block(), .output = buffer.block()};
    for (auto _ : state) {
        module.process(context);
        benchmark::DoNotOptimize(buffer.channel(0)[frames - 1]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(trivialModuleDirect)->Arg(16)->Arg(64)->Arg(512);

}  // namespace
