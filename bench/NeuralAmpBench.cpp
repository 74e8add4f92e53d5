#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "NamNetworks.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/amp/NeuralAmp.h"
#include "kv/modules/neural/CaptureAsset.h"
#include "kv/modules/neural/NeuralCapture.h"
#include "kv/nam/Builder.h"
#include "kv/nam/Dsp.h"

namespace {

/// A capture asset decoded from a network built in code.
std::shared_ptr<kv::Asset const> codeCapture(kv::json (*network)()) {
    std::string const text = network().dump();
    return kv::modules::neural::decodeCapture({reinterpret_cast<std::byte const*>(text.data()), text.size()},
                                              kv::DecodeContext{})
        .asset;
}

/// A second of a decaying 110 Hz tone, so the activations see guitar-like values.
std::vector<float> guitarLike(double rate) {
    std::vector<float> x(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        double const t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.3 * std::exp(-2.0 * t) * std::sin(2.0 * std::numbers::pi * 110.0 * t));
    }
    return x;
}

void reportRealTime(benchmark::State& state, std::int64_t frames, double rate) {
    state.SetItemsProcessed(frames);
    // Seconds of audio per CPU second: 1 is just real time on one core.
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsRate);
}

// The whole module (input level, dry lane, bridge, network, guards, tone, output level)
// with default settings, at the host rate of the second argument (Hz), blocks of the
// first. Compare with NeuralAmpBareNetwork for what the module adds.
void NeuralAmpModule(benchmark::State& state, kv::json (*network)()) {
    std::shared_ptr<kv::Asset const> const asset = codeCapture(network);
    if (!asset) {
        state.SkipWithError("the capture could not be decoded");
        return;
    }
    auto const block = static_cast<std::uint64_t>(state.range(0));
    auto const rate = static_cast<double>(state.range(1));
    kv::ModuleInstanceOf<kv::modules::NeuralAmp> instance;
    instance.setAsset(0, asset);
    instance.prepare({.sampleRate = rate, .maxBlockFrames = block, .inputChannels = 1, .outputChannels = 1});
    instance.takeAssetsNow();

    std::vector<float> const input = guitarLike(rate);
    kv::AudioBuffer in(1, block), out(1, block);
    std::size_t position = 0;
    // Past the 30 ms fade in, which runs the dry lane beside the network.
    for (int i = 0; i < 64; ++i) {
        kv::ProcessContext context{.input = std::as_const(in).block(), .output = out.block()};
        instance.process(context);
    }
    for (auto _ : state) {
        if (position + block > input.size()) position = 0;
        std::copy_n(input.data() + position, block, in.channel(0));
        kv::ProcessContext context{.input = std::as_const(in).block(), .output = out.block()};
        instance.process(context);
        benchmark::DoNotOptimize(out.channel(0));
        benchmark::ClobberMemory();
        position += block;
    }
    reportRealTime(state, state.iterations() * static_cast<std::int64_t>(block), rate);
}

// The network alone at its own 48 kHz, built as the module builds it.
void NeuralAmpBareNetwork(benchmark::State& state, kv::json (*network)()) {
    std::shared_ptr<kv::Asset const> const asset = codeCapture(network);
    if (!asset) {
        state.SkipWithError("the capture could not be decoded");
        return;
    }
    auto const& capture = static_cast<kv::modules::neural::CaptureAsset const&>(*asset);
    kv::nam::BuildResult built =
        kv::nam::buildDsp(capture.data(), {.prewarmOnReset = true, .fastTanh = std::nullopt});
    auto const block = static_cast<int>(state.range(0));
    built.model->reset(48000.0, block);
    std::vector<float> const input = guitarLike(48000.0);
    std::vector<float> output(static_cast<std::size_t>(block));
    std::size_t position = 0;
    for (auto _ : state) {
        if (position + static_cast<std::size_t>(block) > input.size()) position = 0;
        float const* in = input.data() + position;
        float* o = output.data();
        built.model->process(&in, &o, block);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
        position += static_cast<std::size_t>(block);
    }
    reportRealTime(state, state.iterations() * block, 48000.0);
}

void hostArgs(benchmark::internal::Benchmark* b) {
    for (std::int64_t rate : {48000, 44100})
        for (std::int64_t block : {64, 512}) b->Args({block, rate});
}

BENCHMARK_CAPTURE(NeuralAmpModule, wavenetStandard, kv::bench::standardWaveNet)->Apply(hostArgs);
BENCHMARK_CAPTURE(NeuralAmpModule, wavenetFeather, kv::bench::featherWaveNet)->Apply(hostArgs);
BENCHMARK_CAPTURE(NeuralAmpModule, lstm2x16, kv::bench::lstm2x16)->Apply(hostArgs);
BENCHMARK_CAPTURE(NeuralAmpModule, lstm1x3, kv::bench::lstm1x3)->Apply(hostArgs);
BENCHMARK_CAPTURE(NeuralAmpModule, linearRf4, kv::bench::linear4)->Apply(hostArgs);
BENCHMARK_CAPTURE(NeuralAmpBareNetwork, wavenetStandard, kv::bench::standardWaveNet)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(NeuralAmpBareNetwork, wavenetFeather, kv::bench::featherWaveNet)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(NeuralAmpBareNetwork, lstm2x16, kv::bench::lstm2x16)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(NeuralAmpBareNetwork, lstm1x3, kv::bench::lstm1x3)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(NeuralAmpBareNetwork, linearRf4, kv::bench::linear4)->Arg(64)->Arg(512);

// The control thread's cost of taking a capture: decode is the asset manager's; this is
// the module's own build (network, prewarm, bridge), which the control thread waits for.
void NeuralAmpBuild(benchmark::State& state, kv::json (*network)()) {
    std::shared_ptr<kv::Asset const> const asset = codeCapture(network);
    if (!asset) {
        state.SkipWithError("the capture could not be decoded");
        return;
    }
    kv::modules::NeuralAmp::Params params;
    kv::ProcessSpec const spec{.sampleRate = static_cast<double>(state.range(0)), .maxBlockFrames = 512};
    for (auto _ : state) {
        auto built = kv::modules::NeuralAmp::build({0, asset.get(), &spec, &params});
        benchmark::DoNotOptimize(built.loaded.get());
    }
}
BENCHMARK_CAPTURE(NeuralAmpBuild, wavenetStandard, kv::bench::standardWaveNet)
    ->Arg(48000)
    ->Arg(44100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NeuralAmpBuild, lstm2x16, kv::bench::lstm2x16)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace
