/*
 * Times the routing modules and the looper block by block, with the block length in frames as the
 * benchmark's argument. Four of the benchmarks go through runModule, which sets parameters,
 * prepares the instance, processes one block untimed and then replays that same input block in the
 * timed loop. The looper has a runner of its own, since it must first be brought into a state by
 * button presses with blocks processed between them. Both runners end by reporting frames and
 * seconds of audio against the time taken.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/routing/Mixer.h"
#include "kv/modules/routing/Splitter.h"
#include "kv/modules/utility/Gain.h"
#include "kv/modules/utility/Looper.h"
#include "kv/modules/utility/StereoWidth.h"

// The routing modules and the looper at 48 kHz through the instance base, as a rig runs
// them. "x realtime" is seconds of audio per CPU second: a 64-frame block must take
// less than 1.33 ms, and the whole rig shares that.

namespace {

constexpr double rate = 48000.0;

// T is given explicitly by each caller, so a lambda that captures nothing converts to the plain
// function pointer setUp. A null setUp leaves the module at its defaults.
template <typename T>
void runModule(benchmark::State& state, std::uint64_t inputs, std::uint64_t outputs,
               void (*setUp)(kv::ModuleInstanceOf<T>&) = nullptr) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ModuleInstanceOf<T> instance;
    // Parameters are set before prepare, so that prepare and the untimed block already work with
    // the measured settings.
    if (setUp != nullptr) setUp(instance);
    instance.prepare(
        {.sampleRate = rate, .maxBlockFrames = frames, .inputChannels = inputs, .outputChannels = outputs});
    kv::AudioBuffer input(inputs, frames), output(outputs, frames);
    std::uint64_t t = 0;
    kv::ProcessContext context{.input = input.block(), .output = output.block()};
    // 0.01 radians per frame is about 76 Hz at 48 kHz. The channel number shifts the phase, so no
    // two inputs carry the same samples.
    auto fill = [&] {
        for (std::uint64_t c = 0; c < inputs; ++c)
            for (std::uint64_t i = 0; i < frames; ++i)
                input.channel(c)[i] =
                    0.3f * static_cast<float>(std::sin(0.01 * static_cast<double>(t + i) + c));
        t += frames;
    };
    // Filled outside the timed loop, so the cost of the sines never enters the figure.
    fill();
    instance.process(context);
    for (auto _ : state) {
        instance.process(context);
        // Reading the last output sample and clobbering memory keep the compiler from dropping the
        // block's work as unused.
        benchmark::DoNotOptimize(output.channel(0)[frames - 1]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
    // The library multiplies this value by the iterations and divides by the time. For 64 frames
    // it is 64 / 48000 = 1.33 ms, so an iteration of 13.3 us shows as 100.
    state.counters["x realtime"] =
        benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsIterationInvariantRate);
}

// Sets a button down and up again with no block between. The id must name an existing parameter,
// as the result of find is used unchecked.
void press(kv::ModuleInstance& instance, std::string_view id) {
    instance.params().find(id)->setValue(1.0f);
    instance.params().find(id)->setValue(0.0f);
}

void mixerBench(benchmark::State& state) {
    runModule<kv::modules::Mixer>(state, 4, 2, [](auto& m) { m.params().find("delayB")->setValue(3.0f); });
}
void splitterBench(benchmark::State& state) {
    runModule<kv::modules::Splitter>(state, 2, 4, [](auto& m) { m.params().find("mode")->setValue(3.0f); });
}
void gainBench(benchmark::State& state) {
    runModule<kv::modules::Gain>(state, 2, 2, [](auto& m) { m.params().find("gain")->setValue(-6.0f); });
}
void widthBench(benchmark::State& state) {
    runModule<kv::modules::StereoWidth>(state, 2, 2,
                                        [](auto& m) { m.params().find("monoBass")->setValue(120.0f); });
}

/// Recording a first pass, then overdubbing a layer on a 4 s loop (the heaviest state).
void looperBench(benchmark::State& state, bool overdub) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ModuleInstanceOf<kv::modules::Looper> instance;
    // Set before prepare and the first block, so that the memory is taken at this size, outside
    // the timing.
    instance.params().find("memory")->setValue(4.0f);  // 5 min
    instance.prepare({.sampleRate = rate, .maxBlockFrames = frames, .inputChannels = 2, .outputChannels = 2});
    kv::AudioBuffer buffer(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < frames; ++i)
            buffer.channel(c)[i] = 0.2f * std::sin(0.02f * static_cast<float>(i));
    // Input and output are the same buffer: the looper runs in place, and each block's output is
    // the next block's input.
    kv::ProcessContext context{.input = buffer.block(), .output = buffer.block()};
    instance.process(context);  // takes the memory
    press(instance, "record");
    if (overdub) {
        // 4 s is 192000 frames, so blocks of 64 give exactly 3000 passes before the second press.
        for (std::uint64_t done = 0; done < static_cast<std::uint64_t>(4 * rate); done += frames)
            instance.process(context);
        press(instance, "record");
        // A block must run between the two presses; otherwise both would be written before the
        // looper processed anything.
        instance.process(context);
        press(instance, "record");
    }
    std::uint64_t done = 0;
    for (auto _ : state) {
        instance.process(context);
        benchmark::DoNotOptimize(buffer.channel(0)[frames - 1]);
        // A first pass may not fill the memory: start again well before it would.
        if (!overdub && (done += frames) > static_cast<std::uint64_t>(200 * rate)) {
            // 200 s is 9600000 frames, or 150000 blocks of 64, well inside the 5 minutes. The
            // restart is kept out of the timing, and the block after "clear" separates it from the
            // new "record".
            state.PauseTiming();
            press(instance, "clear");
            instance.process(context);
            press(instance, "record");
            done = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
    state.counters["x realtime"] =
        benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(mixerBench)->Name("Routing/Mixer")->Arg(64)->Arg(512);
BENCHMARK(splitterBench)->Name("Routing/SplitterCrossover")->Arg(64)->Arg(512);
BENCHMARK(gainBench)->Name("Routing/Gain")->Arg(64)->Arg(512);
BENCHMARK(widthBench)->Name("Routing/StereoWidthMonoBass")->Arg(64)->Arg(512);
// The captured bool is looperBench's overdub argument. Name replaces the name the macro would
// build from the function and the case.
BENCHMARK_CAPTURE(looperBench, recording, false)->Name("Routing/LooperRecording")->Arg(64);
BENCHMARK_CAPTURE(looperBench, overdubbing, true)->Name("Routing/LooperOverdubbing")->Arg(64);
