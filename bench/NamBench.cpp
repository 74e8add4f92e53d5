#include "kv/base/Json.h"
#include "kv/nam/Activation.h"
#include "kv/nam/Builder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace {

constexpr double sampleRate = 48000.0;

std::filesystem::path captureFolder() {
#ifdef KV_SHARED_DIR
    return std::filesystem::path(KV_SHARED_DIR) / "fixtures" / "nam";
#else
    return {};
#endif
}

// One capture played block by block, fast tanh on, one thread. The counter "realtime_x"
// is seconds of audio per CPU second: 1 is just real time on one core. The name holds
// "Nam" so that --benchmark_filter=Nam picks these out.
void playNamCapture(benchmark::State& state, char const* file) {
    std::ifstream stream(captureFolder() / file);
    if (!stream) {
        state.SkipWithError("the shared fixtures folder is not there");
        return;
    }
    auto data = kv::nam::dspDataFromJson(kv::json::parse(stream));
    kv::nam::enableFastTanh();
    auto built = kv::nam::buildDsp(*data, {.prewarmOnReset = true, .fastTanh = std::nullopt});
    if (!built.model) {
        state.SkipWithError(built.error.c_str());
        return;
    }
    int const block = static_cast<int>(state.range(0));
    built.model->reset(sampleRate, block);

    // A second of a guitar-like tone, so the activations see realistic values.
    std::vector<float> input(48000);
    for (std::size_t i = 0; i < input.size(); ++i) {
        double const t = static_cast<double>(i) / sampleRate;
        input[i] = static_cast<float>(0.3 * std::exp(-2.0 * t) * std::sin(2.0 * std::numbers::pi * 110.0 * t));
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

BENCHMARK_CAPTURE(playNamCapture, wavenetStandard, "wavenet-standard.nam")->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(playNamCapture, wavenetFeather, "wavenet-feather.nam")->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(playNamCapture, lstm1x3, "lstm-1x3.nam")->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(playNamCapture, linearRf4, "linear-rf4-bias.nam")->Arg(64)->Arg(512);

}  // namespace
