// The amp modules at 48 kHz: the tube amp in each of its voicings (on a decaying chord,
// what a guitarist plays, and on noise, the stress case), and the neural amp
// playing captures built in code (no capture files needed), beside its network alone
// and the control thread's cost of building it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ModuleTiming.h"
#include "NamNetworks.h"
#include "NetworkTiming.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/capture/CaptureAsset.h"
#include "kv/capture/NeuralCapture.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/amp/NeuralAmp.h"
#include "kv/modules/amp/TubeAmp.h"
#include "kv/nam/Builder.h"
#include "kv/nam/Dsp.h"

namespace {

// Arguments: block frames, voicing (0..11, named in the label). Default knobs, mono, on
// the chord.
void tubeAmp(benchmark::State& state) {
    auto const voicing = static_cast<std::size_t>(state.range(1));
    state.SetLabel(std::string(kv::modules::amp::voicingNames[voicing]));
    kv::ModuleInstanceOf<kv::modules::TubeAmp> instance;
    if (!kv::bench::applySettings(state, instance, {{"voicing", static_cast<float>(voicing)}})) return;
    kv::AudioBuffer const chord = kv::bench::guitarChord(kv::bench::rate);
    kv::bench::timeModule(state, instance,
                          {.frames = static_cast<std::uint64_t>(state.range(0)),
                           .signal = chord.block(),
                           .outputChannels = 1});
}
BENCHMARK(tubeAmp)->Name("Amp/TubeAmp")->ArgsProduct({{64, 512}, benchmark::CreateDenseRange(0, 11, 1)});

// The same on noise, stereo in place: every stage driven hard on every sample.
void tubeAmpNoise(benchmark::State& state) {
    auto const voicing = static_cast<std::size_t>(state.range(1));
    state.SetLabel(std::string(kv::modules::amp::voicingNames[voicing]));
    kv::bench::timeBuiltIn<kv::modules::TubeAmp>(state, {{"voicing", static_cast<float>(voicing)}});
}
BENCHMARK(tubeAmpNoise)
    ->Name("Amp/TubeAmpNoise")
    ->ArgsProduct({{64, 512}, benchmark::CreateDenseRange(0, 11, 1)});

// The same with the gain knob at 10: the high-gain case, the later stages driven into grid
// current and cut-off on most samples.
void tubeAmpNoiseHighGain(benchmark::State& state) {
    auto const voicing = static_cast<std::size_t>(state.range(1));
    state.SetLabel(std::string(kv::modules::amp::voicingNames[voicing]));
    kv::bench::timeBuiltIn<kv::modules::TubeAmp>(state, {{"voicing", static_cast<float>(voicing)}, {"gain", 10.0f}});
}
BENCHMARK(tubeAmpNoiseHighGain)
    ->Name("Amp/TubeAmpNoiseHighGain")
    ->ArgsProduct({{64, 512}, benchmark::CreateDenseRange(0, 11, 1)});

/// A capture asset decoded from a network built in code.
std::shared_ptr<kv::Asset const> codeCapture(kv::json (*network)()) {
    std::string const text = network().dump();
    return kv::capture::decodeCapture({reinterpret_cast<std::byte const*>(text.data()), text.size()},
                                              kv::DecodeContext{})
        .asset;
}

// The whole module (input level, dry lane, bridge, network, guards, tone, output level)
// with default settings, mono, at the host rate of the second argument (Hz), in blocks of
// the first. Compare with Amp/NeuralAmpBareNetwork for what the module adds.
void neuralAmp(benchmark::State& state, kv::json (*network)()) {
    std::shared_ptr<kv::Asset const> const asset = codeCapture(network);
    if (!asset) {
        state.SkipWithError("the capture could not be decoded");
        return;
    }
    auto const rate = static_cast<double>(state.range(1));
    kv::ModuleInstanceOf<kv::modules::NeuralAmp> instance;
    instance.setAsset(0, asset);
    kv::AudioBuffer const input = kv::bench::decayingTone(rate);
    // Settled past the 30 ms fade in, which runs the dry lane beside the network.
    kv::bench::timeModule(state, instance,
                          {.frames = static_cast<std::uint64_t>(state.range(0)),
                           .sampleRate = rate,
                           .signal = input.block(),
                           .outputChannels = 1,
                           .settleBlocks = 64});
}

// The network alone at its own 48 kHz, built as the module builds it.
void neuralAmpBareNetwork(benchmark::State& state, kv::json (*network)()) {
    std::shared_ptr<kv::Asset const> const asset = codeCapture(network);
    if (!asset) {
        state.SkipWithError("the capture could not be decoded");
        return;
    }
    auto const& capture = static_cast<kv::capture::CaptureAsset const&>(*asset);
    kv::nam::BuildResult built =
        kv::nam::buildDsp(capture.data(), {.prewarmOnReset = true, .fastTanh = std::nullopt});
    auto const block = static_cast<int>(state.range(0));
    built.model->reset(48000.0, block);
    kv::bench::timeNetwork(state, *built.model, block, kv::bench::decayingTone(48000.0), 48000.0);
}

void hostArgs(benchmark::internal::Benchmark* b) {
    for (std::int64_t rate : {48000, 44100})
        for (std::int64_t block : {64, 512}) b->Args({block, rate});
}

BENCHMARK_CAPTURE(neuralAmp, wavenetStandard, kv::bench::standardWaveNet)
    ->Name("Amp/NeuralAmp/WavenetStandard")
    ->Apply(hostArgs);
BENCHMARK_CAPTURE(neuralAmp, wavenetFeather, kv::bench::featherWaveNet)
    ->Name("Amp/NeuralAmp/WavenetFeather")
    ->Apply(hostArgs);
BENCHMARK_CAPTURE(neuralAmp, lstm2x16, kv::bench::lstm2x16)->Name("Amp/NeuralAmp/Lstm2x16")->Apply(hostArgs);
BENCHMARK_CAPTURE(neuralAmp, lstm1x3, kv::bench::lstm1x3)->Name("Amp/NeuralAmp/Lstm1x3")->Apply(hostArgs);
BENCHMARK_CAPTURE(neuralAmp, linearRf4, kv::bench::linear4)->Name("Amp/NeuralAmp/LinearRf4")->Apply(hostArgs);
BENCHMARK_CAPTURE(neuralAmpBareNetwork, wavenetStandard, kv::bench::standardWaveNet)
    ->Name("Amp/NeuralAmpBareNetwork/WavenetStandard")
    ->Arg(64)
    ->Arg(512);
BENCHMARK_CAPTURE(neuralAmpBareNetwork, wavenetFeather, kv::bench::featherWaveNet)
    ->Name("Amp/NeuralAmpBareNetwork/WavenetFeather")
    ->Arg(64)
    ->Arg(512);
BENCHMARK_CAPTURE(neuralAmpBareNetwork, lstm2x16, kv::bench::lstm2x16)
    ->Name("Amp/NeuralAmpBareNetwork/Lstm2x16")
    ->Arg(64)
    ->Arg(512);
BENCHMARK_CAPTURE(neuralAmpBareNetwork, lstm1x3, kv::bench::lstm1x3)
    ->Name("Amp/NeuralAmpBareNetwork/Lstm1x3")
    ->Arg(64)
    ->Arg(512);
BENCHMARK_CAPTURE(neuralAmpBareNetwork, linearRf4, kv::bench::linear4)
    ->Name("Amp/NeuralAmpBareNetwork/LinearRf4")
    ->Arg(64)
    ->Arg(512);

// The control thread's cost of taking a capture: decode is the asset manager's; this is
// the module's own build (network, prewarm, bridge), which the control thread waits for.
// Argument: the host rate (Hz).
void neuralAmpBuild(benchmark::State& state, kv::json (*network)()) {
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
BENCHMARK_CAPTURE(neuralAmpBuild, wavenetStandard, kv::bench::standardWaveNet)
    ->Name("Amp/NeuralAmpBuild/WavenetStandard")
    ->Arg(48000)
    ->Arg(44100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(neuralAmpBuild, lstm2x16, kv::bench::lstm2x16)
    ->Name("Amp/NeuralAmpBuild/Lstm2x16")
    ->Arg(48000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
