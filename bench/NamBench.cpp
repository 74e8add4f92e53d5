#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "NamNetworks.h"
#include "kv/base/Json.h"
#include "kv/nam/Activation.h"
#include "kv/nam/Builder.h"

// The neural capture runtime on the shapes captures come in, built here with seeded
// random weights (the speed does not depend on their values), so that no capture files
// are needed. Each runs at blocks of 64 and 512 frames on each kernel set: "kernels" 0 is
// what the processor gets (the widest it has), 1 the x86-64 baseline, 2 AVX2 at most; the
// label names the set that ran.

namespace {

using kv::json;
using namespace kv::bench;

// One network played block by block, fast tanh on, one thread. The counter "realtime_x"
// is seconds of audio per CPU second: 1 is just real time on one core. The name holds
// "Nam" so that --benchmark_filter=Nam picks these out.
void playNamNetwork(benchmark::State& state, json (*network)()) {
    int const block = static_cast<int>(state.range(0));
    // 0: the widest set this processor has; 1: the baseline; 2: AVX2 at most.
    constexpr kv::nam::Instructions sets[] = {kv::nam::Instructions::automatic, kv::nam::Instructions::sse2,
                                              kv::nam::Instructions::avx2};
    kv::nam::Instructions const instructions = sets[state.range(1)];
    kv::nam::enableFastTanh();
    std::string error;
    auto data = kv::nam::dspDataFromJson(network(), &error);
    if (!data) {
        state.SkipWithError(error.c_str());
        return;
    }
    kv::nam::BuildOptions options{.prewarmOnReset = true, .fastTanh = std::nullopt};
    options.instructions = instructions;
    state.SetLabel(std::string(kv::nam::kernelSetName(instructions)));
    auto built = kv::nam::buildDsp(*data, options);
    if (!built.model) {
        state.SkipWithError(built.error.c_str());
        return;
    }
    built.model->reset(sampleRate, block);

    // A second of a guitar-like tone, so the activations see realistic values.
    std::vector<float> input(48000);
    for (std::size_t i = 0; i < input.size(); ++i) {
        double const t = static_cast<double>(i) / sampleRate;
        input[i] =
            static_cast<float>(0.3 * std::exp(-2.0 * t) * std::sin(2.0 * std::numbers::pi * 110.0 * t));
    }
    std::vector<float> output(static_cast<std::size_t>(block));
    std::size_t position = 0;
    for (auto _ : state) {
        if (position + static_cast<std::size_t>(block) > input.size()) position = 0;
        float const* in = input.data() + position;
        float* out = output.data();
        built.model->process(&in, &out, block);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
        position += static_cast<std::size_t>(block);
    }
    std::int64_t const frames = state.iterations() * block;
    state.SetItemsProcessed(frames);
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(frames) / sampleRate, benchmark::Counter::kIsRate);
}

void blocksAndKernels(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgsProduct({{64, 512}, {0, 1, 2}})->ArgNames({"block", "kernels"});
}

BENCHMARK_CAPTURE(playNamNetwork, wavenetStandard, standardWaveNet)->Apply(blocksAndKernels);
BENCHMARK_CAPTURE(playNamNetwork, wavenetFeather, featherWaveNet)->Apply(blocksAndKernels);
BENCHMARK_CAPTURE(playNamNetwork, lstm2x16, lstm2x16)->Apply(blocksAndKernels);
BENCHMARK_CAPTURE(playNamNetwork, linear4, linear4)->Apply(blocksAndKernels);

}  // namespace
