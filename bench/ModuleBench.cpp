#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "ModuleTiming.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"

// What the instance base costs per block around a module that does almost nothing: the
// ramp checks, and the dry-path copy and blend when a fade runs or a bypass holds.
// Compare each case with Module/TrivialModuleDirect, the same module called without the base.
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

/// Stereo, a held block of a constant level, in blocks of the benchmark's argument.
template <typename Module, typename BeforeBlock = kv::bench::NoStep>
void play(benchmark::State& state, Module& module, BeforeBlock&& beforeBlock = {}) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::AudioBuffer input(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(input.channel(c), frames, 0.25f);
    // Settled: a held bypass has finished its fade before timing starts.
    kv::bench::timeModule(state, module,
                          {.frames = frames, .signal = std::as_const(input).block(), .settleBlocks = 64},
                          std::forward<BeforeBlock>(beforeBlock));
}

void run(benchmark::State& state, Bypass bypass) {
    kv::ModuleInstanceOf<TrivialGain> instance;
    instance.bypassParam().setValue(bypass == Bypass::on ? 1.0f : 0.0f);
    bool on = false;
    play(state, instance, [&] {
        if (bypass != Bypass::fading) return;
        // Reversing every block keeps a fade running at every block start.
        on = !on;
        instance.bypassParam().setValue(on ? 1.0f : 0.0f);
    });
}

void bypassOff(benchmark::State& state) {
    run(state, Bypass::off);
}
void bypassOn(benchmark::State& state) {
    run(state, Bypass::on);
}
void fading(benchmark::State& state) {
    run(state, Bypass::fading);
}
BENCHMARK(bypassOff)->Name("Module/InstanceBypassOff")->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(bypassOn)->Name("Module/InstanceBypassOn")->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(fading)->Name("Module/InstanceFading")->Arg(16)->Arg(64)->Arg(512);

// The baseline: the module's own process, no instance around it.
void direct(benchmark::State& state) {
    TrivialGain module;
    play(state, module);
}
BENCHMARK(direct)->Name("Module/TrivialModuleDirect")->Arg(16)->Arg(64)->Arg(512);

}  // namespace
