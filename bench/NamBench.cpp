// The neural capture runtime on the shapes captures come in, built here with seeded
// random weights (the speed does not depend on their values), so that no capture files
// are needed. One network played block by block, fast tanh on, one thread, at blocks of
// 64 and 512 frames on each kernel set: "kernels" 0 is what the processor gets (the
// widest it has), 1 the x86-64 baseline, 2 AVX2 at most; the label names the set that
// ran. --benchmark_filter=Nam picks these out.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "NamNetworks.h"
#include "NetworkTiming.h"
#include "Signals.h"
#include "kv/base/Json.h"
#include "kv/nam/Activation.h"
#include "kv/nam/Builder.h"

namespace {

void playNetwork(benchmark::State& state, kv::json (*network)()) {
    int const block = static_cast<int>(state.range(0));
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
    built.model->reset(kv::bench::sampleRate, block);
    kv::bench::timeNetwork(state, *built.model, block, kv::bench::decayingTone(kv::bench::sampleRate),
                           kv::bench::sampleRate);
}

void blocksAndKernels(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgsProduct({{64, 512}, {0, 1, 2}})->ArgNames({"block", "kernels"});
}

BENCHMARK_CAPTURE(playNetwork, wavenetStandard, kv::bench::standardWaveNet)
    ->Name("Nam/WavenetStandard")
    ->Apply(blocksAndKernels);
BENCHMARK_CAPTURE(playNetwork, wavenetFeather, kv::bench::featherWaveNet)
    ->Name("Nam/WavenetFeather")
    ->Apply(blocksAndKernels);
BENCHMARK_CAPTURE(playNetwork, lstm2x16, kv::bench::lstm2x16)->Name("Nam/Lstm2x16")->Apply(blocksAndKernels);
BENCHMARK_CAPTURE(playNetwork, linearRf4, kv::bench::linear4)->Name("Nam/LinearRf4")->Apply(blocksAndKernels);

}  // namespace
