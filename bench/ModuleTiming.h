#pragma once

// How every module benchmark plays its module: prepared, fed and settled before timing
// starts; then block after block, as a graph plays it, each block's last output sample
// kept alive so that nothing is optimised away; then the speed as "x realtime".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "RealTime.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/MidiEvent.h"
#include "kv/base/ProcessSpec.h"
#include "kv/base/Transport.h"
#include "kv/module/ModuleInstance.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/module/ProcessContext.h"

namespace kv::bench {

/// What a timed module hears and how it plays.
struct ModuleRun {
    /// Frames per block: 32 to 1024 are the sizes hosts and sound cards use.
    std::uint64_t frames = 64;
    double sampleRate = 48000.0;
    /// Played round and round, `frames` per block; its channels are the module's inputs.
    /// One block long, every block hears the same input; no channels, no input at all
    /// (an instrument). Borrowed: it must outlive the run.
    ConstAudioBlock signal = {};
    /// The module's outputs; in place they are its inputs.
    std::uint64_t outputChannels = 2;
    /// In place, as the graph runs modules: each block's input is copied into the output
    /// buffer, which the module reads and overwrites.
    bool inPlace = false;
    Transport transport = {};
    /// Untimed blocks before timing, so that fades, analysers and loops have settled;
    /// `firstEvents` arrive with the first of them (the notes an instrument holds).
    std::uint64_t settleBlocks = 0;
    std::span<MidiEvent const> firstEvents = {};
    /// Also report "worst us", the slowest block seen, for modules that work in bursts.
    /// In thread CPU time, so that other work on a shared machine does not show as a
    /// slow block.
    bool worstBlock = false;
};

/// A module instance (or a bare module object, to time one without the instance base):
/// anything that is prepared for a spec and renders a context.
template <typename M>
concept Playable = requires(M& module, ProcessSpec const& spec, ProcessContext& context) {
    module.prepare(spec);
    module.process(context);
};

/// Plays one module block by block from a run's signal. Made before timing starts (it
/// prepares the module and sizes its buffers); `playBlock` is what gets timed.
template <Playable Module>
class ModulePlayer {
public:
    ModulePlayer(Module& played, ModuleRun const& plan)
        : module(played),
          run(plan),
          output(plan.inPlace ? plan.signal.channelCount : plan.outputChannels, plan.frames) {
        module.prepare(ProcessSpec{.sampleRate = run.sampleRate,
                                   .maxBlockFrames = run.frames,
                                   .inputChannels = run.signal.channelCount,
                                   .outputChannels = output.channelCount()});
        // Assets set before prepare were built by it; take them now rather than in a timed block.
        if constexpr (std::derived_from<Module, ModuleInstance>) module.takeAssetsNow();
    }

    ModuleRun const& setup() const noexcept { return run; }
    AudioBuffer& out() noexcept { return output; }

    // Audio thread: no allocation.

    /// The signal's next block through the module, with `events` at this block.
    void playBlock(std::span<MidiEvent const> events = {}) noexcept {
        ProcessContext context{.output = output.block(), .events = events, .transport = run.transport};
        if (!run.signal.isEmpty()) {
            if (position + run.frames > run.signal.frameCount) position = 0;
            ConstAudioBlock const next = run.signal.subBlock(position, run.frames);
            position += run.frames;
            if (run.inPlace) {
                for (std::uint64_t c = 0; c < output.channelCount(); ++c)
                    std::copy_n(next.channel(c), run.frames, output.channel(c));
                context.input = context.output;
            } else {
                context.input = next;
            }
        }
        module.process(context);
    }

private:
    Module& module;
    ModuleRun run;
    AudioBuffer output;
    std::uint64_t position = 0;
};

/// This thread's CPU time in microseconds.
inline double threadMicroseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
}

/// Nothing to do before a block.
struct NoStep {
    void operator()() const noexcept {}
};

/// The timed loop: `beforeBlock` (a knob moving, say) then one block, for as long as the
/// benchmark asks; then "x realtime" and the frames, and "worst us" when asked for.
template <typename Module, typename BeforeBlock = NoStep>
void timeBlocks(benchmark::State& state, ModulePlayer<Module>& player, BeforeBlock&& beforeBlock = {}) {
    ModuleRun const& run = player.setup();
    float const* const last = player.out().channel(0) + run.frames - 1;
    double worst = 0.0;
    for (auto _ : state) {
        beforeBlock();
        if (run.worstBlock) {
            double const start = threadMicroseconds();
            player.playBlock();
            worst = std::max(worst, threadMicroseconds() - start);
        } else {
            player.playBlock();
        }
        benchmark::DoNotOptimize(*last);
        benchmark::ClobberMemory();
    }
    reportRealTime(state, run.frames, run.sampleRate);
    if (run.worstBlock) state.counters["worst us"] = worst;
}

/// Times `module` (its parameters and assets already set) as `run` says.
template <typename Module, typename BeforeBlock = NoStep>
void timeModule(benchmark::State& state, Module& module, ModuleRun const& run,
                BeforeBlock&& beforeBlock = {}) {
    ModulePlayer<Module> player(module, run);
    for (std::uint64_t n = 0; n < run.settleBlocks; ++n)
        player.playBlock(n == 0 ? run.firstEvents : std::span<MidiEvent const>{});
    timeBlocks(state, player, std::forward<BeforeBlock>(beforeBlock));
}

/// Parameter values by id, set before a module is prepared.
using Settings = std::initializer_list<std::pair<std::string_view, float>>;

/// Sets `settings` on `instance`; false, with the benchmark marked skipped, when the
/// module has no parameter of one of the ids.
inline bool applySettings(benchmark::State& state, ModuleInstance& instance, Settings settings) {
    for (auto const& [id, value] : settings) {
        Param* const param = instance.params().find(id);
        if (param == nullptr) {
            state.SkipWithError(("no parameter '" + std::string(id) + "'").c_str());
            return false;
        }
        param->setValue(value);
    }
    return true;
}

/// The common case: built-in module T with `settings`, stereo and in place on a block of
/// noise, blocks of the benchmark's first argument at 48 kHz, under a transport playing
/// at 120 BPM (for the tempo-synced modules).
template <typename T>
void timeBuiltIn(benchmark::State& state, Settings settings = {}) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    ModuleInstanceOf<T> instance;
    if (!applySettings(state, instance, settings)) return;
    AudioBuffer const input = noise(2, frames, 12345);
    timeModule(state, instance,
               {.frames = frames,
                .signal = input.block(),
                .inPlace = true,
                .transport = Transport{.tempoBpm = 120.0, .playing = true}});
}

}  // namespace kv::bench
