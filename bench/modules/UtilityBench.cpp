// The utility modules at 48 kHz through the instance base, stereo: a gain cut, the
// stereo width with its mono bass on, and the looper recording a first pass and
// overdubbing a layer on a 4 s loop (its heaviest state).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "ModuleTiming.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/utility/Gain.h"
#include "kv/modules/utility/Looper.h"
#include "kv/modules/utility/StereoWidth.h"

namespace {

using kv::bench::rate;

template <typename T>
void stereo(benchmark::State& state, kv::bench::Settings settings) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ModuleInstanceOf<T> instance;
    if (!kv::bench::applySettings(state, instance, settings)) return;
    kv::AudioBuffer const input = kv::bench::slowSines(2, frames);
    kv::bench::timeModule(state, instance, {.frames = frames, .signal = input.block(), .settleBlocks = 1});
}

void gain(benchmark::State& state) {
    stereo<kv::modules::Gain>(state, {{"gain", -6.0f}});
}
void stereoWidthMonoBass(benchmark::State& state) {
    stereo<kv::modules::StereoWidth>(state, {{"monoBass", 120.0f}});
}

/// A press of a looper button: down, then up.
void press(kv::ModuleInstance& instance, std::string_view id) {
    instance.params().find(id)->setValue(1.0f);
    instance.params().find(id)->setValue(0.0f);
}

void looper(benchmark::State& state, bool overdub) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ModuleInstanceOf<kv::modules::Looper> instance;
    instance.params().find("memory")->setValue(4.0f);  // 5 min
    kv::AudioBuffer input(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < frames; ++i)
            input.channel(c)[i] = 0.2f * std::sin(0.02f * static_cast<float>(i));
    kv::bench::ModulePlayer player(
        instance, {.frames = frames, .sampleRate = rate, .signal = std::as_const(input).block()});
    player.playBlock();  // takes the memory
    press(instance, "record");
    if (overdub) {
        for (std::uint64_t done = 0; done < static_cast<std::uint64_t>(4 * rate); done += frames)
            player.playBlock();
        press(instance, "record");
        player.playBlock();
        press(instance, "record");
    }
    std::uint64_t done = 0;
    kv::bench::timeBlocks(state, player, [&] {
        // A first pass may not fill the memory: start again well before it would.
        if (overdub || (done += frames) <= static_cast<std::uint64_t>(200 * rate)) return;
        state.PauseTiming();
        press(instance, "clear");
        player.playBlock();
        press(instance, "record");
        done = 0;
        state.ResumeTiming();
    });
}
void looperRecording(benchmark::State& state) {
    looper(state, false);
}
void looperOverdubbing(benchmark::State& state) {
    looper(state, true);
}

}  // namespace

BENCHMARK(gain)->Name("Utility/Gain")->Arg(64)->Arg(512);
BENCHMARK(stereoWidthMonoBass)->Name("Utility/StereoWidthMonoBass")->Arg(64)->Arg(512);
BENCHMARK(looperRecording)->Name("Utility/LooperRecording")->Arg(64);
BENCHMARK(looperOverdubbing)->Name("Utility/LooperOverdubbing")->Arg(64);
